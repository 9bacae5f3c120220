"""Typed errors, and a hook receiving a delivered run-time failure."""

from opentelemetry.instrumentation.dependencies import DependencyConflict

from oxlo_observability import errors


def run():
    print("== Typed errors ==")
    for cls in (errors.MaskingConfigError, errors.BackendInitializationError, errors.InstrumentationError):
        print(f"{cls.__name__:28} {cls.code:34} is ValueError={issubclass(cls, ValueError)}"
              f" is TypeError={issubclass(cls, TypeError)}")
    conflict = DependencyConflict("langchain-core >= 0.3", "langchain-core 0.1.0")
    print(errors.DependencyConflictError("langchain", conflict, "langchain"))

    print("\n== Delivering a run-time failure to an on_error hook ==")
    received = []
    try:
        {}["span"]
    except KeyError as caught:
        failure = errors.InstrumentationError(
            "Function instrumentation could not start the span, so the call ran untraced. "
            "Check the tracer provider.")
        errors._deliver_error(received.append, failure, caught)
    error = received[0]
    print(f"hook received: {type(error).__name__}: {error}")
    print(f"  cause: {error.__cause__!r}, code: {error.code}")
