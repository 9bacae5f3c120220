"""One call sets telemetry up: init_telemetry with an OTLP backend and the default masking policy.

An instrumented HTTP call, a FastAPI request and an LLM-shaped span carrying personal data are
exported to a loopback OTLP/HTTP receiver, masked before they leave the process. Runs in its own
interpreter (demo.py starts it so), since it sets the process's global tracer provider.
"""

import http.server
import json
import pathlib
import sys
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from otlp import _start_receiver, _value  # noqa: E402


def _start_peer():
    """A loopback HTTP service the application calls."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            payload = json.dumps({"traceparent": self.headers.get("traceparent")}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run():
    print("== init_telemetry: one call, instrumented libraries, masked OTLP export ==")
    import httpx
    from fastapi import FastAPI
    from fastapi.testclient import TestClient
    from opentelemetry import trace

    from oxlo_observability import FastAPIConfig, OpenTelemetryBackendConfig, TelemetryConfig, init_telemetry
    from oxlo_observability.traces.config import OpenTelemetryTraceConfig

    receiver, received = _start_receiver()
    peer = _start_peer()
    endpoint = f"http://127.0.0.1:{receiver.server_address[1]}/v1/traces"

    app = FastAPI()

    @app.get("/customers/{email}")
    def customer(email: str):
        return {"email": email}

    init_telemetry(
        TelemetryConfig(
            attributes={"service.name": "demo-shop"},
            fastapi_config=FastAPIConfig(app),
            use_llm=False,
            log_trace_context=False,
            backend_config=OpenTelemetryBackendConfig(endpoint=endpoint, use_grpc=False),
        )
    )
    print(f"receiver: {endpoint}")

    answer = httpx.get(f"http://127.0.0.1:{peer.server_address[1]}/lookup?email=jane.doe@example.com").json()
    print(f"httpx call sent trace context: {bool(answer['traceparent'])}")
    print(f"FastAPI answered: {TestClient(app).get('/customers/jane.doe@example.com').json()}")

    tracer = trace.get_tracer("demo.assistant")
    prompt = "My NIK is 3171234567890123 and my phone is 081234567890; email me at jane.doe@example.com"
    with tracer.start_as_current_span("chat gpt-test") as span:
        span.set_attribute("gen_ai.operation.name", "chat")
        span.set_attribute("gen_ai.request.model", "gpt-test")
        span.set_attribute("gen_ai.prompt.0.role", "user")
        span.set_attribute("gen_ai.prompt.0.content", prompt)
        span.set_attribute("gen_ai.completion.0.content", "Noted, jane.doe@example.com")
    print(f"LLM span as recorded in the process: gen_ai.prompt.0.content = {prompt!r}")

    OpenTelemetryTraceConfig.provider.force_flush()
    print("what the receiver got:")
    for request in received:
        for resource_spans in request.resource_spans:
            for scope_spans in resource_spans.scope_spans:
                for span in scope_spans.spans:
                    print(f"  [{scope_spans.scope.name}] {span.name}")
                    for kv in span.attributes:
                        if kv.key.startswith(("http.", "url.", "gen_ai.prompt", "gen_ai.completion")):
                            print(f"      {kv.key}: {_value(kv.value)!r}")
    peer.shutdown()
    receiver.shutdown()


if __name__ == "__main__":
    run()
