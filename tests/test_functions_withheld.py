"""A text HTTPClientInstrumentor withholds stays withheld where the function
instrumentor meets its exception: captured as an argument or a return value,
and as the exception being handled while a failure reaches on_error."""

import http.client
import logging
import sys
import traceback

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.util._once import Once

from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor
from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor

PASSWORD = "Wq7-hunter2-Zx"


class Processors(SpanProcessor):
    """Records each ended span; fails on the end of a function span when asked to."""

    def __init__(self, exporter):
        self.simple = SimpleSpanProcessor(exporter)
        self.fail_functions = False

    def on_end(self, span):
        self.simple.on_end(span)
        if self.fail_functions and not span.name.startswith("GET "):
            raise RuntimeError("processor failed")


@pytest.fixture
def setup(peer):
    """The global provider over both instrumentors; what every span recorded, as text."""
    exporter = InMemorySpanExporter()
    processors = Processors(exporter)
    provider = TracerProvider()
    provider.add_span_processor(processors)
    saved = (trace._TRACER_PROVIDER_SET_ONCE, trace._TRACER_PROVIDER)
    trace._TRACER_PROVIDER_SET_ONCE, trace._TRACER_PROVIDER = Once(), None
    trace.set_tracer_provider(provider)
    http_instrumentor = HTTPClientInstrumentor()
    http_instrumentor.instrument(tracer_provider=provider, on_error=[].append)

    def span_text():
        return repr(
            [
                (s.name, dict(s.attributes), [(e.name, dict(e.attributes)) for e in s.events], s.status.description)
                for s in exporter.get_finished_spans()
            ]
        )

    yield exporter, processors, span_text
    FunctionsInstrumentor().uninstrument()
    http_instrumentor.uninstrument()
    trace._TRACER_PROVIDER_SET_ONCE, trace._TRACER_PROVIDER = saved


@pytest.fixture
def logged():
    """Every line any logger writes, with its traceback."""
    lines = []

    class Handler(logging.Handler):
        def emit(self, record):
            lines.append(logging.Formatter("%(message)s").format(record))

    handler = Handler()
    root = logging.getLogger()
    root.addHandler(handler)
    yield lines
    root.removeHandler(handler)


def refused(peer, derived=False):
    """The exception of a request whose target holds user information, refused with the target in its text."""
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    try:
        try:
            conn.request("GET", f"http://admin:{PASSWORD}@{peer.host}:{peer.port}/token x")
        except http.client.InvalidURL as exc:
            if not derived:
                return exc
            try:
                raise RuntimeError(f"token fetch failed: {exc}") from exc
            except RuntimeError as outer:
                return outer
    finally:
        conn.close()
    raise AssertionError("the request was not refused")


def handle(*args, **kwargs):
    return kwargs.pop("give", None)


def fail_with(exc):
    raise exc


# Where the withheld exception is captured: (call arguments, attribute holding it).
CAPTURES = {
    "positional": (lambda e: ((e,), {}), "input.args[0]"),
    "keyword": (lambda e: ((), {"error": e}), "input.kwargs.error"),
    "return value": (lambda e: ((), {"give": e}), "output"),
    "list member": (lambda e: (([1, e],), {}), "input.args[0]"),
    "dict value": (lambda e: (({"error": e},), {}), "input.args[0]"),
}


@pytest.mark.parametrize("derived", [False, True], ids=["as-is", "raised-from-it"])
@pytest.mark.parametrize("make_call, key", list(CAPTURES.values()), ids=list(CAPTURES))
def test_a_captured_withheld_exception_shows_its_type_alone(setup, peer, make_call, key, derived):
    exporter, _, span_text = setup
    FunctionsInstrumentor().instrument(methods=[handle], collect_input=True, collect_output=True)
    args, kwargs = make_call(refused(peer, derived))
    sys.modules[__name__].handle(*args, **kwargs)
    (span,) = [s for s in exporter.get_finished_spans() if s.name == "handle"]
    assert ("RuntimeError" if derived else "http.client.InvalidURL") in span.attributes[key]
    assert PASSWORD not in span_text()


def test_an_exception_without_a_withheld_chain_is_captured_as_its_text(setup):
    exporter, _, _ = setup
    FunctionsInstrumentor().instrument(methods=[handle], collect_input=True, collect_output=False)
    sys.modules[__name__].handle(ValueError("plain text"))
    (span,) = exporter.get_finished_spans()
    assert span.attributes["input.args[0]"] == "plain text"


def logs_the_handled_exception(error):
    logging.getLogger("application").exception("telemetry failed: %s", error)


def raises(error):
    raise ValueError("the hook failed too")


async def afail_with(exc):
    raise exc


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("on_error", [logs_the_handled_exception, raises])
def test_a_failure_delivered_while_a_withheld_exception_is_handled_runs_outside_it(setup, peer, logged, on_error, kind):
    import asyncio

    exporter, processors, span_text = setup
    delivered = []

    def hook(error):
        delivered.append((error, sys.exception()))
        on_error(error)

    processors.fail_functions = True
    FunctionsInstrumentor().instrument(methods=[fail_with, afail_with], collect_input=False, on_error=hook)
    exc = refused(peer)
    module = sys.modules[__name__]
    with pytest.raises(http.client.InvalidURL) as info:
        if kind == "sync":
            module.fail_with(exc)
        else:
            asyncio.run(module.afail_with(exc))
    assert info.value is exc
    ((error, handled),) = delivered
    assert str(error).startswith("Function instrumentation could not") and handled is None
    shown = "".join(traceback.format_exception(error)) + repr(error) + "\n".join(logged)
    assert logged and PASSWORD not in shown
    assert PASSWORD not in span_text()


def test_a_failure_delivered_while_an_ordinary_exception_is_handled_still_runs_inside_it(setup):
    _, processors, _ = setup
    delivered = []
    processors.fail_functions = True
    FunctionsInstrumentor().instrument(
        methods=[fail_with], collect_input=False, on_error=lambda e: delivered.append(sys.exception())
    )
    exc = ValueError("plain")
    with pytest.raises(ValueError):
        sys.modules[__name__].fail_with(exc)
    assert delivered == [exc]


class DroppingTracer:
    """Takes the span options by its signature and drops them: the SDK's manager under it records on exit."""

    def __init__(self, tracer):
        self.tracer = tracer

    def start_as_current_span(self, name, **options):
        return self.tracer.start_as_current_span(name)


class DroppingProvider:
    def __init__(self, provider):
        self.provider = provider

    def get_tracer(self, *args, **kwargs):
        return DroppingTracer(self.provider.get_tracer(*args, **kwargs))


def raise_refused(peer):
    raise refused(peer)


async def araise_refused(peer):
    raise refused(peer)


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_tracer_that_drops_the_options_is_not_handed_a_withheld_exception(setup, peer, kind):
    import asyncio

    exporter, _, span_text = setup
    provider = trace.get_tracer_provider()
    trace._TRACER_PROVIDER_SET_ONCE, trace._TRACER_PROVIDER = Once(), None
    trace.set_tracer_provider(DroppingProvider(provider))
    FunctionsInstrumentor().instrument(methods=[raise_refused, araise_refused], collect_input=False)
    module = sys.modules[__name__]
    with pytest.raises(http.client.InvalidURL) as info:
        if kind == "sync":
            module.raise_refused(peer)
        else:
            asyncio.run(module.araise_refused(peer))
    assert PASSWORD in str(info.value)
    (span,) = [s for s in exporter.get_finished_spans() if "raise_refused" in s.name]
    assert [e.attributes["exception.message"] for e in span.events] == [""]
    assert span.status.description is None
    assert PASSWORD not in span_text()
