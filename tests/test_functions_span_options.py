"""A tracer that refuses the span options (passing them on to one that takes the name alone)
is remembered as refusing, with the tracer object itself: its later calls open once, with the
name alone, whichever function is called."""

import asyncio
import contextlib
import gc
import weakref

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor


class NameOnly:
    def __init__(self, inner):
        self.inner = inner

    def start_as_current_span(self, name):
        return self.inner.start_as_current_span(name)


class FanOut:
    """Opens a span on the SDK's tracer, then on a second tracer that takes the name alone:
    given the options, the second refuses them after the first span was opened."""

    def __init__(self, sdk, second):
        self.sdk, self.second = sdk, second

    @contextlib.contextmanager
    def start_as_current_span(self, name, **kwargs):
        with self.sdk.start_as_current_span(name, **kwargs) as span:
            with self.second.start_as_current_span(name, **kwargs):
                yield span


class FanOutProvider(TracerProvider):
    """Gives one fan-out tracer for every get_tracer call, as a provider that keeps its tracers."""

    def __init__(self, second):
        super().__init__()
        self.second = second
        self.tracer = None

    def get_tracer(self, *args, **kwargs):
        if self.tracer is None:
            self.tracer = FanOut(super().get_tracer(*args, **kwargs), NameOnly(self.second.get_tracer("second")))
        return self.tracer


def exported(provider):
    exporter = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return exporter


def work(fail):
    if fail:
        raise ValueError("boom")
    return fail


async def awork(fail):
    return work(fail)


def call(kind, wrappers, fail):
    sync, async_ = wrappers
    with pytest.raises(ValueError) if fail else contextlib.nullcontext():
        if kind == "sync":
            sync(work, None, (fail,), {})
        else:
            asyncio.run(async_(awork, None, (fail,), {}))


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_fan_out_tracer_opens_one_span_per_call_once_it_refused(use_global_provider, kind):
    second = TracerProvider()
    second_spans = exported(second)
    provider = FanOutProvider(second)
    spans = exported(provider)
    use_global_provider(provider)
    errors = []
    # Two wrapper pairs, as two instrument() calls make: the refusal is the tracer's, not a
    # function's.
    pairs = [FunctionsInstrumentor()._create_trace_wrapper_method(200, False, False, errors.append) for _ in "ab"]
    outcomes = [True, False, True, False, False, True]
    for i, fail in enumerate(outcomes):
        call(kind, pairs[i % 2], fail)
    assert errors == []
    finished = spans.get_finished_spans()
    # The first call's attempt with the options opened (and ended) a span before the second
    # tracer refused them; every call after it opens one span.
    refused, *per_call = finished
    assert not refused.events and refused.status.status_code is StatusCode.UNSET
    assert len(per_call) == len(outcomes)
    for fail, span in zip(outcomes, per_call):
        assert [e.name for e in span.events] == (["exception"] if fail else [])
        assert span.status.status_code is (StatusCode.ERROR if fail else StatusCode.UNSET)
    assert len(second_spans.get_finished_spans()) == len(outcomes)


def test_the_refusal_dies_with_its_tracer(use_global_provider):
    provider = FanOutProvider(TracerProvider())
    spans = exported(provider)
    use_global_provider(provider)
    wrappers = FunctionsInstrumentor()._create_trace_wrapper_method(200, False, False, None)
    call("sync", wrappers, False)
    call("sync", wrappers, False)
    assert len(spans.get_finished_spans()) == 3
    gone = weakref.ref(provider.tracer)
    # A new tracer of the same class is asked afresh; the old one is not kept alive.
    provider.tracer = None
    gc.collect()
    assert gone() is None
    call("sync", wrappers, False)
    call("sync", wrappers, False)
    assert len(spans.get_finished_spans()) == 6
