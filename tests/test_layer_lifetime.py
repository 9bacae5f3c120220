"""What outlives what it hangs on: functions and objects of a module whose
state was cleared (at interpreter shutdown, or a collected earlier import) fail
with SystemError instead of crashing; weakly referenced objects of types that
share the layer's dealloc die cleanly and their callbacks run."""

import asyncio
import gc
import logging
import os
import pathlib
import re
import weakref

import pytest

import _closure_testing as ct
import _layer_testing as lt
from child_process import run_child
from helpers import fresh_copy

CLEARED = r"module state of \S+ is not available \(module cleared\)"


def compiled_policy():
    from oxlo_observability.traces.masking.config import CompiledMaskingConfig, MaskingConfig

    return CompiledMaskingConfig.from_masking_config(MaskingConfig())


def target(value=1):
    return value


async def atarget(value=1):
    return value


def wrappers(m):
    return m.FunctionsInstrumentor()._create_trace_wrapper_method(100, True, True, None)


def started_async_call(m):
    # A call made before the clear, stepped after it.
    call = wrappers(m)[1](atarget, None, (), {})
    return lambda: call.send(None)


def regex_emit(m):
    handler = m.RegexLoggerHandler(True)
    record = logging.LogRecord("n", logging.INFO, "f.py", 1, "mail someone@example.com", None, None)
    return lambda: handler.emit(record)


# (module, what is taken from it before its state is cleared, how it is used after)
ENTRY_POINTS = {
    "module function": ("_layer_testing", lambda m: m.remember, lambda f: f(1)),
    "method descriptor": ("_layer_testing", lambda m: m.Counter().count, lambda f: f(1)),
    "function of the module": ("_layer_testing", lambda m: m.holder, lambda f: f(1, managed=True)),
    "closure maker": ("_closure_testing", lambda m: m.make_adder, lambda f: f(1)),
    "sync wrapper": (
        "oxlo_observability.traces.instrument.functions",
        lambda m: wrappers(m)[0],
        lambda f: f(target, None, (), {}),
    ),
    "async wrapper": (
        "oxlo_observability.traces.instrument.functions",
        lambda m: wrappers(m)[1],
        lambda f: f(atarget, None, (), {}),
    ),
    "async call started before": (
        "oxlo_observability.traces.instrument.functions",
        started_async_call,
        lambda f: f(),
    ),
    "wrapper pair factory": (
        "oxlo_observability.traces.instrument.functions",
        lambda m: m.FunctionsInstrumentor()._create_trace_wrapper_method,
        lambda f: f(100, True, True, None),
    ),
    "sentry masking": (
        "oxlo_observability.traces.backend.sentry.postprocess.masking",
        lambda m: m.mask_transaction_event,
        lambda f: f({"transaction": "t"}, compiled_policy()),
    ),
    "sentry chain": (
        "oxlo_observability.traces.backend.sentry.postprocess.chain",
        lambda m: m._chain_before_send_transaction,
        lambda f: f(None, compiled_policy(), None),
    ),
    "sentry config": (
        "oxlo_observability.traces.backend.sentry.sentry",
        lambda m: m.SentryBackendConfig,
        lambda f: f(dsn="http://k@127.0.0.1:9/1"),
    ),
    "http instrumentor": (
        "oxlo_observability.traces.instrument.http",
        lambda m: m.HTTPClientInstrumentor().instrument,
        lambda f: f(),
    ),
    "regex handler": ("oxlo_observability.logs.regex_pii_logger_handler", regex_emit, lambda f: f()),
    "langgraph patch": (
        "oxlo_observability.traces.instrument._patch.langgraph_stream_patch",
        lambda m: m._build_patched_factory,
        lambda f: f(lambda *a, **k: None),
    ),
}


@pytest.mark.parametrize("case", ENTRY_POINTS)
def test_an_entry_point_after_its_module_state_was_cleared_raises(case):
    name, take, use = ENTRY_POINTS[case]
    module = fresh_copy(name)
    taken = take(module)
    lt.clear_module_state(module)
    with pytest.raises(SystemError, match=CLEARED):
        use(taken)
    # Clearing again, and the collector's own pass, find nothing left to drop.
    lt.clear_module_state(module)
    del module, taken
    gc.collect()


def test_the_cleared_state_error_names_the_module():
    module = fresh_copy("_layer_testing")
    remember = module.remember
    lt.clear_module_state(module)
    with pytest.raises(SystemError, match=r"^module state of _layer_testing is not available \(module cleared\)$"):
        remember(1)


def test_a_dropped_earlier_import_leaves_its_async_wrapper_usable_or_failing_cleanly():
    # Only the wrapper keeps the module alive: collecting cycles must not
    # clear the state of a module still reachable from it.
    sync, async_ = wrappers(fresh_copy("oxlo_observability.traces.instrument.functions"))
    gc.collect()
    assert asyncio.run(async_(atarget, None, (5,), {})) == 5
    assert sync(target, None, (6,), {}) == 6


# --- functions the collector cleared ------------------------------------------------------

# (module, the function to clear and a call of it, taken from a fresh copy of the module)
CLEARED_FUNCTIONS = {
    "module function": ("_layer_testing", "f = m.remember; use = lambda: f(1)"),
    "method": ("_layer_testing", "f = m.Point.describe; p = m.Point(name='a'); use = lambda: f(p)"),
    "method descriptor": ("_layer_testing", "f = m.Counter.count; c = m.Counter(); use = lambda: f(c, 1)"),
    "bound method": ("_layer_testing", "b = m.Counter().count; f = b.__func__; use = lambda: b(1)"),
    "closure": ("_closure_testing", "f = m.make_adder(1); use = lambda: f(2)"),
    "errors function": ("oxlo_observability.errors", "f = m.default_on_error; use = lambda: f(ValueError())"),
    "session mask": (
        "oxlo_observability.traces.masking.session",
        "f = m.MaskingSession.mask; use = lambda: f(object.__new__(m.MaskingSession), 'v', str)",
    ),
    "regex handler method": (
        "oxlo_observability.logs.regex_pii_logger_handler",
        "h = m.RegexLoggerHandler(True); b = h.process_message_using_regex; f = b.__func__; use = lambda: b('x')",
    ),
}


@pytest.fixture(scope="module")
def cleared_calls():
    """Each function cleared as the collector clears it, then called, in a child interpreter."""
    cases = "\n".join(
        f"""
m = fresh_copy({name!r})
{take}
lt.clear_object(f)
try:
    use()
    results[{case!r}] = ("returned", "", repr(f), f.__name__)
except BaseException as e:
    results[{case!r}] = (type(e).__name__, str(e), repr(f), f.__name__)
"""
        for case, (name, take) in CLEARED_FUNCTIONS.items()
    )
    return run_child(
        f"""
import sys
sys.path.insert(0, {str(pathlib.Path(lt.__file__).parent)!r})
import _layer_testing as lt
from helpers import fresh_copy
results = {{}}
{cases}
out(results)
"""
    )


@pytest.mark.parametrize("case", CLEARED_FUNCTIONS)
def test_a_function_called_after_the_collector_cleared_it_raises(case, cleared_calls):
    kind, message, shown, name = cleared_calls[case]
    assert kind == "SystemError" and re.fullmatch(CLEARED, message), (kind, message)
    assert shown.startswith(("<function ", "<built-in function ", "<method ")) and name


# --- weak references at death -------------------------------------------------------------


class Alive:
    pass


def traced_wrapper(on_error, which):
    from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor

    return FunctionsInstrumentor()._create_trace_wrapper_method(10, False, False, on_error)[which]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda value: lt.holder(value, managed=True), id="managed weak references"),
        pytest.param(lambda value: lt.holder(value, managed=False), id="own weak reference list"),
        pytest.param(lambda value: ct.make_adder(value), id="layer closure"),
        pytest.param(lambda value: lt.new_method(), id="layer method"),
        pytest.param(lambda value: traced_wrapper(value, 0), id="function span wrapper"),
        pytest.param(lambda value: traced_wrapper(value, 1), id="async function span wrapper"),
    ],
)
@pytest.mark.parametrize("cycle", [False, True], ids=["released", "collected"])
def test_a_weakly_referenced_object_dies_and_its_callbacks_run(make, cycle):
    value = Alive()
    obj = make(value)
    died = []
    ref = weakref.ref(obj, lambda r: died.append(r))
    value_ref = weakref.ref(value)
    if cycle:
        value.back = obj  # obj -> value -> obj, for the collector to break
    del obj, value
    if cycle:
        gc.collect()
    assert ref() is None
    assert died == [ref]
    # What the object held is released with it.
    gc.collect()
    assert value_ref() is None


# --- called while the collector clears them -------------------------------------------------


def test_callables_called_while_the_collector_clears_them_fail_cleanly():
    # A first import replaced by a second is garbage: its modules, classes,
    # methods and objects sit in cycles, and so do closures of the layer. A
    # finalizer among them arms weak references to them; their callbacks run
    # while the collector clears that garbage, and call what is still alive
    # of it, cleared or not.
    out = run_child(
        f"""
        import gc, importlib, logging, sys, weakref

        sys.path.insert(0, {os.path.dirname(ct.__file__)!r})
        import _closure_testing

        NAMES = ("traces.backend.opentelemetry", "logs.regex_pii_logger_handler")

        def load():
            return {{n: importlib.import_module("oxlo_observability." + n) for n in NAMES}}

        def forget():
            for name in [n for n in sys.modules if n.startswith("oxlo_observability")]:
                del sys.modules[name]

        outcomes, armed = [], []

        def attempt(calls):
            for fn, obj, name, args in calls:
                target = obj() if obj is not None else None
                function = fn() if target is None else None
                try:
                    if target is not None:
                        getattr(target, name)(*args)
                    elif function is not None:
                        function(*args)
                    else:
                        continue
                    outcomes.append("result")
                except SystemError as exc:
                    outcomes.append(f"SystemError: {{exc}}")
                except Exception as exc:
                    outcomes.append(type(exc).__name__)

        class Box:
            pass

        class Arm:
            def __init__(self, modules, objects, closures):
                self.modules, self.objects, self.closures = modules, objects, closures

            def __del__(self):
                calls = [(weakref.ref(fn), None, None, (1,)) for fn, _ in self.closures]
                for obj, names in self.objects:
                    for name, args in names:
                        calls.append((weakref.ref(vars(type(obj))[name]), weakref.ref(obj), name, args))
                        calls.append((weakref.ref(vars(type(obj))[name]), None, name, (None, *args)))
                callback = lambda _, calls=calls: attempt(calls)
                held = [held for pair in self.closures for held in pair]
                for module in self.modules.values():
                    for value in [module, *vars(module).values()]:
                        held += [value, *(vars(value).values() if isinstance(value, type) else ())]
                for value in held:
                    try:
                        armed.append(weakref.ref(value, callback))
                    except TypeError:
                        pass

        first = load()
        cfg = importlib.import_module("oxlo_observability.traces.masking.config")
        policy = cfg.CompiledMaskingConfig.from_masking_config(cfg.MaskingConfig())
        exporter = first["traces.backend.opentelemetry"].RedactedSpanExporter(None, policy)
        handler = first["logs.regex_pii_logger_handler"].RegexLoggerHandler(True)
        mail = ("mail someone@example.com",)
        objects = [
            (exporter, [("_mask_pattern", mail), ("_mask_attributes", ("k", "v")), ("_redact", (None,))]),
            (handler, [("process_message_using_regex", mail), ("mask_email_address", mail), ("emit", (None,))]),
        ]
        # Closures in a ring of boxes: each closure holds a box, which holds
        # the next closure.
        closures = [(_closure_testing.make_adder(box), box) for box in (Box() for _ in range(20))]
        boxes = [box for _, box in closures]
        for i, box in enumerate(boxes):
            box.fn = closures[(i + 1) % len(closures)][0]
            box.next = boxes[(i + 7) % len(boxes)]
        first["logs.regex_pii_logger_handler"].arm = Arm(first, objects, closures)
        del first, exporter, handler, objects, policy, boxes, closures, box
        forget()
        load()
        gc.collect()
        out({{"armed": len(armed), "outcomes": sorted(set(outcomes))}})
        """
    )
    outcomes = out["outcomes"]
    assert out["armed"] > 50
    # Some calls met a cleared callable or module; each said so, none crashed.
    errors = [o.removeprefix("SystemError: ") for o in outcomes if o.startswith("SystemError")]
    assert errors and all(re.fullmatch(CLEARED, e) for e in errors), outcomes
