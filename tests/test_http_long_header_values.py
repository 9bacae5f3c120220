"""A failing request with megabyte header values: their replacement in the
recorded text costs time linear in them and memory a small multiple of them."""

import os

import pytest

from child_process import run_child

# The sanitizer build's allocator keeps freed memory in quarantine and pads
# every block: its peak says nothing of the replacement's size.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# One child per case: the request made untraced and then traced, the peak
# memory of each measured from where it starts; the difference is what the
# instrumentation adds. The CPU limit is far above what a linear pass needs.
SCRIPT = """
import base64, ctypes, gc, http.client, os, re, resource, socket
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor

resource.setrlimit(resource.RLIMIT_CPU, (30, 30))
size, shape = {size}, {shape!r}
token = base64.b64encode(os.urandom(size)).decode()[:size]
value = "Bearer " + token + ("\\n" if shape == "refused header" else "")
closed = socket.socket()  # bound and never listening: a connection to it is refused
closed.bind(("127.0.0.1", 0))
port = closed.getsockname()[1]

def request():
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", "/a", headers={{"Authorization": value, "X-Other": "v"}})
    except Exception as error:
        return error
    finally:
        conn.close()

def status_kib(key):
    with open("/proc/self/status") as status:
        return int(re.search(key + r":\\s+(\\d+) kB", status.read()).group(1))

def reset_peak():
    # Free heap pages go back to the system and the peak restarts at the
    # current size, so that memory freed earlier cannot hide the growth.
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    return status_kib("VmRSS")

def growth(call):
    before = reset_peak()
    result = call()
    return result, (status_kib("VmHWM") - before) * 1024

plain, plain_growth = growth(request)
exporter = InMemorySpanExporter()
provider = TracerProvider()
provider.add_span_processor(SimpleSpanProcessor(exporter))
errors = []
HTTPClientInstrumentor().instrument(tracer_provider=provider, on_error=errors.append)
traced, traced_growth = growth(request)
(span,) = exporter.get_finished_spans()
(event,) = span.events
texts = (event.attributes["exception.message"], event.attributes["exception.stacktrace"], span.status.description)
out({{"same error": type(traced) is type(plain) and str(traced) == str(plain), "plain": str(plain),
     "token in error": token[:64] in str(traced),
     "message": texts[0], "described": texts[2] == texts[0], "stack ends": texts[1].rstrip().endswith(texts[0]),
     "leaked": any(token[:64] in text or token[-64:] in text for text in texts),
     "growth per header byte": (traced_growth - plain_growth) / size, "errors": [str(e) for e in errors]}})
"""

# (the recorded text, or None for the exception's own, and whether the
# exception quotes the value)
SHAPES = {
    # http.client sends nothing and its exception quotes the value.
    "refused header": ("Invalid header value b'[REDACTED]'", True),
    # The value is sent; the connection is refused.
    "refused connection": (None, False),
}


@pytest.mark.parametrize("size", [1 << 20, 2 << 20], ids=["1MB", "2MB"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_megabyte_header_values_are_replaced_in_linear_time_and_space(shape, size):
    message, quoted = SHAPES[shape]
    result = run_child(SCRIPT.format(size=size, shape=shape))
    growth = result.pop("growth per header byte")
    assert result == {
        "same error": True, "plain": result["plain"], "token in error": quoted, "message": message or result["plain"],
        "described": True, "stack ends": True, "leaked": False, "errors": [],
    }
    # A trie of a node and a map edge per byte grew it by about 110 bytes per
    # header byte; the replacement now takes about 5 of the 8 to 10 here.
    assert SANITIZED or growth < 20
