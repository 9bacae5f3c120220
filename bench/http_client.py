"""Per-request cost of HTTPClientInstrumentor against a loopback server, next
to the OpenTelemetry urllib instrumentation.

The server runs in a child process (so it takes no GIL from the client) and
answers every request with a canned 200; it keeps the connection open unless
the client asks to close it, as urllib does. Each configuration runs in
alternating rounds and keeps its best round:

- http.client on one keep-alive connection: uninstrumented, and traced by
  HTTPClientInstrumentor;
- urllib.request.urlopen (a new connection per request): uninstrumented,
  traced by HTTPClientInstrumentor, and traced by URLLibInstrumentor
  (opentelemetry-instrumentation-urllib).

Spans go to an SDK tracer provider with a span processor that drops them, so
the figures hold the instrumentation and the SDK's span work, not export.
The figure is the client thread's CPU time per request (`time.thread_time`),
which leaves out waiting for the server and for a busy machine's scheduler;
the wall time per request is shown beside it. Overhead is the traced CPU time
minus the uninstrumented CPU time of the same client.

Then the cost of a request that http.client refuses, whose target carries user
information of growing length (a bracket in it, which urllib.parse reads as an
IPv6 literal and quotes): the overhead per megabyte of target stays flat when
the instrumentation's work on a failing request is linear in its length.

    python bench/http_client.py [--quick]
"""

import http.client
import subprocess
import sys
import textwrap
import time
import urllib.request

from opentelemetry.sdk.trace import SpanProcessor, TracerProvider

from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor

SERVER = textwrap.dedent(
    """
    import socket, sys, threading
    RESPONSE = b"HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\nContent-Type: text/plain\\r\\n\\r\\nok"
    CLOSING = b"HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\nConnection: close\\r\\n\\r\\nok"

    def serve(conn):
        buf = b""
        with conn:
            while True:
                while b"\\r\\n\\r\\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                head, _, buf = buf.partition(b"\\r\\n\\r\\n")
                if b"connection: close" in head.lower():
                    conn.sendall(CLOSING)
                    return
                conn.sendall(RESPONSE)

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    print(listener.getsockname()[1], flush=True)
    while True:
        c, _ = listener.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(c,), daemon=True).start()
    """
)


class Drop(SpanProcessor):
    def on_end(self, span):
        pass


def keepalive_round(port, n):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", "/warm")
    conn.getresponse().read()
    wall, cpu = time.perf_counter(), time.thread_time()
    for _ in range(n):
        conn.request("GET", "/items?page=1", headers={"Accept": "text/plain"})
        conn.getresponse().read()
    cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
    conn.close()
    return cpu / n, wall / n


def urllib_round(port, n):
    url = f"http://127.0.0.1:{port}/items?page=1"
    wall, cpu = time.perf_counter(), time.thread_time()
    for _ in range(n):
        with urllib.request.urlopen(url) as r:
            r.read()
    return (time.thread_time() - cpu) / n, (time.perf_counter() - wall) / n


def refused_round(size, n):
    """CPU time per request refused for a target with `size` characters of user information."""
    secret = ("Zq:" * (size // 3 + 1))[:size]
    url = f"http://alice:Hunter[{secret}]x@127.0.0.1:9/a"
    cpu = time.thread_time()
    for _ in range(n):
        conn = http.client.HTTPConnection("127.0.0.1", 9)
        try:
            conn.request("GET", url)
        except ValueError:
            pass
    return (time.thread_time() - cpu) / n


def refused_table(provider, rounds):
    ours = HTTPClientInstrumentor()
    print(f"\n{'refused, user information of':<30}{'uninstrumented':>16}{'traced':>12}{'overhead':>12}{'per MB':>12}")
    for size in (1 << 14, 1 << 16, 1 << 18, 1 << 20):
        n = max(2, (1 << 22) // size)
        plain = traced = float("inf")
        for _ in range(rounds):
            plain = min(plain, refused_round(size, n))
            ours.instrument(tracer_provider=provider)
            try:
                traced = min(traced, refused_round(size, n))
            finally:
                ours.uninstrument()
        overhead = traced - plain
        print(
            f"{size // 1024:>10} KB{'':<17}{plain * 1e3:>13.2f} ms{traced * 1e3:>9.2f} ms{overhead * 1e3:>9.2f} ms"
            f"{overhead * 1e3 / (size / (1 << 20)):>9.2f} ms"
        )


def main():
    quick = "--quick" in sys.argv
    rounds, n_keep, n_urllib = (3, 500, 200) if quick else (7, 3000, 1000)
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        provider = TracerProvider()
        provider.add_span_processor(Drop())
        ours = HTTPClientInstrumentor()
        from opentelemetry.instrumentation.urllib import URLLibInstrumentor

        theirs = URLLibInstrumentor()

        configs = {
            "http.client keep-alive, uninstrumented": (keepalive_round, None),
            "http.client keep-alive, HTTPClientInstrumentor": (keepalive_round, ours),
            "urllib, uninstrumented": (urllib_round, None),
            "urllib, HTTPClientInstrumentor": (urllib_round, ours),
            "urllib, URLLibInstrumentor": (urllib_round, theirs),
        }
        best = {name: (float("inf"), float("inf")) for name in configs}
        for _ in range(rounds):
            for name, (fn, inst) in configs.items():
                n = n_keep if fn is keepalive_round else n_urllib
                if inst is not None:
                    inst.instrument(tracer_provider=provider)
                try:
                    cpu, wall = fn(port, n)
                    best[name] = (min(best[name][0], cpu), min(best[name][1], wall))
                finally:
                    if inst is not None:
                        inst.uninstrument()
        base_keep = best["http.client keep-alive, uninstrumented"][0]
        base_urllib = best["urllib, uninstrumented"][0]
        print(f"{'configuration':<50}{'CPU/request':>14}{'overhead':>12}{'wall/request':>15}")
        for name, (cpu, wall) in best.items():
            base = base_keep if name.startswith("http.client") else base_urllib
            overhead = "" if cpu == base else f"{(cpu - base) * 1e6:>9.1f} us"
            print(f"{name:<50}{cpu * 1e6:>11.1f} us{overhead:>12}{wall * 1e6:>12.1f} us")
        refused_table(provider, 2 if quick else 5)
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
