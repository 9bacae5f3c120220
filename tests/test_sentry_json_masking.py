"""JSON-valued generative-AI attributes on the Sentry path: every text Python's
json reads (NaN, Infinity and -Infinity included) is masked as JSON, its string
tokens (names included) and numbers where they stand, and every other
character stays as written. Each case goes through the real walk; a property
test holds generated JSON to the same promises and to the plain-Python
reference (bench/reference/)."""

import copy
import importlib.util
import json
import pathlib
import re

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from oxlo_observability.traces.backend.sentry.postprocess.chain import _chain_before_send_transaction
from oxlo_observability.traces.backend.sentry.postprocess.masking import _mask_text, mask_transaction_event
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, CompiledMaskingRule, MaskingConfig



def _load_reference():
    path = pathlib.Path(__file__).resolve().parent.parent / "bench" / "reference" / "sentry_masking.py"
    spec = importlib.util.spec_from_file_location("sentry_masking_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


reference = _load_reference()

DEFAULT = CompiledMaskingConfig.from_masking_config(MaskingConfig())
BUILT_IN = {rule.name: rule for rule in DEFAULT.rules}
# Built-in rules beside a rule that reads a member's text and keeps its name,
# and one whose placeholder is a template.
CUSTOM = CompiledMaskingConfig(
    rules=(BUILT_IN["GITHUB_PAT_CLASSIC"], BUILT_IN["GENERIC_CREDENTIAL_KV"],
           CompiledMaskingRule(name="NOTE", pattern=re.compile(r'"note": "[^"]{3}'), placeholder='"note": "[NOTE]'),
           CompiledMaskingRule(name="AT", pattern=re.compile(r"(\w)@"), placeholder=r"\1[AT]"),
           BUILT_IN["EMAIL"]),
    deny_fields=DEFAULT.deny_fields, mode=DEFAULT.mode, on_report=None)
TAIL = "Z9y8X7w6V5u4T3s2R1q0P9o8N7m6L5k4J3i2"
TOKEN = "ghp_" + TAIL
ESCAPED_TOKEN = "\\u0067hp_" + TAIL
LONG = "7" * 5000  # beyond Python's int conversion limit

# Each: the attribute's value as the instrumentation wrote it, and as it must
# be sent. Keys, numbers, whitespace and escapes stay as written.
FAULTS = {
    "duplicate key": ('{"note": "' + TOKEN + '", "note": "ok"}', '{"note": "[GITHUB_PAT_CLASSIC]", "note": "ok"}'),
    "duplicate key spelled with an escape": (
        '{"note": "card 4111 1111 1111 1111", "n\\u006fte": "ok"}',
        '{"note": "card [CARD_LIKE_LUHN]", "n\\u006fte": "ok"}'),
    "integer beyond the conversion limit": (
        '{"n": ' + LONG + ', "t": "' + ESCAPED_TOKEN + '"}', '{"n": ' + LONG + ', "t": "[GITHUB_PAT_CLASSIC]"}'),
    "sequence of JSON texts": (
        ['["' + ESCAPED_TOKEN + '"]', '{"a": "x\\u0040y.io"}', "plain a@b.io"],
        ['["[GITHUB_PAT_CLASSIC]"]', '{"a": "[EMAIL]"}', "plain [EMAIL]"]),
    "two e-mail names": ('{"alice@example.com": 1, "bob@example.com": 2}', '{"[EMAIL]": 1, "[EMAIL]": 2}'),
    "two IPv4 names": ('{"10.0.0.1": "a",\n "10.0.0.2": "b"}', '{"[IPV4]": "a",\n "[IPV4]": "b"}'),
    "a name masked to one already there": (
        '{"[EMAIL]": "kept", "x@y.io": "b"}', '{"[EMAIL]": "kept", "[EMAIL]": "b"}'),
    "number beyond the double range": (
        '{"big": 1e400, "t": "' + ESCAPED_TOKEN + '"}', '{"big": 1e400, "t": "[GITHUB_PAT_CLASSIC]"}'),
    "rule output that reads as nesting": (
        '{"password": "x\\": ' + "[" * 9000 + '"}', '{"password": "[GENERIC_CREDENTIAL_KV]\\": ' + "[" * 9000 + '"}'),
    # json.dumps writes a float that is not finite as NaN, Infinity or
    # -Infinity: the text is still JSON, and a credential inside a
    # JSON-encoded string is masked decoded as beside any other number.
    "NaN beside a JSON-encoded credential": (
        '{"status": NaN, "body": "{\\"password\\": \\"hunter2pw\\"}"}',
        '{"status": NaN, "body": "{\\"[GENERIC_CREDENTIAL_KV]\\"}"}'),
    "12.5 beside a JSON-encoded credential": (
        '{"status": 12.5, "body": "{\\"password\\": \\"hunter2pw\\"}"}',
        '{"status": 12.5, "body": "{\\"[GENERIC_CREDENTIAL_KV]\\"}"}'),
    "Infinity and -Infinity beside an escaped token": (
        '[Infinity, {"t": "' + ESCAPED_TOKEN + '", "n": -Infinity}]',
        '[Infinity, {"t": "[GITHUB_PAT_CLASSIC]", "n": -Infinity}]'),
}
NAMES = ["gen_ai.input.messages", "gen_ai.output.messages", "gen_ai.tool.call.arguments", "gen_ai.tool.call.result",
         "gen_ai.request.messages", "gen_ai.response.text", "gen_ai.tool.input", "gen_ai.tool.output"]


def sent(value):
    """Everything a reader can get out of a sent value: its text and every
    string of every JSON document in it, duplicate members included."""
    texts = value if isinstance(value, list) else [value]
    out = list(texts)
    for text in texts:
        tokens = reference._json_tokens(text)
        for kind, begin, end, _ in tokens or ():
            if kind == "string":
                out.append(reference._decode(text[begin:end]))
    return out


def strictly_json(text):
    """JSON as json's own decoder reads it (NaN, Infinity and -Infinity
    included), numbers as written, so no conversion limit applies."""
    json.loads(text, parse_int=str, parse_float=str)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("case", FAULTS, ids=list(FAULTS))
def test_fault_cases_through_the_walk(case, name):
    value, expected = FAULTS[case]
    event = {"spans": [{"data": {name: copy.copy(value)}}]}
    mask_transaction_event(event, DEFAULT)
    assert event["spans"][0]["data"][name] == expected
    for text in expected if isinstance(expected, list) else [expected]:
        if reference._json_tokens(text) is not None:
            strictly_json(text)
    for seen in sent(event["spans"][0]["data"][name]):
        for secret in (TAIL, "4111 1111", "@example.com", "x@y.io", "a@b.io", "10.0.0.", "hunter2pw"):
            assert secret not in seen


def test_fault_cases_through_the_chain_under_sentry_names():
    # The conversion renames the attributes; the last stage masks them again
    # under their new names, with the same result.
    data = {"gen_ai.operation.name": "execute_tool"}
    olds = ["gen_ai.output.messages", "gen_ai.tool.call.arguments", "gen_ai.tool.call.result"]
    news = ["gen_ai.response.text", "gen_ai.tool.input", "gen_ai.tool.output"]
    cases = list(FAULTS.values())
    events = []
    for k in range(0, len(cases), 3):
        batch = cases[k:k + 3]
        span = {"data": dict(data, **{old: value for old, (value, _) in zip(olds, batch)})}
        events.append((span, [(new, expected) for new, (_, expected) in zip(news, batch)]))
    errors = []
    event = {"spans": [span for span, _ in events]}
    assert _chain_before_send_transaction(None, DEFAULT, errors.append)(event, {}) is event and errors == []
    for span, expected in events:
        for new, value in expected:
            assert span["data"][new] == value


END_TO_END = """
import json, os
import sentry_sdk
from opentelemetry.sdk.trace import TracerProvider
from oxlo_observability.traces.backend.sentry import SentryBackendConfig, init_sentry
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, MaskingConfig

errors = []
provider = TracerProvider()
init_sentry(SentryBackendConfig(dsn=os.environ["DSN"], on_error=errors.append), provider,
            CompiledMaskingConfig.from_masking_config(MaskingConfig()))
tracer = provider.get_tracer("llm")
with tracer.start_as_current_span("agent"):
    for name, value in json.loads(os.environ["CASES"]).items():
        with tracer.start_as_current_span(name) as span:
            span.set_attribute("gen_ai.operation.name", "execute_tool")
            for key in ("gen_ai.output.messages", "gen_ai.tool.call.arguments", "gen_ai.tool.call.result"):
                span.set_attribute(key, value)
sentry_sdk.flush()
out({"errors": [str(e) for e in errors]})
"""


def test_fault_cases_end_to_end_through_the_sdk(ingest):
    from child_process import run_child

    cases = {name: value for name, (value, _) in FAULTS.items()}
    out = run_child(END_TO_END, env={"DSN": ingest.dsn, "CASES": json.dumps(cases)})
    assert out == {"errors": []}
    (event,) = ingest.wait(1)
    spans = {span["description"]: span["data"] for span in event["spans"]}
    for name, (_, expected) in FAULTS.items():
        for key in ("gen_ai.response.text", "gen_ai.tool.input", "gen_ai.tool.output"):
            assert spans[name][key] == expected, (name, key)
    raw = ingest.raw().decode()
    for secret in (TAIL, "4111 1111", "alice@example.com", "x@y.io", "a@b.io", "10.0.0.1", "hunter2pw"):
        assert secret not in raw


def test_nothing_to_mask_leaves_the_same_text():
    for text in ['{"big": 1e400, "n": ' + LONG + ', "a": [true, null, -0.5E+3]}', '"\\ud800 lone"', "[]", "not json"]:
        event = {"spans": [{"data": {"gen_ai.tool.input": text}}]}
        mask_transaction_event(event, DEFAULT)
        assert event["spans"][0]["data"]["gen_ai.tool.input"] is text


@pytest.mark.parametrize(("text", "expected"), [
    # A member whose value is no container is also masked as `"name": value`.
    ('{"password": "hunter2"}', '{"password": "[GENERIC_CREDENTIAL_KV]"}'),
    ('{"pass\\u0077ord": 12345678, "ok": true}', '{"pass\\u0077ord": "[GENERIC_CREDENTIAL_KV]", "ok": true}'),
    ('{"input_token":"12345678"}', '{"input_token":"input_[GENERIC_CREDENTIAL_KV]"}'),
    ('{"a:b": "password=hunter2"}', '{"a:b": "[GENERIC_CREDENTIAL_KV]"}'),
    ('{"password": {"nested": "hunter2"}}', '{"password": {"nested": "hunter2"}}'),
    # A number a rule rewrites becomes a string; other numbers stay as written.
    ('[4111111111111111, 1.50, 2e3]', '["[CARD_LIKE_LUHN]", 1.50, 2e3]'),
    # Re-escaped only where changed: quotes, controls and surrogates escaped.
    ('["\\u0022a@b.io\\u0022\\ud800", "\\u00e9"]', '["\\"[EMAIL]\\"\\ud800", "\\u00e9"]'),
    ('["a@b.io\\t\\u00e9"]', '["[EMAIL]\\t\u00e9"]'),
    # NaN, Infinity and -Infinity are numbers: kept as written unless a rule
    # changes them, here as a member's text.
    ('{"a": NaN, "b": "x@y.io"}', '{"a": NaN, "b": "[EMAIL]"}'),
    ('[NaN,-Infinity, {"password": Infinity}]', '[NaN,-Infinity, {"password": "[GENERIC_CREDENTIAL_KV]"}]'),
    ('{"pass\\u0077ord": -Infinity, "n": NaN}', '{"pass\\u0077ord": "[GENERIC_CREDENTIAL_KV]", "n": NaN}'),
    # The rewritten text is stored as narrow as its characters allow.
    ('{"password": "\u4e2d\U0001F600", "a": "\u00e9"}', '{"password": "[GENERIC_CREDENTIAL_KV]", "a": "\u00e9"}'),
    ('{"password": "\u4e2d"}', '{"password": "[GENERIC_CREDENTIAL_KV]"}'),
    # Latin-1 text masked away early in the document, ASCII kept after it.
    ('{"password": "x\u00e9y", "a": "b"}', '{"password": "[GENERIC_CREDENTIAL_KV]", "a": "b"}'),
    # Not one JSON document: the value rules on the plain text.
    ('{"password": "hunter2"', '{"[GENERIC_CREDENTIAL_KV]"'),
    ('[1, 2] [a@b.io]', "[1, 2] [[EMAIL]]"),
])
def test_in_place_rewrite(text, expected):
    event = {"spans": [{"data": {"gen_ai.tool.input": text}}]}
    mask_transaction_event(event, DEFAULT)
    assert event["spans"][0]["data"]["gen_ai.tool.input"] == expected
    assert reference._mask_json_text(text, DEFAULT) == expected


# A rule that marks the start of every text it sees: the whole text marked
# when it is masked as plain text, only its tokens when it is read as JSON.
MARK = CompiledMaskingConfig(rules=(CompiledMaskingRule(name="MARK", pattern=re.compile(r"\A"), placeholder="<"),),
                             deny_fields=DEFAULT.deny_fields, mode=DEFAULT.mode, on_report=None)
NON_FINITE_READ = ["NaN", "Infinity", "-Infinity", " NaN\n", "[NaN]", "[NaN,Infinity,-Infinity]", '{"a":NaN}',
                   '{"a": [1, {"b": -Infinity}], "c": Infinity}', '[[[-Infinity]],{"x":{"y":NaN}}]',
                   '{"NaN": "Infinity"}', '{"Infinity": NaN}']
# As names, inside other tokens, and spelled otherwise.
NON_FINITE_REFUSED = [
    "nan", "NAN", "-NaN", "+NaN", "+Infinity", "infinity", "-infinity", "INFINITY", "Inf", "-Inf", "inf", "Na",
    "Infinit", "--Infinity", "- Infinity", "-0Infinity", "NaNa", "NaN1", "NaN.5", "Infinityx", "Infinity1",
    "-Infinity.0", "Infinitye5", "1NaN", "-1Infinity", "1eNaN", "trueNaN", "nullInfinity", "NaNtrue", '"a"NaN',
    "[NaN NaN]", "[NaN,]", "[-NaN]", "[+Infinity]", "{NaN: 1}", '{"a": 1, Infinity: 2}', "{-Infinity: 1}",
    '{"a" NaN}', '{"a":NaN,}', "[tNaN]", "NaN,", "\ufeffNaN", "[\u00a0NaN]", "[NaN\f]", "[\uff2eaN]"]


@pytest.mark.parametrize("text", NON_FINITE_READ + NON_FINITE_REFUSED)
def test_masked_as_json_exactly_when_json_reads_it(text):
    try:
        json.loads(text)
        reads = True
    except ValueError:
        reads = False
    assert reads == (text in NON_FINITE_READ)
    event = {"spans": [{"data": {"gen_ai.tool.output": text}}]}
    mask_transaction_event(event, MARK)
    assert (event["spans"][0]["data"]["gen_ai.tool.output"] != "<" + text) == reads
    assert (reference._json_tokens(text) is not None) == reads


# --- property: generated JSON --------------------------------------------------------

PLANTED = "ghp_" + "Q" * 8 + "w7E2r9T4y6U1i3O5p8A0s2D4f6G8"  # 36 characters after the prefix
PLANTED_VALUE = "Pl4ntedV4lue"  # a credential member's value
SPACE = st.sampled_from(["", "", " ", "\n  ", "\t", "\r\n"])
CHARS = st.one_of(
    st.characters(codec="utf-8"),
    st.sampled_from(list('"\\/\b\f\n\r\t\x00\x1f') + ["\ud800", "\udc00", "\ud83d", "\u00e9", "\U0001F600"]),
)


@st.composite
def json_string(draw, content=None):
    """A string token spelling `content`, each character written raw where
    JSON allows or escaped in any of its spellings."""
    if content is None:
        content = draw(st.lists(CHARS, max_size=12).map("".join))
        if draw(st.integers(0, 4)) == 0:
            content = draw(st.sampled_from(["", "x ", "a@b.io "])) + PLANTED + draw(st.sampled_from(["", " y", "Z"]))
    out = []
    for ch in content:
        short = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
                 "\t": "\\t"}.get(ch)
        must = ch in '"\\' or ord(ch) < 0x20
        how = draw(st.integers(0, 3))
        if ord(ch) > 0xFFFF and how == 3:
            high, low = divmod(ord(ch) - 0x10000, 0x400)
            out.append("\\u%04x\\u%04X" % (0xD800 + high, 0xDC00 + low))
        elif how == 3 or (must and not short):
            out.append(("\\u%04x" if how else "\\u%04X") % ord(ch) if ord(ch) <= 0xFFFF else ch)
        elif must or (short and how == 2):
            out.append(short)
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


NON_FINITE = ["NaN", "Infinity", "-Infinity"]
NUMBERS = st.one_of(
    st.from_regex(r"-?(0|[1-9][0-9]{0,20})(\.[0-9]{1,8})?([eE][+-]?[0-9]{1,3})?", fullmatch=True),
    st.sampled_from(["1e400", "-1E+400", "-0", "4111111111111111", "203.0", LONG, "1" + "0" * 4400 + ".5"]),
    st.sampled_from(NON_FINITE),
)
NAMES_POOL = ["a", "note", "n\\u006fte", "password", "pass\\u0077ord", "alice@example.com", "bob@example.com",
              "[EMAIL]", "10.0.0.1", "token", "NaN", "-Infinity"]
# Where json.loads refuses them: spelled otherwise, run into another token, or
# as a member's name.
MISSPELT = st.sampled_from(["nan", "+Infinity", "-NaN", "Infinityx", "NaNa", "-infinity", "Infinity1", "1NaN", "Inf",
                            "- Infinity", "trueNaN"])
MISPLACED = st.one_of(
    st.tuples(MISSPELT, st.sampled_from(["[{bad}, {t}]", "[{t},{bad}]", '{{"a": {t}, "b": {bad}}}', "{bad}"])),
    st.tuples(st.sampled_from(NON_FINITE), st.sampled_from(["{{{bad}: {t}}}", '{{"a": {t}, {bad}: 1}}'])),
)


@st.composite
def json_value(draw, depth=0):
    kind = draw(st.integers(0, 9 if depth < 4 else 5))
    if kind <= 2:
        return draw(json_string())
    if kind == 3:
        return draw(NUMBERS)
    if kind == 4:
        return draw(st.sampled_from(["true", "false", "null"]))
    if kind == 5 and depth == 0:
        levels = draw(st.sampled_from([1, 50, 3000]))
        return "[" * levels + draw(json_value(depth=4)) + "]" * levels
    if kind <= 7:
        items = draw(st.lists(json_value(depth=depth + 1), max_size=4))
        return "[" + draw(SPACE) + ("," + draw(SPACE)).join(items) + draw(SPACE) + "]"
    members = []
    for _ in range(draw(st.integers(0, 4))):
        name = draw(st.one_of(st.sampled_from(NAMES_POOL).map(lambda n: '"' + n + '"'), json_string()))
        if name in ('"password"', '"pass\\u0077ord"') and draw(st.booleans()):
            value = '"' + PLANTED_VALUE + '"'
        else:
            value = draw(json_value(depth=depth + 1))
        members.append(name + draw(SPACE) + ":" + draw(st.sampled_from([" ", "", "  "])) + value)
    return "{" + draw(SPACE) + ("," + draw(SPACE)).join(members) + draw(SPACE) + "}"


NEAR = [
    lambda t: t[:-1], lambda t: t + ",", lambda t: t + " 1", lambda t: "[" + t + ",]", lambda t: t.replace(":", "", 1),
    lambda t: t.replace('"', "'", 1), lambda t: "[NaN, " + t + "]", lambda t: t.replace(" ", "\x00", 1),
    lambda t: "\ufeff" + t, lambda t: t.replace("0", "01", 1),
]


@st.composite
def documents(draw):
    """A JSON document, or (the flag set) one bent into near-JSON, which may
    also have unmade a planted secret."""
    text = draw(SPACE) + draw(json_value()) + draw(SPACE)
    bend = draw(st.integers(0, 6))
    if bend == 0:
        return draw(st.sampled_from(NEAR))(text), True
    if bend == 1:
        bad, shape = draw(MISPLACED)
        return shape.format(bad=bad, t=text), True
    return text, False


def scalar_tokens(text):
    return reference._json_tokens(text)


@pytest.mark.parametrize("policy", [DEFAULT, CUSTOM], ids=["default", "custom"])
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(document=documents(), as_sequence=st.booleans())
def test_generated_json(policy, document, as_sequence):
    text, bent = document
    value = [text, text] if as_sequence else text
    event = {"spans": [{"data": {"gen_ai.tool.input": value}}]}
    mask_transaction_event(event, policy)
    out = event["spans"][0]["data"]["gen_ai.tool.input"]
    # The plain-Python reference gives the same text.
    assert out == reference.mask_transaction_event(
        {"spans": [{"data": {"gen_ai.tool.input": value}}]}, policy)["spans"][0]["data"]["gen_ai.tool.input"]
    if as_sequence:
        assert out[0] == out[1]
        out = out[0]
    before = scalar_tokens(text)
    if before is None:
        # Not one JSON document: the value rules on the plain text.
        assert out == _mask_text(text, policy)
        return
    after = scalar_tokens(out)
    # Valid JSON stays valid...
    assert after is not None
    if "[" * 50 not in text:
        strictly_json(text)
        strictly_json(out)
    # ...with every character outside the masked tokens as it was: the same
    # tokens in the same places, a masked one rewritten as a string.
    assert len(after) == len(before)
    end_before = end_after = 0
    for (kind, begin, end, member), (kind2, begin2, end2, member2) in zip(before, after):
        assert text[end_before:begin] == out[end_after:begin2] and member == member2
        if text[begin:end] != out[begin2:end2]:
            assert kind2 == "string" and (kind != "literal" or member)
        end_before, end_after = end, end2
    assert text[end_before:] == out[end_after:]
    # No planted secret in any decoding of what is sent (bending may have
    # unmade one: a name or a token spelled otherwise).
    for seen in [] if bent else sent(out):
        assert PLANTED[4:] not in seen and PLANTED_VALUE not in seen


@given(document=documents())
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
def test_validity_is_what_json_reads(document):
    text, _ = document
    # The reference scanner, and with it the native one it equals, agrees
    # with json's own decoder wherever that decoder can go.
    assume("[" * 50 not in text)
    try:
        strictly_json(text)
        valid = True
    except ValueError:
        valid = False
    assert (scalar_tokens(text) is not None) == valid
