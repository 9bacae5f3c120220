"""HTTPClientInstrumentor against real http.client connections, urllib and a
loopback peer, with the OpenTelemetry SDK recording the spans."""

import array
import contextlib
import dataclasses
import email.message
import enum
import http.client
import inspect
import logging
import re
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import traceback
import urllib.parse
import urllib.request

import pytest
import wrapt
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from opentelemetry import baggage, context, propagate, trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode

import oxlo_observability.traces.instrument.http as hmod
from child_process import run_child
from http_peer import Peer
from oxlo_observability.errors import InstrumentationError, default_on_error
from oxlo_observability.traces.instrument.http import (
    HTTPClientInstrumentor,
    InstrumentationContext,
    RequestInfo,
    ResponseInfo,
)

HEADERS_UNREADABLE = (
    "HTTP instrumentation could not read the request headers, so the request was sent untraced. Pass headers as a "
    "mapping or an iterable of pairs."
)
SPAN_NOT_STARTED = (
    "HTTP instrumentation could not start the request's span, so the request was sent untraced. Check the tracer "
    "provider and span processors."
)
SPAN_NOT_KEPT = (
    "HTTP instrumentation could not keep the request's span for its response, so the span will not be ended; the "
    "request was not affected. Use a connection object that accepts new attributes."
)
PROPAGATION_NOT_ADDED = (
    "HTTP instrumentation could not add the propagation headers, so the request was sent without them. Check the "
    "configured propagator."
)
REQUEST_HOOK_RAISED = "request_hook raised; the request was sent with the headers as the hook left them. Fix request_hook."
EXCEPTION_NOT_RECORDED = (
    "HTTP instrumentation could not record the request's exception on the span; the exception was raised "
    "unchanged. Make the exception convertible to a string."
)
RESPONSE_HOOK_RAISED = "response_hook raised; the response was returned. Fix response_hook."
SPAN_NOT_FOUND = (
    "HTTP instrumentation could not find the request's span, so the span was not ended; the response was "
    "returned. Use a connection object that allows reading its attributes."
)

ORIGINAL_REQUEST = vars(http.client.HTTPConnection)["request"]
ORIGINAL_GETRESPONSE = vars(http.client.HTTPConnection)["getresponse"]


# --- fixtures ------------------------------------------------------------------


class Traced:
    def __init__(self):
        self.exporter = InMemorySpanExporter()
        self.provider = TracerProvider()
        self.provider.add_span_processor(SimpleSpanProcessor(self.exporter))
        self.errors = []
        self.instrumentor = HTTPClientInstrumentor()

    def install(self, **kwargs):
        kwargs.setdefault("on_error", self.errors.append)
        self.instrumentor.instrument(tracer_provider=self.provider, **kwargs)

    def spans(self):
        return self.exporter.get_finished_spans()

    def span(self):
        (s,) = self.spans()
        return s

    def messages(self):
        return [str(e) for e in self.errors]


@pytest.fixture
def traced():
    t = Traced()
    yield t
    t.instrumentor.uninstrument()
    assert vars(http.client.HTTPConnection)["request"] is ORIGINAL_REQUEST


def traceparent_ids(value):
    _, trace_id, span_id, _ = value.split("-")
    return int(trace_id, 16), int(span_id, 16)


def get(peer, path="/", **kwargs):
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.request("GET", path, **kwargs)
    resp = conn.getresponse()
    resp.read()
    conn.close()
    return resp


# --- module surface --------------------------------------------------------------


def test_records_and_constants():
    assert (hmod.METHOD_INDEX, hmod.URL_INDEX, hmod.BODY_INDEX, hmod.HEADERS_INDEX) == (0, 1, 2, 3)
    assert [f.name for f in dataclasses.fields(RequestInfo)] == ["method", "url", "headers", "body", "connection"]
    assert [f.name for f in dataclasses.fields(ResponseInfo)] == ["status_code", "headers", "response", "connection"]
    assert RequestInfo.__doc__ == "Container for HTTP request information passed to request hooks."
    assert ResponseInfo.__annotations__["response"] is http.client.HTTPResponse
    assert RequestInfo.__annotations__["connection"] is http.client.HTTPConnection
    a = RequestInfo("GET", "http://h/", {}, None, None)
    b = RequestInfo(method="GET", url="http://h/", headers={}, body=None, connection=None)
    assert a == b
    a.url = "changed"
    assert a != b
    assert not hasattr(hmod, "__all__")


def test_context_defaults():
    tracer = trace.get_tracer("t")
    ctx = InstrumentationContext(tracer, None, None)
    assert ctx.on_error is default_on_error
    assert InstrumentationContext(tracer, None, None, on_error=None).on_error is None
    with pytest.raises(TypeError):
        InstrumentationContext(tracer)
    assert InstrumentationContext.__doc__ == "Context for instrumentation configuration."


def test_instrumentor_surface():
    inst = HTTPClientInstrumentor()
    deps = inst.instrumentation_dependencies()
    assert deps == [] and deps is not inst.instrumentation_dependencies()
    with pytest.raises(TypeError):
        inst.instrument(None)
    params = inspect.signature(HTTPClientInstrumentor.instrument).parameters
    assert [(p.name, p.kind.name) for p in params.values()] == [
        ("self", "POSITIONAL_OR_KEYWORD"),
        ("tracer_provider", "KEYWORD_ONLY"),
        ("request_hook", "KEYWORD_ONLY"),
        ("response_hook", "KEYWORD_ONLY"),
        ("on_error", "KEYWORD_ONLY"),
        ("kwargs", "VAR_KEYWORD"),
    ]
    assert params["on_error"].default is default_on_error and params["tracer_provider"].default is None
    own = [n for n in vars(HTTPClientInstrumentor) if not n.startswith("__") and n not in ("_abc_impl", "_instance")]
    assert own == ["instrumentation_dependencies", "instrument", "_instrument", "_uninstrument"]
    method = HTTPClientInstrumentor.instrument
    assert (method.__name__, method.__qualname__, method.__module__) == (
        "instrument",
        "HTTPClientInstrumentor.instrument",
        "oxlo_observability.traces.instrument.http",
    )
    assert inst.instrument.__qualname__ == "HTTPClientInstrumentor.instrument"
    ctx = InstrumentationContext(trace.get_tracer("t"), None, None)
    factories = ((hmod._create_request_wrapper, "traced_request"), (hmod._create_getresponse_wrapper, "traced_getresponse"))
    for factory, name in factories:
        wrapper = factory(ctx)
        assert wrapper.__name__ == name and wrapper is not factory(ctx)
        assert list(inspect.signature(wrapper).parameters) == ["wrapped", "instance", "args", "kwargs"]
        # A closure of the module's one function type, as a nested def would be.
        assert type(wrapper) is type(factory) and wrapper.__qualname__ == f"{factory.__name__}.<locals>.{name}"


# --- installation -----------------------------------------------------------------


def test_install_and_restore(traced):
    traced.install()
    own = vars(http.client.HTTPConnection)
    assert isinstance(own["request"], wrapt.FunctionWrapper) and own["request"].__wrapped__ is ORIGINAL_REQUEST
    assert isinstance(own["getresponse"], wrapt.FunctionWrapper)
    assert "request" not in vars(http.client.HTTPSConnection)
    assert traced.instrumentor._original_methods == {
        (http.client.HTTPConnection, "request"): ORIGINAL_REQUEST,
        (http.client.HTTPConnection, "getresponse"): ORIGINAL_GETRESPONSE,
        (http.client.HTTPSConnection, "request"): None,
        (http.client.HTTPSConnection, "getresponse"): None,
    }
    http.client.HTTPSConnection.getresponse = lambda self: None  # assigned while instrumented
    traced.instrumentor.uninstrument()
    assert vars(http.client.HTTPConnection)["request"] is ORIGINAL_REQUEST
    assert vars(http.client.HTTPConnection)["getresponse"] is ORIGINAL_GETRESPONSE
    assert "getresponse" not in vars(http.client.HTTPSConnection)
    assert traced.instrumentor._original_methods == {}


def test_second_instrument_keeps_first_hooks_and_reinstall_traces(traced, peer):
    seen = []
    traced.install(request_hook=lambda span, info: seen.append("first"))
    traced.instrumentor.instrument(request_hook=lambda span, info: seen.append("second"))
    get(peer)
    assert seen == ["first"]
    traced.instrumentor.uninstrument()
    get(peer)
    assert len(traced.spans()) == 1
    traced.install()
    get(peer)
    assert len(traced.spans()) == 2


def test_prior_wrapper_is_saved_and_restored(traced):
    def outer(wrapped, instance, args, kwargs):
        return wrapped(*args, **kwargs)

    wrapt.wrap_function_wrapper("http.client", "HTTPConnection.request", outer)
    prior = vars(http.client.HTTPConnection)["request"]
    try:
        traced.install()
        assert traced.instrumentor._original_methods[(http.client.HTTPConnection, "request")] is prior
        traced.instrumentor.uninstrument()
        assert vars(http.client.HTTPConnection)["request"] is prior
    finally:
        http.client.HTTPConnection.request = ORIGINAL_REQUEST


# --- the request and its span -------------------------------------------------------


def test_round_trip_span_and_propagation(traced, peer):
    traced.install()
    tracer = traced.provider.get_tracer("app")
    ctx = baggage.set_baggage("tenant", "t1")
    token = context.attach(ctx)
    try:
        with tracer.start_as_current_span("parent") as parent:
            resp = get(peer, "/items?page=2#top")
    finally:
        context.detach(token)
    assert resp.status == 200
    client = [s for s in traced.spans() if s.kind == SpanKind.CLIENT][0]
    url = f"http://127.0.0.1:{peer.port}/items?page=2#top"
    assert client.name == f"GET {url}"
    assert client.instrumentation_scope.name == "oxlo_observability.traces.instrument.http"
    assert client.parent.span_id == parent.get_span_context().span_id
    assert dict(client.attributes) == {
        "http.request.method": "GET",
        "url.full": url,
        "url.scheme": "http",
        "server.address": "127.0.0.1",
        "server.port": peer.port,
        "url.path": "/items",
        "url.query": "page=2",
        "url.fragment": "top",
        "http.response.status_code": 200,
        "http.response.body.size": 2,
    }
    assert client.status.status_code == StatusCode.OK
    # The peer's parent is the client span itself; baggage travels with it.
    (tp,) = peer.header_values("traceparent")
    assert traceparent_ids(tp) == (client.context.trace_id, client.context.span_id)
    assert peer.header_values("baggage") == ["tenant=t1"]
    assert traced.errors == []


def test_request_without_current_span_starts_a_trace(traced, peer):
    traced.install()
    get(peer)
    span = traced.span()
    assert span.parent is None
    (tp,) = peer.header_values("traceparent")
    assert traceparent_ids(tp) == (span.context.trace_id, span.context.span_id)


def repeated_message():
    msg = email.message.Message()
    msg["X-Rep"] = "one"
    msg["X-Other"] = "o"
    msg["X-Rep"] = "two"
    return msg


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda c: c.request("GET", "/"), {}),
        (lambda c: c.request("GET", "/", None, {"X-A": "1"}), {"X-A": ["1"]}),
        (lambda c: c.request("GET", "/", headers={"X-A": "1"}), {"X-A": ["1"]}),
        (lambda c: c.request("POST", "/", b"body", {"X-A": "1"}, encode_chunked=False), {"X-A": ["1"]}),
        (lambda c: c.request("GET", "/", headers=repeated_message()), {"X-Rep": ["one", "two"], "X-Other": ["o"]}),
        (lambda c: c.request("GET", "/", headers={"TraceParent": "00-" + "1" * 32 + "-" + "2" * 16 + "-01"}), {}),
        (lambda c: c.request("GET", "/", headers={b"traceparent": b"stale", "X-A": "1"}), {"X-A": ["1"]}),
        (lambda c: c.request("GET", "/", headers=_NamesAndItems()), {"X-A": ["1"]}),
    ],
    ids=[
        "none", "positional", "keyword", "body-and-keyword", "repeated", "other-case-traceparent", "bytes-name",
        "iteration-and-items",
    ],
)
def test_headers_sent(traced, peer, call, sent):
    traced.install()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    call(conn)
    conn.getresponse().read()
    conn.close()
    span = traced.span()
    for name, values in sent.items():
        assert peer.header_values(name) == values
    (tp,) = peer.header_values("traceparent")
    assert traceparent_ids(tp)[1] == span.context.span_id
    assert traced.errors == []


def message(cls, *pairs):
    msg = cls()
    for name, value in pairs:
        msg[name] = value
    return msg


class PairsDict(dict):
    """A dict subclass whose items() hold every pair given, as http.client sends them."""

    def __setitem__(self, name, value):
        super().__setitem__(name, value)
        self.__dict__.setdefault("pairs", []).append((name, value))

    def items(self):
        return list(self.__dict__.get("pairs", []))


REPEATED = {
    "other-case": (http.client.HTTPMessage, ("X-A", "1"), ("x-a", "2")),
    "dict-subclass-items": (PairsDict, ("X-A", "1"), ("X-B", "b"), ("X-A", "2")),
    "three-values": (http.client.HTTPMessage, ("X-A", "1"), ("x-a", "2"), ("X-A", "3")),
    "same-case-around-another": (email.message.Message, ("X-A", "1"), ("X-B", "b"), ("X-A", "2"), ("x-b", "c")),
}


@pytest.mark.parametrize("cls, pairs", [(v[0], v[1:]) for v in REPEATED.values()], ids=list(REPEATED))
def test_repeated_header_sent_as_http_client_alone_sends_it(traced, peer, cls, pairs):
    def sent():
        conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
        conn.request("GET", "/", headers=message(cls, *pairs))
        conn.getresponse().read()
        conn.close()
        return [(k, v) for k, v in peer.headers() if k.lower() != "traceparent"]

    plain = sent()
    assert [p for p in plain if p[0].lower() in ("x-a", "x-b")] == list(pairs)
    traced.install()
    assert sent() == plain
    assert traced.errors == []


def test_repeated_header_changed_by_the_hook(traced, peer):
    def hook(span, info):
        info.headers["X-A"] = "new"  # replaces both of its values, where the first stood
        del info.headers["X-C"]
        info.headers["X-D"] = "d"

    traced.install(request_hook=hook)
    pairs = [("X-A", "1"), ("X-B", "b"), ("X-A", "2"), ("X-C", "c"), ("X-C", "c2")]
    get(peer, headers=message(http.client.HTTPMessage, *pairs))
    received = [(k, v) for k, v in peer.headers() if k.startswith("X-")]
    assert received == [("X-A", "new"), ("X-B", "b"), ("X-D", "d")]


def test_caller_headers_and_arguments_unchanged(traced, peer):
    traced.install(request_hook=lambda span, info: info.headers.update({"X-Hook": "h"}))
    headers = {"X-A": "1", "traceparent": "mine"}
    msg = repeated_message()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    kwargs = {"headers": headers}
    conn.request("GET", "/", **kwargs)
    conn.getresponse().read()
    conn.request("GET", "/", None, msg)
    conn.getresponse().read()
    conn.close()
    assert headers == {"X-A": "1", "traceparent": "mine"} and kwargs == {"headers": headers}
    assert msg.get_all("X-Rep") == ["one", "two"] and "traceparent" not in msg and "X-Hook" not in msg
    assert peer.header_values("X-Hook") == ["h"] and peer.header_values("X-Rep") == ["one", "two"]


class _NoIteration:
    """keys() and items(), but no iteration: http.client reads a mapping's names by iterating it."""

    def keys(self):
        return ["X-A"]

    def items(self):
        return [("X-A", "1")]


class _IterationFails(dict):
    def __iter__(self):
        raise LookupError("names unreadable")


class _NamesAndItems:
    """Iteration and items(), no keys(): all that http.client reads of a mapping."""

    def __iter__(self):
        return iter(["X-A"])

    def items(self):
        return [("X-A", "1")]


@pytest.mark.parametrize(
    "headers",
    ["X-A: 1", 5, [("X-A", "1")], None, _NoIteration(), _IterationFails({"X-A": "1"}), {1: "x"}],
    ids=[
        "str", "int", "pairs", "none", "keys-and-items-without-iteration", "dict-whose-iteration-fails",
        "name-without-lower",
    ],
)
def test_headers_http_client_rejects_go_untraced(traced, peer, headers):
    expected = None
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    try:
        ORIGINAL_REQUEST(conn, "GET", "/", None, headers)
    except Exception as exc:
        expected = type(exc)
    conn.close()
    assert expected is not None
    traced.install()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    with pytest.raises(expected):
        conn.request("GET", "/", headers=headers)
    conn.close()
    assert traced.spans() == ()
    assert not hasattr(conn, "_otel_span")
    assert traced.messages() == [HEADERS_UNREADABLE]
    assert isinstance(traced.errors[0], InstrumentationError)
    assert isinstance(traced.errors[0].__cause__, Exception)


class ItemsOf(dict):
    """A mapping whose items() yields, afresh on each call, what `make` gives, pairs or not."""

    def __init__(self, make):
        super().__init__(x="1")
        self._make = make

    def items(self):
        return iter(self._make())


def three_then_fail():
    """An item that is no pair: three values, then a failure if read any further."""
    yield "X-A"
    yield "1"
    yield "extra"
    raise AssertionError("read past the third value")


@pytest.mark.parametrize(
    "make_headers",
    [
        lambda: ItemsOf(lambda: [("X-A", "1", "extra")]),
        lambda: ItemsOf(lambda: [("X-A",)]),
        lambda: ItemsOf(lambda: [5]),
        lambda: ItemsOf(lambda: [three_then_fail()]),
    ],
    ids=["three", "one", "not-iterable", "read-one-past-a-pair"],
)
def test_header_items_that_are_no_pairs_are_refused_as_unpacking_refuses_them(traced, peer, make_headers):
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    with pytest.raises((TypeError, ValueError)) as untraced:
        ORIGINAL_REQUEST(conn, "GET", "/", None, make_headers())
    conn.close()
    traced.install()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    with pytest.raises(untraced.type):
        conn.request("GET", "/", headers=make_headers())
    conn.close()
    assert traced.spans() == ()
    assert traced.messages() == [HEADERS_UNREADABLE]
    cause = traced.errors[0].__cause__
    assert (type(cause), str(cause)) == (untraced.type, str(untraced.value))


def test_malformed_saved_methods_are_refused_by_their_shape():
    result = run_child(
        """
        import http.client
        from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor

        class Items(dict):
            def __init__(self, *items):
                super().__init__()
                self._items = items
            def items(self):
                return self._items

        request = vars(http.client.HTTPConnection)["request"]
        cases = {
            "key of one": {("only",): "x"},
            "empty key": {(): None},
            "key of three": {(http.client.HTTPConnection, "request", "x"): request},
            "key no sequence": {5: None},
            "name no string": {(http.client.HTTPConnection, 5): request},
            "item of three": Items(((http.client.HTTPConnection, "request"), request, "x")),
            "item of one": Items(((http.client.HTTPConnection, "request"),)),
        }
        seen = {}
        for name, saved in cases.items():
            i = HTTPClientInstrumentor()
            i._original_methods = saved
            try:
                i._uninstrument()
                seen[name] = None
            except Exception as exc:
                seen[name] = [type(exc).__name__, str(exc)]
        out({"seen": seen, "intact": vars(http.client.HTTPConnection)["request"] is request})
        """
    )
    assert result == {
        "seen": {
            "key of one": ["ValueError", "not enough values to unpack (expected 2, got 1)"],
            "empty key": ["ValueError", "not enough values to unpack (expected 2, got 0)"],
            "key of three": ["ValueError", "too many values to unpack (expected 2)"],
            "key no sequence": ["TypeError", "cannot unpack non-iterable int object"],
            "name no string": ["TypeError", "attribute name must be string, not 'int'"],
            "item of three": ["ValueError", "too many values to unpack (expected 2)"],
            "item of one": ["ValueError", "not enough values to unpack (expected 2, got 1)"],
        },
        "intact": True,
    }


# --- URLs ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "url, full, path, query, fragment",
    [
        ("/a/b?x=1#frag", "http://127.0.0.1:{port}/a/b?x=1#frag", "/a/b", "x=1", "frag"),
        ("?q=1", "http://127.0.0.1:{port}?q=1", "/", "q=1", None),
        ("/p?#", "http://127.0.0.1:{port}/p?#", "/p", None, None),
        ("http://user:pw@127.0.0.1:{port}/s?t=1", "http://REDACTED:REDACTED@127.0.0.1:{port}/s?t=1", "/s", "t=1", None),
        ("http://user@127.0.0.1:{port}/s", "http://REDACTED:REDACTED@127.0.0.1:{port}/s", "/s", None, None),
        ("http://127.0.0.1:{port}/s?mail=a@b", "http://127.0.0.1:{port}/s?mail=a@b", "/s", "mail=a@b", None),
        ("https://127.0.0.1:{port}/s", "https://127.0.0.1:{port}/s", "/s", None, None),
    ],
    ids=["relative", "query-only", "empty-query", "userinfo", "user", "at-in-query", "absolute-other-scheme"],
)
def test_full_url_and_its_parts(traced, peer, url, full, path, query, fragment):
    seen = []
    traced.install(request_hook=lambda span, info: seen.append(info.url))
    get(peer, url.format(port=peer.port))
    span = traced.span()
    full = full.format(port=peer.port)
    assert span.name == f"GET {full}" and seen == [full]
    attrs = span.attributes
    assert attrs["url.full"] == full and attrs["url.scheme"] == "http" and attrs["url.path"] == path
    assert attrs.get("url.query") == query and attrs.get("url.fragment") == fragment
    assert "pw" not in repr(dict(attrs)) and "user" not in span.name


UNPARSED_TARGETS = {
    "leading-space": (" http://user:s3cret-pw@127.0.0.1:{port}/a",
                      "http://127.0.0.1:{port} http://REDACTED:REDACTED@127.0.0.1:{port}/a"),
    "leading-tab": ("\thttp://user:s3cret-pw@127.0.0.1:{port}/a",
                    "http://127.0.0.1:{port}\thttp://REDACTED:REDACTED@127.0.0.1:{port}/a"),
    "tab-inside-scheme": ("h\tttp://user:s3cret-pw@127.0.0.1:{port}/a",
                          "http://127.0.0.1:{port}h\tttp://REDACTED:REDACTED@127.0.0.1:{port}/a"),
    "newline-inside-userinfo": ("http://user:s3cret\n-pw@127.0.0.1:{port}/a",
                                "http://REDACTED:REDACTED@127.0.0.1:{port}/a"),
    "scheme-relative-after-space": (" //user:s3cret-pw@127.0.0.1:{port}/a",
                                    "http://127.0.0.1:{port} //REDACTED:REDACTED@127.0.0.1:{port}/a"),
    "bytes": (b"http://user:s3cret-pw@127.0.0.1:{port}/a",
              "http://127.0.0.1:{port}b'http://REDACTED:REDACTED@127.0.0.1:{port}/a'"),
    "bytearray": (bytearray(b"http://user:s3cret-pw@127.0.0.1:{port}/a"),
                  "http://127.0.0.1:{port}bytearray(b'http://REDACTED:REDACTED@127.0.0.1:{port}/a')"),
    "joined-to-the-host": ("x:s3cret-pw@127.0.0.1/a", "http://REDACTED:REDACTED@127.0.0.1/a"),
}


@pytest.mark.parametrize("target, full", list(UNPARSED_TARGETS.values()), ids=list(UNPARSED_TARGETS))
def test_user_information_a_url_parser_finds_is_redacted(traced, peer, target, full):
    target = target.replace(b"{port}", str(peer.port).encode()) if isinstance(target, (bytes, bytearray)) else (
        target.format(port=peer.port))
    full = full.format(port=peer.port)
    seen = []
    traced.install(request_hook=lambda span, info: seen.append(info.url))
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    try:
        conn.request("GET", target)
        conn.getresponse().read()
    except Exception:
        pass  # http.client refuses most of them, after the span has its attributes
    conn.close()
    span = traced.span()
    assert span.attributes["url.full"] == full and span.name == f"GET {full}" and seen == [full]
    everything = repr((span.name, dict(span.attributes), [dict(e.attributes) for e in span.events], span.status))
    assert "s3cret" not in everything and traced.errors == []


@pytest.mark.parametrize(
    "host, port, address, shown",
    [
        ("user:s3cret-pw@127.0.0.1:{port}", None, "REDACTED:REDACTED@127.0.0.1", "REDACTED:REDACTED@127.0.0.1"),
        ("user:s3cret-pw@::1", "{port}", "REDACTED:REDACTED@::1", "REDACTED:REDACTED@[::1]"),
        ("user:s3cret-pw@[::1]:{port}", None, "REDACTED:REDACTED@[::1]", "REDACTED:REDACTED@[::1]"),
        ("a@b:s3cret-pw@127.0.0.1", "{port}", "REDACTED:REDACTED@127.0.0.1", "REDACTED:REDACTED@127.0.0.1"),
    ],
    ids=["ipv4-with-port", "ipv6", "ipv6-bracketed", "two-at-signs"],
)
def test_user_information_in_the_connection_host_is_redacted(traced, peer, host, port, address, shown):
    traced.install()
    conn = http.client.HTTPConnection(host.format(port=peer.port), port and int(port.format(port=peer.port)),
                                      timeout=5)
    # The written host cannot be resolved; the connection goes to the peer.
    conn.sock = socket.create_connection((peer.host, peer.port), timeout=5)
    conn.request("GET", "/h")
    assert conn.getresponse().read() == b"ok"
    conn.close()
    span = traced.span()
    full = f"http://{shown}:{peer.port}/h"
    assert span.name == f"GET {full}" and span.attributes["url.full"] == full
    assert span.attributes["server.address"] == address and span.attributes["server.port"] == peer.port
    assert "s3cret" not in repr((span.name, dict(span.attributes)))


def test_default_port_is_left_out(traced, peer):
    class Conn(http.client.HTTPConnection):
        default_port = peer.port

    traced.install()
    conn = Conn(peer.host, timeout=5)
    conn.request("get", "/x")
    conn.getresponse().read()
    conn.close()
    span = traced.span()
    assert span.name == "get http://127.0.0.1/x"
    assert span.attributes["server.port"] == peer.port and span.attributes["http.request.method"] == "get"


def test_ipv6_host_is_bracketed(traced):
    try:
        p6 = Peer("::1")
    except OSError:
        pytest.skip("IPv6 loopback unavailable")
    try:
        traced.install()
        conn = http.client.HTTPConnection("::1", p6.port, timeout=5)
        conn.request("GET", "/v6")
        conn.getresponse().read()
        conn.close()
    finally:
        p6.stop()
    span = traced.span()
    assert span.attributes["url.full"] == f"http://[::1]:{p6.port}/v6"
    assert span.attributes["server.address"] == "::1" and span.attributes["url.path"] == "/v6"


@pytest.fixture(scope="module")
def tls():
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    server_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("127.0.0.1").configure_cert(server_ctx)
    client_ctx = ssl.create_default_context()
    ca.configure_trust(client_ctx)
    p = Peer(ssl_context=server_ctx)
    yield p, client_ctx
    p.stop()


def test_https_connection_and_urllib(traced, tls):
    p, client_ctx = tls
    traced.install()
    conn = http.client.HTTPSConnection("127.0.0.1", p.port, timeout=5, context=client_ctx)
    conn.request("GET", "/secure")
    conn.getresponse().read()
    conn.close()
    with urllib.request.urlopen(f"https://127.0.0.1:{p.port}/via-urllib", context=client_ctx, timeout=5) as r:
        assert r.read() == b"ok"
    first, second = traced.spans()
    assert first.attributes["url.full"] == f"https://127.0.0.1:{p.port}/secure"
    assert first.attributes["url.scheme"] == second.attributes["url.scheme"] == "https"
    assert second.attributes["url.path"] == "/via-urllib"
    assert traceparent_ids(p.header_values("traceparent")[0])[1] == second.context.span_id


def test_urllib_request_with_its_headers(traced, peer):
    traced.install()
    req = urllib.request.Request(f"http://127.0.0.1:{peer.port}/u", headers={"X-App": "a"}, method="PUT", data=b"d")
    with urllib.request.urlopen(req, timeout=5) as r:
        assert r.status == 200
    span = traced.span()
    assert span.name == f"PUT http://127.0.0.1:{peer.port}/u"
    assert peer.header_values("X-App") == ["a"] and peer.received[-1][3] == b"d"
    assert traceparent_ids(peer.header_values("traceparent")[0])[1] == span.context.span_id


# --- responses ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "status, code, description",
    [(200, StatusCode.OK, None), (301, StatusCode.OK, None), (404, StatusCode.OK, None), (499, StatusCode.OK, None),
     (500, StatusCode.ERROR, "HTTP 500"), (503, StatusCode.ERROR, "HTTP 503")],
)
def test_response_status(traced, peer, status, code, description):
    traced.install()
    assert get(peer, f"/status/{status}").status == status
    span = traced.span()
    assert span.attributes["http.response.status_code"] == status
    assert (span.status.status_code, span.status.description) == (code, description)


@pytest.mark.parametrize(
    "spec, size", [("1234", 1234), ("none", None), ("empty", None), ("letters", None), ("twice", None), ("spaced", 2)]
)
def test_response_body_size_from_header(traced, peer, spec, size):
    traced.install()
    get(peer, f"/length/{spec}")
    span = traced.span()
    assert span.attributes.get("http.response.body.size") == size
    assert span.status.status_code == StatusCode.OK and traced.errors == []


def test_span_ends_before_body_is_read(traced, peer):
    traced.install()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.request("GET", "/length/10")
    resp = conn.getresponse()
    assert traced.span().end_time is not None and not hasattr(conn, "_otel_span")
    assert resp.read() == b"x" * 10
    conn.close()


def test_response_without_pending_span_is_untraced(traced, peer):
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.request("GET", "/")  # sent before instrument()
    called = []
    traced.install(response_hook=lambda span, info: called.append(info))
    conn.getresponse().read()
    conn.close()
    assert traced.spans() == () and called == [] and traced.errors == []


# --- hooks ------------------------------------------------------------------------------


def test_request_hook_changes_in_place_are_sent_even_when_it_raises(traced, peer):
    def hook(span, info):
        info.headers["X-Added"] = "yes"
        raise ValueError("hook bug")

    traced.install(request_hook=hook)
    assert get(peer).status == 200
    assert peer.header_values("X-Added") == ["yes"]
    assert traced.messages() == [REQUEST_HOOK_RAISED]
    assert isinstance(traced.errors[0].__cause__, ValueError)


def test_request_hook_new_headers_object_is_ignored(traced, peer):
    def hook(span, info):
        info.headers = {"X-New": "1"}

    traced.install(request_hook=hook)
    get(peer, headers={"X-Old": "1"})
    assert peer.header_values("X-New") == [] and peer.header_values("X-Old") == ["1"]


def test_response_hook_sees_the_response(traced, peer):
    seen = []

    def hook(span, info):
        info.headers["X-Rep"] = "changed"
        span.set_attribute("app.seen", True)
        seen.append(info)

    traced.install(response_hook=hook)
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.request("GET", "/repeat")
    resp = conn.getresponse()
    (info,) = seen
    assert info.response is resp and info.connection is conn and info.status_code == 200
    assert resp.getheader("X-Rep") == "first, second" and resp.read() == b"ok"
    assert traced.span().attributes["app.seen"] is True
    conn.close()


def test_response_hook_raising_is_reported_once(traced, peer):
    def hook(span, info):
        raise ValueError("bad")

    traced.install(response_hook=hook)
    assert get(peer).status == 200
    assert traced.messages() == [RESPONSE_HOOK_RAISED]
    assert isinstance(traced.errors[0].__cause__, ValueError)
    assert traced.span().end_time is not None


def test_raising_on_error_hook_is_logged_and_request_unaffected(traced, peer, caplog):
    def on_error(error):
        raise RuntimeError("on_error bug")

    traced.install(request_hook=lambda span, info: 1 / 0, on_error=on_error)
    with caplog.at_level(logging.ERROR, logger="oxlo_observability.errors"):
        assert get(peer).status == 200
    messages = [r.getMessage() for r in caplog.records]
    assert messages == [REQUEST_HOOK_RAISED, "on_error failed. Correct the on_error hook."]
    assert traced.span().end_time is not None


def test_on_error_none_is_silent(traced, peer, caplog):
    traced.install(request_hook=lambda span, info: 1 / 0, response_hook=lambda span, info: 1 / 0, on_error=None)
    with caplog.at_level(logging.DEBUG):
        assert get(peer).status == 200
    assert caplog.records == [] and len(traced.spans()) == 1


# --- failures of the request and of the telemetry ------------------------------------


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_refused_request_records_and_reraises_the_same_exception(traced):
    traced.install()
    conn = http.client.HTTPConnection("127.0.0.1", closed_port(), timeout=5)
    with pytest.raises(ConnectionRefusedError) as info:
        conn.request("GET", "/")
    span = traced.span()
    assert span.status.status_code == StatusCode.ERROR and span.status.description == str(info.value)
    assert [e.name for e in span.events] == ["exception"]
    assert not hasattr(conn, "_otel_span") and traced.errors == []


def _repeated_with_bad_value():
    message = http.client.HTTPMessage()
    message["X-A"] = "1"
    message["X-A"] = "s3cret-repeat\n"
    return message


def _hook_adding_bad_value(span, info):
    info.headers["X-Token"] = "s3cret-hook\n"


class _Token:
    """A header value http.client sends through its encode()."""

    def encode(self, encoding):
        return b"Bearer s3cret-object\n"


class _EncodedStr(str):
    def encode(self, encoding="utf-8", errors="strict"):
        return b"s3cret-encoded\n"


class _Number(int):
    def __str__(self):
        return "7 s3cret-number\n"


# Requests that http.client refuses with a text repeating a secret; (target, headers, request
# hook, error, the secret, the text recorded in its place, or None when the request carries
# user information and no text of its exception is recorded).
REFUSED = {
    "object-with-encode": (
        lambda port: "/", {"Authorization": _Token()}, None, ValueError, "s3cret-object",
        "Invalid header value b'[REDACTED]'",
    ),
    "str-subclass-with-encode": (
        lambda port: "/", {"Authorization": _EncodedStr("x")}, None, ValueError, "s3cret-encoded",
        "Invalid header value b'[REDACTED]'",
    ),
    "int-subclass-with-text": (
        lambda port: "/", {"X-Count": _Number(7)}, None, ValueError, "s3cret-number",
        "Invalid header value b'[REDACTED]'",
    ),
    "bytearray-header": (
        lambda port: "/", {"X-Api-Key": bytearray(b"s3cret-array\n")}, None, ValueError, "s3cret-array",
        "Invalid header value bytearray(b'[REDACTED]')",
    ),
    "userinfo-in-target": (
        lambda port: f"http://user:s3cret-pw@127.0.0.1:{port}/a b", None, None, http.client.InvalidURL, "s3cret-pw",
        None,
    ),
    "header-with-newline": (
        lambda port: "/", {"Authorization": "Bearer s3cret-token\n"}, None, ValueError, "s3cret-token",
        "Invalid header value b'[REDACTED]'",
    ),
    "bytes-header-with-cr": (
        lambda port: "/", {"X-Api-Key": b"s3cret-key\r"}, None, ValueError, "s3cret-key",
        "Invalid header value b'[REDACTED]'",
    ),
    "repeated-header": (
        lambda port: "/", _repeated_with_bad_value(), None, ValueError, "s3cret-repeat",
        "Invalid header value b'[REDACTED]'",
    ),
    "target-after-a-tab": (
        lambda port: f"\thttp://user:s3cret-pw@127.0.0.1:{port}/a", None, None, http.client.InvalidURL, "s3cret-pw",
        None,
    ),
    "tab-inside-the-scheme": (
        lambda port: f"h\tttp://user:s3cret-pw@127.0.0.1:{port}/a", None, None, http.client.InvalidURL,
        "s3cret-pw", None,
    ),
    "target-joined-to-the-host": (
        lambda port: "x:s3cret-pw@127.0.0.1/a b", None, None, http.client.InvalidURL, "s3cret-pw", None,
    ),
    "bytes-target": (
        lambda port: f"http://user:s3cret-pw@127.0.0.1:{port}/a".encode(), None, None, TypeError, None, None,
    ),
    "header-added-by-hook": (
        lambda port: "/", None, _hook_adding_bad_value, ValueError, "s3cret-hook",
        "Invalid header value b'[REDACTED]'",
    ),
    # Sent as its bytes and refused as its own repr, which shows them as numbers.
    "array-header": (
        lambda port: "/", {"X-Api-Key": array.array("B", b"s3cret-numbers\n")}, None, ValueError,
        "115, 51, 99, 114", "Invalid header value [REDACTED]",
    ),
    # Many values, one of them refused: each is looked for in the one pass over the text.
    "many-headers": (
        lambda port: "/", {f"X-{i}": f"s3cret-{i}\n" if i == 999 else f"v{i}" for i in range(1000)}, None,
        ValueError, "s3cret-999", "Invalid header value b'[REDACTED]'",
    ),
}


@pytest.mark.parametrize("target, headers, hook, error, secret, shown", list(REFUSED.values()), ids=list(REFUSED))
def test_refused_request_keeps_its_secret_out_of_the_span(traced, peer, target, headers, hook, error, secret, shown):
    url = target(peer.port)
    kwargs = {} if headers is None else {"headers": headers}
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    if hook is None:
        with pytest.raises(error) as plain:
            ORIGINAL_REQUEST(conn, "GET", url, **kwargs)
        conn.close()
    traced.install(request_hook=hook)
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    with pytest.raises(error) as info:
        conn.request("GET", url, **kwargs)
    conn.close()
    # The caller gets http.client's own exception, its text as http.client wrote it.
    assert type(info.value) is error and (secret is None or secret in str(info.value))
    secret = secret or "s3cret"
    if hook is None:
        assert str(info.value) == str(plain.value)
    assert traced.errors == []
    span = traced.span()
    (event,) = span.events
    recorded = dict(event.attributes)
    assert span.status.status_code == StatusCode.ERROR
    if shown is None:
        assert recorded["exception.message"] == recorded["exception.stacktrace"] == ""
        assert span.status.description is None
    else:
        assert shown.format(port=peer.port) in recorded["exception.message"]
        assert recorded["exception.message"] == span.status.description
        assert recorded["exception.stacktrace"].rstrip().endswith(recorded["exception.message"])
    assert recorded["exception.type"] == f"{error.__module__}.{error.__qualname__}".removeprefix("builtins.")
    everything = repr((span.name, dict(span.attributes), [dict(e.attributes) for e in span.events], span.status))
    assert secret not in everything


class _DecodingConnection(http.client.HTTPConnection):
    """A connection whose refusal repeats the target percent-decoded."""

    def putrequest(self, method, url, *args, **kwargs):
        raise ValueError(f"cannot send {urllib.parse.unquote(url)}")


# Targets whose user information holds a "%": http.client cuts the Host header
# there and asserts on the cut, repeating it; (target, connection class, error).
# No text of their exceptions is recorded.
PERCENT_USERINFO = {
    "percent-in-password": (
        "http://alice:S3cretPart%21more@127.0.0.1:{port}/x", http.client.HTTPConnection, AssertionError,
    ),
    "percent-in-user": (
        "http://alice%2Eops:S3cretPart@127.0.0.1:{port}/x", http.client.HTTPConnection, AssertionError,
    ),
    "percent-in-host": (
        "http://alice:S3cretPart@[fe80::1%25eth0]:{port}/x", http.client.HTTPConnection, AssertionError,
    ),
    # The cut is the bare user name "a", which the rest of the text holds too.
    "cut-to-a-common-letter": (
        "http://a%40b:S3cretPart@127.0.0.1:{port}/x", http.client.HTTPConnection, AssertionError,
    ),
    "percent-decoded-by-the-connection": (
        "http://alice:S3cretPart%21more@127.0.0.1:{port}/x", _DecodingConnection, ValueError,
    ),
}


@pytest.mark.parametrize("target, cls, error", list(PERCENT_USERINFO.values()), ids=list(PERCENT_USERINFO))
def test_percent_encoded_user_information_stays_out_of_the_span(traced, peer, target, cls, error):
    url = target.format(port=peer.port)
    userinfo = urllib.parse.urlsplit(url).netloc.rpartition("@")[0]
    traced.install()
    conn = cls(peer.host, peer.port, timeout=5)
    with pytest.raises(error):
        conn.request("GET", url)
    conn.close()
    assert traced.errors == []
    span = traced.span()
    (event,) = span.events
    recorded = dict(event.attributes)
    assert span.status.status_code == StatusCode.ERROR and recorded["exception.type"].endswith(error.__name__)
    assert recorded["exception.message"] == recorded["exception.stacktrace"] == ""
    assert span.status.description is None
    everything = repr((span.name, dict(span.attributes), [dict(e.attributes) for e in span.events], span.status))
    for part in userinfo.split(":"):
        for form in {part, urllib.parse.unquote(part), part.partition("%")[0]} - {"a"}:
            assert form not in everything


# What a text may show of user information on its own: the stretches between
# "@", ":", percent escapes, "%", brackets, quotes, backslashes, dots, spaces,
# controls and non-ASCII characters, as written and percent-decoded.
_WRITTEN_BREAKS = re.compile(r"%[0-9A-Fa-f]{2}|[@:%\[\]'\"\\.\x00-\x20\x7f]|[^\x00-\x7f]")
_DECODED_BREAKS = re.compile(r"[@:%\[\]'\"\\.\x00-\x20\x7f]|[^\x00-\x7f]")


def userinfo_fragments(userinfo, size):
    pieces = _WRITTEN_BREAKS.split(userinfo) + _DECODED_BREAKS.split(urllib.parse.unquote(userinfo))
    return {piece for piece in pieces if len(piece) >= size}


def recorded_texts(traced):
    """Every text the telemetry kept: span names, attributes, events, status descriptions and what on_error got."""
    texts = []
    for span in traced.spans():
        texts += [span.name, span.status.description or "", *map(str, span.attributes.values())]
        for event in span.events:
            texts += [event.name, *map(str, event.attributes.values())]
    texts += ["".join(traceback.format_exception(error)) for error in traced.errors]
    return "\n".join(texts)


def refused(traced, peer, target, error=Exception, conn=None):
    """Installs, sends `target` (its "{port}" filled in) on a new connection, or on `conn`,
    expecting `error`; the caller's exception and the span's one event."""
    traced.install()
    conn = conn or http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    with pytest.raises(error) as info:
        conn.request("GET", target.format(port=peer.port) if isinstance(target, str) else target)
    conn.close()
    span = traced.span()
    (event,) = span.events
    return info.value, span, event


def recorded_no_text(span, event):
    return (
        event.attributes["exception.message"] == event.attributes["exception.stacktrace"] == ""
        and span.status.status_code == StatusCode.ERROR
        and span.status.description is None
    )


# A raw "@" in the user information before a "%": http.client's Host header
# cut ends inside the user information, past an "@" that is not its end.
AT_BEFORE_PERCENT = ["http://alice:hunter@2secret%21x@host/", "http://john@example.com:%21abc@host/"]


@pytest.mark.parametrize("url", AT_BEFORE_PERCENT)
def test_cut_ending_inside_the_user_information_records_no_text(traced, peer, url):
    _, span, event = refused(traced, peer, url, AssertionError)
    assert recorded_no_text(span, event) and event.attributes["exception.type"] == "AssertionError"
    everything = recorded_texts(traced)
    userinfo = urllib.parse.urlsplit(url).netloc.rpartition("@")[0]
    assert userinfo_fragments(userinfo, 3) and not [f for f in userinfo_fragments(userinfo, 3) if f in everything]


# User names and passwords of distinctive tokens mixed with what URL parsers,
# IDNA and http.client read specially, in an absolute or a joined target (text
# or bytes), in the connection's host or in a CONNECT tunnel's host (whose TLS
# error shows it IDNA-encoded and lower-cased), sent on a plain connection and
# on one whose refusal shows the target percent-decoded. Nothing of them may
# show in any letter case.
_TOKENS = st.from_regex(r"Z[qxjkvw][0-9qxjkvw]{2,6}", fullmatch=True)
_MIXERS = st.sampled_from(
    ["@", ":", "%", "%41", "%FF", "%00", "%25", "%40", "%3A", "%5B", "%5D", "[", "]", "'", '"', "\\", ".",
     "\u00fc", " ", "\t"]
)
_CREDENTIAL = st.lists(st.one_of(_TOKENS, _MIXERS), min_size=1, max_size=6).map("".join)
# (host in a URL, host of a connection)
_HOSTS = {
    "ipv4": ("127.0.0.1", "127.0.0.1"),
    "ipv6": ("[::1]", "::1"),
    "idna": ("b\u00fccher.example", "b\u00fccher.example"),
}


@settings(max_examples=500, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(user=_CREDENTIAL, password=st.none() | _CREDENTIAL, host=st.sampled_from(sorted(_HOSTS)),
       shape=st.sampled_from(["absolute", "joined", "connection-host", "tunnel-host"]), as_bytes=st.booleans(),
       cls=st.sampled_from([http.client.HTTPConnection, _DecodingConnection]))
def test_no_fragment_of_the_user_information_is_recorded(
    traced, peer, tls, connect_proxy, user, password, host, shape, as_bytes, cls
):
    if not traced.instrumentor.is_instrumented_by_opentelemetry:
        traced.install()
    traced.exporter.clear()
    traced.errors.clear()
    userinfo = user if password is None else f"{user}:{password}"
    url_host, conn_host = _HOSTS[host]
    if shape == "tunnel-host":
        conn = http.client.HTTPSConnection("127.0.0.1", connect_proxy, timeout=5, context=tls[1])
        try:
            conn.set_tunnel(f"{userinfo}@{conn_host}", 443)
        except (http.client.InvalidURL, UnicodeError):
            return  # refused before any request: nothing to trace
        target = "/t"
    elif shape == "connection-host":
        try:
            conn = cls(f"{userinfo}@{conn_host}", peer.port, timeout=5)
        except http.client.InvalidURL:
            return  # refused before any request: nothing to trace
        conn.sock = socket.create_connection((peer.host, peer.port), timeout=5)
        target = "/p"
    else:
        conn = cls(peer.host, peer.port, timeout=5)
        target = f"{userinfo}@{url_host}/p"
        if shape == "absolute":
            target = f"http://{userinfo}@{url_host}:{peer.port}/p?q=1"
        if as_bytes:
            target = target.encode()
    try:
        conn.request("GET", target)
        conn.getresponse().read()
    except Exception:
        pass  # most of these are refused; the span records the refusal
    finally:
        conn.close()
    span = traced.span()
    assert shape == "tunnel-host" or "REDACTED:REDACTED" in span.attributes["url.full"]
    everything = recorded_texts(traced).lower()
    assert not [fragment for fragment in userinfo_fragments(userinfo, 4) if fragment.lower() in everything]


@pytest.mark.parametrize(
    "target",
    [
        "http://alice\ud800x:hunter2secret@host/p",
        "http://alice:hunter2sec\udcffret%21@host/p",
        "al\udfffice:hunter2secret@host/p",
    ],
    ids=["in-the-user", "in-the-password-before-a-percent", "joined"],
)
def test_user_information_with_a_lone_surrogate_is_read_and_redacted(traced, peer, target):
    traced.install()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    with pytest.raises(UnicodeEncodeError):
        conn.request("GET", target)
    conn.close()
    span = traced.span()
    assert "REDACTED:REDACTED" in span.attributes["url.full"]
    causes = [repr((e, e.__cause__, getattr(e.__cause__, "args", None))) for e in traced.errors]
    assert "hunter2" not in recorded_texts(traced) + "".join(causes)


# Refused for what urllib.parse makes of their user information (a bracket
# read as an IPv6 literal): nothing of it is recorded.
BRACKETED = {
    "bracket-pair": "http://alice:Hunter[SekretWord]x@127.0.0.1:{port}/a",
    "open-bracket-ipv6": "http://alice:Hunter[SekretWord@[::1]:{port}/a",
    "escaped-brackets": "http://alice:Hunter%5BSekretWord%5Dx@127.0.0.1:{port}/a b",
    "quotes-and-backslash": "http://alice:'Sekret\\Word\"x@127.0.0.1:{port}/a b",
}


@pytest.mark.parametrize("target", list(BRACKETED.values()), ids=list(BRACKETED))
def test_user_information_quoted_by_the_url_parser_is_not_recorded(traced, peer, target):
    error, span, event = refused(traced, peer, target)
    assert "Sekret" in str(error) and recorded_no_text(span, event)
    assert "sekret" not in recorded_texts(traced).lower() and traced.errors == []


def test_a_megabyte_refused_text_is_recorded_in_linear_time():
    # A CPU limit far above what a linear pass needs and far below what a pass
    # per fragment or per header value took (4.5 s for 160 KB of user
    # information, 10 s for 80,000 header values against a 1 MB target; four
    # times as long per doubling).
    result = run_child(
        """
        import http.client, resource
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor

        resource.setrlimit(resource.RLIMIT_CPU, (60, 60))
        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        errors = []
        HTTPClientInstrumentor().instrument(tracer_provider=provider, on_error=errors.append)
        secret = "".join(f"Zq{i:06d}:[{i}]@" for i in range(1 << 16))[: 1 << 20]
        conn = http.client.HTTPConnection("127.0.0.1", 9, timeout=5)
        try:
            conn.request("GET", f"http://alice:{secret}x@127.0.0.1:9/a")
        except Exception as error:
            refused = type(error).__name__
        (span,) = exporter.get_finished_spans()
        (event,) = span.events
        headers = {f"X-{i}": f"v{i}" for i in range(80000)}
        conn = http.client.HTTPConnection("127.0.0.1", 9, timeout=5)
        try:
            conn.request("GET", "/" + "a" * (1 << 20) + " b", headers=headers)
        except http.client.InvalidURL as error:
            long_text = len(str(error))
        (_, many) = exporter.get_finished_spans()
        out({"refused": refused, "message": event.attributes["exception.message"],
             "leaked": "Zq0" in repr((span.name, dict(span.attributes), span.status.description)),
             "long text kept": len(many.events[0].attributes["exception.message"]) == long_text,
             "errors": len(errors)})
        """
    )
    assert result == {
        "refused": result["refused"], "message": "", "leaked": False, "long text kept": True, "errors": 0
    }


# An "@", "%40" or ":" in a path, query or fragment is no user information: a
# request refused for its target (a space in it) keeps its text.
BENIGN = {
    "at-in-path": "/p@x y",
    "escaped-at-in-query": "/p?mail=a%40b c",
    "colon-and-at-in-query": "/p?q=u:p@x y",
    "at-in-fragment": "/p#f@x y",
    "colon-in-path": "/p:q y",
    "absolute-with-at-in-path": "http://127.0.0.1:{port}/p@x y",
}


@pytest.mark.parametrize("target", list(BENIGN.values()), ids=list(BENIGN))
def test_a_request_without_user_information_keeps_its_error_text(traced, peer, target):
    error, span, event = refused(traced, peer, target, http.client.InvalidURL)
    assert event.attributes["exception.message"] == span.status.description == str(error)
    assert repr(target.format(port=peer.port)) in str(error)
    assert event.attributes["exception.stacktrace"].rstrip().endswith(str(error))


class _ResponseRefused(http.client.HTTPResponse):
    def begin(self):
        raise ValueError("response refused for Zqsecretword")


@pytest.mark.parametrize("userinfo", [True, False], ids=["with-user-information", "without"])
def test_a_failing_response_of_a_request_with_user_information_records_no_text(traced, peer, userinfo):
    traced.install()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.response_class = _ResponseRefused
    conn.request("GET", f"http://user:Zqsecretword@{peer.host}:{peer.port}/x" if userinfo else "/x")
    with pytest.raises(ValueError, match="Zqsecretword"):
        conn.getresponse()
    conn.close()
    span = traced.span()
    (event,) = span.events
    if userinfo:
        assert event.attributes["exception.message"] == event.attributes["exception.stacktrace"] == ""
        assert span.status.description is None
    else:
        assert event.attributes["exception.message"] == span.status.description == "response refused for Zqsecretword"
    assert traced.errors == []


def test_a_failing_recording_never_chains_to_the_withheld_exception(traced, peer, monkeypatch):
    from opentelemetry.sdk.trace import Span

    def record_exception(self, exception, *args, **kwargs):
        stacktrace = "".join(traceback.format_exception(exception))  # noqa: F841 - a local of the failing frame
        raise RuntimeError("recording broke") from exception

    monkeypatch.setattr(Span, "record_exception", record_exception)
    traced.install()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    with pytest.raises(http.client.InvalidURL) as info:
        conn.request("GET", f"http://user:Zqsecretword@127.0.0.1:{peer.port}/a b")
    conn.close()
    assert "Zqsecretword" in str(info.value)
    (error,) = traced.errors
    assert str(error) == EXCEPTION_NOT_RECORDED and str(error.__cause__) == "recording broke"
    assert "Zqsecretword" not in "".join(traceback.format_exception(error))
    # Nor do the failure's frames keep it among their locals, for a reporter that reads them.
    tb = error.__cause__.__traceback__
    while tb is not None:
        assert "Zqsecretword" not in repr(tb.tb_frame.f_locals)
        tb = tb.tb_next


def test_a_request_made_while_handling_another_records_its_own_chain_only(traced, peer):
    traced.install(request_hook=lambda span, info: (_ for _ in ()).throw(RuntimeError("hook broke")))
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    try:
        conn.request("GET", f"http://user:Zqsecretword@127.0.0.1:{peer.port}/a b")
    except http.client.InvalidURL as first:
        fallback = http.client.HTTPConnection("127.0.0.1", closed_port(), timeout=5)
        with pytest.raises(ConnectionRefusedError) as info:
            fallback.request("GET", "/fallback")
        # The caller's exception keeps its chain as http.client made it.
        assert info.value.__context__ is first
    conn.close()
    refused = next(s for s in traced.spans() if s.name.endswith("/fallback"))
    (event,) = refused.events
    assert event.attributes["exception.message"] == refused.status.description == str(info.value)
    assert "During handling" not in event.attributes["exception.stacktrace"]
    # The hook's failure on the fallback request does not chain to the caller's exception either.
    assert traced.messages() == [REQUEST_HOOK_RAISED] * 2
    assert all(e.__cause__.__context__ is None for e in traced.errors)
    assert "zqsecretword" not in recorded_texts(traced).lower()


def _with_host(conn, host):
    conn.host = host  # as the constructor would refuse it
    return conn


def _named(value):
    """A target whose format() is its name, while http.client reads its value."""
    return enum.Enum("Target", {"API": value}, type=str).API


@pytest.mark.parametrize(
    "make_conn, target",
    [
        (lambda port: http.client.HTTPConnection("127.0.0.1", port, timeout=5),
         lambda port: _named(f"http://alice:Zqsecretword@127.0.0.1:{port}/a b")),
        (lambda port: http.client.HTTPConnection("127.0.0.1", port, timeout=5),
         lambda port: f"http://alice:Zqsecretword\uff20127.0.0.1:{port}/x"),
        (lambda port: http.client.HTTPConnection("127.0.0.1", port, timeout=5),
         lambda port: f"http://alice:Zqsecretword\ufe6b127.0.0.1:{port}/x"),
        (lambda port: _with_host(http.client.HTTPConnection("127.0.0.1", port, timeout=5),
                                 b"alice:Zqsecretword@127.0.0.1"),
         lambda port: "/x"),
    ],
    ids=["str-enum-target", "fullwidth-at", "small-at", "bytes-host"],
)
def test_user_information_in_odd_forms_is_neither_shown_nor_recorded(traced, peer, make_conn, target):
    _, span, event = refused(traced, peer, target(peer.port), conn=make_conn(peer.port))
    assert recorded_no_text(span, event) and "zqsecretword" not in recorded_texts(traced).lower()


@pytest.fixture(scope="module")
def connect_proxy(tls):
    """A CONNECT proxy on loopback that tunnels every connection to the TLS peer."""
    p, _ = tls
    listener = socket.create_server(("127.0.0.1", 0))

    def pump(src, dst):
        with contextlib.suppress(OSError):
            while data := src.recv(65536):
                dst.sendall(data)
        with contextlib.suppress(OSError):
            dst.shutdown(socket.SHUT_WR)

    def handle(client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                return client.close()
            head += chunk
        upstream = socket.create_connection((p.host, p.port), timeout=5)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)

    def serve():
        with contextlib.suppress(OSError):
            while True:
                threading.Thread(target=handle, args=(listener.accept()[0],), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    yield listener.getsockname()[1]
    listener.close()


def test_tunnel_host_user_information_stays_out_of_the_tls_error(traced, tls, connect_proxy):
    _, client_ctx = tls
    traced.install()
    conn = http.client.HTTPSConnection("127.0.0.1", connect_proxy, timeout=5, context=client_ctx)
    conn.set_tunnel("user:s3cret-pw@localhost", 443)
    # TLS checks the certificate against the tunnel's host, and its error repeats that host.
    with pytest.raises(ssl.SSLCertVerificationError, match="s3cret-pw"):
        conn.request("GET", "/t")
    conn.close()
    span = traced.span()
    (event,) = span.events
    assert event.attributes["exception.message"] == event.attributes["exception.stacktrace"] == ""
    assert event.attributes["exception.type"] == "ssl.SSLCertVerificationError" and span.status.description is None
    everything = repr((span.name, dict(span.attributes), [dict(e.attributes) for e in span.events], span.status))
    assert "s3cret" not in everything and traced.errors == []


def test_failure_while_recording_a_refused_request_does_not_chain_to_its_text(traced, peer, monkeypatch, caplog):
    class BrokenStatus:
        def __init__(self, *args):
            raise RuntimeError("status broken")

    monkeypatch.setattr(hmod, "Status", BrokenStatus)
    logged = []
    traced.install(on_error=lambda error: (logged.append(error), default_on_error(error)))
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    with caplog.at_level(logging.ERROR, logger="oxlo_observability.errors"):
        with pytest.raises(http.client.InvalidURL) as info:
            conn.request("GET", f"http://user:s3cret-pw@127.0.0.1:{peer.port}/a b")
    conn.close()
    assert "s3cret-pw" in str(info.value) and info.value.__context__ is None
    (error,) = logged
    assert str(error) == EXCEPTION_NOT_RECORDED and str(error.__cause__) == "status broken"
    assert "s3cret" not in "".join(traceback.format_exception(error))
    assert len(caplog.records) == 1 and "s3cret" not in caplog.text


def test_exception_without_text(traced):
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    class Conn(http.client.HTTPConnection):
        def send(self, data):
            raise Unprintable()

    traced.install()
    conn = Conn("127.0.0.1", 1)
    with pytest.raises(Unprintable):
        conn.request("GET", "/")
    span = traced.span()
    assert span.events == () and span.status.status_code == StatusCode.UNSET
    assert traced.messages() == [EXCEPTION_NOT_RECORDED]


def test_getresponse_failure_and_interrupt(traced, peer):
    traced.install()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.request("GET", "/drop")
    with pytest.raises(http.client.RemoteDisconnected):
        conn.getresponse()
    span = traced.span()
    assert span.status.status_code == StatusCode.ERROR and not hasattr(conn, "_otel_span")
    conn.close()

    class Interrupting(http.client.HTTPResponse):
        def begin(self):
            raise KeyboardInterrupt

    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.response_class = Interrupting
    conn.request("GET", "/")
    with pytest.raises(KeyboardInterrupt):
        conn.getresponse()
    assert len(traced.spans()) == 1 and not hasattr(conn, "_otel_span")
    conn.close()


def test_displaced_pending_span_is_ended(traced, peer):
    traced.install()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.request("GET", "/one")
    with pytest.raises(http.client.CannotSendRequest):
        conn.request("GET", "/two")
    conn.getresponse().read()
    one, two = sorted(traced.spans(), key=lambda s: s.name)
    assert one.name.endswith("/one") and one.end_time is not None
    assert two.status.status_code == StatusCode.ERROR

    # A span left pending across uninstrument() is ended when the connection is reused.
    conn.request("GET", "/three")
    traced.instrumentor.uninstrument()
    conn.getresponse().read()
    traced.install()
    conn.request("GET", "/four")
    conn.getresponse().read()
    conn.close()
    names = sorted(s.name.rsplit("/", 1)[1] for s in traced.spans())
    assert names == ["four", "one", "three", "two"]


def test_response_read_while_uninstrumented_is_not_given_to_a_later_span(traced, peer):
    traced.install()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.request("GET", "/first")
    traced.instrumentor.uninstrument()
    assert conn.getresponse().read() == b"ok"
    conn.request("GET", "/status/503")
    traced.install()
    # The second request was sent untraced: its response stays untraced, and
    # the first request's span does not take it.
    response = conn.getresponse()
    assert response.status == 503 and response.read() == b"ok"
    assert traced.spans() == ()
    # The connection reused by a traced request: its span gets its own response.
    conn.request("GET", "/status/201")
    assert conn.getresponse().read() == b"ok"
    conn.close()
    answered = [s for s in traced.spans() if "http.response.status_code" in s.attributes]
    assert [(s.attributes["url.path"], s.attributes["http.response.status_code"]) for s in answered] == [
        ("/status/201", 201)
    ]


@pytest.mark.parametrize("seed", range(4))
def test_every_response_goes_to_the_span_of_its_own_request(traced, peer, seed):
    import random

    rng = random.Random(seed)
    conns = [http.client.HTTPConnection(peer.host, peer.port, timeout=5) for _ in range(3)]
    sent = {}  # connection index -> (status asked for, installation that traced it, or None)
    installation, expected = 0, []
    for _ in range(300):
        op = rng.random()
        i = rng.randrange(len(conns))
        if op < 0.15:
            if installation:
                traced.instrumentor.uninstrument()
                installation = 0
            else:
                traced.install()
                installation = rng.randrange(1, 1 << 30)
        elif i not in sent:
            code = rng.choice([200, 201, 404, 503])
            conns[i].request("GET", f"/status/{code}")
            sent[i] = (code, installation or None)
        else:
            code, traced_by = sent.pop(i)
            response = conns[i].getresponse()
            assert response.status == code
            response.read()
            if traced_by is not None and traced_by == installation:
                expected.append(code)
    for conn in conns:
        conn.close()
    answered = [s for s in traced.spans() if "http.response.status_code" in s.attributes]
    for span in answered:
        assert span.attributes["url.path"] == f"/status/{span.attributes['http.response.status_code']}"
    assert sorted(s.attributes["http.response.status_code"] for s in answered) == sorted(expected)


def test_tracer_that_cannot_start_spans(peer):
    class BrokenTracer(trace.NoOpTracer):
        def start_span(self, *args, **kwargs):
            raise RuntimeError("broken")

    class Provider(trace.NoOpTracerProvider):
        def get_tracer(self, *args, **kwargs):
            return BrokenTracer()

    errors = []
    inst = HTTPClientInstrumentor()
    inst.instrument(tracer_provider=Provider(), on_error=errors.append)
    try:
        conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
        conn.request("GET", "/")
        assert not hasattr(conn, "_otel_span")
        conn.getresponse().read()
        conn.close()
    finally:
        inst.uninstrument()
    assert [str(e) for e in errors] == [SPAN_NOT_STARTED]
    assert peer.header_values("traceparent") == []


def test_connection_refusing_the_pending_span(traced, peer):
    class Strict(http.client.HTTPConnection):
        def __setattr__(self, name, value):
            if name == "_otel_span":
                raise AttributeError("no new attributes")
            super().__setattr__(name, value)

    traced.install()
    conn = Strict(peer.host, peer.port, timeout=5)
    conn.request("GET", "/")
    conn.getresponse().read()
    conn.close()
    assert traced.messages() == [SPAN_NOT_KEPT]
    assert traced.spans() == ()  # its span stays open
    assert len(peer.header_values("traceparent")) == 1


def test_connection_whose_attribute_read_fails(traced, peer):
    class Odd(http.client.HTTPConnection):
        def __getattribute__(self, name):
            if name == "_otel_span":
                raise RuntimeError("unreadable")
            return super().__getattribute__(name)

    traced.install()
    received = len(peer.received)
    conn = Odd(peer.host, peer.port, timeout=5)
    conn.request("GET", "/")
    assert conn.getresponse().read() == b"ok"
    conn.close()
    # The request still keeps its span; only the response path cannot find it.
    assert traced.messages() == [SPAN_NOT_FOUND]
    assert str(traced.errors[0].__cause__) == "unreadable"
    assert len(peer.received) == received + 1


@pytest.fixture
def failing_propagator():
    class Failing:
        fields = set()

        def inject(self, carrier, context=None, setter=None):
            carrier["traceparent"] = "half"
            raise RuntimeError("propagator bug")

        def extract(self, carrier, context=None, getter=None):
            return context

    saved = propagate.get_global_textmap()
    propagate.set_global_textmap(Failing())
    yield
    propagate.set_global_textmap(saved)


def test_failing_propagator_leaves_request_unchanged(traced, peer, failing_propagator):
    traced.install()
    assert get(peer, headers={"X-A": "1"}).status == 200
    assert peer.header_values("traceparent") == [] and peer.header_values("X-A") == ["1"]
    assert traced.messages() == [PROPAGATION_NOT_ADDED]
    assert traced.span().attributes["http.response.status_code"] == 200


# --- the global tracer provider ----------------------------------------------------------


def test_instrument_without_arguments_uses_global_provider_and_default_on_error():
    script = textwrap.dedent(
        """
        import http.client, logging, sys
        sys.path.insert(0, sys.argv[1])
        from http_peer import Peer
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor

        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        logging.getLogger("oxlo_observability.errors").addHandler(Keep())
        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        trace.set_tracer_provider(provider)
        assert HTTPClientInstrumentor().instrument() is None
        peer = Peer()
        conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
        try:
            conn.request("GET", "/", headers=7)
        except TypeError:
            pass
        conn.close()
        conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
        conn.request("GET", "/")
        conn.getresponse().read()
        peer.stop()
        (span,) = exporter.get_finished_spans()
        assert span.instrumentation_scope.name == "oxlo_observability.traces.instrument.http"
        (record,) = records
        assert record.levelno == logging.ERROR and record.exc_info[1].__cause__ is not None
        print("ok")
        """
    )
    import pathlib

    here = str(pathlib.Path(__file__).resolve().parent)
    out = subprocess.run([sys.executable, "-c", script, here], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# --- collaborators looked up when used ----------------------------------------------------

ATTRIBUTES_NOT_SET = (
    "HTTP instrumentation could not set the request attributes on the span; the request was not affected. Check "
    "the span processors."
)
HOOK_ARGUMENT_NOT_PREPARED = (
    "HTTP instrumentation could not prepare the request_hook argument, so request_hook was skipped. Report it to "
    "the Oxlo Observability team."
)
RESPONSE_HOOK_ARGUMENT_NOT_PREPARED = (
    "HTTP instrumentation could not prepare the response_hook argument, so response_hook was skipped. Report it "
    "to the Oxlo Observability team."
)


class Unbuildable:
    def __init__(self, **kwargs):
        raise RuntimeError("record")


def test_records_built_only_for_configured_hooks(traced, peer, monkeypatch):
    monkeypatch.setattr(hmod, "RequestInfo", Unbuildable)
    monkeypatch.setattr(hmod, "ResponseInfo", Unbuildable)
    traced.install()
    get(peer)
    assert traced.errors == []
    traced.instrumentor.uninstrument()
    called = []
    traced.install(request_hook=lambda *a: called.append(a), response_hook=lambda *a: called.append(a))
    assert get(peer).status == 200
    assert called == []
    assert traced.messages() == [HOOK_ARGUMENT_NOT_PREPARED, RESPONSE_HOOK_ARGUMENT_NOT_PREPARED]
    assert traced.spans()[-1].end_time is not None


def test_replaced_helper_is_used_and_contained(traced, peer, monkeypatch):
    def broken(span, method, url, scheme, instance):
        span.set_attribute("first", 1)
        raise RuntimeError("attributes")

    monkeypatch.setattr(hmod, "_set_request_span_attributes", broken)
    traced.install()
    assert get(peer).status == 200
    span = traced.span()
    assert span.attributes["first"] == 1 and "url.full" not in span.attributes
    assert traced.messages() == [ATTRIBUTES_NOT_SET]
    assert len(peer.header_values("traceparent")) == 1


def test_request_without_method_and_interrupted_send(traced):
    traced.install()
    conn = http.client.HTTPConnection("127.0.0.1", closed_port(), timeout=5)
    with pytest.raises(TypeError):
        conn.request()
    span = traced.span()
    assert span.name == f"GET http://127.0.0.1:{conn.port}/" and span.status.status_code == StatusCode.ERROR

    class Interrupted(http.client.HTTPConnection):
        def connect(self):
            raise KeyboardInterrupt

    conn = Interrupted("127.0.0.1", 1)
    with pytest.raises(KeyboardInterrupt):
        conn.request("GET", "/")
    assert len(traced.spans()) == 1  # the interrupted request's span stays open, kept on the connection
    assert conn._otel_span.is_recording()


def test_threads_each_get_their_own_span(traced, peer):
    import threading

    traced.install()
    start = len(peer.received)

    def worker(i):
        conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
        for j in range(5):
            conn.request("GET", f"/t{i}/{j}")
            conn.getresponse().read()
        conn.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    spans = {s.context.span_id: s for s in traced.spans()}
    assert len(spans) == 20 and all(s.end_time is not None for s in spans.values())
    for _, path, headers, _ in peer.received[start:]:
        (tp,) = [v for k, v in headers if k.lower() == "traceparent"]
        assert spans[traceparent_ids(tp)[1]].attributes["url.path"] == path


def test_uninstrument_releases_the_installation(traced, peer):
    import gc
    import weakref

    class Hook:
        def __call__(self, span, info):
            pass

    hook = Hook()
    ref = weakref.ref(hook)
    traced.install(request_hook=hook, response_hook=hook)
    get(peer)
    del hook
    traced.instrumentor.uninstrument()
    gc.collect()
    assert ref() is None
