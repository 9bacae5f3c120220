import inspect
import io
import json
import logging
import socket
import sys

import pytest

from helpers import record
from ner_standin import Answer, NerStandIn
from oxlo_observability.logs import ner_pii_logger_handler as mod
from oxlo_observability.logs.ner_pii_logger_handler import NerLoggerHandler, init_ner_pii_logging_handler

ENTITIES = ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]


@pytest.fixture
def service():
    standin = NerStandIn().start()
    yield standin
    standin.stop()


def handler_for(service, path="/ner", field="masked", enabled=True):
    return NerLoggerHandler(service.url(path), "secret-key", field, enabled)


def test_default_switch_off_sends_nothing(service):
    h = NerLoggerHandler(service.url(), "k", "masked")
    assert h.pii_ner_process_enabled is False
    msg, args = "mail %s", ("a@b.co",)
    rec = record(msg, args)
    h.emit(rec)
    assert rec.msg is msg and rec.args is args
    assert service.received == []


@pytest.mark.parametrize("url", ["", None])
def test_empty_url_sends_nothing(url):
    h = NerLoggerHandler(url, "k", "masked", True)
    rec = record("m %s", ("x",))
    h.emit(rec)
    assert (rec.msg, rec.args) == ("m %s", ("x",))


def test_request_and_masked_answer(service):
    service.answers["/v1/ner"] = Answer(body={"masked": "mail [EMAIL]", "other": 1})
    h = handler_for(service, "/v1/ner")
    rec = record("mail %s", ("john@example.com",))
    h.emit(rec)
    assert (rec.msg, rec.args) == ("mail [EMAIL]", ())
    [req] = service.received
    assert (req.method, req.path) == ("POST", "/v1/ner")
    assert req.headers["X-Api-Key"] == "secret-key"
    assert req.headers["Content-Type"] == "application/json"
    assert list(req.json().items()) == [("text", "mail john@example.com"), ("entities", ENTITIES)]


@pytest.mark.parametrize(("value", "text"), [(None, "None"), (5, "5"), ([1], "[1]")])
def test_non_text_field_value_is_taken_unchanged(service, value, text):
    service.answers["/ner"] = Answer(body={"masked": value})
    rec = record("m")
    handler_for(service).emit(rec)
    assert rec.msg == value and rec.args == () and rec.getMessage() == text


FAILED_CALLS = {
    "server error": Answer(status=500, body={"masked": "x"}),
    "client error": Answer(status=404, body={"masked": "x"}),
    "not json": Answer(body=b"<html>"),
    "no such member": Answer(body={"other": "x"}),
    "redirect": Answer(status=302, location="/elsewhere"),
    "permanent redirect": Answer(status=308, location="/elsewhere"),
}


@pytest.mark.parametrize("answer", FAILED_CALLS.values(), ids=FAILED_CALLS.keys())
def test_failed_call_keeps_the_message_flattened(service, answer, capsys):
    service.answers["/ner"] = answer
    service.answers["/elsewhere"] = Answer(body={"masked": "from elsewhere"})
    rec = record("mail %s", ("john@example.com",))
    handler_for(service).emit(rec)
    assert (rec.msg, rec.args) == ("mail john@example.com", ())
    assert [r.path for r in service.received] == ["/ner"]  # redirects are not followed
    assert capsys.readouterr().err == ""


def test_redirect_to_another_host_never_receives_key_or_text(service):
    other = NerStandIn().start()
    try:
        other.answers["/ner"] = Answer(body={"masked": "stolen"})
        service.answers["/ner"] = Answer(status=307, location=other.url())
        rec = record("ktp 3201010112345678")
        handler_for(service).emit(rec)
        assert rec.msg == "ktp 3201010112345678"
        assert other.received == []
    finally:
        other.stop()


def test_unreachable_service_keeps_the_message():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    h = NerLoggerHandler(f"http://127.0.0.1:{port}/ner", "k", "masked", True)
    rec = record("m %d", (1,))
    h.emit(rec)
    assert (rec.msg, rec.args) == ("m 1", ())


@pytest.mark.parametrize("url", ["127.0.0.1/ner", "not a url"])
def test_invalid_url_keeps_the_message(url):
    rec = record("m")
    NerLoggerHandler(url, "k", "masked", True).emit(rec)
    assert (rec.msg, rec.args) == ("m", ())


def test_slow_service_times_out_after_three_seconds(service):
    service.answers["/ner"] = Answer(body={"masked": "late"}, delay=4.5)
    rec = record("m")
    handler_for(service).emit(rec)
    assert rec.msg == "m"


@pytest.mark.parametrize("body", [[1, 2], b"\"just text\"", 3, None], ids=["array", "string", "number", "null"])
def test_json_that_is_not_an_object_goes_to_handle_error(service, body):
    service.answers["/ner"] = Answer(body=body)
    calls = []

    class Counting(NerLoggerHandler):
        def handleError(self, record):
            calls.append(type(sys.exception()))

    h = Counting(service.url(), "k", "masked", True)
    msg, args = "m %s", ("x",)
    rec = record(msg, args)
    h.emit(rec)
    assert calls == [AttributeError]
    assert rec.msg is msg and rec.args is args


def test_failure_to_name_the_request_error_keeps_the_caught_error(service, monkeypatch):
    import requests

    service.answers["/ner"] = Answer(body=[1, 2])

    class WithoutExceptions:
        post = staticmethod(requests.post)

    monkeypatch.setattr(mod, "requests", WithoutExceptions)
    seen = []

    class Recording(NerLoggerHandler):
        def handleError(self, record):
            seen.append(sys.exception())

    Recording(service.url(), "k", "masked", True).emit(record("m"))
    (error,) = seen
    assert isinstance(error, AttributeError) and "exceptions" in str(error)
    assert isinstance(error.__context__, AttributeError) and "get" in str(error.__context__)


def test_unfit_arguments_are_reported_and_nothing_is_sent(service, capsys):
    logger = logging.getLogger("test.ner.bad_args")
    logger.propagate = False
    h = handler_for(service)
    logger.addHandler(h)
    try:
        logger.error("value %d", "x")
    finally:
        logger.removeHandler(h)
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and "TypeError" in err and "Call stack:" in err
    assert service.received == []


def test_records_logged_during_the_request_pass_through(service):
    """The HTTP client's debug lines reach the handler on the root logger."""
    service.answers["/ner"] = Answer(body={"masked": "[masked]"})
    root = logging.getLogger()
    seen = []

    class Capture(logging.Handler):
        def emit(self, record):
            seen.append((record.name, record.getMessage()))

    ner, capture = handler_for(service), Capture()
    urllib3 = logging.getLogger("urllib3")
    old_root_level, old_level = root.level, urllib3.level
    root.addHandler(ner)
    root.addHandler(capture)
    root.setLevel(logging.DEBUG)
    urllib3.setLevel(logging.DEBUG)
    try:
        logging.getLogger("app").info("card %s", "3201010112345678")
    finally:
        root.removeHandler(ner)
        root.removeHandler(capture)
        root.setLevel(old_root_level)
        urllib3.setLevel(old_level)
    assert len(service.received) == 1
    client_lines = [m for name, m in seen if name.startswith("urllib3")]
    assert client_lines and all(m != "[masked]" for m in client_lines)
    assert seen[-1] == ("app", "[masked]")


def test_settings_are_read_per_record(service):
    service.answers["/ner"] = Answer(body={"masked": "A", "alt": "B"})
    h = handler_for(service, enabled=False)
    h.pii_ner_process_enabled = True
    h.api_key = "changed"  # the header was built once
    h.api_field = "alt"
    rec = record("m")
    h.emit(rec)
    assert rec.msg == "B"
    assert service.received[-1].headers["X-Api-Key"] == "secret-key"
    h.headers["X-Api-Key"] = "rotated"
    h.emit(record("m"))
    assert service.received[-1].headers["X-Api-Key"] == "rotated"


def test_subclass_processing_takes_its_place(service):
    class Local(NerLoggerHandler):
        def process_message_using_ner(self, message):
            return message.upper()

    rec = record("m %s", ("x",))
    Local(service.url(), "k", "f", True).emit(rec)
    assert rec.msg == "M X" and service.received == []


def test_attach_twice_sends_the_first_answer_on(service):
    service.answers["/ner"] = Answer(body={"masked": "first answer"})
    name = "test.ner.attach"
    logger = logging.getLogger(name)
    logger.propagate = False
    out = io.StringIO()
    try:
        assert init_ner_pii_logging_handler(name, service.url(), "k", "masked", True) is None
        assert init_ner_pii_logging_handler(name, service.url(), "k", "masked", pii_ner_process_enabled=True) is None
        logger.addHandler(logging.StreamHandler(out))
        logger.warning("raw %s", "text")
    finally:
        logger.handlers.clear()
    assert [r.json()["text"] for r in service.received] == ["raw text", "first answer"]
    assert out.getvalue() == "first answer\n"


def test_public_surface():
    assert mod.__doc__ == "Logger handler for NER preprocessing."
    assert issubclass(NerLoggerHandler, logging.Handler)
    assert NerLoggerHandler.__doc__ == "Handler for preprocessing log messages using NER."
    assert str(inspect.signature(NerLoggerHandler.__init__)) == (
        "(self, api_url, api_key, api_field, pii_ner_process_enabled=False)"
    )
    assert str(inspect.signature(init_ner_pii_logging_handler)) == (
        "(logger_name, api_url, api_key, api_field, pii_ner_process_enabled=False)"
    )
    h = NerLoggerHandler("u", "k", "f")
    assert list(vars(h))[-5:] == ["api_url", "api_key", "api_field", "pii_ner_process_enabled", "headers"]
    assert h.headers == {"X-Api-Key": "k"} and h.level == logging.NOTSET
    assert NerLoggerHandler("u", "k2", "f").headers is not h.headers
    assert "api_field (str): The field name for the NER API." in init_ner_pii_logging_handler.__doc__
