"""A loopback HTTP/1.1 peer (keep-alive, optionally TLS or IPv6) that records
the requests it receives, headers included, in the order they arrived."""

import http.server
import socket
import threading


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # the body never waits for the headers' acknowledgement

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body_in = self.rfile.read(length) if length else b""
        self.server.received.append((self.command, self.path, list(self.headers.items()), body_in))
        path, _, _ = self.path.partition("?")
        parts = path.strip("/").split("/")
        if parts[0] == "drop":
            self.close_connection = True
            return
        status, body, headers = 200, b"ok", [("Content-Length", "2")]
        if parts[0] == "status":
            status = int(parts[1])
        elif parts[0] == "length":
            spec = parts[1]
            if spec == "none":
                headers = [("Connection", "close")]
            elif spec == "empty":
                headers = [("Content-Length", ""), ("Connection", "close")]
            elif spec == "letters":
                headers = [("Content-Length", "abc"), ("Connection", "close")]
            elif spec == "twice":
                headers = [("Content-Length", "2"), ("Content-Length", "2")]
            elif spec == "spaced":
                headers = [("Content-Length", " 2 ")]
            else:
                body = b"x" * int(spec)
                headers = [("Content-Length", spec)]
        elif parts[0] == "repeat":
            headers = [("Content-Length", "2"), ("X-Rep", "first"), ("X-Rep", "second")]
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = _answer


class Peer:
    def __init__(self, host="127.0.0.1", ssl_context=None):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET

        class Server(http.server.ThreadingHTTPServer):
            address_family = family
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # clients that hang up mid-request are part of the tests

        self.server = Server((host, 0), _Handler)
        self.server.received = []
        if ssl_context is not None:
            self.server.socket = ssl_context.wrap_socket(self.server.socket, server_side=True)
        self.host = host
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    @property
    def received(self):
        return self.server.received

    def headers(self, index=-1):
        return self.server.received[index][2]

    def header_values(self, name, index=-1):
        return [v for k, v in self.headers(index) if k.lower() == name.lower()]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(5)
