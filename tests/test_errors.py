"""Typed errors and the delivery of run-time failures to on_error hooks."""

import inspect
import logging

import pytest
from brenn_core.exceptions import BaseError
from opentelemetry.instrumentation.dependencies import DependencyConflict

from oxlo_observability import errors

ROOT = errors.OxloObservabilityError
LOGGER = "oxlo_observability.errors"

TABLE = [
    (
        "MaskingConfigError",
        (ROOT, ValueError),
        "OXLO-OBS-MASKING-CONFIG",
        "Masking configuration failed. Correct the masking rules, deny fields, and masking_config.",
        "Creating or compiling masking rules or deny fields failed.",
    ),
    (
        "DependencyConflictError",
        (ROOT,),
        "OXLO-OBS-DEPENDENCY-CONFLICT",
        "Instrumentor dependency conflict. Install the oxlo-observability-binary extra for the instrumented library.",
        "Raised when an instrumented library is installed at a version the instrumentor does not support.",
    ),
    (
        "BackendInitializationError",
        (ROOT,),
        "OXLO-OBS-BACKEND-INITIALIZATION",
        "Backend initialization failed. Correct backend_config.",
        "A Sentry or OpenTelemetry SDK call failed while building the Sentry or OTLP backend.",
    ),
    (
        "InstrumentationError",
        (ROOT, TypeError),
        "OXLO-OBS-INSTRUMENTATION",
        "Instrumentation failed. Correct the instrument() arguments; if they are correct, report it to the "
        "Oxlo Observability team.",
        "Configuring an instrumentor failed, or an instrumentor failed at runtime.",
    ),
    (
        "BeforeSendTransactionError",
        (ROOT,),
        "OXLO-OBS-BEFORE-SEND-TRANSACTION",
        "Processing a Sentry transaction event failed. Correct before_send_transaction; if it is correct, "
        "report it to the Oxlo Observability team.",
        "A stage of the Sentry before_send_transaction chain failed.",
    ),
]


def test_module_surface():
    assert errors.__doc__ == "Custom exceptions for oxlo-observability."
    assert not hasattr(errors, "__all__")
    assert errors.logger is logging.getLogger(LOGGER)
    assert ROOT.__bases__ == (BaseError,) and ROOT.__abstract__ is True
    assert ROOT.__doc__ == "Root of typed oxlo-observability errors."
    assert "code" not in vars(ROOT) and "default_message" not in vars(ROOT)
    assert errors.OnErrorHook == __import__("typing").Callable[[ROOT], None]


@pytest.mark.parametrize("name, bases, code, message, doc", TABLE)
def test_class_table(name, bases, code, message, doc):
    cls = getattr(errors, name)
    assert cls.__bases__ == bases
    assert (cls.code, cls.default_message, cls.__doc__) == (code, message, doc)
    assert cls.__module__ == "oxlo_observability.errors" and cls.__qualname__ == name
    assert cls.__abstract__ is False
    if name != "DependencyConflictError":
        err = cls("boom")
        assert str(err) == "boom" and err.code == code
        assert "__init__" not in vars(cls)


def test_value_and_type_error_compatibility():
    with pytest.raises(ValueError):
        raise errors.MaskingConfigError("m")
    with pytest.raises(TypeError):
        raise errors.InstrumentationError("i")


@pytest.mark.parametrize(
    "conflict, detail",
    [
        (DependencyConflict("a>=1", "a 0.5"), "requires `a>=1` but `a 0.5` is installed"),
        (DependencyConflict(None, None, [], None), "requires `None` but `None` is installed"),
        (DependencyConflict("r", "f", [], ["x 1"]), "requires any of [] but found ['x 1']"),
        (DependencyConflict("r", "f", ("a>=1", "b>=2"), None), "requires any of ['a>=1', 'b>=2'] but found []"),
        (DependencyConflict("r", "f", {"s>=1"}, ["s 0"]), "requires any of ['s>=1'] but found ['s 0']"),
    ],
)
def test_dependency_conflict_messages(conflict, detail):
    err = errors.DependencyConflictError("langchain", conflict, "llm")
    assert str(err) == (
        f"`langchain` instrumentor dependency conflict: {detail}. "
        "Install `oxlo-observability-binary[llm]` for a compatible version set."
    )
    assert err.args == (str(err),)
    assert not {"integration", "conflict", "extra"} & set(vars(err))


def test_dependency_conflict_signature_and_missing_attribute():
    assert str(inspect.signature(errors.DependencyConflictError)) == "(integration, conflict, extra)"
    assert errors.DependencyConflictError.__init__.__doc__.startswith("Initialize the error.")
    with pytest.raises(AttributeError):
        errors.DependencyConflictError("x", object(), "llm")
    err = errors.DependencyConflictError(integration="x", conflict=DependencyConflict("a", "b"), extra="e")
    assert "`oxlo-observability-binary[e]`" in str(err)


def test_signatures_and_docstrings():
    assert str(inspect.signature(errors.default_on_error)) == "(error)"
    assert str(inspect.signature(errors._deliver_error)) == "(on_error, error, cause)"
    assert errors.default_on_error.__doc__.startswith(
        "Log an error and its cause traceback, containing failures in logging itself.\n\nArgs:")
    assert errors._deliver_error.__doc__.startswith(
        "Deliver one failure without allowing callback or logging errors to escape.\n\nArgs:")


def _records(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


def test_deliver_without_hook_does_nothing(caplog):
    err = errors.InstrumentationError("e")
    assert errors._deliver_error(None, err, KeyError("k")) is None
    assert err.__cause__ is None and _records(caplog) == []


def test_deliver_to_hook_sets_cause():
    seen = []
    err, cause = errors.BeforeSendTransactionError("e"), KeyError("k")
    assert errors._deliver_error(lambda e: seen.append(e) or "ignored", err, cause) is None
    assert seen == [err] and seen[0] is err
    assert err.__cause__ is cause and err.__suppress_context__ is True


def test_failing_hook_logs_error_then_hook_failure(caplog):
    caplog.set_level(logging.ERROR, LOGGER)
    hook_error = ValueError("hook broke")

    def hook(error):
        raise hook_error

    err, cause = errors.InstrumentationError("span failed"), KeyError("k")
    errors._deliver_error(hook, err, cause)
    first, second = _records(caplog)
    assert (first.levelno, first.getMessage(), first.exc_info[1]) == (logging.ERROR, "span failed", err)
    assert "The above exception was the direct cause" in caplog.text
    assert (second.levelno, second.getMessage()) == (logging.ERROR, "on_error failed. Correct the on_error hook.")
    assert second.exc_info[1] is hook_error


def test_uncallable_hook_counts_as_failing(caplog):
    caplog.set_level(logging.ERROR, LOGGER)
    errors._deliver_error("not callable", errors.InstrumentationError("x"), KeyError("k"))
    hook_failure = _records(caplog)[1]
    assert isinstance(hook_failure.exc_info[1], TypeError)
    # The record carries a traceback even though no hook frame ever ran.
    assert hook_failure.exc_info[2] is not None
    assert "Traceback (most recent call last):" in caplog.text


def test_base_exception_from_hook_propagates_unlogged(caplog):
    def hook(error):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        errors._deliver_error(hook, errors.InstrumentationError("x"), KeyError("k"))
    assert _records(caplog) == []


def test_bad_cause_raises_before_hook():
    called = []
    with pytest.raises(TypeError):
        errors._deliver_error(called.append, errors.InstrumentationError("x"), "not an exception")
    assert called == []


def test_default_hook_swallows_logging_failures(monkeypatch):
    class Broken:
        def exception(self, *args, **kwargs):
            raise RuntimeError("logging down")

    monkeypatch.setattr(errors, "logger", Broken())
    assert errors.default_on_error(errors.InstrumentationError("x")) is None


def test_deliver_calls_default_hook_through_module_namespace(monkeypatch):
    seen = []
    monkeypatch.setattr(errors, "default_on_error", seen.append)
    monkeypatch.setattr(errors, "logger", logging.getLogger("elsewhere"))
    err = errors.InstrumentationError("x")

    def hook(error):
        raise ValueError

    errors._deliver_error(hook, err, KeyError("k"))
    assert seen == [err]


def test_constructor_reaches_its_base_when_the_module_name_is_rebound(monkeypatch):
    # `super()` names the defining class, not whatever the module name holds now.
    class Sub(errors.DependencyConflictError):
        pass

    monkeypatch.setattr(errors, "DependencyConflictError", Sub)
    err = Sub("x", DependencyConflict("a", "b"), "llm")
    assert err.args == ("`x` instrumentor dependency conflict: requires `a` but `b` is installed. "
                        "Install `oxlo-observability-binary[llm]` for a compatible version set.",)
