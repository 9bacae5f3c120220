import importlib.util
import inspect
import io
import logging
import pathlib
import random
import re

import pytest

from helpers import fresh_copy, record
from oxlo_observability.logs import regex_pii_logger_handler as mod
from oxlo_observability.logs.regex_pii_logger_handler import RegexLoggerHandler, init_regex_pii_logging_handler

KTP = r"(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])"
NPWP = r"([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)"
PHONE_1 = r"(?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b"
PHONE_2 = (
    r"(?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b"
)
EMAIL = r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})"


# --- the masking procedure, written plainly with `re` -------------------------


def _cascade(text, patterns, keep, mask, first_of_item=False):
    for pattern in patterns:
        for item in pattern.findall(text):
            found = item[0] if first_of_item else item
            text = text.replace(found, found[:keep] + mask + found[-keep:])
    return text


REFERENCE = {
    "mask_ktp_number": lambda t: _cascade(t, [re.compile(KTP)], 2, "******", True),
    "mask_npwp_number": lambda t: _cascade(t, [re.compile(NPWP)], 2, ".***.***."),
    "mask_phone_number": lambda t: _cascade(t, [re.compile(PHONE_1), re.compile(PHONE_2)], 4, "******"),
    "mask_email_address": lambda t: _cascade(t, [re.compile(EMAIL)], 2, "******"),
}


def reference_process(text):
    for name in ("mask_ktp_number", "mask_npwp_number", "mask_phone_number", "mask_email_address"):
        text = REFERENCE[name](text)
    return text


# --- message generator: personal data, near misses and awkward characters ----

DIGITS = "0123456789"
UNICODE_DECIMALS = "٠٣٧०५০੩०１９"  # Arabic-Indic, Devanagari, Bengali, Gurmukhi, fullwidth
WORDISH = "_é²½ⅷ"  # word characters that are not ASCII alnum; ² ½ ⅷ are not decimals
SPACES = " \t\n\xa0\u2003\u3000\x1c\x1f"
PUNCT = ".-+@%*,;:/()#"


def _digits(rng, n):
    return "".join(rng.choice(UNICODE_DECIMALS) if rng.random() < 0.08 else rng.choice(DIGITS) for _ in range(n))


def _ktp(rng):
    pair = rng.choice(["01", "09", "15", "29", "30", "31", "41", "49", "55", "69", "70", "71", "00", "32", "72", "81"])
    return _digits(rng, 8) + pair + _digits(rng, 6)


def _npwp(rng):
    d = lambda n: _digits(rng, n)
    return f"{d(2)}.{d(3)}.{d(3)}.{d(1)}-{d(3)}.{d(3)}"


def _phone(rng):
    prefix = rng.choice(["+62", "0", "62", "+6", "6", ""])
    code = rng.choice(["81", "89", "21", "31", "35", "36", "38", "57", "70", "78", "79", "98", "99", "80"])
    if rng.random() < 0.5:
        return prefix + code + "".join(rng.choice(DIGITS) for _ in range(rng.randint(5, 12)))
    sep = lambda: rng.choice("- \xa0\u3000\x1f")
    space = rng.choice(["", "", " ", "\u2003"])
    return (
        prefix + space + code + _digits(rng, rng.randint(0, 3)) + sep() + _digits(rng, rng.randint(2, 5))
        + sep() + _digits(rng, rng.randint(2, 5))
    )


def _email(rng):
    local_chars = "abcXYZ019._%+-"
    domain_chars = "abcxyz09.-"
    local = "".join(rng.choice(local_chars) for _ in range(rng.randint(1, 8)))
    domain = "".join(rng.choice(domain_chars) for _ in range(rng.randint(0, 6)))
    tld = "".join(rng.choice("comidCOM") for _ in range(rng.randint(1, 4)))
    return f"{local}@{domain}.{tld}"


def _filler(rng):
    pool = DIGITS + UNICODE_DECIMALS + WORDISH + SPACES + PUNCT + "abcxyzAZ"
    return "".join(rng.choice(pool) for _ in range(rng.randint(0, 4)))


def random_message(rng):
    parts = []
    for _ in range(rng.randint(1, 10)):
        kind = rng.random()
        if kind < 0.15:
            parts.append(_ktp(rng))
        elif kind < 0.27:
            parts.append(_npwp(rng))
        elif kind < 0.5:
            parts.append(_phone(rng))
        elif kind < 0.7:
            parts.append(_email(rng))
        elif kind < 0.8 and parts:
            parts.append(rng.choice(parts))  # repeated values
        else:
            parts.append(_filler(rng))
        if rng.random() < 0.6:
            parts.append(rng.choice(SPACES + PUNCT + "a"))
    return "".join(parts)


ADVERSARIAL = [
    "a" * 5000,
    "a" * 3000 + "@" + "b" * 3000,
    "a" * 3000 + "@" + "b" * 3000 + ".c",
    ("a" * 50 + "@") * 100,
    ("x.y@" * 500) + "z.co",
    "a@" + "b." * 2000 + "cc",
    "a@" + "b." * 2000,
    "ab@cd.ab@cd.ab ab@cd.ab",
    "bc@x.com abc@x.com xabc@x.com",
    "+6281234567890@example.com",
    "3201010112345678" * 50,
    "3201010112345678 " * 50 + "93201010112345678",
    "0812345678 " * 200,
    "1" * 5000,
    "01.234.567.8-901.234" * 40,
    "0812 3456 7890-0812 3456 7890" * 30,
    "٣٢٠١٠١٠١12٣٤٥٦٧٨ ０８１２ ３４５６ ７８９０",
    "+62\u3000812\x1f3456\xa07890",
    "",
]


@pytest.fixture(scope="module")
def handler():
    return RegexLoggerHandler(True)


def test_patterns_are_the_compiled_texts():
    cls = RegexLoggerHandler
    assert [p.pattern for p in (cls.REGEX_KTP, cls.REGEX_NPWP, cls.REGEX_EMAIL_ADDRESS)] == [KTP, NPWP, EMAIL]
    assert type(cls.REGEX_PHONE_NUMBER) is list
    assert [p.pattern for p in cls.REGEX_PHONE_NUMBER] == [PHONE_1, PHONE_2]
    patterns = [cls.REGEX_KTP, cls.REGEX_NPWP, *cls.REGEX_PHONE_NUMBER, cls.REGEX_EMAIL_ADDRESS]
    assert all(isinstance(p, re.Pattern) and p.flags == re.UNICODE for p in patterns)


def test_random_messages_match_the_procedure(handler):
    rng = random.Random(20261214)
    for _ in range(4000):
        message = random_message(rng)
        for name, reference in REFERENCE.items():
            assert getattr(handler, name)(message) == reference(message), (name, message)
        assert handler.process_message_using_regex(message) == reference_process(message), message


@pytest.mark.parametrize("message", ADVERSARIAL, ids=range(len(ADVERSARIAL)))
def test_adversarial_messages_match_the_procedure(handler, message):
    for name, reference in REFERENCE.items():
        assert getattr(handler, name)(message) == reference(message), name
    assert handler.process_message_using_regex(message) == reference_process(message)


def test_text_without_findings_is_returned_as_is(handler):
    text = "nothing personal here " * 3
    assert handler.process_message_using_regex(text) is text
    assert handler.mask_email_address(text) is text


# --- what a message becomes ----------------------------------------------------

CASES = [
    ("ktp 3201010112345678 end", "ktp 32******78 end"),
    ("3201010171345678", "32******78"),
    ("3201010100345678", "3201010100345678"),  # pair 00
    ("3201010132345678", "3201010132345678"),  # pair 32
    ("3201010140345678", "3201010140345678"),  # pair 40
    ("3201010172345678", "3201010172345678"),  # pair 72
    ("3201010181345678", "3201010181345678"),  # pair 81
    ("93201010112345678", "932******78"),  # seventeen digits: the last sixteen
    ("3201010112345678a", "3201010112345678a"),
    ("nik3201010112345678", "nik32******78"),
    ("npwp 01.234.567.8-901.234 end", "npwp 01.***.***.34 end"),
    ("01.234.567.8-901.234_", "01.234.567.8-901.234_"),
    ("01.234.567.8-901.2345", "01.234.567.8-901.2345"),
    ("01.234.567.8-901.234.", "01.***.***.34."),
    ("hp +62812345678901", "hp +628******8901"),
    ("hp +62 812 3456 7890", "hp +62 ******7890"),
    ("hp 0812-3456-7890", "hp 0812******7890"),
    ("x0812345678901", "x0812345678901"),
    ("a+6281234567890", "a+6281******7890"),
    ("0812345678901x", "0812345678901x"),
    ("08123456789012", "08123456789012"),
    ("+62812345678901 and 0812-3456-7890", "+628******8901 and 0812******7890"),
    ("0812345678 then 0812345678", "0812******5678 then 0812******5678"),
    ("3201010112345678 and 93201010112345678", "32******78 and 932******78"),
    ("mail john.doe@example.co.id", "mail jo******id"),
    ("bc@x.com abc@x.com", "bc******om abc******om"),
    ("+62812345678901@mail.com", "+628******89******om"),
    ("ktp ٣٢٠١٠١٠١12٣٤٥٦٧٨", "ktp ٣٢******٧٨"),
    ("hp 0\xa0812\u30003456\x1f7890", "hp 0\xa081******7890"),
    ("100% sure: 50%", "100% sure: 50%"),
]


@pytest.mark.parametrize(("message", "expected"), CASES)
def test_message_becomes(message, expected):
    logger = logging.getLogger("test.regex.cases")
    logger.propagate = False
    seen = []

    class Capture(logging.Handler):
        def emit(self, record):
            seen.append((record.msg, record.args, record.getMessage()))

    handlers = [RegexLoggerHandler(True), Capture()]
    for h in handlers:
        logger.addHandler(h)
    try:
        logger.warning(message)
    finally:
        for h in handlers:
            logger.removeHandler(h)
    assert seen == [(expected, (), expected)]
    assert reference_process(message) == expected


# --- emit ----------------------------------------------------------------------


@pytest.mark.parametrize("switch", [False, None, 0, ""])
def test_switched_off_leaves_the_record_alone(switch):
    h = RegexLoggerHandler(switch) if switch is not False else RegexLoggerHandler()
    msg, args = "mail %s", ("john.doe@example.com",)
    rec = record(msg, args)
    h.emit(rec)
    assert rec.msg is msg and rec.args is args


@pytest.mark.parametrize("switch", [True, 1, "yes", [0]])
def test_any_true_switch_masks(switch):
    h = RegexLoggerHandler(switch)
    assert h.pii_regex_process_enabled is switch
    rec = record("mail %s", ("john.doe@example.com",))
    h.emit(rec)
    assert (rec.msg, rec.args) == ("mail jo******om", ())


def test_switch_is_read_on_every_record():
    h = RegexLoggerHandler()
    h.pii_regex_process_enabled = True
    rec = record("a@b.co")
    h.emit(rec)
    assert rec.msg == "a@******co"


def test_clean_message_is_flattened_and_not_formatted_twice():
    h = RegexLoggerHandler(True)
    rec = record("%d%% done", (50,))
    h.emit(rec)
    assert (rec.msg, rec.args, rec.getMessage()) == ("50% done", (), "50% done")
    rec = record(12345)
    h.emit(rec)
    assert (rec.msg, rec.args) == ("12345", ())


def test_unfit_arguments_go_to_handle_error_once(capsys):
    calls = []

    class Counting(RegexLoggerHandler):
        def handleError(self, record):
            calls.append((record, type(__import__("sys").exception())))

    h = Counting(True)
    msg, args = "value %d %d", ("x",)
    rec = record(msg, args)
    h.emit(rec)
    assert calls == [(rec, TypeError)]
    assert rec.msg is msg and rec.args is args


def test_logging_errors_are_reported_by_the_real_handle_error(capsys):
    logger = logging.getLogger("test.regex.errors")
    logger.propagate = False
    h = RegexLoggerHandler(True)
    logger.addHandler(h)
    try:
        logger.error("bad %d", "x")
    finally:
        logger.removeHandler(h)
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err
    assert "TypeError" in err
    assert "Call stack:" in err and "test_logging_errors_are_reported_by_the_real_handle_error" in err
    assert "Message: 'bad %d'" in err


def test_failure_raised_by_native_code_carries_a_traceback(capsys):
    class Broken(RegexLoggerHandler):
        REGEX_EMAIL_ADDRESS = 42  # no findall: AttributeError from C

    logger = logging.getLogger("test.regex.native_error")
    logger.propagate = False
    h = Broken(True)
    logger.addHandler(h)
    try:
        logger.error("plain")
    finally:
        logger.removeHandler(h)
    err = capsys.readouterr().err
    assert "AttributeError" in err and "Call stack:" in err


def test_non_exception_propagates_and_record_is_unchanged():
    class Interrupting(logging.LogRecord):
        def getMessage(self):
            raise KeyboardInterrupt

    rec = Interrupting("t", logging.INFO, __file__, 1, "m", (), None)
    with pytest.raises(KeyboardInterrupt):
        RegexLoggerHandler(True).emit(rec)
    assert rec.msg == "m"


def test_switch_failure_propagates():
    class Odd:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError):
        RegexLoggerHandler(Odd()).emit(record("m"))


def test_maskers_reject_non_text(handler):
    for name in REFERENCE:
        with pytest.raises(TypeError):
            getattr(handler, name)(b"0812345678")


# --- replaced patterns and maskers are honoured ------------------------------


def test_subclass_masker_and_pattern_take_their_place():
    class Custom(RegexLoggerHandler):
        REGEX_EMAIL_ADDRESS = re.compile(r"(secret)")

        def mask_ktp_number(self, ktp_number):
            return ktp_number.replace("3201", "XXXX")

    h = Custom(True)
    rec = record("secret 3201010112345678 a@b.co")
    h.emit(rec)
    assert rec.msg == "se******et XXXX010112345678 a@b.co"


def test_instance_attributes_and_list_edits_take_their_place():
    h = RegexLoggerHandler(True)
    h.REGEX_NPWP = re.compile(r"(\d{3}-\d{3})")
    assert h.process_message_using_regex("123-456") == "12.***.***.56"
    h.process_message_using_regex = lambda message: "replaced"
    rec = record("anything")
    h.emit(rec)
    assert rec.msg == "replaced"

    saved = list(RegexLoggerHandler.REGEX_PHONE_NUMBER)
    RegexLoggerHandler.REGEX_PHONE_NUMBER.append(re.compile(r"\d{5}"))
    try:
        assert RegexLoggerHandler(True).mask_phone_number("12345 0812345678") == "1234******2345 0812******5678"
    finally:
        RegexLoggerHandler.REGEX_PHONE_NUMBER[:] = saved


def _plain_handler_class():
    """The handler's procedure written as Python, as the benchmark runs it."""
    path = pathlib.Path(__file__).resolve().parent.parent / "bench" / "log_handlers.py"
    spec = importlib.util.spec_from_file_location("log_handlers_bench", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.PlainRegexLoggerHandler


PlainHandler = _plain_handler_class()


MIXED = "ktp 3201010112345678 npwp 01.234.567.8-901.234 hp +6281234567890 mail john.doe@example.co.id"


def _emitted(handler, message=MIXED):
    errors = []
    handler.handleError = lambda record: errors.append(type(__import__("sys").exception()).__name__)
    rec = record(message)
    handler.emit(rec)
    return rec.msg, errors


class _ReadsAs:
    """Reads as `through_class` on the class and as `through_instance` on an instance."""

    def __init__(self, through_class, through_instance):
        self.through_class, self.through_instance = through_class, through_instance

    def __get__(self, obj, cls=None):
        return self.through_class if obj is None else self.through_instance.__get__(obj, cls)


def _descriptor_pattern(base):
    class Sub(base):
        REGEX_EMAIL_ADDRESS = _ReadsAs(base.REGEX_EMAIL_ADDRESS, staticmethod(re.compile(r"(john)")))

    return Sub


def _descriptor_method(base):
    class Sub(base):
        mask_ktp_number = _ReadsAs(base.mask_ktp_number, lambda self, text: text.upper())

    return Sub


def _metaclass_property(base):
    class Meta(type(base)):
        @property
        def REGEX_NPWP(cls):
            return base.REGEX_NPWP

    class Sub(base, metaclass=Meta):
        REGEX_NPWP = re.compile(r"(\d{3}\.\d{3})")

    return Sub


def _staticmethod_of_the_original(base):
    class Sub(base):
        # Through the class it is the original function; through an
        # instance it is called without the instance, and fails.
        mask_phone_number = staticmethod(base.mask_phone_number)

    return Sub


@pytest.mark.parametrize(
    "make_subclass", [_descriptor_pattern, _descriptor_method, _metaclass_property, _staticmethod_of_the_original]
)
def test_subclass_names_read_through_the_instance(make_subclass):
    plain = _emitted(make_subclass(PlainHandler)(True))
    assert plain != (reference_process(MIXED), [])  # the subclass changes the outcome
    assert _emitted(make_subclass(RegexLoggerHandler)(True)) == plain


def test_a_staticmethod_of_the_original_set_on_the_class_is_followed(monkeypatch):
    outcomes = []
    for cls in (PlainHandler, RegexLoggerHandler):
        monkeypatch.setattr(cls, "mask_phone_number", staticmethod(cls.__dict__["mask_phone_number"]))
        outcomes.append(_emitted(cls(True)))
    assert outcomes[0] == outcomes[1] and outcomes[1] == (MIXED, ["TypeError"])


REPLACEMENTS = {
    "process_message_using_regex": lambda text: text.upper(),
    "mask_ktp_number": lambda text: text.replace("3201", "XXXX"),
    "mask_npwp_number": lambda text: text.replace("01.", "ZZ."),
    "mask_phone_number": lambda text: text.replace("+62", "<cc>"),
    "mask_email_address": lambda text: text.replace("@", " at "),
    "REGEX_KTP": re.compile(r"(\d{6}(\d{2}))"),
    "REGEX_NPWP": re.compile(r"(\d{3}\.\d{3})"),
    "REGEX_PHONE_NUMBER": [re.compile(r"\+62\d{3}")],
    "REGEX_EMAIL_ADDRESS": re.compile(r"(john)"),
}


def _as_attribute(replacement):
    """What a class body holds for the replacement: a function as a static
    method (it takes the text only), anything else as it is."""
    as_method = callable(replacement) and not isinstance(replacement, re.Pattern)
    return staticmethod(replacement) if as_method else replacement


@pytest.mark.parametrize("name", list(REPLACEMENTS))
@pytest.mark.parametrize("where", ["instance", "class", "subclass"])
def test_a_replacement_masks_by_it(monkeypatch, name, where):
    # Handlers that already masked records (one of a plain subclass among
    # them) take a replacement made later.
    replacement = REPLACEMENTS[name]
    outcomes = []
    for cls in (PlainHandler, RegexLoggerHandler):
        handlers = [cls(True), type("Plain", (cls,), {})(True)]
        for handler in handlers:
            assert _emitted(handler) == (reference_process(MIXED), [])
        if where == "instance":
            for handler in handlers:
                setattr(handler, name, replacement)
        elif where == "class":
            monkeypatch.setattr(cls, name, _as_attribute(replacement))
        else:
            handlers = [type("Sub", (cls,), {name: _as_attribute(replacement)})(True)]
        outcomes.append([_emitted(handler) for handler in handlers])
    assert (reference_process(MIXED), []) not in outcomes[0]
    assert outcomes[1] == outcomes[0]
    monkeypatch.undo()
    assert _emitted(RegexLoggerHandler(True)) == (reference_process(MIXED), [])


def test_a_class_changed_more_often_than_it_has_version_tags_is_followed():
    # The interpreter gives a class about a thousand version tags; a change
    # made after they ran out still reaches the next record.
    cls = fresh_copy("oxlo_observability.logs.regex_pii_logger_handler").RegexLoggerHandler
    handler = cls(True)
    for i in range(1100):
        cls.changes = i
        rec = record("mail bob@mail-server.com")
        handler.emit(rec)
        assert rec.msg == "mail bo******om"
    cls.REGEX_EMAIL_ADDRESS = re.compile(r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+)")
    rec = record("mail bob@mail-server")
    handler.emit(rec)
    assert rec.msg == "mail bo******er"
    cls.mask_phone_number = lambda self, text: text.replace("0812", "<hp>")
    rec = record("hp 081234567890")
    handler.emit(rec)
    assert rec.msg == "hp <hp>34567890"


def test_a_replacement_under_a_str_subclass_key_takes_its_place():
    class Key(str):
        pass

    outcomes = []
    for cls in (PlainHandler, RegexLoggerHandler):
        handler = cls(True)
        vars(handler)[Key("mask_email_address")] = lambda text: text.replace("@", " at ")
        outcomes.append(_emitted(handler))
    assert outcomes[0] == outcomes[1] and "john.doe at example.co.id" in outcomes[1][0]


class _Interrupting:
    """A descriptor whose first read raises KeyboardInterrupt; later reads
    give `value` (bound to the instance when it is a function)."""

    def __init__(self, value):
        self.value, self.raised = value, False

    def __get__(self, obj, cls=None):
        if not self.raised:
            self.raised = True
            raise KeyboardInterrupt
        return self.value if obj is None or not callable(self.value) else self.value.__get__(obj, cls)


@pytest.mark.parametrize("name", ["mask_email_address", "REGEX_KTP", "process_message_using_regex"])
def test_interrupt_from_a_class_attribute_read_propagates(monkeypatch, name):
    monkeypatch.setattr(RegexLoggerHandler, name, _Interrupting(RegexLoggerHandler.__dict__[name]))
    h = RegexLoggerHandler(True)
    rec = record(MIXED)
    with pytest.raises(KeyboardInterrupt):
        h.emit(rec)
    assert rec.msg == MIXED


class _InstanceOnly:
    """Reads as `value` through an instance; a read through the class, which
    the procedure never makes, raises `exc`."""

    def __init__(self, value, exc):
        self.value, self.exc, self.class_reads = value, exc, 0

    def __get__(self, obj, cls=None):
        if obj is None:
            self.class_reads += 1
            raise self.exc
        return self.value if not callable(self.value) else self.value.__get__(obj, cls)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, ValueError])
@pytest.mark.parametrize("name", ["process_message_using_regex", "mask_email_address", "REGEX_EMAIL_ADDRESS"])
def test_a_class_replacement_is_read_only_through_the_instance(monkeypatch, name, exc):
    outcomes = []
    for cls in (PlainHandler, RegexLoggerHandler):
        value = cls.__dict__[name]
        if name == "mask_email_address":
            value = lambda self, text: text.replace("@", " at ")  # noqa: E731
        descriptor = _InstanceOnly(value, exc)
        monkeypatch.setattr(cls, name, descriptor)
        outcomes.append((_emitted(cls(True)), _emitted(cls(True), "mail jane@example.com"), descriptor.class_reads))
    assert outcomes[0] == outcomes[1]
    assert outcomes[1][2] == 0


def test_interrupt_from_a_subclass_instance_read_propagates():
    class Sub(RegexLoggerHandler):
        REGEX_EMAIL_ADDRESS = _Interrupting(RegexLoggerHandler.REGEX_EMAIL_ADDRESS)

    rec = record(MIXED)
    with pytest.raises(KeyboardInterrupt):
        Sub(True).emit(rec)
    assert rec.msg == MIXED


def test_interrupt_from_the_record_message_read_propagates():
    class Record(logging.LogRecord):
        msg = _Interrupting(None)

        def __init__(self, *args):
            super().__init__(*args)
            vars(self).pop("msg")

    rec = Record("t", logging.INFO, __file__, 1, "plain", (), None)
    type(rec).msg = _Interrupting(MIXED)
    with pytest.raises(KeyboardInterrupt):
        RegexLoggerHandler(True).emit(rec)


class _Shown:
    def __str__(self):
        return "shown"


@pytest.mark.parametrize("args", [("now",), ("now", "extra"), (_Shown(),)], ids=["fits", "misfits", "object"])
def test_a_record_field_property_is_read_as_often_as_getmessage_reads_it(args):
    outcomes = []
    for cls in (PlainHandler, RegexLoggerHandler):
        reads = []

        class Record(logging.LogRecord):
            @property
            def msg(self):
                reads.append("msg")
                return vars(self)["_msg"]

            @msg.setter
            def msg(self, value):
                vars(self)["_msg"] = value

        handler = cls(True)
        handler.handleError = lambda record: reads.append("handleError")
        rec = Record("t", logging.INFO, __file__, 1, "mail john.doe@example.co.id %s", args, None)
        handler.emit(rec)
        outcomes.append((reads, rec.msg, rec.args))
    assert outcomes[0] == outcomes[1]


class _OtherHandler(logging.Handler):
    def emit(self, record):
        record.msg = "other"


class _Slotted:
    __slots__ = ("extra",)


@pytest.mark.parametrize("direction", ["to the handler class", "from the handler class", "slotted mixin"])
def test_instances_are_laid_out_as_the_class_statement_lays_them_out(direction):
    outcomes = []
    for cls in (PlainHandler, RegexLoggerHandler):
        if direction == "to the handler class":
            handler = _OtherHandler()
            handler.pii_regex_process_enabled = True
            handler.mask_npwp_number = lambda text: text.replace("npwp", "tax")
            handler.__class__ = cls
        elif direction == "from the handler class":
            handler = cls(True)
            handler.__class__ = _OtherHandler
        else:
            handler = type("Mixed", (cls, _Slotted), {})(True)
            handler.extra = 1
        outcomes.append(_emitted(handler))
    assert outcomes[0] == outcomes[1]
    assert outcomes[1][0] != MIXED


def test_str_subclass_goes_through_its_own_replace():
    class Loud(str):
        def replace(self, old, new):
            return Loud(str.replace(self, old, new.upper()))

    h = RegexLoggerHandler(True)
    out = h.mask_email_address(Loud("x ab@cd.xyz"))
    assert out == "x AB******YZ" and type(out) is Loud


# --- attaching ---------------------------------------------------------------


def test_attach_twice_masks_twice_and_only_later_handlers_see_it():
    name = "test.regex.attach"
    logger = logging.getLogger(name)
    logger.propagate = False
    before, after = io.StringIO(), io.StringIO()
    first = logging.StreamHandler(before)
    logger.addHandler(first)
    assert init_regex_pii_logging_handler(name, True) is None
    assert init_regex_pii_logging_handler(name, pii_regex_process_enabled=True) is None
    last = logging.StreamHandler(after)
    logger.addHandler(last)
    try:
        attached = [h for h in logger.handlers if isinstance(h, RegexLoggerHandler)]
        assert len(attached) == 2
        logger.warning("mail %s", "john.doe@example.com")
    finally:
        for h in list(logger.handlers):
            logger.removeHandler(h)
    assert before.getvalue() == "mail john.doe@example.com\n"
    # The second handler masks the first one's output again.
    assert after.getvalue() == "mail jo******om\n"


def test_attach_defaults_to_off():
    name = "test.regex.attach_off"
    init_regex_pii_logging_handler(name)
    logger = logging.getLogger(name)
    try:
        assert logger.handlers[-1].pii_regex_process_enabled is False
        assert logger.handlers[-1].level == logging.NOTSET
    finally:
        logger.handlers.clear()


def test_public_surface():
    assert mod.__doc__ == "Logger handler for regex-based preprocessing."
    assert issubclass(RegexLoggerHandler, logging.Handler)
    assert RegexLoggerHandler.__module__ == "oxlo_observability.logs.regex_pii_logger_handler"
    assert RegexLoggerHandler.__doc__.startswith("Handler for preprocessing log messages using regex.")
    assert str(inspect.signature(RegexLoggerHandler.__init__)) == "(self, pii_regex_process_enabled=False)"
    assert str(inspect.signature(init_regex_pii_logging_handler)) == "(logger_name, pii_regex_process_enabled=False)"
    assert str(inspect.signature(RegexLoggerHandler.mask_phone_number)) == "(self, phone_number)"
    h = RegexLoggerHandler()
    assert vars(h).keys() - vars(logging.Handler()).keys() == {"pii_regex_process_enabled"}
    assert h.emit.__doc__.splitlines()[0] == "Mask the log record's message in place."


# --- the record's message: formatted as getMessage does ------------------------


class _Odd:
    def __str__(self):
        return "odd 0812345678"


class _Stamped(logging.LogRecord):
    def getMessage(self):
        return "stamped " + super().getMessage()


FORMATTING = [
    ("plain", ()),
    ("user %s hp %s", ("a@b.co", "0812345678")),
    ("%d%% of %s, %.2f, %r, %s", (50, "x@y.id", 1.5, "q", None)),
    ("%s %s", (True, 2**70)),
    ("%(who)s at %(hp)s", {"who": "a@b.co", "hp": "0812345678"}),
    ("%(who)s", {"who": "a", 1: "non-str key"}),
    ("value %d", ("x",)),  # does not fit
    ("%s and %s", ("one",)),  # too few
    ("no placeholders", ("extra",)),  # too many
    ("%s", (_Odd(),)),  # a value with its own __str__
    (_Odd(), ()),  # a message that is not a str
    (_Odd(), ("unused",)),
    ("%s", [1, 2]),  # arguments that are neither tuple nor dict
]


class _Procedure(logging.Handler):
    """The handler's emit as written, with the reference masking."""

    def __init__(self, _):
        super().__init__()

    def emit(self, record):
        try:
            record.msg = reference_process(record.getMessage())
            record.args = ()
        except Exception:
            self.handleError(record)


def _formatted(handler_cls, record_cls, msg, args):
    errors = []

    class Recording(handler_cls):
        def handleError(self, record):
            errors.append(repr(__import__("sys").exception()))

    rec = record_cls("t", logging.INFO, __file__, 1, msg, None, None)
    rec.args = args
    Recording(True).emit(rec)
    return rec.msg, rec.args, errors


@pytest.mark.parametrize("record_cls", [logging.LogRecord, _Stamped])
@pytest.mark.parametrize(("msg", "args"), FORMATTING, ids=range(len(FORMATTING)))
def test_message_is_what_get_message_makes(record_cls, msg, args):
    assert _formatted(RegexLoggerHandler, record_cls, msg, args) == _formatted(_Procedure, record_cls, msg, args)


class _Text(str):
    def __str__(self):
        return "own text"


def test_generated_percent_formats_are_what_get_message_makes():
    # Formats and arguments of the shapes merged natively (text and integers
    # of every width, percent signs) and of the near misses beside them.
    rng = random.Random(20261215)
    plain, odd = ["%s", "%d", "%i", "%%"], ["%", "%r", "%5s", "%-d", "%x", "%(k)s", "%ld"]
    text = ["", "a", "\xe9", "\u20ac", "\U0001f600", " 0812345678 ", "a@b.co"]
    texts = ["", "x", "\xe9", "\u20acuro", "\U0001f600", "a@b.co", _Text("t"), "3201010112345678"]
    ints = [0, 7, -12, 2**63 - 1, -(2**63), 2**63, -(2**64), True]
    merged = 0
    for _ in range(3000):
        directives = [rng.choice(plain if rng.random() < 0.9 else odd) for _ in range(rng.randint(0, 5))]
        msg = "".join(rng.choice(text) + d for d in directives) + rng.choice(text)
        args = tuple(
            rng.choice(ints if (d in ("%d", "%i")) == (rng.random() < 0.9) else texts + [1.5, None])
            for d in directives
            if d != "%%"
        )
        if rng.random() < 0.1:
            args = args[1:] if rng.random() < 0.5 else (*args, "extra")
        native = _formatted(RegexLoggerHandler, logging.LogRecord, msg, args)
        assert native == _formatted(_Procedure, logging.LogRecord, msg, args), (msg, args)
        merged += not native[2]
    assert merged > 1500


def test_replaced_get_message_is_called():
    rec = record("mail %s", ("a@b.co",))
    rec.getMessage = lambda: "instance a@b.co"
    RegexLoggerHandler(True).emit(rec)
    assert rec.msg == "instance a@******co"
