"""The library's own sends are never traced: the Sentry transport's envelopes
and the NER handler's post run in a context that tells every instrumentation
to stay out, so tracing them cannot feed itself. Each scenario runs in a fresh
interpreter with init_telemetry and the real instrumentors."""

import socket
import textwrap

import pytest

from child_process import run_child
from http_peer import Peer
from ner_standin import Answer, NerStandIn
from sentry_ingest import SentryIngest


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_ner_handler_with_sentry_backend_posts_once_per_log_line():
    """The requests instrumentation (on by default) would make the post a
    transaction; the SDK's thread would log about failing to send it, and
    the handler would post that record too, without end."""
    service = NerStandIn().start()
    service.answers["/ner"] = Answer(body={"masked": "[masked]"})
    try:
        result = run_child(f"""
            import logging, time
            import sentry_sdk
            from oxlo_observability import SentryBackendConfig, TelemetryConfig, init_telemetry
            from oxlo_observability.logs.ner_pii_logger_handler import init_ner_pii_logging_handler
            from opentelemetry.instrumentation.requests import RequestsInstrumentor

            init_telemetry(TelemetryConfig(use_httpx=False, use_llm=False, log_trace_context=False,
                backend_config=SentryBackendConfig(dsn="http://public@127.0.0.1:{closed_port()}/1")))
            logging.getLogger().setLevel(logging.DEBUG)
            init_ner_pii_logging_handler("", "{service.url()}", "key", "masked", True)
            logging.getLogger("app").warning("card %s", "3201010112345678")
            sentry_sdk.flush(timeout=2)
            time.sleep(1.5)
            out(dict(requests_instrumented=RequestsInstrumentor().is_instrumented_by_opentelemetry,
                     last=[r.getMessage() for r in records if r.name == "app"]))
        """)
        received = list(service.received)
    finally:
        service.stop()
    assert result == {"requests_instrumented": True, "last": ["[masked]"]}
    assert len(received) == 1, [r.json()["text"] for r in received]
    assert received[0].json()["text"] == "card 3201010112345678"


# Two ways a transport's send reaches http.client.HTTPConnection.request: the
# default transport over a urllib3 connection that sends as urllib3 1.x does,
# and an application's transport class posting with http.client itself.
URLLIB3_ONE_X = """
import http.client, urllib3, urllib3.connection, urllib3.connectionpool

class OneXConnection(urllib3.connection.HTTPConnection):
    def request(self, method, url, body=None, headers=None, *, chunked=False,
                preload_content=True, decode_content=True, enforce_content_length=True):
        self._response_options = urllib3.connection._ResponseOptions(
            request_method=method, request_url=url, preload_content=preload_content,
            decode_content=decode_content, enforce_content_length=enforce_content_length)
        checks.append(is_http_instrumentation_enabled())
        http.client.HTTPConnection.request(self, method, url, body=body, headers=headers or {})

urllib3.connectionpool.HTTPConnectionPool.ConnectionCls = OneXConnection
options = {}
"""

HTTP_CLIENT_TRANSPORT = """
import http.client, urllib.parse
from sentry_sdk.transport import HttpTransport

class HttpClientTransport(HttpTransport):
    def _request(self, method, endpoint_type, body, headers):
        url = urllib.parse.urlsplit(self._auth.get_api_url(endpoint_type))
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=5)
        checks.append(is_http_instrumentation_enabled())
        conn.request(method, url.path + "?" + url.query, body=body, headers=dict(headers))
        response = conn.getresponse()
        response.read()
        return response

options = dict(transport=HttpClientTransport)
"""


# A transport of the application's that sends in capture_envelope itself, on
# the thread that ends the span: inside the instrumented request's own
# response handling.
SYNC_TRANSPORT = """
import http.client, urllib.parse
from sentry_sdk.transport import Transport

class SyncTransport(Transport):
    def capture_envelope(self, envelope):
        url = urllib.parse.urlsplit(ingest_dsn)
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=5)
        checks.append(is_http_instrumentation_enabled())
        conn.request("POST", "/api/1/envelope/", body=envelope.serialize())
        conn.getresponse().read()
        conn.close()

options = dict(transport=SyncTransport)
"""


@pytest.mark.parametrize(
    "transport",
    [URLLIB3_ONE_X, HTTP_CLIENT_TRANSPORT, SYNC_TRANSPORT],
    ids=["urllib3-1.x", "user-transport", "user-sync-transport"],
)
def test_sentry_sends_through_http_client_are_not_traced(transport):
    """One application request gives one transaction: the envelope carrying
    it is not itself traced into another."""
    ingest = SentryIngest()
    peer = Peer()
    try:
        result = run_child(textwrap.dedent(f"""
            ingest_dsn = "{ingest.dsn}"
            import http.client, os, time
            import sentry_sdk
            from opentelemetry import context, trace
            from opentelemetry.instrumentation.utils import is_http_instrumentation_enabled
            from opentelemetry.sdk.trace.export import SimpleSpanProcessor
            from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
            checks = []
        """) + transport + textwrap.dedent(f"""
            from oxlo_observability import SentryBackendConfig, TelemetryConfig, init_telemetry
            from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor

            def post(path):
                conn = http.client.HTTPConnection("127.0.0.1", {peer.port}, timeout=5)
                conn.request("POST", path, body=b"")
                conn.getresponse().read()
                conn.close()

            init_telemetry(TelemetryConfig(use_httpx=False, use_requests=False, use_llm=False,
                log_trace_context=False, backend_config=SentryBackendConfig(dsn="{ingest.dsn}", **options)))
            HTTPClientInstrumentor().instrument()
            seen = InMemorySpanExporter()
            trace.get_tracer_provider().add_span_processor(SimpleSpanProcessor(seen))

            # Whether the HTTP instrumentor itself stays out of a call made
            # under the key the transport's sends carry.
            token = context.attach(context.set_value(context._SUPPRESS_HTTP_INSTRUMENTATION_KEY, True))
            try:
                post("/probe")
            finally:
                context.detach(token)
            honoured = not seen.get_finished_spans()

            # The worker's thread starts again after a kill; its jobs still run quietly.
            worker = getattr(sentry_sdk.get_client().transport, "_worker", None)
            if worker is not None:
                worker.kill()
            post("/app")
            for _ in range(3):
                sentry_sdk.flush(timeout=5)
                time.sleep(0.5)
            out(dict(checks=checks, honoured=honoured))
        """))
        transactions = [t["transaction"] for t in ingest.transactions()]
        envelopes = len(ingest.envelopes)
    finally:
        ingest.stop()
        peer.stop()
    assert result["checks"] and not any(result["checks"]), result["checks"]
    assert result["honoured"]
    assert envelopes <= 2 and len(transactions) == 1, transactions


def test_ner_post_is_neither_traced_nor_given_trace_headers():
    """Inside an application span, with OpenTelemetry's requests
    instrumentation on: the post opens no span and carries no trace context,
    and the application's context is back once the handler returns."""
    service = NerStandIn().start()
    service.answers["/ner"] = Answer(body={"masked": "[masked]"})
    try:
        result = run_child(f"""
            import logging
            from opentelemetry import trace
            from opentelemetry.instrumentation.requests import RequestsInstrumentor
            from opentelemetry.instrumentation.utils import is_instrumentation_enabled
            from opentelemetry.sdk.trace import TracerProvider
            from opentelemetry.sdk.trace.export import SimpleSpanProcessor
            from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
            from oxlo_observability.logs.ner_pii_logger_handler import init_ner_pii_logging_handler

            seen = InMemorySpanExporter()
            provider = TracerProvider()
            provider.add_span_processor(SimpleSpanProcessor(seen))
            trace.set_tracer_provider(provider)
            RequestsInstrumentor().instrument()
            init_ner_pii_logging_handler("app", "{service.url()}", "key", "masked", True)
            logging.getLogger("app").propagate = False
            with trace.get_tracer("t").start_as_current_span("app") as span:
                logging.getLogger("app").warning("card %s", "3201010112345678")
                after = dict(current=trace.get_current_span() is span, enabled=is_instrumentation_enabled())
            out(dict(spans=[s.name for s in seen.get_finished_spans()], after=after,
                     message=records[-1].getMessage()))
        """)
        received = list(service.received)
    finally:
        service.stop()
    assert result == {"spans": ["app"], "after": {"current": True, "enabled": True}, "message": "[masked]"}
    [request] = received
    assert not {"traceparent", "tracestate"} & {name.lower() for name in request.headers}


def test_sentry_spotlight_sends_are_not_traced():
    """The Spotlight sidecar's client posts each envelope itself through
    urllib3, on the thread that captures it; sending as urllib3 1.x does, an
    HTTP instrumentation would make each post a transaction for the next."""
    ingest, sidecar, peer = SentryIngest(), SentryIngest(), Peer()
    sidecar_url = sidecar.dsn.replace("public@", "").removesuffix("/1") + "/stream"
    try:
        result = run_child(textwrap.dedent("""
            import http.client, time
            import sentry_sdk
            from opentelemetry.instrumentation.utils import is_http_instrumentation_enabled
            checks = []
        """) + URLLIB3_ONE_X + textwrap.dedent(f"""
            from oxlo_observability import SentryBackendConfig, TelemetryConfig, init_telemetry
            from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor

            init_telemetry(TelemetryConfig(use_httpx=False, use_requests=False, use_llm=False,
                log_trace_context=False,
                backend_config=SentryBackendConfig(dsn="{ingest.dsn}", spotlight="{sidecar_url}")))
            HTTPClientInstrumentor().instrument()
            conn = http.client.HTTPConnection("127.0.0.1", {peer.port}, timeout=5)
            conn.request("POST", "/app", body=b"")
            conn.getresponse().read()
            conn.close()
            for _ in range(3):
                sentry_sdk.flush(timeout=5)
                time.sleep(0.5)
            out(dict(checks=checks))
        """))
        shown = [t["transaction"] for t in sidecar.transactions()]
        sent = [t["transaction"] for t in ingest.transactions()]
    finally:
        ingest.stop()
        sidecar.stop()
        peer.stop()
    assert result["checks"] and not any(result["checks"]), result["checks"]
    assert (len(shown), len(sent)) == (1, 1), (shown, sent)
