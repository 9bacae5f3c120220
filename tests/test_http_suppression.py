"""HTTPClientInstrumentor stays out of calls made where the OpenTelemetry
context tells instrumentations to: the SDK's processors around `export()`,
and the application's own suppression. Telemetry sent over HTTP is never
traced, so exporting one span ends."""

import http.client
import json
import time
import urllib.request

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

from child_process import run_child
from http_peer import Peer
from suppression_keys import suppress_plain_key
from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor


@pytest.fixture
def collector():
    p = Peer()
    yield p
    p.stop()


@pytest.fixture
def instrumentor():
    inst = HTTPClientInstrumentor()
    yield inst
    if inst.is_instrumented_by_opentelemetry:
        inst.uninstrument()


class PostingExporter(SpanExporter):
    """An application's exporter that posts each batch's span names through urllib."""

    def __init__(self, url):
        self.url = url

    def export(self, spans):
        body = json.dumps([s.name for s in spans]).encode()
        request = urllib.request.Request(self.url, data=body, method="POST")
        with urllib.request.urlopen(request, timeout=5) as response:
            response.read()
        return SpanExportResult.SUCCESS


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)


@pytest.mark.parametrize(
    "processor",
    [SimpleSpanProcessor, lambda exporter: BatchSpanProcessor(exporter, schedule_delay_millis=50)],
    ids=["simple", "batch"],
)
def test_an_exporter_posting_through_urllib_exports_one_request_once(peer, collector, instrumentor, processor):
    provider = TracerProvider()
    provider.add_span_processor(processor(PostingExporter(f"http://{collector.host}:{collector.port}/export")))
    errors = []
    instrumentor.instrument(tracer_provider=provider, on_error=errors.append)
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.request("GET", "/app")
    conn.getresponse().read()
    conn.close()
    try:
        wait_for(lambda: collector.received)
        # Settle: a traced export would have been exported by now, and its export after it.
        time.sleep(0.8)
        posts = [json.loads(body) for _, _, _, body in collector.received]
    finally:
        instrumentor.uninstrument()
        provider.shutdown()
    assert posts == [[f"GET http://{peer.host}:{peer.port}/app"]]
    assert all(name.lower() != "traceparent" for name, _ in collector.headers(0))
    assert errors == []


SUPPRESSIONS = {
    "suppress_instrumentation": suppress_instrumentation,
    "suppress_http_instrumentation": suppress_http_instrumentation,
    "plain-key": suppress_plain_key,
}


@pytest.mark.parametrize("suppression", list(SUPPRESSIONS.values()), ids=list(SUPPRESSIONS))
def test_a_suppressed_request_runs_as_uninstrumented(peer, instrumentor, suppression):
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    hooks, errors = [], []
    instrumentor.instrument(
        tracer_provider=provider,
        request_hook=lambda span, info: hooks.append("request"),
        response_hook=lambda span, info: hooks.append("response"),
        on_error=errors.append,
    )
    before = len(peer.received)
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    with suppression():
        conn.request("GET", "/quiet", headers={"X-Mine": "1"})
        # Nothing pending is left for the response side, suppressed or not.
        assert not hasattr(conn, "_otel_span")
        assert conn.getresponse().read() == b"ok"
    # A response read after the suppression ends belongs to no span either.
    conn.request("GET", "/quiet")
    with suppression():
        conn.getresponse().read()
    conn.close()
    received = peer.received[before:]
    assert [path for _, path, _, _ in received] == ["/quiet", "/quiet"]
    assert [name for name, _ in received[0][2] if name.lower() == "traceparent"] == []
    assert ("X-Mine", "1") in received[0][2]
    # Only the unsuppressed request made a span (still pending: its response was read suppressed).
    assert exporter.get_finished_spans() == ()
    assert hasattr(conn, "_otel_span")
    assert hooks == ["request"]
    assert errors == []

    # Outside the suppression the same installation traces as before.
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.request("GET", "/loud")
    conn.getresponse().read()
    conn.close()
    assert [s.name for s in exporter.get_finished_spans()] == [f"GET http://{peer.host}:{peer.port}/loud"]
    assert any(name.lower() == "traceparent" for name, _ in peer.headers())
    assert hooks == ["request", "request", "response"]


# The OTLP/HTTP backend whose requests session sends through
# http.client.HTTPConnection.request, as urllib3 1.x connections do.
HTTP_CLIENT_SESSIONS = """
    import http.client, urllib.parse
    import requests
    from requests.adapters import BaseAdapter
    from requests.models import Response
    from requests.structures import CaseInsensitiveDict

    class HttpClientAdapter(BaseAdapter):
        def send(self, request, stream=False, timeout=None, verify=True, cert=None, proxies=None):
            url = urllib.parse.urlsplit(request.url)
            conn = http.client.HTTPConnection(url.hostname, url.port, timeout=5)
            try:
                conn.request(request.method, url.path or "/", body=request.body, headers=dict(request.headers))
                raw = conn.getresponse()
                response = Response()
                response.status_code, response.reason = raw.status, raw.reason
                response.headers = CaseInsensitiveDict(raw.getheaders())
                response._content = raw.read()
                response.url, response.request = request.url, request
                return response
            finally:
                conn.close()

        def close(self):
            pass

    _session_init = requests.Session.__init__

    def _mounting_init(self, *args, **kwargs):
        _session_init(self, *args, **kwargs)
        self.mount("http://", HttpClientAdapter())

    requests.Session.__init__ = _mounting_init
"""


def test_the_otlp_http_backend_sending_through_http_client_exports_a_request_once():
    result = run_child(HTTP_CLIENT_SESSIONS + """
    import http.client, time
    from opentelemetry import trace
    from http_peer import Peer
    from otlp_receivers import HttpReceiver
    from oxlo_observability import OpenTelemetryBackendConfig, TelemetryConfig, init_telemetry
    from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor

    receiver, peer = HttpReceiver(), Peer()
    init_telemetry(TelemetryConfig(
        backend_config=OpenTelemetryBackendConfig(endpoint=receiver.endpoint, use_grpc=False, timeout=5),
        use_httpx=False, use_requests=False, use_llm=False, log_trace_context=False))
    HTTPClientInstrumentor().instrument()
    conn = http.client.HTTPConnection(peer.host, peer.port, timeout=5)
    conn.request("GET", "/app")
    conn.getresponse().read()
    conn.close()
    provider = trace.get_tracer_provider()
    for _ in range(4):  # each flush would export the span of the one before
        provider.force_flush()
        time.sleep(0.25)
    out(dict(exports=len(receiver.received), spans=[s["name"] for s in receiver.spans()],
             records=[r.getMessage() for r in records if r.levelname != "DEBUG"]))
    """)
    assert result["exports"] == 1
    assert len(result["spans"]) == 1 and result["spans"][0].endswith("/app")
    assert result["records"] == []
