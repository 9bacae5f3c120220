"""The OTLP backend: spans with secrets leave the process masked."""

import http.server
import threading

from opentelemetry.proto.collector.trace.v1 import trace_service_pb2
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import TracerProvider

from oxlo_observability.traces.backend.opentelemetry import (
    OpenTelemetryBackendConfig,
    init_otel_with_external_exporter,
)
from oxlo_observability.traces.masking.config import DEFAULT_MASKING_CONFIG, CompiledMaskingConfig


def _start_receiver():
    """A loopback OTLP/HTTP trace endpoint that keeps every request it gets."""
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            requests.append(trace_service_pb2.ExportTraceServiceRequest.FromString(body))
            payload = trace_service_pb2.ExportTraceServiceResponse().SerializeToString()
            self.send_response(200)
            self.send_header("Content-Type", "application/x-protobuf")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, requests


def _value(any_value):
    kind = any_value.WhichOneof("value")
    if kind == "array_value":
        return [_value(v) for v in any_value.array_value.values]
    if kind == "kvlist_value":
        return {kv.key: _value(kv.value) for kv in any_value.kvlist_value.values}
    return getattr(any_value, kind) if kind else None


def run():
    print("== OTLP export with the default masking policy ==")
    server, received = _start_receiver()
    endpoint = f"http://127.0.0.1:{server.server_address[1]}/v1/traces"
    provider = TracerProvider(resource=Resource.create({"service.name": "demo-shop"}))
    policy = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
    init_otel_with_external_exporter(
        OpenTelemetryBackendConfig(endpoint=endpoint, use_grpc=False), provider, policy
    )
    print(f"receiver: {endpoint}")

    tracer = provider.get_tracer("demo.checkout")
    sent = {
        "customer": "jane.doe@example.com",
        "http.request.header.authorization": "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
        "payment.card": "4111 1111 1111 1111",
        "order.items": ("book", "reply to ops@example.com"),
        "order.total": 42.5,
    }
    with tracer.start_as_current_span("checkout for jane.doe@example.com", attributes=sent):
        pass
    provider.shutdown()
    server.shutdown()
    server.server_close()

    print("span as recorded in the process:")
    print("  name: checkout for jane.doe@example.com")
    for key, value in sent.items():
        print(f"  {key}: {value!r}")
    print("what the receiver got:")
    for request in received:
        for resource_spans in request.resource_spans:
            for scope_spans in resource_spans.scope_spans:
                for span in scope_spans.spans:
                    print(f"  name: {span.name}")
                    for kv in span.attributes:
                        print(f"  {kv.key}: {_value(kv.value)!r}")


if __name__ == "__main__":
    run()
