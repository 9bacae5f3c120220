"""Methods of the package's classes behave as functions defined in a class body."""

import copy
import inspect
import logging
import pickle
import types

import pytest

from oxlo_observability.logs.regex_pii_logger_handler import RegexLoggerHandler
from oxlo_observability.traces.backend.opentelemetry import RedactedSpanExporter
from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor
from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor
from oxlo_observability.traces.masking.session import MaskingSession

METHODS = [
    (RegexLoggerHandler, "mask_email_address", "(self, email_address)"),
    (RegexLoggerHandler, "__init__", "(self, pii_regex_process_enabled=False)"),
    (MaskingSession, "close", "(self)"),
    (FunctionsInstrumentor, "instrument", "(self, **kwargs)"),
    (RedactedSpanExporter, "export", "(self, spans)"),
    (
        HTTPClientInstrumentor,
        "instrument",
        "(self, *, tracer_provider=None, request_hook=None, response_hook=None, "
        "on_error=<built-in function default_on_error>, **kwargs)",
    ),
]


@pytest.fixture
def restore():
    """Puts back whatever a test replaced, from the class's own namespace."""
    saved = []
    yield lambda cls, name: saved.append((cls, name, cls.__dict__[name]))
    for cls, name, value in reversed(saved):
        setattr(cls, name, value)


@pytest.mark.parametrize("cls, name, signature", METHODS, ids=lambda v: getattr(v, "__name__", v))
def test_reads_like_a_function_in_a_class_body(cls, name, signature):
    method = getattr(cls, name)
    assert method is cls.__dict__[name]
    assert method.__name__ == name
    assert method.__qualname__ == f"{cls.__name__}.{name}"
    assert method.__module__ == cls.__module__
    assert str(inspect.signature(method)) == signature
    bound = method.__get__(object.__new__(cls), cls)
    assert isinstance(bound, types.MethodType) and bound.__func__ is method
    without_self = signature.replace("(self, ", "(").replace("(self)", "()")
    assert str(inspect.signature(bound)) == without_self
    assert copy.deepcopy(method) is method
    assert pickle.loads(pickle.dumps(method)) is method


@pytest.mark.parametrize("cls, name, signature", METHODS, ids=lambda v: getattr(v, "__name__", v))
def test_save_replace_restore(cls, name, signature, restore):
    restore(cls, name)
    original = getattr(cls, name)
    setattr(cls, name, lambda self, *a, **k: ("replacement", self))
    obj = object.__new__(cls)
    assert getattr(obj, name)() == ("replacement", obj)
    setattr(cls, name, original)
    bound = getattr(obj, name)
    assert bound.__self__ is obj and bound.__func__ is original


def test_restored_method_still_masks_and_sees_its_instance(restore):
    restore(RegexLoggerHandler, "mask_email_address")
    handler = RegexLoggerHandler()
    expected = handler.mask_email_address("write to someone@example.com")
    original = RegexLoggerHandler.mask_email_address
    RegexLoggerHandler.mask_email_address = lambda self, text: text.upper()
    assert handler.mask_email_address("a") == "A"
    RegexLoggerHandler.mask_email_address = original
    assert handler.mask_email_address("write to someone@example.com") == expected != "write to someone@example.com"
    # The handler's own pipeline still recognises its method as its own.
    record = logging.LogRecord("t", logging.INFO, __file__, 1, "write to someone@example.com", None, None)
    RegexLoggerHandler(pii_regex_process_enabled=True).handle(record)
    assert record.msg == expected


def test_restored_init_still_finds_its_class_for_super(restore):
    restore(RegexLoggerHandler, "__init__")
    RegexLoggerHandler.__init__ = RegexLoggerHandler.__init__

    class Sub(RegexLoggerHandler):
        def __init__(self):
            super().__init__(pii_regex_process_enabled=True)

    assert isinstance(Sub(), logging.Handler)
    assert RegexLoggerHandler().level == logging.NOTSET


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: RegexLoggerHandler.__init__(),
            "RegexLoggerHandler.__init__() missing 1 required positional argument: 'self'",
        ),
        (
            lambda: RegexLoggerHandler().mask_email_address(),
            "RegexLoggerHandler.mask_email_address() missing 1 required positional argument: 'email_address'",
        ),
        (
            lambda: RegexLoggerHandler().mask_email_address("a", "b"),
            "RegexLoggerHandler.mask_email_address() takes 2 positional arguments but 3 were given",
        ),
    ],
)
def test_argument_errors_name_the_class(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# Methods that call their base through zero-argument super(): the base is the
# class the method was made for, whatever class it is later bound on.
def _redacted_span_class():
    from oxlo_observability.traces.backend import opentelemetry

    return opentelemetry._RedactedSpan


def _conflict():
    from opentelemetry.instrumentation.dependencies import DependencyConflict

    return DependencyConflict("httpx >= 0.18", "httpx 0.1")


def _readable_span():
    from opentelemetry.sdk.trace import ReadableSpan

    return ReadableSpan(name="source")


SUPER_CALLERS = [
    # (native class, method, make and use an object, evidence the base's method ran)
    (RegexLoggerHandler, "__init__", lambda cls: cls(), lambda obj: "level" in vars(obj)),
    (
        "NerLoggerHandler",
        "__init__",
        lambda cls: cls("http://127.0.0.1:9/ner", "key", "text"),
        lambda obj: "level" in vars(obj),
    ),
    (
        "MaskingPatternError",
        "__init__",
        lambda cls: cls(kind="rule", pattern="a+"),
        lambda obj: obj.args == ("masking rule 'a+' raised",),
    ),
    (
        "DependencyConflictError",
        "__init__",
        lambda cls: cls("httpx", _conflict(), "httpx"),
        lambda obj: len(obj.args) == 1 and "httpx" in obj.args[0],
    ),
    (
        HTTPClientInstrumentor,
        "instrument",
        lambda cls: cls(),
        lambda obj: obj._is_instrumented_by_opentelemetry,
    ),
    ("_RedactedSpan", "__init__", lambda cls: cls(_readable_span(), "masked", {}), lambda obj: obj.name == "masked"),
]


def _native(cls):
    if not isinstance(cls, str):
        return cls
    if cls == "_RedactedSpan":
        return _redacted_span_class()
    from oxlo_observability.errors import DependencyConflictError
    from oxlo_observability.logs.ner_pii_logger_handler import NerLoggerHandler
    from oxlo_observability.traces.masking.session import MaskingPatternError

    return {
        "NerLoggerHandler": NerLoggerHandler,
        "MaskingPatternError": MaskingPatternError,
        "DependencyConflictError": DependencyConflictError,
    }[cls]


def _shapes(native, name, log):
    """The two shapes: the base method re-bound on a plain subclass, and behind a mixin whose own method it skips."""

    def skipped(self, *args, **kwargs):
        log.append("mixin")
        return getattr(super(Mixin, self), name)(*args, **kwargs)

    Mixin = type("Mixin", (), {name: skipped})
    method = native.__dict__[name]
    return {
        "plain": type("Sub", (native,), {name: method}),
        "mixin": type("SubWithMixin", (Mixin, native), {name: method}),
    }


def _outcome(cls, make, name, base_ran, log):
    try:
        obj = make(cls)
        if name == "instrument":
            try:
                obj.instrument()
                ran = base_ran(obj)
            finally:
                obj.uninstrument()
        else:
            ran = base_ran(obj)
    except BaseException as exc:  # noqa: BLE001 - the outcome is what is compared
        return type(exc).__name__, "mixin" in log
    return ran, "mixin" in log


def _python_outcome(shape, name):
    """What the interpreter does with a class of the same shape written in Python."""
    log = []

    class Base:
        def __init__(self, *args, **kwargs):
            self.base_ran = True

        def instrument(self, **kwargs):
            self.base_ran = True

        def uninstrument(self):
            pass

    class Native(Base):
        def __init__(self, *args, **kwargs):
            super().__init__()

        def instrument(self, **kwargs):
            super().instrument(**kwargs)

    cls = _shapes(Native, name, log)[shape]
    return _outcome(cls, lambda c: c(), name, lambda obj: obj.base_ran, log)


@pytest.mark.parametrize("shape", ["plain", "mixin"])
@pytest.mark.parametrize("native, name, make, base_ran", SUPER_CALLERS, ids=lambda v: getattr(v, "__name__", v))
def test_super_is_the_class_the_method_was_made_for(native, name, make, base_ran, shape):
    native = _native(native)
    log = []
    cls = _shapes(native, name, log)[shape]
    assert _outcome(cls, make, name, base_ran, log) == _python_outcome(shape, name) == (True, False)
