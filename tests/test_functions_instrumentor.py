"""FunctionsInstrumentor: spans around listed functions and methods, with the real OpenTelemetry SDK."""

import asyncio
import collections
import contextlib
import enum
import functools
import gc
import inspect
import logging
import random
import textwrap
import types
import warnings

import functions_targets as T
import pytest
import wrapt
from opentelemetry import context, trace
from opentelemetry.instrumentation.instrumentor import BaseInstrumentor
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from opentelemetry.sdk.trace import Tracer as SDKTracer
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

from child_process import run_child
from oxlo_observability import errors
from oxlo_observability.traces.instrument import functions
from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor

LOGGER = "oxlo_observability.traces.instrument.functions"
SPAN_FAILURE = (
    "Function instrumentation could not start or end a span; the function call was not affected. "
    "Check the tracer provider and span processors."
)
EXCEPTION_FAILURE = (
    "Function instrumentation could not record the function's exception on the span; the exception was "
    "raised unchanged. Make the exception convertible to a string."
)


def capture_failure(key):
    return (
        f"Function instrumentation could not capture {key}, so it was left out of the span. "
        "Make the value convertible to a string, or stop collecting it."
    )


# --- fixtures -------------------------------------------------------------------


@pytest.fixture
def spans(use_global_provider):
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    use_global_provider(provider)
    yield exporter
    provider.shutdown()


@pytest.fixture(autouse=True)
def clean_registry():
    T.CALLS.clear()
    yield
    FunctionsInstrumentor().uninstrument()


class Hook:
    def __init__(self):
        self.errors = []

    def __call__(self, error):
        self.errors.append(error)

    @property
    def messages(self):
        return [str(e) for e in self.errors]


def pair(max_length=200, collect_input=True, collect_output=True, on_error=None):
    return FunctionsInstrumentor()._create_trace_wrapper_method(max_length, collect_input, collect_output, on_error)


class StrFails:
    def __init__(self):
        self.calls = 0

    def __str__(self):
        self.calls += 1
        raise ValueError("no string")


class CountsStr:
    calls = 0

    def __str__(self):
        CountsStr.calls += 1
        return "counted"


class BrokenTracerProvider(TracerProvider):
    """A provider whose tracers cannot start spans."""

    def get_tracer(self, *args, **kwargs):
        tracer = super().get_tracer(*args, **kwargs)

        def start_as_current_span(*a, **k):
            raise RuntimeError("cannot start")

        tracer.start_as_current_span = start_as_current_span
        return tracer


class FailingOnEnd(SpanProcessor):
    def on_end(self, span):
        raise RuntimeError("processor failed")


def only(exporter):
    (span,) = exporter.get_finished_spans()
    return span


# --- module and class surface ------------------------------------------------------


def test_module_and_class_surface():
    assert functions.logger is logging.getLogger(LOGGER)
    assert FunctionsInstrumentor.__bases__ == (BaseInstrumentor,)
    assert FunctionsInstrumentor.__module__ == LOGGER
    assert FunctionsInstrumentor.DEFAULT_MAX_LENGTH == 200
    assert FunctionsInstrumentor.SUPPORTED_KWARGS == frozenset(
        {"methods", "max_length", "collect_input", "collect_output", "on_error"}
    )
    assert type(FunctionsInstrumentor.SUPPORTED_KWARGS) is frozenset
    assert FunctionsInstrumentor.BOOLEAN_KWARGS == ("collect_input", "collect_output")
    assert type(FunctionsInstrumentor._instrumented_methods) is set
    assert "_instrument" not in vars(FunctionsInstrumentor)
    inst = FunctionsInstrumentor()
    deps = inst.instrumentation_dependencies()
    assert deps == [] and deps is not inst.instrumentation_dependencies()
    assert str(inspect.signature(FunctionsInstrumentor.instrument)) == "(self, **kwargs)"
    assert str(inspect.signature(FunctionsInstrumentor._create_trace_wrapper_method)) == (
        "(self, max_length, collect_input, collect_output, on_error)"
    )
    sync, async_ = pair()
    assert (sync.__name__, async_.__name__) == ("trace_sync_method", "trace_async_method")
    assert inspect.iscoroutinefunction(async_) and not inspect.iscoroutinefunction(sync)
    for wrapper in (sync, async_):
        signature = inspect.signature(wrapper)
        assert list(signature.parameters) == ["wrapped", "instance", "args", "kwargs"]
        assert signature.parameters["instance"].annotation == (object | None)
        # Closures of the module's one function type, as nested defs would be.
        assert type(wrapper) is type(FunctionsInstrumentor.instrument)
        assert wrapper.__qualname__ == f"FunctionsInstrumentor._create_trace_wrapper_method.<locals>.{wrapper.__name__}"
    assert not vars(inst)


def test_positional_argument_and_uniterable_methods_are_plain_type_errors():
    inst = FunctionsInstrumentor()
    with pytest.raises(TypeError) as info:
        inst.instrument([T.plain])
    assert not isinstance(info.value, errors.InstrumentationError)
    with pytest.raises(TypeError) as info:
        inst.instrument(methods=5)
    assert not isinstance(info.value, errors.InstrumentationError)


# --- span names -------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: T.plain(1), "plain"),
        (lambda: T.Base().meth(1), "Base.meth"),
        (lambda: T.Sub().meth(1), "Sub.meth"),
        (lambda: T.Sub.cm(1), "Sub.cm"),
        (lambda: T.Base.cm(1), "Base.cm"),
        (lambda: T.Base.Inner().m(), "Inner.m"),
    ],
)
def test_span_names(spans, call, name):
    FunctionsInstrumentor().instrument(methods=[T.plain, T.Base.meth, T.Base.cm, T.Base.Inner.m])
    call()
    assert only(spans).name == name


def test_span_is_current_and_parent_of_inner_spans(spans):
    seen = []

    def work():
        seen.append(trace.get_current_span())
        with trace.get_tracer("t").start_as_current_span("child"):
            pass

    sync, _ = pair(on_error=Hook())
    sync(work, None, (), {})
    child, outer = spans.get_finished_spans()
    assert child.parent.span_id == outer.context.span_id
    assert seen[0].get_span_context().span_id == outer.context.span_id
    assert outer.instrumentation_scope.name == LOGGER


def test_tracer_fetched_on_every_call(use_global_provider):
    sync, _ = pair(on_error=Hook())
    first, second = InMemorySpanExporter(), InMemorySpanExporter()
    for exporter in (first, second):
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        use_global_provider(provider)
        sync(T.plain, None, (1,), {})
    assert len(first.get_finished_spans()) == len(second.get_finished_spans()) == 1


# --- captures -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, max_length, expected",
    [
        ("x" * 200, 200, "x" * 200),
        ("x" * 201, 200, "x" * 200 + "..."),
        ("abc", 0, "..."),
        ("", 0, ""),
        ("abcdef", -2, "abcd..."),
        ("ab", -5, "..."),
        ([1, 2], 200, "['1', '2']"),
        ((1, 2), 200, "(1, 2)"),
        ({1, 2}, 200, "{1, 2}"),
        ("abc", 200, "abc"),
        (12345, 3, "123..."),
        ({1: "a", "b": [1, {"c": None}]}, 200, "{1: 'a', 'b': ['1', {'c': 'None'}]}"),
        (collections.OrderedDict(a=1), 200, "{'a': '1'}"),
        (collections.defaultdict(int, a=1), 200, "{'a': '1'}"),
        (["x" * 5] * 3, 2, "['xx...', 'xx...', 'xx...']"),
        ("abcdef", True, "a..."),
    ],
)
def test_capture_format(spans, value, max_length, expected):
    sync, _ = pair(max_length=max_length, on_error=Hook())
    assert sync(lambda v: v, None, (value,), {}) is value
    assert dict(only(spans).attributes) == {"input.args[0]": expected, "output": expected}


def test_root_container_string_is_not_cut(spans):
    sync, _ = pair(max_length=3, collect_output=False)
    sync(lambda *a: None, None, (list(range(50)),), {})
    text = only(spans).attributes["input.args[0]"]
    assert len(text) > 3 and text.startswith("['0', '1'")


def test_keyword_and_method_captures(spans):
    FunctionsInstrumentor().instrument(methods=[T.Base.meth], collect_input=True, collect_output=True)
    assert T.Base().meth(1, b="two") == (1, "two")
    assert dict(only(spans).attributes) == {
        "input.args[0]": "1",
        "input.kwargs.b": "two",
        "output": "(1, 'two')",
    }


def test_unconvertible_argument_is_left_out_and_call_unchanged(spans):
    hook = Hook()
    sync, _ = pair(on_error=hook)
    bad = StrFails()
    assert sync(lambda a, b, c: (a, b, c), None, (1, bad, 3), {}) == (1, bad, 3)
    attributes = dict(only(spans).attributes)
    assert "input.args[1]" not in attributes and attributes["input.args[2]"] == "3"
    assert hook.messages == [capture_failure("input.args[1]")]  # a tuple shows its items by repr
    assert all(isinstance(e, errors.InstrumentationError) for e in hook.errors)
    assert isinstance(hook.errors[0].__cause__, ValueError)


def test_max_length_that_cannot_compare_fails_every_scalar_capture(spans):
    hook = Hook()
    sync, _ = pair(max_length="long", on_error=hook)
    assert sync(lambda a, b: a + b, None, (1, 2), {}) == 3
    assert dict(only(spans).attributes) == {}
    assert hook.messages == [capture_failure(k) for k in ("input.args[0]", "input.args[1]", "output")]
    assert all(isinstance(e.__cause__, TypeError) for e in hook.errors)


def deep(n):
    value = []
    for _ in range(n):
        value = [value]
    return value


def self_containing():
    value = {"a": 1}
    value["self"] = [value]
    return value


async def echo(value):
    await asyncio.sleep(0)
    return value


@pytest.mark.parametrize("make", [lambda: deep(100_000), self_containing], ids=["deep", "cycle"])
def test_deep_or_cyclic_value_is_a_capture_failure(spans, make):
    hook = Hook()
    sync, async_ = pair(on_error=hook)
    value = make()
    assert sync(lambda v: v, None, (value,), {}) is value
    assert asyncio.run(async_(echo, None, (value,), {})) is value
    assert [dict(s.attributes) for s in spans.get_finished_spans()] == [{}, {}]
    assert hook.messages == [capture_failure("input.args[0]"), capture_failure("output")] * 2
    assert all(isinstance(e.__cause__, RecursionError) for e in hook.errors)


def test_a_mapping_whose_pair_never_ends_is_a_capture_failure(spans):
    # Unpacked as Python unpacks: the third item ends it, not memory.
    pulled = []

    class EndlessPair(dict):
        def items(self):
            return iter([(pulled.append(1) or "x" for _ in iter(int, 1))])

    hook = Hook()
    sync, _ = pair(collect_output=False, on_error=hook)
    value = EndlessPair()
    assert sync(lambda v: v, None, (value,), {}) is value
    assert dict(only(spans).attributes) == {}
    assert hook.messages == [capture_failure("input.args[0]")]
    assert str(hook.errors[0].__cause__) == "too many values to unpack (expected 2)" and len(pulled) == 3


def test_flags_off_touch_no_value(spans):
    CountsStr.calls = 0
    sync, _ = pair(collect_input=False, collect_output=False)
    sync(lambda v: CountsStr(), None, (CountsStr(),), {})
    assert CountsStr.calls == 0 and dict(only(spans).attributes) == {}


# --- the application's exception -------------------------------------------------


def test_exception_recorded_once_with_message_as_description(spans):
    error = ValueError("boom")

    def fails():
        raise error

    sync, _ = pair(on_error=Hook())
    with pytest.raises(ValueError) as info:
        sync(fails, None, (), {})
    assert info.value is error
    span = only(spans)
    assert [e.name for e in span.events] == ["exception"]
    assert span.status.status_code is StatusCode.ERROR and span.status.description == "boom"
    assert "output" not in span.attributes


class ForwardingTracer:
    """A tracer that passes every call on to the SDK's, as wrapping libraries do."""

    def __init__(self, inner):
        self.inner = inner

    def start_as_current_span(self, name, *args, **kwargs):
        return self.inner.start_as_current_span(name, *args, **kwargs)


class SubclassedTracer(SDKTracer):
    def start_as_current_span(self, *args, **kwargs):
        return super().start_as_current_span(*args, **kwargs)


class CountedSignature:
    """A start_as_current_span callable that counts the reads of its signature."""

    reads = 0

    def __init__(self, inner):
        self.inner = inner

    @property
    def __signature__(self):
        CountedSignature.reads += 1
        return inspect.signature(lambda name, **kwargs: None)

    def __call__(self, name, **kwargs):
        return SDKTracer.start_as_current_span(self.inner, name, **kwargs)


class ProviderOf(TracerProvider):
    """A provider whose tracers are the SDK's, dressed by `dress`."""

    def __init__(self, dress):
        super().__init__()
        self.dress = dress
        self.counted = None

    def get_tracer(self, *args, **kwargs):
        tracer = super().get_tracer(*args, **kwargs)
        if self.dress == "forwarding":
            return ForwardingTracer(tracer)
        if self.dress == "subclass":
            tracer.__class__ = SubclassedTracer
        elif self.dress == "counted":
            self.counted = self.counted or CountedSignature(tracer)
            tracer.start_as_current_span = self.counted
        return tracer


@pytest.mark.parametrize("dress", ["sdk", "forwarding", "subclass", "counted"])
def test_exception_recorded_once_under_tracers_that_take_the_options(use_global_provider, dress):
    exporter = InMemorySpanExporter()
    provider = ProviderOf(dress)
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    use_global_provider(provider)
    CountedSignature.reads = 0
    hook = Hook()
    sync, _ = pair(on_error=hook)

    def fails():
        raise ValueError("boom")

    for _ in range(3):
        with pytest.raises(ValueError):
            sync(fails, None, (), {})
    finished = exporter.get_finished_spans()
    assert len(finished) == 3 and hook.errors == []
    for span in finished:
        assert [e.name for e in span.events] == ["exception"]
        assert span.status.status_code is StatusCode.ERROR and span.status.description == "boom"
    # Read once for the method, not once per call.
    assert CountedSignature.reads == (1 if dress == "counted" else 0)


class CountsSpans(SpanProcessor):
    def __init__(self):
        self.started = self.ended = 0

    def on_start(self, span, parent_context=None):
        self.started += 1

    def on_end(self, span):
        self.ended += 1


class NameOnlyTracer:
    """A tracer whose method takes the name alone and leaves the exception to its caller."""

    def __init__(self, inner):
        self.inner = inner

    def start_as_current_span(self, name):
        return self.inner.start_as_current_span(name, record_exception=False, set_status_on_exception=False)


def pass_on(inner, *args, **kwargs):
    return inner.start_as_current_span(*args, **kwargs)


def passing_on():
    """A new tracer class that passes every argument on to the tracer it holds (a class
    of its own per case: what is learnt of a method lasts for the process)."""

    class PassOn:
        def __init__(self, inner):
            self.inner = inner

        def start_as_current_span(self, *args, **kwargs):
            return pass_on(self.inner, *args, **kwargs)

    return PassOn


def sdk_subclass():
    class Subclassed(SDKTracer):
        def start_as_current_span(self, *args, **kwargs):
            return super().start_as_current_span(*args, **kwargs)

    def dress(tracer, n):
        tracer.__class__ = Subclassed
        return tracer

    return dress


def swapped_method():
    """Passes everything on to the SDK's for the first call, then takes the name alone."""
    Tracer = passing_on()

    def dress(tracer, n):
        if n == 1:
            Tracer.start_as_current_span = NameOnlyTracer.start_as_current_span
        return Tracer(tracer)

    return dress


def swapped_behind_forwarding():
    """The tracer behind the forwarding one takes the options for the first call only."""
    PassOn = passing_on()
    return lambda tracer, n: PassOn(tracer if n == 0 else NameOnlyTracer(tracer))


def one_forwarding_class(name_only_first):
    """Instances of one forwarding class, some over the SDK's tracer and some over a tracer
    that takes the name alone: a refusal by one says nothing of the others."""
    PassOn = passing_on()
    # Either order leaves a failing call over the SDK after a refusal.
    name_only_calls = {0, 3} if name_only_first else {1, 2}
    return lambda tracer, n: PassOn(NameOnlyTracer(tracer) if n in name_only_calls else tracer)


class _ForwardedManager:
    """A span manager that opens the inner tracer's when it is entered."""

    def __init__(self, inner, name, kwargs):
        self.inner, self.name, self.kwargs = inner, name, kwargs

    def __enter__(self):
        self.manager = self.inner.start_as_current_span(self.name, **self.kwargs)
        return self.manager.__enter__()

    def __exit__(self, *exc_info):
        return self.manager.__exit__(*exc_info)


def forwarding_manager(kind):
    """A tracer whose method passes the options on when its manager is entered (a generator
    manager or a class of its own), over a name-only tracer and the SDK's in turn."""

    class ForwardsOnEnter:
        def __init__(self, inner):
            self.inner = inner

        if kind == "generator":
            @contextlib.contextmanager
            def start_as_current_span(self, name, **kwargs):
                with self.inner.start_as_current_span(name, **kwargs) as span:
                    yield span
        else:
            def start_as_current_span(self, name, **kwargs):
                return _ForwardedManager(self.inner, name, kwargs)

    return lambda tracer, n: ForwardsOnEnter(NameOnlyTracer(tracer) if n % 2 == 0 else tracer)


def first_error_quotes_an_option():
    """Forwards to the SDK's tracer, but its first call fails with a TypeError of its own that
    quotes an option's name: that call opens with the name alone, and no later one does."""
    PassOn = passing_on()
    raised = []

    class QuotesOnce(PassOn):
        def start_as_current_span(self, *args, **kwargs):
            if not raised:
                raised.append(True)
                raise TypeError("'record_exception' is not ready yet")
            return super().start_as_current_span(*args, **kwargs)

    return lambda tracer, n: QuotesOnce(tracer)


def two_forwarding_instances(name_only_first):
    """Two long-lived instances of one forwarding class, one over a tracer that takes the name
    alone and one over the SDK's, called in turn: the first's refusal is remembered with it,
    never with their class, so the second keeps the options."""
    PassOn = passing_on()
    made = []

    def dress(tracer, n):
        if not made:
            made.extend([PassOn(NameOnlyTracer(tracer)), PassOn(tracer)])
            if not name_only_first:
                made.reverse()
        return made[n % 2]

    return dress


def slotted_forwarding_to_name_only():
    """One long-lived forwarding tracer over a name-only one that cannot be weakly referenced:
    its refusal is found out on each call."""

    class Slotted:
        __slots__ = ("inner",)

        def __init__(self, inner):
            self.inner = inner

        def start_as_current_span(self, *args, **kwargs):
            return pass_on(self.inner, *args, **kwargs)

    made = []

    def dress(tracer, n):
        if not made:
            made.append(Slotted(NameOnlyTracer(tracer)))
        return made[0]

    return dress


# Each makes `dress(tracer, n)`: what get_tracer gives for its n-th call, from the SDK's tracer.
TRACER_SHAPES = {
    "sdk": lambda: lambda tracer, n: tracer,
    "forwarding to sdk": lambda: lambda tracer, n: passing_on()(tracer),
    "sdk subclass calling super": sdk_subclass,
    "name only": lambda: lambda tracer, n: NameOnlyTracer(tracer),
    "forwarding to name only": lambda: (lambda PassOn: lambda tracer, n: PassOn(NameOnlyTracer(tracer)))(passing_on()),
    "partial over sdk": lambda: lambda tracer, n: types.SimpleNamespace(
        start_as_current_span=functools.partial(SDKTracer.start_as_current_span, tracer)
    ),
    "partial forwarding to name only": lambda: lambda tracer, n: types.SimpleNamespace(
        start_as_current_span=functools.partial(pass_on, NameOnlyTracer(tracer))
    ),
    "method swapped after the first call": swapped_method,
    "swapped behind a forwarding tracer": swapped_behind_forwarding,
    "one forwarding class, over name only first": lambda: one_forwarding_class(True),
    "one forwarding class, over sdk first": lambda: one_forwarding_class(False),
    "forwarding generator manager": lambda: forwarding_manager("generator"),
    "forwarding manager class": lambda: forwarding_manager("class"),
    "first error quotes an option": first_error_quotes_an_option,
    # Takes the name alone and leaves the SDK's defaults, which record an exception handed to
    # the manager's exit: the manager is closed as after a normal end.
    "name only over the sdk's defaults": lambda: lambda tracer, n: types.SimpleNamespace(
        start_as_current_span=lambda name: tracer.start_as_current_span(name)
    ),
    "two forwarding instances, over name only first": lambda: two_forwarding_instances(True),
    "two forwarding instances, over sdk first": lambda: two_forwarding_instances(False),
    "slotted forwarding to name only": slotted_forwarding_to_name_only,
}


class ShapedProvider(TracerProvider):
    def __init__(self, dress):
        super().__init__()
        self.dress = dress
        self.calls = 0

    def get_tracer(self, *args, **kwargs):
        self.calls += 1
        return self.dress(super().get_tracer(*args, **kwargs), self.calls - 1)


def run_calls(kind, hook, outcomes):
    """Calls a wrapped function once per outcome: True returns, False raises ValueError("boom")."""
    sync, async_ = pair(on_error=hook)

    def work(ok):
        if not ok:
            raise ValueError("boom")
        return ok

    async def awork(ok):
        return work(ok)

    for ok in outcomes:
        with pytest.raises(ValueError) if not ok else contextlib.nullcontext():
            if kind == "sync":
                sync(work, None, (ok,), {})
            else:
                asyncio.run(async_(awork, None, (ok,), {}))


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("shape", TRACER_SHAPES)
def test_every_call_keeps_its_span_whatever_the_tracers_shape(use_global_provider, shape, kind):
    exporter = InMemorySpanExporter()
    counts = CountsSpans()
    provider = ShapedProvider(TRACER_SHAPES[shape]())
    provider.add_span_processor(counts)
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    use_global_provider(provider)
    hook = Hook()
    outcomes = [False, True, False, True, False]
    run_calls(kind, hook, outcomes)
    assert hook.errors == []
    assert counts.started == counts.ended == len(outcomes)
    finished = exporter.get_finished_spans()
    assert len(finished) == len(outcomes)
    for ok, span in zip(outcomes, finished):
        # The scope records the exception itself; the tracer never does it again.
        assert [e.name for e in span.events] == ([] if ok else ["exception"])
        assert span.status.status_code is (StatusCode.UNSET if ok else StatusCode.ERROR)
        assert span.status.description == (None if ok else "boom")


class StartsThenFails:
    """Starts a span, then fails with a TypeError of its own."""

    def __init__(self, inner):
        self.inner = inner

    def start_as_current_span(self, name, **kwargs):
        self.inner.start_span(name)
        raise TypeError("the tracer is not ready")


class EnterFails:
    """Takes the options; entering its manager starts a span, then fails with a TypeError of its own."""

    message = "the span manager is not ready"

    def __init__(self, inner):
        self.inner = inner

    def start_as_current_span(self, name, **kwargs):
        inner, message = self.inner, self.message

        class Manager:
            def __enter__(self):
                inner.start_span(name)
                raise TypeError(message)

        return Manager()


class EnterRefuses(EnterFails):
    """As EnterFails, its TypeError naming an option: read as their refusal, so each call
    opens once more with the name alone, and fails again."""

    message = "use_span() got an unexpected keyword argument 'record_exception'"


class NotReady:
    def start_as_current_span(self, name):
        raise RuntimeError("not ready")


@pytest.mark.parametrize(
    "tracer, started, cause",
    [
        (StartsThenFails, 3, TypeError),
        (EnterFails, 3, TypeError),
        (EnterRefuses, 6, TypeError),
        # Refuses the options, then fails with the name alone: one failure per call, the second.
        (lambda inner: passing_on()(NotReady()), 0, RuntimeError),
    ],
    ids=["starts then fails", "entering fails", "entering refuses an option", "fails with the name alone"],
)
def test_a_tracer_failing_for_its_own_reasons_is_asked_once(use_global_provider, tracer, started, cause):
    counts = CountsSpans()
    provider = ShapedProvider(lambda inner, n: tracer(inner))
    provider.add_span_processor(counts)
    use_global_provider(provider)
    hook = Hook()
    run_calls("sync", hook, [True, False, True])
    assert counts.started == started and counts.ended == 0
    assert hook.messages == [SPAN_FAILURE] * 3
    assert all(type(e.__cause__) is cause for e in hook.errors)


def test_exception_whose_str_fails(spans):
    class Odd(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    error = Odd()
    hook = Hook()
    sync, _ = pair(on_error=hook)

    def fails():
        raise error

    with pytest.raises(Odd) as info:
        sync(fails, None, (), {})
    assert info.value is error
    span = only(spans)
    assert span.events == () or list(span.events) == []
    assert span.status.status_code is StatusCode.UNSET
    assert hook.messages == [EXCEPTION_FAILURE] and isinstance(hook.errors[0].__cause__, RuntimeError)


@pytest.mark.parametrize("raises, message", [(False, SPAN_FAILURE), (True, EXCEPTION_FAILURE)])
def test_failing_span_end(use_global_provider, raises, message):
    provider = TracerProvider()
    provider.add_span_processor(FailingOnEnd())
    use_global_provider(provider)
    hook = Hook()
    sync, _ = pair(on_error=hook)
    error = KeyError("k")

    def work():
        T.CALLS.append("work")
        if raises:
            raise error
        return "result"

    if raises:
        with pytest.raises(KeyError) as info:
            sync(work, None, (), {})
        assert info.value is error
    else:
        assert sync(work, None, (), {}) == "result"
    assert T.CALLS == ["work"] and hook.messages == [message]


def test_tracer_that_cannot_start_spans(use_global_provider):
    use_global_provider(BrokenTracerProvider())
    hook = Hook()
    sync, _ = pair(on_error=hook)
    CountsStr.calls = 0
    for i in range(3):
        assert sync(lambda v: i, None, (CountsStr(),), {}) == i
    assert hook.messages == [SPAN_FAILURE] * 3 and CountsStr.calls == 0
    assert isinstance(hook.errors[0].__cause__, RuntimeError)


class TruthFails:
    def __bool__(self):
        raise ValueError("no truth")


@pytest.mark.parametrize("collect_input, collect_output, keys, failed", [
    (TruthFails(), True, {"output"}, ["input"]),
    (True, TruthFails(), {"input.args[0]"}, ["output"]),
    (1, 0, {"input.args[0]"}, []),
    ([], ["x"], {"output"}, []),
])
def test_flags_are_tested_on_each_call(spans, collect_input, collect_output, keys, failed):
    hook = Hook()
    # Building the pair never fails on its arguments.
    sync, _ = pair(collect_input=collect_input, collect_output=collect_output, on_error=hook)
    assert sync(T.plain, None, (1,), {}) == 1
    assert set(only(spans).attributes) == keys
    assert hook.messages == [capture_failure(key) for key in failed]


def test_span_name_parts_that_are_not_strings_fail_the_span(spans):
    hook = Hook()
    sync, _ = pair(on_error=hook)

    class Callable:
        def __call__(self):
            return "ran"

    wrapped = Callable()
    wrapped.__name__ = 5
    assert sync(wrapped, T.Base(), (), {}) == "ran"
    assert hook.messages == [SPAN_FAILURE] and isinstance(hook.errors[0].__cause__, TypeError)
    assert spans.get_finished_spans() == ()


def test_on_error_none_is_silent(use_global_provider, caplog):
    use_global_provider(BrokenTracerProvider())
    sync, _ = pair(on_error=None)
    with caplog.at_level(logging.DEBUG):
        assert sync(T.plain, None, (1, 2), {}) == 3
    assert caplog.records == []


def test_default_and_failing_hooks_log(use_global_provider, caplog):
    use_global_provider(BrokenTracerProvider())

    def bad_hook(error):
        raise LookupError("hook broke")

    FunctionsInstrumentor().instrument(methods=[T.plain])
    sync, _ = pair(on_error=bad_hook)
    with caplog.at_level(logging.ERROR, logger="oxlo_observability.errors"):
        assert T.plain(1) == 1
        assert sync(lambda x: x, None, (2,), {}) == 2
    messages = [r.getMessage() for r in caplog.records]
    assert messages == [SPAN_FAILURE, SPAN_FAILURE, "on_error failed. Correct the on_error hook."]


def test_base_exception_from_hook_while_opening_skips_the_call(use_global_provider):
    use_global_provider(BrokenTracerProvider())

    def interrupt(error):
        raise KeyboardInterrupt

    sync, async_ = pair(on_error=interrupt)
    with pytest.raises(KeyboardInterrupt):
        sync(T.plain, None, (1,), {})
    with pytest.raises(KeyboardInterrupt):
        asyncio.run(async_(T.coro, None, (1,), {}))
    assert T.CALLS == []


class _ClassManagerTracer:
    """A tracer whose span manager is a class: nothing ends its span unless its exit is called."""

    def __init__(self, inner):
        self.inner = inner

    def start_as_current_span(self, name, **kwargs):
        inner = self.inner

        class Manager:
            def __enter__(self):
                self.span = inner.start_span(name)
                self.token = context.attach(trace.set_span_in_context(self.span))
                return self.span

            def __exit__(self, *exc_info):
                context.detach(self.token)
                self.span.end()

        return Manager()


class _InterruptingText(Exception):
    def __str__(self):
        raise KeyboardInterrupt("from __str__")


class _Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


def _interrupt(error):
    raise KeyboardInterrupt("from the hook")


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize(
    "error, on_error", [(_InterruptingText, None), (_Unprintable, _interrupt)], ids=["from-str", "from-the-hook"]
)
def test_an_interrupt_while_recording_still_ends_the_span(use_global_provider, kind, error, on_error):
    counts = CountsSpans()
    provider = ShapedProvider(lambda inner, n: _ClassManagerTracer(inner))
    provider.add_span_processor(counts)
    use_global_provider(provider)
    sync, async_ = pair(on_error=on_error)

    def fails():
        raise error()

    async def afails():
        fails()

    with pytest.raises(KeyboardInterrupt):
        if kind == "sync":
            sync(fails, None, (), {})
        else:
            asyncio.run(async_(afails, None, (), {}))
    assert counts.started == counts.ended == 1
    assert trace.get_current_span() is trace.INVALID_SPAN


@pytest.mark.parametrize("value", ["not an exception", ValueError, 12345], ids=["str", "class", "int"])
def test_the_async_span_scope_refuses_to_close_with_what_is_not_an_exception(spans, value):
    _, async_ = pair(on_error=Hook())

    async def work():
        return 1

    coro = async_(work, None, (), {})
    scope = coro.cr_frame.f_locals["scope"]
    scope.__enter__()
    with pytest.raises(TypeError, match="not an exception"):
        scope.__exit__(None, value, None)
    assert scope.__exit__(None, None, None) is False
    coro.close()
    assert len(spans.get_finished_spans()) == 1


def test_application_base_exception_ends_span_without_error(spans):
    def interrupted():
        raise KeyboardInterrupt

    sync, _ = pair(on_error=Hook())
    with pytest.raises(KeyboardInterrupt):
        sync(interrupted, None, (), {})
    span = only(spans)
    assert span.status.status_code is StatusCode.UNSET and list(span.events) == []


class NoneSpanManager:
    """A span manager that yields None, as contextlib.nullcontext() does."""

    exits = []

    def __enter__(self):
        return None

    def __exit__(self, *exc_info):
        NoneSpanManager.exits.append(exc_info)
        return False


class NoneSpanProvider(TracerProvider):
    starts = []

    def __init__(self, narrow=False):
        super().__init__()
        self.narrow = narrow

    def get_tracer(self, *args, **kwargs):
        tracer = super().get_tracer(*args, **kwargs)

        def start_as_current_span(name):
            NoneSpanProvider.starts.append(name)
            return NoneSpanManager()

        # A tracer other than the SDK's gets the span's name alone.
        tracer.start_as_current_span = start_as_current_span if self.narrow else lambda *a, **k: NoneSpanManager()
        return tracer


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("raises", [False, True])
@pytest.mark.parametrize("hook", ["recording", "interrupting"])
@pytest.mark.parametrize("narrow", [False, True], ids=["any arguments", "name only"])
def test_manager_yielding_none_gives_no_span(use_global_provider, kind, raises, hook, narrow):
    use_global_provider(NoneSpanProvider(narrow))
    NoneSpanProvider.starts = []
    NoneSpanManager.exits = []
    recorded = Hook()

    def interrupt(error):
        raise KeyboardInterrupt

    sync, async_ = pair(on_error=recorded if hook == "recording" else interrupt)
    error = LookupError("app")

    def work(value, b):
        T.CALLS.append(value)
        if raises:
            raise error
        return value

    async def awork(value, b):
        return work(value, b)

    if kind == "sync":
        run = lambda: sync(work, None, ("a",), {"b": 1})  # noqa: E731
    else:
        run = lambda: asyncio.run(async_(awork, None, ("a",), {"b": 1}))  # noqa: E731
    if raises:
        with pytest.raises(LookupError) as info:
            run()
        assert info.value is error
    else:
        assert run() == "a"
    assert T.CALLS == ["a"] and recorded.errors == []
    assert NoneSpanManager.exits == [(None, None, None)]
    assert [name.rpartition(".")[2] for name in NoneSpanProvider.starts] == (
        ["work" if kind == "sync" else "awork"] if narrow else []
    )


class StrFailsName(str):
    def __str__(self):
        raise ValueError("no string")


class Colour(str, enum.Enum):
    RED = "red"


class ConcatFails(str):
    def __radd__(self, other):
        raise ValueError("no concatenation")


@pytest.mark.parametrize(
    "name, attributes, failed",
    [
        (StrFailsName("b"), {"input.kwargs.b": "1"}, []),
        (Colour.RED, {"input.kwargs.red": "1"}, []),
        (ConcatFails("c"), {}, ["input.kwargs.c"]),
    ],
    ids=["str subclass with failing __str__", "str enum", "failing __radd__"],
)
def test_keyword_keys_are_made_by_concatenation(spans, name, attributes, failed):
    hook = Hook()
    sync, async_ = pair(collect_output=False, on_error=hook)

    async def awork(**kwargs):
        return kwargs

    assert sync(lambda **kwargs: kwargs, None, (), {name: 1}) == {name: 1}
    assert asyncio.run(async_(awork, None, (), {name: 1})) == {name: 1}
    assert [dict(s.attributes) for s in spans.get_finished_spans()] == [attributes] * 2
    assert hook.messages == [capture_failure(key) for key in failed] * 2
    assert all(isinstance(e.__cause__, ValueError) for e in hook.errors)


def test_keyword_named_by_a_str_subclass_reaches_the_function(spans):
    FunctionsInstrumentor().instrument(methods=[T.plain], collect_input=True)
    assert T.plain(1, **{StrFailsName("y"): 2}) == 3
    assert dict(only(spans).attributes) == {"input.args[0]": "1", "input.kwargs.y": "2"}


# --- the async wrapper against a plain `async def` of the same behaviour -------------


def reference_pair():
    async def trace_async_method(wrapped, instance, args, kwargs):
        tracer = trace.get_tracer(LOGGER)
        with tracer.start_as_current_span(
            wrapped.__qualname__, record_exception=False, set_status_on_exception=False
        ) as span:
            try:
                return await wrapped(*args, **kwargs)
            except Exception as exc:
                span.record_exception(exc)
                span.set_status(trace.Status(StatusCode.ERROR, str(exc)))
                raise

    return trace_async_method


@pytest.fixture(params=["native", "reference"])
def async_wrapper(request, spans):
    if request.param == "native":
        return pair(collect_input=False, collect_output=False, on_error=Hook())[1]
    return reference_pair()


class Yield:
    """An awaitable that suspends once, yielding a marker, and returns what is sent back."""

    def __await__(self):
        return (yield "tick")


async def suspends(log, catch=False):
    log.append("start")
    try:
        value = await Yield()
    except ValueError:
        if not catch:
            raise
        log.append("caught")
        return "handled"
    finally:
        log.append("finally")
    return value


def test_async_awaited_result(async_wrapper, spans):
    assert asyncio.run(async_wrapper(T.coro, None, (21,), {"delay": 0.001})) == 42
    span = only(spans)
    assert span.name == "coro" and span.status.status_code is StatusCode.UNSET
    assert T.CALLS == ["coro"]


def test_async_span_held_across_suspensions(async_wrapper, spans):
    async def work(tag):
        await asyncio.sleep(0.001)
        parent = trace.get_current_span().get_span_context().span_id
        with trace.get_tracer("t").start_as_current_span(tag):
            await asyncio.sleep(0.001)
        return parent

    async def main():
        return await asyncio.gather(async_wrapper(work, None, ("a",), {}), async_wrapper(work, None, ("b",), {}))

    parents = asyncio.run(main())
    by_name = {s.name: s for s in spans.get_finished_spans() if s.name in "ab"}
    outers = [s for s in spans.get_finished_spans() if s.name == "main.<locals>.work" or s.name.endswith("work")]
    assert len(outers) == 2
    assert {by_name["a"].parent.span_id, by_name["b"].parent.span_id} == {o.context.span_id for o in outers}
    assert set(parents) == {o.context.span_id for o in outers}
    assert trace.get_current_span() is trace.INVALID_SPAN


def test_async_cancelled_while_awaiting(async_wrapper, spans):
    async def main():
        task = asyncio.create_task(async_wrapper(T.coro, None, (1,), {"delay": 10}))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    span = only(spans)
    assert span.status.status_code is StatusCode.UNSET and list(span.events) == []


@pytest.mark.parametrize("catch", [False, True])
def test_async_exception_thrown_in(async_wrapper, spans, catch):
    log = []
    coro = async_wrapper(suspends, None, (log,), {"catch": catch})
    assert asyncio.iscoroutine(coro)
    assert coro.send(None) == "tick"
    error = ValueError("thrown")
    if catch:
        with pytest.raises(StopIteration) as info:
            coro.throw(error)
        assert info.value.value == "handled"
        assert only(spans).status.status_code is StatusCode.UNSET
    else:
        with pytest.raises(ValueError) as info:
            coro.throw(error)
        assert info.value is error
        span = only(spans)
        assert span.status.description == "thrown" and [e.name for e in span.events] == ["exception"]
    assert log[-1] == "finally"
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_async_send_value_back(async_wrapper, spans):
    coro = async_wrapper(suspends, None, ([],), {})
    assert coro.send(None) == "tick"
    with pytest.raises(StopIteration) as info:
        coro.send("back")
    assert info.value.value == "back"
    assert len(spans.get_finished_spans()) == 1


def test_async_suspended_call_closed(async_wrapper, spans):
    log = []
    coro = async_wrapper(suspends, None, (log,), {})
    assert coro.send(None) == "tick"
    assert coro.close() is None
    assert log == ["start", "finally"]
    span = only(spans)
    assert span.status.status_code is StatusCode.UNSET and list(span.events) == []
    assert coro.close() is None


def test_async_closed_or_dropped_without_being_awaited(async_wrapper, spans):
    coro = async_wrapper(T.coro, None, (1,), {})
    coro.close()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        dropped = async_wrapper(T.coro, None, (1,), {})
        del dropped
        gc.collect()
    assert spans.get_finished_spans() == () or list(spans.get_finished_spans()) == []
    assert T.CALLS == []


def test_async_throw_before_start_runs_nothing(async_wrapper, spans):
    coro = async_wrapper(T.coro, None, (1,), {})
    error = ValueError("early")
    with pytest.raises(ValueError) as info:
        coro.throw(error)
    assert info.value is error
    assert list(spans.get_finished_spans()) == [] and T.CALLS == []


def test_async_application_exception(async_wrapper, spans):
    async def fails():
        await asyncio.sleep(0)
        raise LookupError("nope")

    with pytest.raises(LookupError):
        asyncio.run(async_wrapper(fails, None, (), {}))
    span = only(spans)
    assert span.status.description == "nope" and [e.name for e in span.events] == ["exception"]


def test_async_not_awaitable_result(async_wrapper, spans):
    with pytest.raises(TypeError):
        asyncio.run(async_wrapper(T.plain, None, (1,), {}))
    assert only(spans).status.status_code is StatusCode.ERROR


def test_async_not_awaitable_message_matches_await(async_wrapper, spans):
    async def awaits_int():
        await T.plain(1)

    with pytest.raises(TypeError) as expected:
        asyncio.run(awaits_int())
    with pytest.raises(TypeError) as info:
        asyncio.run(async_wrapper(T.plain, None, (1,), {}))
    assert str(info.value) == str(expected.value)


def test_async_generator_based_coroutine_is_awaited(async_wrapper, spans):
    import types

    @types.coroutine
    def legacy(value):
        sent = yield "tick"
        return (value, sent)

    coro = async_wrapper(legacy, None, (7,), {})
    assert coro.send(None) == "tick"
    with pytest.raises(StopIteration) as info:
        coro.send("back")
    assert info.value.value == (7, "back")
    assert only(spans).status.status_code is StatusCode.UNSET


def test_async_dropped_while_suspended_ends_span(spans):
    _, async_ = pair(on_error=Hook())
    log = []
    coro = async_(suspends, None, (log,), {})
    coro.send(None)
    del coro
    gc.collect()
    assert log == ["start", "finally"] and len(spans.get_finished_spans()) == 1


def test_async_captures_awaited_value(spans):
    _, async_ = pair()
    assert asyncio.run(async_(T.coro, None, ([1, 2],), {})) == [1, 2, 1, 2]
    assert dict(only(spans).attributes) == {"input.args[0]": "['1', '2']", "output": "['1', '2', '1', '2']"}


def test_async_call_is_the_interpreters_coroutine(spans):
    _, async_ = pair(on_error=Hook())
    coro = async_(suspends, None, ([],), {})
    assert type(coro) is types.CoroutineType and inspect.iscoroutine(coro)
    assert coro.__qualname__ == "FunctionsInstrumentor._create_trace_wrapper_method.<locals>.trace_async_method"
    assert coro.send(None) == "tick"
    assert inspect.iscoroutine(coro.cr_await) and coro.cr_await.__name__ == "suspends"
    assert coro.cr_running is False and coro.cr_frame is not None
    coro.close()
    assert coro.cr_frame is None


def raises_stop_iteration():
    raise StopIteration("stopped")


class AwaitRaisesStopIteration:
    def __await__(self):
        raise StopIteration("stopped")


@pytest.mark.parametrize(
    "make",
    [inspect.markcoroutinefunction(raises_stop_iteration), AwaitRaisesStopIteration],
    ids=["marked callable", "__await__"],
)
@pytest.mark.parametrize("drive", ["asyncio", "send"])
def test_async_stop_iteration_is_an_error_not_a_return(async_wrapper, spans, make, drive):
    coro = async_wrapper(make, None, (), {})
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
        if drive == "asyncio":
            asyncio.run(coro)
        else:
            coro.send(None)
    assert type(info.value.__cause__) is StopIteration
    span = only(spans)
    assert span.status.status_code is StatusCode.ERROR and [e.name for e in span.events] == ["exception"]


@pytest.mark.parametrize("thrown", [ValueError("late"), StopIteration(5), GeneratorExit()])
def test_async_throw_after_the_call_finished(async_wrapper, spans, thrown):
    coro = async_wrapper(suspends, None, ([],), {})
    coro.send(None)
    with pytest.raises(StopIteration):
        coro.send("back")
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.throw(thrown)
    assert len(spans.get_finished_spans()) == 1


async def swallows_exit(log):
    try:
        await Yield()
    except GeneratorExit:
        log.append("inner exit")
        return "swallowed"


def test_async_generator_exit_thrown_in_closes_the_inner_call(async_wrapper, spans):
    log = []
    coro = async_wrapper(swallows_exit, None, (log,), {})
    assert coro.send(None) == "tick"
    with pytest.raises(GeneratorExit):
        coro.throw(GeneratorExit)
    assert log == ["inner exit"]
    span = only(spans)
    assert span.status.status_code is StatusCode.UNSET and list(span.events) == []
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_async_call_never_awaited_warns(async_wrapper, spans):
    with pytest.warns(RuntimeWarning, match="trace_async_method' was never awaited"):
        coro = async_wrapper(T.coro, None, (1,), {})
        del coro
        gc.collect()
    assert list(spans.get_finished_spans()) == [] and T.CALLS == []


# --- instrument() ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"collect_input": 1}, "collect_input"),
        ({"collect_output": None}, "collect_output"),
        ({"collect_output": "yes", "collect_input": 0}, "collect_input"),
    ],
)
@pytest.mark.parametrize("methods", [[], [T.plain]])
def test_flags_must_be_bool(kwargs, name, methods):
    with pytest.raises(errors.InstrumentationError) as info:
        FunctionsInstrumentor().instrument(methods=methods, **kwargs)
    assert str(info.value) == f"{name} must be a bool. Supply True or False."
    assert info.value.__cause__ is None
    assert vars(T)["plain"] is T.plain.__wrapped__ if hasattr(T.plain, "__wrapped__") else True
    assert not isinstance(vars(T)["plain"], wrapt.FunctionWrapper)
    assert FunctionsInstrumentor._instrumented_methods == set()


def test_unknown_keys_warned_and_ignored(spans, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        FunctionsInstrumentor().instrument(methods=[T.plain], colect_input=True, tracer_provider=object())
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "FunctionsInstrumentor: ignoring unknown argument(s): ['colect_input', 'tracer_provider']")
    ]
    T.plain(5)
    assert dict(only(spans).attributes) == {}


def test_non_callable_item_wraps_nothing():
    with pytest.raises(errors.InstrumentationError) as info:
        FunctionsInstrumentor().instrument(methods=[T.plain, 3])
    assert str(info.value) == "methods must contain only callable objects. Replace the non-callable item."
    assert info.value.__cause__ is None
    assert not isinstance(vars(T)["plain"], wrapt.FunctionWrapper)
    assert FunctionsInstrumentor._instrumented_methods == set()


def test_empty_or_absent_methods_do_nothing(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        FunctionsInstrumentor().instrument()
        FunctionsInstrumentor().instrument(methods=[], max_length=-1)
    assert caplog.records == []
    assert FunctionsInstrumentor._instrumented_methods == set()


class OneShot:
    """An iterable (not an iterator) that yields its items on the first iteration only."""

    def __init__(self, items):
        self.items = items
        self.iterations = 0

    def __iter__(self):
        self.iterations += 1
        return iter(self.items if self.iterations == 1 else [])


@pytest.mark.parametrize(
    "make", [lambda items: (m for m in items), OneShot], ids=["generator", "one-shot iterable"]
)
def test_methods_are_read_once(spans, make):
    methods = make([T.plain, T.Base.meth])
    FunctionsInstrumentor().instrument(methods=methods)
    if isinstance(methods, OneShot):
        assert methods.iterations == 1
    T.plain(1)
    T.Base().meth(2)
    assert [s.name for s in spans.get_finished_spans()] == ["plain", "Base.meth"]
    assert FunctionsInstrumentor._instrumented_methods == {T.plain, T.Base.meth}


def test_already_instrumented_keeps_first_settings(spans, caplog):
    inst = FunctionsInstrumentor()
    inst.instrument(methods=[T.plain])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        inst.instrument(methods=[T.plain, T.Base.cm, T.Base.cm], collect_input=True)
    already = (
        "FunctionsInstrumentor: {} is already instrumented; collect_input/collect_output and on_error from "
        "this call are ignored. Call uninstrument() first to change them."
    )
    assert [r.getMessage() for r in caplog.records] == [already.format("plain"), already.format("Base.cm")]
    T.plain(1)
    T.Base.cm(2)
    first, second = spans.get_finished_spans()
    assert dict(first.attributes) == {} and dict(second.attributes) == {"input.args[0]": "2"}


@pytest.mark.parametrize(
    "parent, target, kind",
    [
        (T, T.coro, "trace_async_method"),
        (T.Base, T.Base.acm, "trace_async_method"),
        (T, T.returns_awaitable, "trace_sync_method"),
        (T, T.generator, "trace_sync_method"),
        (T, T.agen, "trace_sync_method"),
        (T, T.plain, "trace_sync_method"),
    ],
)
def test_wrapper_choice(parent, target, kind):
    FunctionsInstrumentor().instrument(methods=[target])
    installed = vars(parent)[target.__name__]
    assert isinstance(installed, wrapt.FunctionWrapper) and installed._self_wrapper.__name__ == kind


def test_async_classmethod_traced(spans):
    FunctionsInstrumentor().instrument(methods=[T.Base.acm])
    assert asyncio.run(T.Sub.acm()) == "Sub"
    assert only(spans).name == "Sub.acm"


def test_subclass_default_max_length_and_shared_registry(spans):
    class Short(FunctionsInstrumentor):
        _instance = None  # the base class keeps one instance per class, inherited otherwise
        DEFAULT_MAX_LENGTH = 3

    Short().instrument(methods=[T.plain], collect_input=True)
    T.plain("abcdef", "")
    assert only(spans).attributes["input.args[0]"] == "abc..."
    assert T.plain in FunctionsInstrumentor._instrumented_methods


# --- uninstrument() ---------------------------------------------------------------------


def originals():
    return {
        name: (parent, vars(parent)[name])
        for parent, names in (
            (T, ["plain", "decorated", "coro"]),
            (T.Base, ["meth", "st", "cm", "acm"]),
            (T.Base.Inner, ["m"]),
        )
        for name in names
    }


@pytest.mark.parametrize("order", [1, -1], ids=["listed", "reversed"])
def test_uninstrument_restores_exact_objects(order):
    before = originals()
    listed = [T.plain, T.decorated, T.coro, T.Base.st, T.Sub.cm, T.Base.cm, T.Base().meth, T.Base.acm, T.Base.Inner.m]
    inst = FunctionsInstrumentor()
    inst.instrument(methods=listed[::order])
    inst.instrument(methods=[T.Base().meth])  # another bound method: the same attribute wrapped again
    assert isinstance(vars(T.Base)["cm"], wrapt.FunctionWrapper)
    assert T.Sub.cm(1) == "Sub" and T.Base.st(4) == 4 and T.decorated(2) == 6
    assert inst.uninstrument() is None
    after = originals()
    assert all(after[name][1] is obj for name, (_, obj) in before.items())
    assert FunctionsInstrumentor._instrumented_methods == set()
    assert isinstance(vars(T.Base)["cm"], classmethod) and isinstance(vars(T.Base)["st"], staticmethod)


@pytest.fixture
def restore_targets():
    saved = originals()
    yield
    for name, (parent, obj) in saved.items():
        setattr(parent, name, obj)


def counting_wrapt(calls):
    def wrapper(wrapped, instance, args, kwargs):
        calls.append("other")
        return wrapped(*args, **kwargs)

    return wrapper


def wrap_with_wrapt(parent, name, calls):
    wrapt.wrap_function_wrapper(parent, name, counting_wrapt(calls))


def wrap_with_decorator(parent, name, calls, chained=True):
    inner = vars(parent)[name]

    @functools.wraps(inner)
    def decorated(*args, **kwargs):
        calls.append("other")
        return inner(*args, **kwargs)

    if not chained:
        del decorated.__wrapped__
    setattr(parent, name, decorated)


def wrap_with_unchained_decorator(parent, name, calls):
    """A decorator that copies the names but does not say what it wraps."""
    wrap_with_decorator(parent, name, calls, chained=False)


# (what instrument() is given, the attribute another library wraps after us, a call, its result)
WRAPPED_AFTER_US = [
    (lambda: T.plain, (T, "plain"), lambda: T.plain(1), 1),
    (lambda: T.Base.cm, (T.Base, "cm"), lambda: T.Sub.cm(1), "Sub"),
    (lambda: T.Base.st, (T.Base, "st"), lambda: T.Base.st(4), 4),
    (lambda: T.Base().meth, (T.Base, "meth"), lambda: T.Base().meth(1), (1, None)),
    (lambda: T.decorated, (T, "decorated"), lambda: T.decorated(2), 6),
    (lambda: T.coro, (T, "coro"), lambda: asyncio.run(T.coro(2)), 4),
]


WRAPPED_AFTER_US_IDS = ["function", "classmethod", "staticmethod", "through instance", "decorated", "async"]


@pytest.mark.parametrize(
    "other, listed, where, call, result",
    [
        pytest.param(other, *case, id=f"{other.__name__[10:]}-{case_id}")
        for other in (wrap_with_wrapt, wrap_with_decorator, wrap_with_unchained_decorator)
        for case, case_id in zip(WRAPPED_AFTER_US, WRAPPED_AFTER_US_IDS)
        # A plain function decorator cannot stand in for a class or static method.
        if other is wrap_with_wrapt or case_id not in ("classmethod", "staticmethod")
    ],
)
def test_uninstrument_under_another_librarys_wrapper(spans, restore_targets, other, listed, where, call, result):
    parent, name = where
    calls = []
    inst = FunctionsInstrumentor()
    inst.instrument(methods=[listed()])
    other(parent, name, calls)
    assert call() == result and len(spans.get_finished_spans()) == 1 and calls == ["other"]
    inst.uninstrument()
    # Ours calls straight through; the other library's wrapper stays and still runs.
    assert call() == result and len(spans.get_finished_spans()) == 1 and calls == ["other"] * 2
    # Instrumented again over the other wrapper: one span per call, and a
    # second uninstrument() removes it.
    inst.instrument(methods=[listed()])
    assert call() == result and len(spans.get_finished_spans()) == 2 and calls == ["other"] * 3
    inst.uninstrument()
    assert call() == result and len(spans.get_finished_spans()) == 2 and calls == ["other"] * 4
    assert FunctionsInstrumentor._instrumented_methods == set()


def test_uninstrument_leaves_another_librarys_proxy_over_ours(spans, restore_targets):
    calls = []

    class Proxy(wrapt.ObjectProxy):
        def __call__(self, *args, **kwargs):
            calls.append("proxy")
            return self.__wrapped__(*args, **kwargs)

    FunctionsInstrumentor().instrument(methods=[T.plain])
    T.plain = Proxy(T.plain)
    FunctionsInstrumentor().uninstrument()
    assert type(vars(T)["plain"]) is Proxy
    assert T.plain(1, 2) == 3 and calls == ["proxy"] and list(spans.get_finished_spans()) == []


def test_wrapper_held_elsewhere_stops_tracing_after_uninstrument(spans):
    inst = FunctionsInstrumentor()
    inst.instrument(methods=[T.plain, T.coro])
    held, held_async = T.plain, T.coro
    inst.uninstrument()
    assert held(1, 2) == 3 and asyncio.run(held_async(3)) == 6
    assert list(spans.get_finished_spans()) == []
    # Pairs built directly, not installed by instrument(), are not switched off.
    sync, _ = pair(on_error=Hook())
    sync(T.plain, None, (1,), {})
    assert len(spans.get_finished_spans()) == 1


def test_uninstrument_of_another_registry_leaves_ours_tracing(spans):
    class Own(FunctionsInstrumentor):
        _instance = None
        _instrumented_methods = set()

    Own().instrument(methods=[T.plain])
    FunctionsInstrumentor().instrument(methods=[T.Base.meth])
    FunctionsInstrumentor().uninstrument()
    T.plain(1)
    T.Base().meth(1)
    assert [s.name for s in spans.get_finished_spans()] == ["plain"]
    Own().uninstrument()
    T.plain(1)
    assert len(spans.get_finished_spans()) == 1


class OwnWrappers(FunctionsInstrumentor):
    """An instrumentor whose factory makes wrappers of its own."""

    _instance = None
    _instrumented_methods = set()
    calls = []

    def _create_trace_wrapper_method(self, max_length, collect_input, collect_output, on_error):
        def trace_own(wrapped, instance, args, kwargs):
            OwnWrappers.calls.append("own")
            return wrapped(*args, **kwargs)

        async def trace_own_async(wrapped, instance, args, kwargs):
            OwnWrappers.calls.append("own")
            return await wrapped(*args, **kwargs)

        return trace_own, trace_own_async


@pytest.mark.parametrize("listed, where, call, result", WRAPPED_AFTER_US, ids=WRAPPED_AFTER_US_IDS)
def test_uninstrument_puts_back_what_an_overridden_factory_installed(restore_targets, listed, where, call, result):
    before = originals()
    OwnWrappers.calls = []
    inst = OwnWrappers()
    inst.instrument(methods=[listed()])
    assert call() == result and OwnWrappers.calls == ["own"]
    inst.uninstrument()
    assert all(originals()[name][1] is obj for name, (_, obj) in before.items())
    assert call() == result and OwnWrappers.calls == ["own"]
    inst.instrument(methods=[listed()])
    assert call() == result and OwnWrappers.calls == ["own"] * 2
    inst.uninstrument()
    assert all(originals()[name][1] is obj for name, (_, obj) in before.items())
    assert OwnWrappers._instrumented_methods == set()


# What a subclass's factory may hand back as a wrapper, each called through the layer
# instrument() installs, in a child process: the outcome is a plain wrapt wrapper's.
ODD_WRAPPERS = {
    "empty tuple": "()",
    "one-tuple": "(1,)",
    "four-tuple": "(200, True, True, None)",
    "true": "True",
    "false": "False",
    "none": "None",
    "object": "object()",
    "callable": "lambda wrapped, instance, args, kwargs: ('called', wrapped(*args, **kwargs))",
}


@pytest.mark.parametrize("wrapper", list(ODD_WRAPPERS.values()), ids=list(ODD_WRAPPERS))
def test_a_factorys_wrapper_runs_as_a_plain_wrapt_wrapper_of_it_would(wrapper):
    result = run_child(
        f"""
        import asyncio
        import wrapt
        import functions_targets as T
        from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor

        WRAPPER = {wrapper}

        class Odd(FunctionsInstrumentor):
            _instrumented_methods = set()

            def _create_trace_wrapper_method(self, *settings):
                return WRAPPER, WRAPPER

        def shown(value):
            if asyncio.iscoroutine(value):
                value.close()
                return "a coroutine"
            return [shown(v) for v in value] if isinstance(value, tuple) else repr(value)

        def outcome(call):
            try:
                return ["returned", shown(call())]
            except Exception as error:
                return ["raised", type(error).__name__, str(error)]

        targets = [T.plain, T.coro]
        expected = [outcome(lambda: wrapt.FunctionWrapper(f, WRAPPER)(1)) for f in targets]
        Odd().instrument(methods=targets)
        got = [outcome(lambda: T.plain(1)), outcome(lambda: T.coro(1))]
        Odd().uninstrument()
        after = [outcome(lambda: T.plain(1)), outcome(lambda: asyncio.run(T.coro(1)))]
        out({{"expected": expected, "got": got, "after": after}})
        """
    )
    assert result["got"] == result["expected"]
    assert result["after"] == [["returned", "1"], ["returned", "2"]]


def _pair_then_fail():
    """Two wrappers, then a failure if read any further."""
    yield from FunctionsInstrumentor()._create_trace_wrapper_method(200, False, False, None)
    yield "third"
    raise AssertionError("read past the third item")


@pytest.mark.parametrize(
    "made, error, message",
    [
        (lambda: (), ValueError, "not enough values to unpack (expected 2, got 0)"),
        (lambda: [print], ValueError, "not enough values to unpack (expected 2, got 1)"),
        (lambda: (print, print, print), ValueError, "too many values to unpack (expected 2)"),
        (lambda: 7, TypeError, "cannot unpack non-iterable int object"),
        (_pair_then_fail, ValueError, "too many values to unpack (expected 2)"),
    ],
    ids=["empty", "one", "three", "not-iterable", "read-one-past-a-pair"],
)
def test_a_factory_that_makes_no_pair_is_refused_as_unpacking_refuses_it(restore_targets, made, error, message):
    class NoPair(FunctionsInstrumentor):
        _instance = None
        _instrumented_methods = set()

        def _create_trace_wrapper_method(self, *settings):
            return made()

    before = originals()
    with pytest.raises(error) as info:
        NoPair().instrument(methods=[T.plain])
    assert str(info.value) == message
    assert originals() == before and NoPair._instrumented_methods == set()


class CachedPairs(FunctionsInstrumentor):
    """An instrumentor whose factory hands out one pair per settings."""

    _instance = None
    _instrumented_methods = set()
    pairs = {}

    def _create_trace_wrapper_method(self, *settings):
        if settings not in CachedPairs.pairs:
            CachedPairs.pairs[settings] = super()._create_trace_wrapper_method(*settings)
        return CachedPairs.pairs[settings]


class OtherCachedPairs(CachedPairs):
    _instance = None
    _instrumented_methods = set()


def test_a_pair_handed_out_again_traces_again(spans):
    CachedPairs.pairs = {}
    held = None
    try:
        CachedPairs().instrument(methods=[T.plain])
        held = T.plain
        CachedPairs().uninstrument()
        held(1)
        assert list(spans.get_finished_spans()) == []
        # The same pair, installed again, traces the callables it now wraps.
        CachedPairs().instrument(methods=[T.Base.meth])
        T.Base().meth(1)
        assert [s.name for s in spans.get_finished_spans()] == ["Base.meth"]
        # Shared with another registry's callables: uninstrumenting one
        # registry leaves the other's tracing.
        OtherCachedPairs().instrument(methods=[T.plain])
        CachedPairs().uninstrument()
        T.plain(1)
        T.Base().meth(1)
        assert [s.name for s in spans.get_finished_spans()] == ["Base.meth", "plain"]
        OtherCachedPairs().uninstrument()
        T.plain(1)
        assert len(spans.get_finished_spans()) == 2
    finally:
        CachedPairs().uninstrument()
        OtherCachedPairs().uninstrument()


LAYERED_INSTANCE = T.Layered()

# (what instrument() is given, the attribute it wraps, a call, its result)
LAYERED = [
    (lambda: T.layered, (T, "layered"), lambda: T.layered(1), 2),
    (lambda: T.layered_decorated, (T, "layered_decorated"), lambda: T.layered_decorated(2), 4),
    (lambda: T.layered_coro, (T, "layered_coro"), lambda: asyncio.run(T.layered_coro(3)), 2),
    (lambda: T.Layered.meth, (T.Layered, "meth"), lambda: T.Layered().meth(1), ("meth", 1)),
    (lambda: T.Layered.st, (T.Layered, "st"), lambda: T.Layered.st(1), ("st", 1)),
    (lambda: T.Layered.cm, (T.Layered, "cm"), lambda: T.LayeredSub.cm(1), ("LayeredSub", 1)),
    (
        lambda: LAYERED_INSTANCE.through_instance,
        (T.Layered, "through_instance"),
        lambda: T.Layered().through_instance(1),
        ("through instance", 1),
    ),
]

FOREIGN_CALLS = []


def foreign(wrapped, instance, args, kwargs):
    FOREIGN_CALLS.append(1)
    return wrapped(*args, **kwargs)


def layers(parent, name):
    """The wrappers on an attribute, outermost first: "ours" or "foreign"."""
    chain = []
    obj = vars(parent)[name]
    while isinstance(obj, wrapt.FunctionWrapper):
        wrapper = obj._self_wrapper
        assert wrapper is foreign or type(wrapper) is type(FunctionsInstrumentor.instrument)
        chain.append("foreign" if wrapper is foreign else "ours")
        obj = obj.__wrapped__
    return chain


@pytest.fixture
def restore_layered():
    saved = [(parent, name, vars(parent)[name]) for _, (parent, name), _, _ in LAYERED]
    yield
    for parent, name, obj in saved:
        setattr(parent, name, obj)


@pytest.mark.parametrize("factory", [FunctionsInstrumentor, OwnWrappers])
@pytest.mark.parametrize("seed", range(6))
def test_one_layer_of_ours_whatever_the_order_of_wrapping(spans, restore_layered, factory, seed):
    rng = random.Random(seed)
    active = [None] * len(LAYERED)  # collect_input of the installation active for each, or None
    try:
        for step in range(120):
            op = rng.choice(["instrument", "wrap", "uninstrument", "unwrap"])
            i = rng.randrange(len(LAYERED))
            parent, name = LAYERED[i][1]
            if op == "instrument":
                chosen = rng.sample(range(len(LAYERED)), rng.randint(1, 3))
                collect = rng.random() < 0.5
                factory().instrument(methods=[LAYERED[j][0]() for j in chosen], collect_input=collect)
                for j in chosen:
                    active[j] = collect if active[j] is None else active[j]
            elif op == "wrap":
                if rng.random() < 0.5:
                    wrapt.wrap_function_wrapper(parent, name, foreign)
                else:
                    setattr(parent, name, wrapt.FunctionWrapper(vars(parent)[name], foreign))
            elif op == "uninstrument":
                factory().uninstrument()
                active = [None] * len(LAYERED)
            elif layers(parent, name)[:1] == ["foreign"]:
                setattr(parent, name, vars(parent)[name].__wrapped__)
            for j, (_, (parent, name), call, result) in enumerate(LAYERED):
                chain = layers(parent, name)
                assert chain.count("ours") <= 1, (step, op, j, chain)
                spans.clear()
                FOREIGN_CALLS.clear()
                OwnWrappers.calls = []
                assert call() == result
                assert len(FOREIGN_CALLS) == chain.count("foreign")
                if factory is OwnWrappers:
                    assert OwnWrappers.calls == (["own"] if active[j] is not None else []), (step, op, j, chain)
                    continue
                finished = spans.get_finished_spans()
                assert len(finished) == (active[j] is not None), (step, op, j, chain)
                # A layer switched back on traces with the settings of the call that did it.
                assert all(("input.args[0]" in s.attributes) == active[j] for s in finished)
    finally:
        factory().uninstrument()


def test_uninstrument_undoes_every_instance_and_is_idempotent(caplog):
    class Other(FunctionsInstrumentor):
        pass

    plain, meth = T.plain, T.Base.meth
    FunctionsInstrumentor().instrument(methods=[T.plain])
    Other().instrument(methods=[T.Base.meth])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        Other().uninstrument(anything=1)
        FunctionsInstrumentor().uninstrument()
    assert vars(T)["plain"] is plain and vars(T.Base)["meth"] is meth
    assert caplog.records == []


def test_nested_instrumented_coroutines(spans):
    async def outer():
        return await T.coro(2, 0.001) + 1

    T.outer_for_test = outer
    outer.__qualname__ = "outer_for_test"
    outer.__module__ = T.__name__
    try:
        FunctionsInstrumentor().instrument(methods=[T.coro, outer])
        assert asyncio.run(T.outer_for_test()) == 5
    finally:
        FunctionsInstrumentor().uninstrument()
        del T.outer_for_test
    inner, outer_span = spans.get_finished_spans()
    assert (inner.name, outer_span.name) == ("coro", "outer_for_test")
    assert inner.parent.span_id == outer_span.context.span_id


def test_base_exception_from_hook_while_closing_replaces_outcome(use_global_provider):
    provider = TracerProvider()
    provider.add_span_processor(FailingOnEnd())
    use_global_provider(provider)

    def interrupt(error):
        raise KeyboardInterrupt

    sync, _ = pair(on_error=interrupt)
    with pytest.raises(KeyboardInterrupt):
        sync(T.plain, None, (1,), {})
    assert T.CALLS == ["plain"]


def test_unreachable_callable_stops_instrument_after_earlier_ones():
    def local():
        pass

    with pytest.raises(Exception) as info:
        FunctionsInstrumentor().instrument(methods=[T.plain, local, T.Base.meth])
    assert not isinstance(info.value, errors.InstrumentationError)
    assert isinstance(vars(T)["plain"], wrapt.FunctionWrapper)
    assert not isinstance(vars(T.Base)["meth"], wrapt.FunctionWrapper)
    assert FunctionsInstrumentor._instrumented_methods == {T.plain}


DAEMON_AT_EXIT = {
    "function": """
        FunctionsInstrumentor().instrument(methods=[T.slow], on_error=None)
        target = lambda: T.slow(0.05)
        """,
    "http": """
        import http.client, http.server
        from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor

        class Slow(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            def log_message(self, *args): pass
            def do_GET(self):
                time.sleep(0.05)
                self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        HTTPClientInstrumentor().instrument(on_error=None)

        def target():
            conn = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=5)
            conn.request("GET", "/")
            conn.getresponse().read()
            conn.close()
        """,
}


@pytest.mark.parametrize("setup", list(DAEMON_AT_EXIT.values()), ids=list(DAEMON_AT_EXIT))
def test_a_daemon_thread_inside_a_traced_call_lets_the_interpreter_exit(setup):
    # The interpreter ends such a thread when it wakes during the exit; the
    # native frames above it must let go of nothing then.
    run_child(
        textwrap.dedent("""
        import threading, time
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        import functions_targets as T
        from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor

        trace.set_tracer_provider(TracerProvider())
        """)
        + textwrap.dedent(setup)
        + textwrap.dedent("""
        def spin():
            while True:
                target()

        for _ in range(4):
            threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.1)
        out("exiting")
        """)
    )
