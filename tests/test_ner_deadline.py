"""The NER service's answer is bounded as a whole: a service that trickles its
headers or its body a byte at a time (each read well inside the per-read
timeout) holds the logging call about 3 s, and the record keeps its message
unmasked. Each call runs in a child process whose time limit is well below
what the trickle would otherwise hold it (42 s, or forever)."""

import json
import socket
import threading
import time

import pytest

from child_process import run_child

MASKED = json.dumps({"masked": "card [ID_KTP]"}).encode()


class TricklingService:
    """A loopback HTTP/1.1 service that answers by a script of (bytes, pause)
    steps; a step list that ends with `None` repeats its last step forever."""

    def __init__(self, steps):
        self.steps = steps
        self.closed = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def url(self):
        return f"http://127.0.0.1:{self.port}/ner"

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length"))
            while len(body) < length:
                body += conn.recv(65536)
            steps = list(self.steps)
            forever = steps[-1] is None
            if forever:
                steps.pop()
            try:
                while True:
                    for chunk, pause in steps:
                        conn.sendall(chunk)
                        time.sleep(pause)
                    if not forever:
                        break
                    steps = steps[-1:]
                # A client that stopped waiting has closed its end by now.
                conn.settimeout(10)
                while conn.recv(1):
                    pass
            except OSError:
                pass
            self.closed.set()

    def stop(self):
        self.listener.close()


def head(length=None, chunked=False):
    lines = [b"HTTP/1.1 200 OK", b"Content-Type: application/json"]
    if length is not None:
        lines.append(b"Content-Length: %d" % length)
    if chunked:
        lines.append(b"Transfer-Encoding: chunked")
    return b"\r\n".join(lines) + b"\r\n\r\n"


def body_bytes(body, pause):
    return [(body[i:i + 1], pause) for i in range(len(body))]


CASES = {
    # Headers at once, then one body byte every 1.5 s: 42 s to finish.
    "trickled-body": ([(head(len(MASKED)), 0.0)] + body_bytes(MASKED, 1.5), False),
    # A chunked body that never ends.
    "endless-body": ([(head(chunked=True), 0.0), (b"1\r\n \r\n", 1.5), None], False),
    # A header line that never ends.
    "trickled-headers": ([(b"HTTP/1.1 200 OK\r\nX-Slow: ", 0.0), (b"a", 1.5), None], False),
    # Well inside the bound: the answer is taken.
    "prompt": ([(head(len(MASKED)) + MASKED, 0.0)], True),
    "slow-but-in-time": ([(head(len(MASKED)), 0.5)] + body_bytes(MASKED[:3], 0.3) + [(MASKED[3:], 0.0)], True),
}


@pytest.mark.parametrize("case", CASES)
def test_answer_is_bounded_as_a_whole(case):
    steps, masked = CASES[case]
    service = TricklingService(steps)
    try:
        result = run_child(f"""
            import gc, logging, os, threading
            from oxlo_observability.logs.ner_pii_logger_handler import NerLoggerHandler

            logger = logging.getLogger("app")
            logger.propagate = False
            logger.addHandler(NerLoggerHandler("{service.url()}", "key", "masked", True))
            fds = len(os.listdir("/proc/self/fd"))
            logger.warning("card %s", "3201010112345678")
            gc.collect()
            out(dict(
                message=records[-1].msg, args=list(records[-1].args),
                threads=[t.name for t in threading.enumerate()],
                fds=len(os.listdir("/proc/self/fd")) - fds,
            ))
        """, timeout=30)
        closed = service.closed.wait(10)
    finally:
        service.stop()
    expected = "card [ID_KTP]" if masked else "card 3201010112345678"
    assert (result["message"], result["args"]) == (expected, [])
    assert result["threads"] == ["MainThread"] and result["fds"] == 0, result
    assert closed  # the service saw the connection end


class KeptAliveService(TricklingService):
    """Answers the first request on a connection at once and keeps the
    connection open; the next request on it gets the scripted answer."""

    def _answer(self, conn):
        with conn:
            data, answered = b"", 0
            try:
                while True:
                    while b"\r\n\r\n" not in data:
                        data += conn.recv(65536)
                    head_, _, data = data.partition(b"\r\n\r\n")
                    length = next(int(line.split(b":")[1]) for line in head_.split(b"\r\n") if line.lower().startswith(b"content-length"))
                    while len(data) < length:
                        data += conn.recv(65536)
                    data = data[length:]
                    answered += 1
                    if answered == 1:
                        conn.sendall(head(len(MASKED)) + MASKED)
                        continue
                    for chunk, pause in self.steps:
                        conn.sendall(chunk)
                        time.sleep(pause)
                    conn.settimeout(10)
                    while conn.recv(1):
                        pass
                    break
            except (OSError, StopIteration):
                pass
            self.closed.set()


def test_a_connection_kept_from_an_earlier_call_is_bounded_too():
    # A replaced `requests.post` over a session sends the second call on the socket the first
    # one opened: no socket is made during the call that trickles.
    service = KeptAliveService([(head(len(MASKED)), 0.0)] + body_bytes(MASKED, 1.5))
    try:
        result = run_child(f"""
            import logging, requests
            from oxlo_observability.logs.ner_pii_logger_handler import NerLoggerHandler

            session = requests.Session()
            requests.post = session.post
            logger = logging.getLogger("app")
            logger.propagate = False
            logger.addHandler(NerLoggerHandler("{service.url()}", "key", "masked", True))
            logger.warning("card %s", "3201010112345678")
            logger.warning("card %s", "3201010112345678")
            out([r.msg for r in records])
        """, timeout=30)
        closed = service.closed.wait(10)
    finally:
        service.stop()
    assert result == ["card [ID_KTP]", "card 3201010112345678"]
    assert closed
