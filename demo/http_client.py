"""http.client tracing: two requests through a loopback peer started here, one
with credentials in its URL, and the spans and propagation headers they made;
then a request http.client refuses for a token with a trailing newline, whose
span records the error without the token."""

import http.client
import http.server
import threading
import urllib.request

from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor


def _peer(received):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            received.append(self.headers.get("traceparent"))
            self.send_response(503 if "fail" in self.path else 200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    return server


def run():
    print("== http.client tracing")
    received = []
    server = _peer(received)
    port = server.server_address[1]
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    instrumentor = HTTPClientInstrumentor()
    instrumentor.instrument(
        tracer_provider=provider,
        request_hook=lambda span, info: info.headers.update({"X-Request-Source": "demo"}),
    )
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("GET", f"http://admin:s3cret@127.0.0.1:{port}/orders?page=2")
        conn.getresponse().read()
        conn.close()
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/fail") as r:
            r.read()
    except urllib.error.HTTPError as exc:
        exc.close()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("GET", "/me", headers={"Authorization": "Bearer s3cret-token\n"})
    except ValueError as exc:
        refused = exc
    finally:
        instrumentor.uninstrument()
        server.shutdown()
        server.server_close()
    for span, traceparent in zip(exporter.get_finished_spans(), received):
        print(f"span {span.name!r}: status {span.status.status_code.name}, "
              f"http.response.status_code={span.attributes['http.response.status_code']}")
        print(f"  url.full={span.attributes['url.full']}")
        print(f"  peer saw traceparent {traceparent} (span id {span.context.span_id:016x})")
    span = exporter.get_finished_spans()[-1]
    print(f"refused: the caller got {type(refused).__name__}: {refused}")
    print(f"span {span.name!r}: status {span.status.status_code.name}, recorded: {span.status.description}")


if __name__ == "__main__":
    run()
