"""The function span wrapper pair written in plain Python over wrapt: the baseline
that bench/functions_wrapper.py measures the native wrapper against. Same steps,
same guards, same OpenTelemetry calls."""

from contextlib import contextmanager

from opentelemetry import trace
from opentelemetry.instrumentation.utils import is_instrumentation_enabled

from oxlo_observability.errors import InstrumentationError, _deliver_error

NAME = "oxlo_observability.traces.instrument.functions"
SPAN_FAILURE = (
    "Function instrumentation could not start or end a span; the function call was not affected. "
    "Check the tracer provider and span processors."
)
EXCEPTION_FAILURE = (
    "Function instrumentation could not record the function's exception on the span; the exception was "
    "raised unchanged. Make the exception convertible to a string."
)
MAX_DEPTH = 100


def create_trace_wrapper_method(max_length, collect_input, collect_output, on_error):
    def get_trace_name(instance, wrapped):
        if instance is None:
            return wrapped.__qualname__
        cls = instance if isinstance(instance, type) else instance.__class__
        return cls.__name__ + "." + wrapped.__name__

    def trim_data(data, max_length, _is_root_call=True, _depth=0):
        if isinstance(data, dict):
            if _depth >= MAX_DEPTH:
                raise RecursionError("captured value is nested too deeply to convert")
            out = {k: trim_data(v, max_length, False, _depth + 1) for k, v in data.items()}
            return str(out) if _is_root_call else out
        if isinstance(data, list):
            if _depth >= MAX_DEPTH:
                raise RecursionError("captured value is nested too deeply to convert")
            out = [trim_data(v, max_length, False, _depth + 1) for v in data]
            return str(out) if _is_root_call else out
        data_str = str(data)
        if len(data_str) > max_length:
            return data_str[:max_length] + "..."
        return data_str

    def span_failure(exc):
        _deliver_error(on_error, InstrumentationError(SPAN_FAILURE), exc)

    def exception_failure(exc):
        _deliver_error(on_error, InstrumentationError(EXCEPTION_FAILURE), exc)

    def capture(span, key, value):
        try:
            set_attribute = span.set_attribute
            set_attribute(key, trim_data(value, max_length))
        except Exception as exc:
            _deliver_error(
                on_error,
                InstrumentationError(
                    f"Function instrumentation could not capture {key}, so it was left out of the span. "
                    "Make the value convertible to a string, or stop collecting it."
                ),
                exc,
            )

    def store_input_on_span(span, args, kwargs):
        for i, arg in enumerate(args):
            capture(span, "input.args[" + str(i) + "]", arg)
        for name, value in kwargs.items():
            capture(span, "input.kwargs." + name, value)

    def store_exception_on_span(span, exception):
        if span is None:
            return False
        try:
            description = str(exception)
            span.record_exception(exception)
            set_status = span.set_status
            set_status(trace.Status(trace.StatusCode.ERROR, description))
            return True
        except Exception as exc:
            exception_failure(exc)
            return False

    @contextmanager
    def span_scope(wrapped, instance):
        manager = None
        span = None
        exit_info = (None, None, None)
        try:
            tracer = trace.get_tracer(NAME)
            start = tracer.start_as_current_span
            manager = start(get_trace_name(instance, wrapped), record_exception=False, set_status_on_exception=False)
            span = manager.__enter__()
        except Exception as exc:
            manager = None
            span_failure(exc)
        try:
            yield span
        except BaseException as e:
            if isinstance(e, Exception) and store_exception_on_span(span, e):
                exit_info = (type(e), e, e.__traceback__)
            if manager is not None:
                try:
                    manager.__exit__(*exit_info)
                except Exception as exc:
                    if exit_info[1] is not None:
                        exception_failure(exc)
                    else:
                        span_failure(exc)
            raise
        else:
            if manager is not None:
                try:
                    manager.__exit__(None, None, None)
                except Exception as exc:
                    span_failure(exc)

    # Where the context keeps instrumentation out (an exporter's export(), say),
    # the call runs as if unwrapped.
    def trace_sync_method(wrapped, instance, args, kwargs):
        if not is_instrumentation_enabled():
            return wrapped(*args, **kwargs)
        with span_scope(wrapped, instance) as span:
            if span is not None and collect_input:
                store_input_on_span(span, args, kwargs)
            result = wrapped(*args, **kwargs)
            if span is not None and collect_output:
                capture(span, "output", result)
            return result

    async def trace_async_method(wrapped, instance, args, kwargs):
        if not is_instrumentation_enabled():
            return await wrapped(*args, **kwargs)
        with span_scope(wrapped, instance) as span:
            if span is not None and collect_input:
                store_input_on_span(span, args, kwargs)
            result = await wrapped(*args, **kwargs)
            if span is not None and collect_output:
                capture(span, "output", result)
            return result

    return trace_sync_method, trace_async_method
