"""Loopback Sentry ingest endpoint: takes envelope POSTs on 127.0.0.1,
decompresses what the SDK sends and parses it with the SDK's own envelope
parser. Also used by the demo."""

from __future__ import annotations

import gzip
import http.server
import threading
import zlib

from sentry_sdk.envelope import Envelope


class SentryIngest:
    def __init__(self):
        self.envelopes: list[Envelope] = []
        self._cond = threading.Condition()
        ingest = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                encoding = (self.headers.get("Content-Encoding") or "").lower()
                if encoding == "gzip":
                    body = gzip.decompress(body)
                elif encoding == "deflate":
                    body = zlib.decompress(body)
                elif encoding == "br":
                    import brotli  # only when the SDK found it installed

                    body = brotli.decompress(body)
                envelope = Envelope.deserialize(body)
                with ingest._cond:
                    ingest.envelopes.append(envelope)
                    ingest._cond.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def dsn(self) -> str:
        return f"http://public@127.0.0.1:{self._server.server_address[1]}/1"

    def transactions(self) -> list[dict]:
        """Every transaction event received, in arrival order."""
        with self._cond:
            envelopes = list(self.envelopes)
        return [
            item.payload.json
            for envelope in envelopes
            for item in envelope.items
            if item.headers.get("type") == "transaction"
        ]

    def raw(self) -> bytes:
        """Every received envelope serialised again, for searching text."""
        with self._cond:
            return b"".join(e.serialize() for e in self.envelopes)

    def wait(self, count: int, timeout: float = 10.0) -> list[dict]:
        with self._cond:
            self._cond.wait_for(lambda: len(self.transactions_unlocked()) >= count, timeout)
        return self.transactions()

    def transactions_unlocked(self):
        return [
            item for envelope in self.envelopes for item in envelope.items if item.headers.get("type") == "transaction"
        ]

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
