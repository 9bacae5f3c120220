"""Daemon threads inside traced calls while the interpreter exits.

Python 3.13 ends a daemon thread that wakes during the exit by unwinding its
native frames. When that thread was dropping the last reference to an object
whose finaliser lets the GIL go, the unwind starts inside the native release:
it must pass through, and nothing may be released on the way out.
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import _layer_testing as lt

RUNS = 20

CHILD = textwrap.dedent("""
    import json, logging, os, sys, threading, time, types
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor

    shape, pause = sys.argv[1], sys.argv[2]
    finalised = []
    log = logging.getLogger("finaliser")
    log.addHandler(logging.FileHandler(os.devnull))
    log.propagate = False

    def let_the_gil_go():
        finalised.append(1)
        if pause == "sleep":
            time.sleep(0.001)
        else:
            log.warning("finalised")  # written and flushed: the GIL goes

    class Finalised:
        def __del__(self):
            let_the_gil_go()

        def __str__(self):
            return "item"

    class FinalisedStr(str):
        def __del__(self):
            let_the_gil_go()

    class Fresh(list):
        # Made as it is read: the capture holds each item's only reference.
        def __iter__(self):
            return (Finalised() for _ in range(3))

    class Long:
        # Cut to max_length: the capture holds the full text's only reference.
        def __str__(self):
            return FinalisedStr("x" * 100)

    T = types.ModuleType("targets")
    sys.modules["targets"] = T
    def made():
        return Fresh() if shape == "items" else Long()
    made.__module__ = "targets"
    T.made = made

    trace.set_tracer_provider(TracerProvider())
    FunctionsInstrumentor().instrument(methods=[T.made], on_error=None, collect_output=True, max_length=10)

    def spin():
        while True:
            T.made()

    for _ in range(4):
        threading.Thread(target=spin, daemon=True).start()
    time.sleep(0.1)
    print("RESULT " + json.dumps({"finalised": len(finalised)}), flush=True)
""")


def run_once(shape, pause):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_")}
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, shape, pause], capture_output=True, text=True, timeout=120, env=env
    )
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.parametrize("pause", ["sleep", "log"])
@pytest.mark.parametrize("shape", ["items", "cut_text"])
def test_a_thread_ended_while_a_native_reference_releases_lets_the_process_exit_with_its_status(shape, pause):
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: run_once(shape, pause), range(RUNS)))
    for returncode, stdout, stderr in runs:
        assert returncode == 0 and "terminate called" not in stderr, f"child failed ({returncode}):\n{stderr}"
        (result,) = [json.loads(line[7:]) for line in stdout.splitlines() if line.startswith("RESULT ")]
        # The daemon threads were releasing the captured objects when the exit began.
        assert result["finalised"] > 0


def test_a_thread_without_the_interpreter_releases_nothing():
    class Made:
        pass

    made = []

    def make():
        obj = Made()
        made.append(weakref.ref(obj))
        return obj

    value = Made()
    before = sys.getrefcount(value)
    lt.release_detached(value, make)
    # Not even a reference that is not the last is let go of: each count stays
    # as the native holders left it, and the only reference keeps its object.
    assert sys.getrefcount(value) == before + 4
    assert made[0]() is not None
