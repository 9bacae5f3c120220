"""FunctionsInstrumentor stays out of a call made where OpenTelemetry tells instrumentations
to (an exporter's export(), a suppress_instrumentation() block): the call runs as if it were
not wrapped, so telemetry never traces its own export."""

import asyncio
import contextlib
import sys
import time

import pytest
from opentelemetry.instrumentation.utils import suppress_http_instrumentation, suppress_instrumentation
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import (
    BatchSpanProcessor,
    SimpleSpanProcessor,
    SpanExporter,
    SpanExportResult,
)
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from suppression_keys import suppress_plain_key
from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor

MODULE = sys.modules[__name__]


@pytest.fixture(autouse=True)
def clean_registry():
    yield
    FunctionsInstrumentor().uninstrument()


class Recorder:
    """An on_error hook; also a value whose string form is noted, to tell whether it was captured."""

    def __init__(self):
        self.errors = []
        self.converted = 0

    def __call__(self, error):
        self.errors.append(error)

    def __str__(self):
        self.converted += 1
        return "value"


class FailingProvider(TracerProvider):
    """Its tracers cannot start spans: any attempt is delivered to on_error."""

    def get_tracer(self, *args, **kwargs):
        raise RuntimeError("no tracer")


SUPPRESSING = {
    "suppress_instrumentation()": suppress_instrumentation,
    "the plain key": suppress_plain_key,
}


def run(kind, sync, async_, fn, afn, args):
    if kind == "sync":
        return sync(fn, None, args, {})
    return asyncio.run(async_(afn, None, args, {}))


def work(value, fail):
    if fail:
        raise ValueError("boom")
    return value


async def awork(value, fail):
    return work(value, fail)


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("fail", [False, True], ids=["returns", "raises"])
@pytest.mark.parametrize("how", SUPPRESSING)
def test_a_suppressed_call_runs_as_if_unwrapped(use_global_provider, how, fail, kind):
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    use_global_provider(provider)
    hook = Recorder()
    value = Recorder()
    sync, async_ = FunctionsInstrumentor()._create_trace_wrapper_method(200, True, True, hook)
    with SUPPRESSING[how]():
        with pytest.raises(ValueError, match="boom") if fail else contextlib.nullcontext():
            assert run(kind, sync, async_, work, awork, (value, fail)) is value
    assert exporter.get_finished_spans() == ()
    assert value.converted == 0 and hook.errors == []
    # Out of the block, the same wrapper traces again.
    with pytest.raises(ValueError) if fail else contextlib.nullcontext():
        run(kind, sync, async_, work, awork, (value, fail))
    assert len(exporter.get_finished_spans()) == 1
    assert value.converted == (1 if fail else 2)


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_nothing_is_delivered_for_a_suppressed_call_on_a_failing_provider(use_global_provider, kind):
    use_global_provider(FailingProvider())
    hook = Recorder()
    sync, async_ = FunctionsInstrumentor()._create_trace_wrapper_method(200, True, True, hook)
    with suppress_instrumentation():
        assert run(kind, sync, async_, work, awork, (1, False)) == 1
    assert hook.errors == []
    run(kind, sync, async_, work, awork, (1, False))
    assert len(hook.errors) == 1


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_the_http_only_key_leaves_function_spans_alone(use_global_provider, kind):
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    use_global_provider(provider)
    sync, async_ = FunctionsInstrumentor()._create_trace_wrapper_method(200, False, False, None)
    with suppress_http_instrumentation():
        run(kind, sync, async_, work, awork, (1, False))
    assert len(exporter.get_finished_spans()) == 1


def test_the_context_at_await_decides_for_an_async_call(use_global_provider):
    """The span would start when the coroutine is first run: that is where the context is read."""
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    use_global_provider(provider)
    _, async_ = FunctionsInstrumentor()._create_trace_wrapper_method(200, False, False, None)

    async def main():
        with suppress_instrumentation():
            made_inside = async_(awork, None, (1, False), {})
        made_outside = async_(awork, None, (2, False), {})
        assert await made_inside == 1
        with suppress_instrumentation():
            assert await made_outside == 2

    asyncio.run(main())
    assert len(exporter.get_finished_spans()) == 1


# --- an instrumented function called inside an exporter's export() ------------


def serialise(spans):
    """A serialiser the application shares with its exporter."""
    return [span.name for span in spans]


class SerialisingExporter(SpanExporter):
    def __init__(self):
        self.exports = []

    def export(self, spans):
        # Through the module, so the instrumented serialiser is the one called.
        self.exports.append(MODULE.serialise(spans))
        return SpanExportResult.SUCCESS

    def shutdown(self):
        pass


PROCESSORS = {
    "simple": SimpleSpanProcessor,
    "batch": lambda exporter: BatchSpanProcessor(exporter, schedule_delay_millis=10),
}


@pytest.mark.parametrize("processor", PROCESSORS)
def test_a_function_traced_inside_export_is_not_exported_again(use_global_provider, processor):
    exporter = SerialisingExporter()
    provider = TracerProvider()
    provider.add_span_processor(PROCESSORS[processor](exporter))
    use_global_provider(provider)
    hook = Recorder()
    FunctionsInstrumentor().instrument(methods=[serialise], collect_input=True, collect_output=True, on_error=hook)
    # The application's own call of the serialiser is traced.
    MODULE.serialise([])
    assert provider.force_flush()
    # Settle: the batch worker exports on its own every few milliseconds; each flush would
    # export the span of the previous export, if there were one.
    time.sleep(0.2)
    for _ in range(5):
        assert provider.force_flush()
    assert exporter.exports == [["serialise"]]
    provider.shutdown()
    assert exporter.exports == [["serialise"]] and hook.errors == []
