"""Per-call cost of a function instrumented by FunctionsInstrumentor.instrument()
(the layer it installs, running the native wrapper pair's settings), against the
same wrapper written in plain Python (bench/reference/) installed as a wrapt
FunctionWrapper, as instrument() installs its layer.

Most of a call's cost is the OpenTelemetry work every wrapper must do:
`get_tracer`, `start_as_current_span`, the manager's `__enter__` and `__exit__`
(and, with capture on, one `set_attribute` per captured value). The floor runs
those calls alone around the bare call; a wrapper's own cost is its time above
the floor. wrapt's own per-call work (for a module function it looks up
`__self__` on the function and builds the keyword dictionary) is the same for
both wrappers; the "direct" columns call each wrapper as wrapt calls it,
without wrapt (the installed layer, as wrapt calls it), and show the wrapper's
own cost alone. Called from native code,
each of those OpenTelemetry calls also pays for entering the interpreter anew,
which calls between Python functions do not: the "C floor" column makes the
same calls from C (sync only), and "nat over it" is the native wrapper's own
logic alone. Sync and async calls, with the API's no-op tracer and with the SDK's
TracerProvider (no span processor), capture on and off; variants run
interleaved in rounds, the collector paused inside each sample, and the best
round counts (the machine may be shared). Both wrappers first read whether the current
context keeps instrumentation out (the native one in C, the plain one through
`is_instrumentation_enabled()`), as every call must.

With --instructions the same variants run under valgrind's callgrind instead, and
the table gives instructions per call: exact, and the same on a busy machine.

    python bench/functions_wrapper.py [--quick] [--rounds=N] [--instructions]
"""

import asyncio
import gc
import glob
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import wrapt
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.util._once import Once

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "reference"))
sys.path.insert(0, str(HERE.parent / "build" / "cpp-tests" / "testing"))
import functions_wrapper as plain  # noqa: E402
from _functions_floor import floor_call  # noqa: E402

from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor  # noqa: E402

NAME = "oxlo_observability.traces.instrument.functions"
ARG = "a short argument"


def target(a, b):
    return a


async def atarget(a, b):
    return a


# instrument() wraps these in place; the same bodies as target and atarget.
def native_target(a, b):
    return a


async def native_atarget(a, b):
    return a


def installed(capture):
    """instrument() the native targets with these settings; (the installed
    callables, their layers, the callables they wrap)."""
    instrumentor = FunctionsInstrumentor()
    instrumentor.uninstrument()
    instrumentor.instrument(
        methods=[native_target, native_atarget], collect_input=capture, collect_output=capture, on_error=None
    )
    module = sys.modules[__name__]
    sync_fw, async_fw = module.native_target, module.native_atarget
    return (sync_fw, async_fw), (sync_fw._self_wrapper, async_fw._self_wrapper), (sync_fw.__wrapped__, async_fw.__wrapped__)


def use_provider(provider):
    # The global provider is set once per process; reset it between phases.
    trace._TRACER_PROVIDER_SET_ONCE = Once()
    trace._TRACER_PROVIDER = None
    trace.set_tracer_provider(provider)


def floors(capture):
    get_tracer = trace.get_tracer
    keys = ("input.args[0]", "input.args[1]")

    def floor_sync(a, b):
        manager = get_tracer(NAME).start_as_current_span(
            "target", record_exception=False, set_status_on_exception=False
        )
        span = manager.__enter__()
        if capture:
            span.set_attribute(keys[0], ARG)
            span.set_attribute(keys[1], "2")
        result = target(a, b)
        if capture:
            span.set_attribute("output", ARG)
        manager.__exit__(None, None, None)
        return result

    async def floor_async(a, b):
        manager = get_tracer(NAME).start_as_current_span(
            "atarget", record_exception=False, set_status_on_exception=False
        )
        span = manager.__enter__()
        if capture:
            span.set_attribute(keys[0], ARG)
            span.set_attribute(keys[1], "2")
        result = await atarget(a, b)
        if capture:
            span.set_attribute("output", ARG)
        manager.__exit__(None, None, None)
        return result

    return floor_sync, floor_async


ARGS = (ARG, 2)
KWARGS = {}


def time_sync(fn, n):
    t0 = time.perf_counter_ns()
    for _ in range(n):
        fn(ARG, 2)
    return (time.perf_counter_ns() - t0) / n


def time_sync_direct(wrapper, n, fn=target):
    t0 = time.perf_counter_ns()
    for _ in range(n):
        wrapper(fn, None, ARGS, KWARGS)
    return (time.perf_counter_ns() - t0) / n


async def time_async(fn, n):
    t0 = time.perf_counter_ns()
    for _ in range(n):
        await fn(ARG, 2)
    return (time.perf_counter_ns() - t0) / n


async def time_async_direct(wrapper, fn, n):
    t0 = time.perf_counter_ns()
    for _ in range(n):
        await wrapper(fn, None, ARGS, KWARGS)
    return (time.perf_counter_ns() - t0) / n


def time_native_floor(capture, n):
    get_tracer = trace.get_tracer
    attributes = (("input.args[0]", ARG), ("input.args[1]", "2"), ("output", ARG)) if capture else ()
    t0 = time.perf_counter_ns()
    for _ in range(n):
        floor_call(get_tracer, NAME, "target", target, ARGS, attributes)
    return (time.perf_counter_ns() - t0) / n


def variants(capture, loop):
    """name -> function(n) giving ns per call, for sync and async."""
    (native_sync_fw, native_async_fw), (native_sync, native_async), (raw_sync, raw_async) = installed(capture)
    py_sync, py_async = plain.create_trace_wrapper_method(200, capture, capture, None)
    floor_sync, floor_async = floors(capture)
    fw = wrapt.FunctionWrapper

    def run(coro_fn, *a):
        return lambda n: loop.run_until_complete(coro_fn(*a, n))

    return {
        "sync": {
            "floor": lambda n: time_sync(floor_sync, n),
            "native": lambda n: time_sync(native_sync_fw, n),
            "python": lambda n: time_sync(fw(target, py_sync), n),
            "native direct": lambda n: time_sync_direct(native_sync, n, raw_sync),
            "python direct": lambda n: time_sync_direct(py_sync, n),
            "native floor": lambda n: time_native_floor(capture, n),
        },
        "async": {
            "floor": run(time_async, floor_async),
            "native": run(time_async, native_async_fw),
            "python": run(time_async, fw(atarget, py_async)),
            "native direct": run(time_async_direct, native_async, raw_async),
            "python direct": run(time_async_direct, py_async, atarget),
        },
    }


def measure(fns, n, rounds):
    samples = {name: [] for name in fns}
    names = list(fns)
    for r in range(rounds):
        # Rotate the order each round so no variant always runs first.
        for name in names[r % len(names):] + names[: r % len(names)]:
            # The collector's pauses depend on what earlier variants left
            # behind: collect between samples, not during them.
            gc.collect()
            gc.disable()
            try:
                samples[name].append(fns[name](n))
            finally:
                gc.enable()
    return {name: min(s) for name, s in samples.items()}


PROVIDERS = [("API no-op", trace.NoOpTracerProvider), ("SDK", TracerProvider)]
# Where a run under callgrind notes its phases; os.getppid() marks a phase's end.
CALLGRIND_LABELS = "OXLO_BENCH_CALLGRIND_LABELS"


def callgrind_phases(n):
    """Under callgrind: each variant warmed up, then run n times between two dumps."""
    loop = asyncio.new_event_loop()
    labels = []
    gc.disable()
    for label, make in PROVIDERS:
        use_provider(make())
        for capture in (False, True):
            table = variants(capture, loop)
            for kind in ("sync", "async"):
                for name, fn in table[kind].items():
                    fn(max(n // 4, 10))
                    gc.collect()
                    os.getppid()  # ends the warm-up's part
                    fn(n)
                    os.getppid()  # ends the measured part
                    labels.append([label, capture, kind, name])
    loop.close()
    with open(os.environ[CALLGRIND_LABELS], "w") as f:
        json.dump(labels, f)


def instructions(n):
    """Runs the phases under callgrind and prints instructions per call."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONHASHSEED="0", **{CALLGRIND_LABELS: os.path.join(tmp, "labels.json")})
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--dump-before=os_getppid", f"--callgrind-out-file={out}",
             sys.executable, __file__, f"--calls={n}"],
            env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        with open(env[CALLGRIND_LABELS]) as f:
            labels = json.load(f)
        parts = {}
        for path in glob.glob(out + ".*"):
            with open(path) as f:
                for line in f:
                    if line.startswith(("summary:", "totals:")):
                        parts[int(path.rsplit(".", 1)[1])] = int(line.split()[1])
                        break
    rows = {}
    for i, (label, capture, kind, name) in enumerate(labels):
        # Parts count from 1: the warm-up's, then the measured one.
        rows.setdefault((label, capture, kind), {})[name] = parts[2 * i + 2] / n
    print(f"instructions per call under callgrind, {n} calls; own = above the floor")
    header = (
        f"{'tracer':10} {'capture':7} {'call':5} {'floor':>7} | {'own nat':>8} {'own py':>8} {'nat/py':>6} | "
        f"{'direct: own nat':>15} {'own py':>7} {'nat/py':>6}"
    )
    print(header)
    print("-" * len(header))
    for (label, capture, kind), m in rows.items():
        own = {k: v - m["floor"] for k, v in m.items()}
        print(
            f"{label:10} {'on' if capture else 'off':7} {kind:5} {m['floor']:7.0f} | {own['native']:8.0f} "
            f"{own['python']:8.0f} {own['native'] / own['python']:6.3f} | {own['native direct']:15.0f} "
            f"{own['python direct']:7.0f} {own['native direct'] / own['python direct']:6.3f}"
        )


def main():
    if CALLGRIND_LABELS in os.environ:
        calls = [a for a in sys.argv[1:] if a.startswith("--calls=")]
        callgrind_phases(int(calls[0].split("=", 1)[1]))
        return
    if "--instructions" in sys.argv:
        instructions(100 if "--quick" in sys.argv else 400)
        return
    quick = "--quick" in sys.argv
    n, rounds = (2000, 5) if quick else (20000, 9)
    for arg in sys.argv[1:]:
        if arg.startswith("--rounds="):
            rounds = int(arg.split("=", 1)[1])
    loop = asyncio.new_event_loop()
    print(f"ns per call, best of {rounds} rounds of {n} calls; own = above the floor")
    header = (
        f"{'tracer':10} {'capture':7} {'call':5} {'floor':>7} | {'native':>7} {'python':>7} {'own nat':>8} "
        f"{'own py':>8} {'nat/py':>6} | {'direct: own nat':>15} {'own py':>7} {'nat/py':>6} | "
        f"{'C floor':>7} {'nat over it':>11}"
    )
    print(header)
    print("-" * len(header))

    def ratio(a, b):
        return a / b if b > 0 else float("nan")

    for label, make in PROVIDERS:
        use_provider(make())
        for capture in (False, True):
            table = variants(capture, loop)
            for kind in ("sync", "async"):
                fns = table[kind]
                measure(fns, max(n // 10, 100), 1)  # warm-up
                m = measure(fns, n, rounds)
                own = {k: m[k] - m["floor"] for k in m}
                print(
                    f"{label:10} {'on' if capture else 'off':7} {kind:5} {m['floor']:7.0f} | {m['native']:7.0f} "
                    f"{m['python']:7.0f} {own['native']:8.0f} {own['python']:8.0f} "
                    f"{ratio(own['native'], own['python']):6.2f} | {own['native direct']:15.0f} "
                    f"{own['python direct']:7.0f} {ratio(own['native direct'], own['python direct']):6.2f} | "
                    + (
                        f"{m['native floor']:7.0f} {m['native direct'] - m['native floor']:11.0f}"
                        if "native floor" in m
                        else f"{'':7} {'':11}"
                    )
                )
    loop.close()


if __name__ == "__main__":
    main()
