"""Loopback OTLP trace receivers: gRPC (grpcio) and HTTP (http.server).

Each records every ExportTraceServiceRequest it receives with the request's
headers (gRPC metadata or HTTP headers), and answers with success.
"""

from __future__ import annotations

import gzip
import http.server
import threading
import zlib
from concurrent import futures
from dataclasses import dataclass, field

import grpc
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc


@dataclass
class Received:
    request: trace_service_pb2.ExportTraceServiceRequest
    headers: dict[str, str]


@dataclass
class _Receiver:
    received: list[Received] = field(default_factory=list)
    _cond: threading.Condition = field(default_factory=threading.Condition)

    def _record(self, request, headers):
        with self._cond:
            self.received.append(Received(request, headers))
            self._cond.notify_all()

    def spans(self) -> list[dict]:
        """Every received span as {"name", "attributes", "events", "scope"}, in arrival order."""
        with self._cond:
            received = list(self.received)
        out = []
        for item in received:
            for resource_spans in item.request.resource_spans:
                for scope_spans in resource_spans.scope_spans:
                    for span in scope_spans.spans:
                        out.append(
                            {
                                "name": span.name,
                                "attributes": {kv.key: any_value(kv.value) for kv in span.attributes},
                                "events": [
                                    (e.name, {kv.key: any_value(kv.value) for kv in e.attributes})
                                    for e in span.events
                                ],
                                "scope": scope_spans.scope.name,
                            }
                        )
        return out

    def wait_for_spans(self, count: int, timeout: float = 10.0) -> list[dict]:
        with self._cond:
            self._cond.wait_for(lambda: len(self._span_count()) >= count, timeout)
        return self.spans()

    def _span_count(self):
        return [s for r in self.received for rs in r.request.resource_spans for ss in rs.scope_spans for s in ss.spans]


def any_value(value):
    """An OTLP AnyValue as the Python value it encodes."""
    kind = value.WhichOneof("value")
    if kind is None:
        return None
    if kind == "array_value":
        return [any_value(v) for v in value.array_value.values]
    if kind == "kvlist_value":
        return {kv.key: any_value(kv.value) for kv in value.kvlist_value.values}
    return getattr(value, kind)


class GrpcReceiver(_Receiver):
    """An OTLP/gRPC trace service on 127.0.0.1."""

    def __init__(self):
        super().__init__()
        receiver = self

        class Service(trace_service_pb2_grpc.TraceServiceServicer):
            def Export(self, request, context):
                receiver._record(request, {k: v for k, v in context.invocation_metadata()})
                return trace_service_pb2.ExportTraceServiceResponse()

        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        trace_service_pb2_grpc.add_TraceServiceServicer_to_server(Service(), self._server)
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self._server.start()

    def stop(self):
        self._server.stop(grace=None)


class HttpReceiver(_Receiver):
    """An OTLP/HTTP trace endpoint (POST /v1/traces, protobuf) on 127.0.0.1."""

    def __init__(self):
        super().__init__()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                encoding = self.headers.get("Content-Encoding", "")
                if encoding == "gzip":
                    body = gzip.decompress(body)
                elif encoding == "deflate":
                    body = zlib.decompress(body)
                if self.path != "/v1/traces":
                    self.send_response(404)
                    self.end_headers()
                    return
                request = trace_service_pb2.ExportTraceServiceRequest.FromString(body)
                receiver._record(request, {k.lower(): v for k, v in self.headers.items()})
                payload = trace_service_pb2.ExportTraceServiceResponse().SerializeToString()
                self.send_response(200)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self.endpoint = f"http://127.0.0.1:{self.port}/v1/traces"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
