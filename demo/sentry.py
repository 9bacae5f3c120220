"""The Sentry backend: a transaction with secrets reaches a loopback Sentry
ingest endpoint masked, after the application's own hook saw it masked, with
its generative-AI span reshaped into Sentry's names."""

import gzip
import http.server
import json
import os
import threading
import zlib

import sentry_sdk
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import TracerProvider
from sentry_sdk.envelope import Envelope

from oxlo_observability.traces.backend.sentry import SentryBackendConfig, init_sentry
from oxlo_observability.traces.masking.config import DEFAULT_MASKING_CONFIG, CompiledMaskingConfig


def _start_ingest():
    """A loopback Sentry ingest endpoint keeping every transaction it gets."""
    received = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            encoding = (self.headers.get("Content-Encoding") or "").lower()
            if encoding == "gzip":
                body = gzip.decompress(body)
            elif encoding == "deflate":
                body = zlib.decompress(body)
            for item in Envelope.deserialize(body).items:
                if item.headers.get("type") == "transaction":
                    received.append(item.payload.json)
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, received


def run():
    print("== Sentry export with the default masking policy ==")
    for key in [k for k in os.environ if k.startswith("SENTRY_")]:
        del os.environ[key]
    server, received = _start_ingest()
    dsn = f"http://public@127.0.0.1:{server.server_address[1]}/1"
    print(f"ingest endpoint: {dsn}")

    def app_hook(event, hint):
        print(f"application hook sees the transaction as: {event['transaction']!r}")
        return event

    def add_request(event, hint):
        # What an HTTP integration would record of the request.
        event["request"] = {"url": "https://shop.example.com/checkout?email=jane.doe@example.com",
                            "headers": {"X-Customer-Phone": "+6281234567890"},
                            "data": {"card": "4111 1111 1111 1111", "qty": 2}}
        return event

    provider = TracerProvider(resource=Resource.create({"service.name": "demo-shop"}))
    policy = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
    init_sentry(SentryBackendConfig(dsn=dsn, before_send_transaction=app_hook,
                                    disable_sentry_distributed_tracing=True, default_integrations=False),
                provider, policy)
    sentry_sdk.get_isolation_scope().add_event_processor(add_request)
    sentry_sdk.set_user({"id": "u-7", "email": "jane.doe@example.com"})

    tracer = provider.get_tracer("demo.checkout")
    with tracer.start_as_current_span("checkout for jane.doe@example.com") as root:
        root.set_attribute("customer", "jane.doe@example.com")
        with tracer.start_as_current_span("chat gpt-4o") as llm:
            llm.set_attribute("gen_ai.operation.name", "chat")
            llm.set_attribute("gen_ai.input.messages", json.dumps(
                [{"role": "user", "parts": [{"type": "text", "content": "Ship it to jane.doe@example.com"}]}]))
            llm.set_attribute("gen_ai.usage.reasoning_tokens", 12)
    sentry_sdk.flush()
    server.shutdown()
    server.server_close()

    print("what the ingest endpoint got:")
    for event in received:
        trace = event["contexts"]["trace"]
        print(f"  transaction: {event['transaction']!r}")
        print(f"  root span op: {trace['op']!r}")
        print(f"  root span attributes: {event['contexts']['otel']['attributes']}")
        for span in event["spans"]:
            print(f"  span {span['description']!r}: op {span['op']!r}")
            for key in ("gen_ai.request.messages", "gen_ai.usage.output_tokens.reasoning"):
                print(f"    {key}: {span['data'].get(key)!r}")
        print(f"  request: {json.dumps(event.get('request'))}")
        print(f"  user: {json.dumps(event.get('user'))}")


if __name__ == "__main__":
    run()
