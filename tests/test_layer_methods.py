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
