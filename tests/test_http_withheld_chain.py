"""A text HTTPClientInstrumentor withholds stays withheld with its exception:
a refused request's exception that leaves through another request's body, or
through a hook, reaches neither a span nor on_error. And the chain of the
caller's exception is cut and restored without running the exception's own
code."""

import http.client
import logging
import traceback

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from oxlo_observability.errors import default_on_error
from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor

PASSWORD = "Wq7-hunter2-Zx"


class Traced:
    def __init__(self):
        self.exporter = InMemorySpanExporter()
        self.provider = TracerProvider()
        self.provider.add_span_processor(SimpleSpanProcessor(self.exporter))
        self.instrumentor = HTTPClientInstrumentor()

    def install(self, **kwargs):
        self.instrumentor.instrument(tracer_provider=self.provider, **kwargs)

    def span_text(self):
        return repr(
            [
                (s.name, dict(s.attributes), [(e.name, dict(e.attributes)) for e in s.events], s.status.description)
                for s in self.exporter.get_finished_spans()
            ]
        )


@pytest.fixture
def traced():
    t = Traced()
    yield t
    t.instrumentor.uninstrument()


class Logged(logging.Handler):
    """Every record the package logs, formatted with its traceback."""

    def __init__(self):
        super().__init__()
        self.setFormatter(logging.Formatter("%(message)s"))
        self.lines = []

    def emit(self, record):
        self.lines.append(self.format(record))


@pytest.fixture
def logged():
    handler = Logged()
    logger = logging.getLogger("oxlo_observability")
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)


def refused_inner_request(peer):
    """A request whose target holds user information, refused by http.client with the target in its text."""
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    try:
        conn.request("GET", f"http://admin:{PASSWORD}@{peer.host}:{peer.port}/token x")
    finally:
        conn.close()


def raising(peer, derived):
    """Runs the refused request and lets its exception out, itself or a new one raised from it."""
    if not derived:
        refused_inner_request(peer)
    try:
        refused_inner_request(peer)
    except http.client.InvalidURL as exc:
        raise RuntimeError(f"token fetch failed: {exc}") from exc


def body_source(peer, derived):
    yield b"first chunk"
    raising(peer, derived)
    yield b"never sent"


# Where the refused request runs: (in the outer request's body, in its request hook, in its response hook).
SHAPES = {
    "body": ("body", False),
    "body-raising-from-it": ("body", True),
    "request-hook": ("request_hook", False),
    "request-hook-raising-from-it": ("request_hook", True),
    "response-hook": ("response_hook", False),
    "response-hook-raising-from-it": ("response_hook", True),
}


@pytest.mark.parametrize("delivery", ["collected", "default_on_error"])
@pytest.mark.parametrize("where, derived", list(SHAPES.values()), ids=list(SHAPES))
def test_a_withheld_text_leaves_through_no_other_path(traced, peer, logged, where, derived, delivery):
    errors = []
    def hook(span, info):
        if "/plain" in info.url if where == "request_hook" else info.status_code == 200:
            raising(peer, derived)

    traced.install(
        on_error=errors.append if delivery == "collected" else default_on_error,
        **({where: hook} if where != "body" else {}),
    )
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    if where == "body":
        with pytest.raises(Exception) as info:
            conn.request("POST", "/upload", body=body_source(peer, derived))
        # The caller's own exception keeps its text and chain.
        assert PASSWORD in "".join(traceback.format_exception(info.value))
    else:
        conn.request("GET", "/plain")
        assert conn.getresponse().read() == b"ok"
    conn.close()

    spans = traced.exporter.get_finished_spans()
    assert len(spans) == 2
    assert PASSWORD not in traced.span_text()
    # The outer request's span still shows what failed, without the text.
    if where == "body":
        outer = next(s for s in spans if "/upload" in s.name)
        (event,) = outer.events
        assert event.attributes["exception.type"] == ("RuntimeError" if derived else "http.client.InvalidURL")
        assert event.attributes["exception.message"] == event.attributes["exception.stacktrace"] == ""
        assert outer.status.description is None
    else:
        # The hook's failure is delivered, without anything that carries the text.
        delivered = errors if delivery == "collected" else []
        if delivery == "collected":
            (error,) = errors
            assert "hook raised" in str(error)
        for error in delivered:
            shown = [str(error), repr(error), repr(error.args), "".join(traceback.format_exception(error))]
            chain = error
            while chain is not None:
                shown += [str(chain), repr(chain), repr(chain.args)]
                chain = chain.__cause__ or chain.__context__
            assert not [text for text in shown if PASSWORD in text]
        if delivery == "default_on_error":
            assert any("hook raised" in line for line in logged.lines)
    assert not [line for line in logged.lines if PASSWORD in line]


# --- the caller's chain, cut without running its code --------------------------

class Hooked(Exception):
    """An exception whose attribute hooks interrupt: what the instrumentation does to it must run none of them."""

    calls: list = []
    hooks: frozenset = frozenset()

    def __getattribute__(self, name):
        if "get" in type(self).hooks and name in ("__suppress_context__", "__cause__", "__context__"):
            type(self).calls.append(("get", name))
            raise KeyboardInterrupt(name)
        return super().__getattribute__(name)

    def __setattr__(self, name, value):
        if "set" in type(self).hooks:
            type(self).calls.append(("set", name))
            raise KeyboardInterrupt(name)
        super().__setattr__(name, value)

    def __delattr__(self, name):
        if "del" in type(self).hooks:
            type(self).calls.append(("del", name))
            raise KeyboardInterrupt(name)
        super().__delattr__(name)


def fields(exc):
    get = BaseException.__dict__
    return (
        get["__cause__"].__get__(exc),
        get["__context__"].__get__(exc),
        get["__suppress_context__"].__get__(exc),
    )


@pytest.mark.parametrize("hooks", ["set", "del", "get"])
@pytest.mark.parametrize("link", ["context", "cause", "cause-unsuppressed"])
def test_cutting_the_callers_chain_runs_no_code_of_the_exception(traced, peer, hooks, link):
    errors = []
    traced.install(on_error=errors.append)
    raised = []

    def body(outer):
        yield b"x"
        exc = Hooked("the request's own failure")
        raised.append(exc)
        if link == "context":
            raise exc
        if link == "cause-unsuppressed":
            BaseException.__dict__["__cause__"].__set__(exc, outer)
            BaseException.__dict__["__suppress_context__"].__set__(exc, False)
            raise exc
        raise exc from outer

    outer = ValueError("the caller's own failure")
    try:
        raise outer
    except ValueError:
        before_outer = fields(outer)
        conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
        Hooked.calls, Hooked.hooks = [], frozenset({hooks})
        try:
            conn.request("POST", "/upload", body=body(outer))
        except BaseException as exc:  # noqa: BLE001 - whichever reaches the caller
            got = exc
        finally:
            Hooked.hooks = frozenset()
            conn.close()
    (exc,) = raised
    # Any interrupt a hook raised reached the caller; none was swallowed.
    if Hooked.calls:
        assert isinstance(got, KeyboardInterrupt)
    else:
        assert got is exc
    # No hook ran for the instrumentation's own cut and restore: only the SDK's reads may.
    assert [call for call in Hooked.calls if call[0] != "get"] == []
    # The chain is as Python left it.
    expected = {
        "context": (None, outer, False),
        "cause": (outer, outer, True),
        "cause-unsuppressed": (outer, outer, False),
    }[link]
    assert fields(exc) == expected
    assert fields(outer) == before_outer


def test_a_chain_too_long_to_cut_records_no_text(traced, peer):
    traced.install(on_error=[].append)

    def body(outer):
        yield b"x"
        # The caller's exception at the end of a chain of causes longer than any walk.
        deep = ValueError(f"deep with {PASSWORD}")
        deep.__context__ = outer
        top = deep
        for i in range(3000):
            link = ValueError(f"link {i}")
            link.__cause__ = top
            top = link
        raise top

    try:
        raise ValueError(f"the caller's own failure, {PASSWORD}")
    except ValueError as outer:
        conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
        with pytest.raises(ValueError):
            conn.request("POST", "/upload", body=body(outer))
        conn.close()
    (span,) = traced.exporter.get_finished_spans()
    (event,) = span.events
    assert event.attributes["exception.message"] == event.attributes["exception.stacktrace"] == ""
    assert span.status.description is None


# --- a function span over a call whose exception chains to a withheld one --------

def fetch_token(peer, derived):
    raising(peer, derived)


async def afetch_token(peer, derived):
    raising(peer, derived)


@pytest.mark.parametrize("derived", [False, True], ids=["as-is", "raised-from-it"])
@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_function_span_records_a_withheld_chain_by_its_type_alone(
    traced, peer, logged, use_global_provider, kind, derived
):
    import asyncio
    import sys

    from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor

    use_global_provider(traced.provider)
    traced.install()
    module = sys.modules[__name__]
    FunctionsInstrumentor().instrument(methods=[fetch_token, afetch_token], collect_input=False)
    try:
        with pytest.raises(Exception) as info:
            if kind == "sync":
                module.fetch_token(peer, derived)
            else:
                asyncio.run(module.afetch_token(peer, derived))
        # The caller still gets the whole text.
        assert PASSWORD in "".join(traceback.format_exception(info.value))
    finally:
        FunctionsInstrumentor().uninstrument()

    function_span = next(s for s in traced.exporter.get_finished_spans() if "fetch_token" in s.name)
    (event,) = function_span.events
    assert event.attributes["exception.type"] == ("RuntimeError" if derived else "http.client.InvalidURL")
    assert event.attributes["exception.message"] == event.attributes["exception.stacktrace"] == ""
    assert function_span.status.description is None
    assert PASSWORD not in traced.span_text()
    assert not [line for line in logged.lines if PASSWORD in line]
