import dataclasses
import gc
import json
import re
import subprocess
import sys

import pytest

from _masking_testing import apply_value_rules, cached_policies, deny_match  # noqa: E402
from child_process import run_child

from oxlo_observability.traces.masking import session as session_module  # noqa: E402
from oxlo_observability.traces.masking.config import (  # noqa: E402
    DEFAULT_MASKING_CONFIG,
    CompiledDenyFields,
    CompiledMaskingConfig,
    CompiledMaskingRule,
    DenyFields,
    MaskingConfig,
    MaskingMode,
    MaskingRule,
)
from oxlo_observability.traces.masking.session import MaskingPatternError, MaskingSession  # noqa: E402

DEFAULT = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)


def plain_apply(config, text):
    for rule in config.rules:
        try:
            text = rule.pattern.sub(rule.placeholder, text)
        except Exception as exc:
            raise MaskingPatternError(kind="rule", pattern=rule.name) from exc
    return text


def plain_deny(config, key):
    deny = config.deny_fields
    for pattern in deny.fields:
        if pattern.match(key) is not None:
            return deny.mask
    return None


CORPUS = [
    "",
    "nothing to see",
    "mail alice@example.com from 10.0.0.1",
    "Authorization: Bearer abcdefgh12 and password=hunter2",
    "NIK: 3174012345678901, phone +6281234567890, card 4111-1111-1111-1111",
    "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY----- tail",
    "x" * 2000 + " token=abcdefghij",
]


def hand_built(rules):
    """A config built without compiling: the rules as given."""
    return CompiledMaskingConfig(
        rules=rules, deny_fields=DEFAULT.deny_fields, mode=MaskingMode.FAIL_CLOSED, on_report=None
    )


@pytest.mark.parametrize("text", CORPUS)
def test_fast_and_plain_forms_agree(text):
    as_list = hand_built(list(DEFAULT.rules))  # a list is never cached: plain procedure
    expected = plain_apply(DEFAULT, text)
    assert apply_value_rules(DEFAULT, text) == expected
    assert apply_value_rules(as_list, text) == expected


def test_unchanged_text_is_returned_itself():
    text = "".join(["nothing ", "to see"])
    assert apply_value_rules(DEFAULT, text) is text


def test_rules_see_earlier_output():
    config = hand_built(
        (
            CompiledMaskingRule(name="A", pattern=re.compile("a"), placeholder="[A]"),
            CompiledMaskingRule(name="B", pattern=re.compile(r"\[A\]"), placeholder="[B]"),
        )
    )
    assert apply_value_rules(config, "xax") == "x[B]x"


def failing_rule(name="BROKEN"):
    return CompiledMaskingRule(name=name, pattern=re.compile("a"), placeholder="\\g<9>")


@pytest.mark.parametrize("container", [tuple, list])
def test_rule_failure_is_labelled_and_stops(container):
    later = CompiledMaskingRule(name="LATER", pattern=re.compile("x"), placeholder="[X]")
    config = hand_built(container([DEFAULT.rules[-1], failing_rule(), later]))
    with pytest.raises(MaskingPatternError) as info:
        apply_value_rules(config, "xa")
    error = info.value
    assert str(error) == "masking rule 'BROKEN' raised"
    assert error.source.kind == "rule" and error.source.pattern == "BROKEN"
    assert isinstance(error.__cause__, re.error)
    assert error.__context__ is error.__cause__


def test_non_text_value_is_a_rule_failure():
    with pytest.raises(MaskingPatternError) as info:
        apply_value_rules(DEFAULT, b"bytes")
    assert info.value.source.pattern == "PRIVATE_KEY_BLOCK"
    assert isinstance(info.value.__cause__, TypeError)


def test_base_exception_is_not_wrapped():
    class Pattern:
        pattern = "p"

        def sub(self, repl, text):
            raise KeyboardInterrupt

    config = hand_built((CompiledMaskingRule(name="K", pattern=Pattern(), placeholder="[K]"),))
    with pytest.raises(KeyboardInterrupt):
        apply_value_rules(config, "text")


def test_error_class_is_the_one_imported_with_the_module(monkeypatch):
    # Masking reads nothing from the session module's namespace at call time.
    class Replacement(Exception):
        def __init__(self, *, kind, pattern):
            super().__init__(kind, pattern)

    monkeypatch.setattr(session_module, "MaskingPatternError", Replacement)
    with pytest.raises(MaskingPatternError) as info:
        apply_value_rules(hand_built((failing_rule(),)), "a")
    assert info.value.source.pattern == "BROKEN"


def test_foreign_rule_objects_use_the_plain_procedure():
    class Rule:
        name = "DUCK"
        placeholder = "[DUCK]"
        pattern = re.compile("q")

    assert apply_value_rules(hand_built((Rule(),)), "aqa") == "a[DUCK]a"


def test_swapped_rules_are_followed():
    config = CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=(MaskingRule(name="A", pattern="a"),)))
    assert apply_value_rules(config, "ab") == "[A]b"
    new_rules = CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=(MaskingRule(name="B", pattern="b"),))).rules
    object.__setattr__(config, "rules", new_rules)
    assert apply_value_rules(config, "ab") == "a[B]"


def test_policy_cached_once_and_evicted():
    gc.collect()
    before = cached_policies()
    config = CompiledMaskingConfig.from_masking_config(MaskingConfig(deny_fields=DenyFields(fields=("pw",))))
    for text in CORPUS:
        apply_value_rules(config, text)
        deny_match(config, "pw")
    assert cached_policies() == before + 1
    del config
    gc.collect()
    assert cached_policies() == before


def test_replace_gives_a_new_policy():
    config = CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=(MaskingRule(name="A", pattern="a"),)))
    assert apply_value_rules(config, "a") == "[A]"
    other = dataclasses.replace(config, rules=())
    assert apply_value_rules(other, "a") == "a"
    assert apply_value_rules(config, "a") == "[A]"


# --- deny patterns -------------------------------------------------------------------------


def deny_config(fields, mask="[Redacted]"):
    compiled = CompiledDenyFields.from_deny_fields(DenyFields(fields=tuple(fields), mask=mask))
    return dataclasses.replace(DEFAULT, deny_fields=compiled)


@pytest.mark.parametrize(
    "key,expected",
    [("password", "[Redacted]"), ("password_hash", "[Redacted]"), ("user_password", None), ("x-api-key", "[Redacted]")],
)
def test_deny_anchored_at_start(key, expected):
    config = deny_config(["password", "x-api-"])
    assert deny_match(config, key) == expected == plain_deny(config, key)


def test_deny_first_hit_and_plain_form():
    compiled = CompiledDenyFields(fields=[re.compile("a"), re.compile("ab")], mask="M")
    config = dataclasses.replace(DEFAULT, deny_fields=compiled)  # a list: plain procedure
    assert deny_match(config, "abc") == "M"
    assert deny_match(config, "zzz") is None
    assert deny_match(deny_config([]), "anything") is None


@pytest.mark.parametrize("fields", [(re.compile("a"),), [re.compile("a")]])
def test_deny_failure_is_labelled(fields):
    config = dataclasses.replace(DEFAULT, deny_fields=CompiledDenyFields(fields=fields, mask="M"))
    with pytest.raises(MaskingPatternError) as info:
        deny_match(config, 42)
    assert str(info.value) == "masking deny_field 'a' raised"
    assert info.value.source.kind == "deny_field"
    assert isinstance(info.value.__cause__, TypeError)


# --- with the session ------------------------------------------------------------------------


def test_session_reports_a_failing_rule():
    reports = []
    config = dataclasses.replace(
        hand_built((DEFAULT.rules[-1], failing_rule())), on_report=reports.append
    )
    with MaskingSession(config) as s:
        assert s.mask("a", lambda v: apply_value_rules(config, v)) == "[Dropped]"
        assert s.mask("b", lambda v: apply_value_rules(config, v)) == "[Dropped]"
        assert s.mask(" 10.0.0.1", lambda v: apply_value_rules(config, v)) == "[Dropped]"
    (report,) = reports
    (group,) = report.groups
    assert group.source.pattern == "BROKEN" and group.count == 3
    assert group.error_type == "re.PatternError"


# --- a policy's first masking call ---------------------------------------------------------

_MASKERS = """
from opentelemetry.sdk.trace import ReadableSpan
from opentelemetry.sdk.trace.export import SpanExporter, SpanExportResult
from oxlo_observability.traces.backend.opentelemetry import RedactedSpanExporter
from oxlo_observability.traces.backend.sentry.postprocess.masking import mask_transaction_event
from oxlo_observability.traces.masking.config import (
    CompiledMaskingConfig, DenyFields, MaskingConfig, MaskingMode, MaskingRule,
)


class Keep(SpanExporter):
    def __init__(self, write=None):
        # What it writes with is held: at shutdown, module globals go away.
        self.spans, self.write, self.dumps = [], write, json.dumps

    def export(self, spans):
        self.spans.extend((s.name, dict(s.attributes)) for s in spans)
        if self.write:
            self.write(1, ("RESULT " + self.dumps(self.spans) + "\\n").encode())
        return SpanExportResult.SUCCESS


def policy(mode=MaskingMode.FAIL_CLOSED, rules=None):
    config = MaskingConfig(deny_fields=DenyFields(fields=("password",)), mode=mode, on_report=None)
    if rules is not None:
        config = MaskingConfig(rules=rules, mode=mode, on_report=None)
    return CompiledMaskingConfig.from_masking_config(config)


SPAN = ReadableSpan(name="order for a@b.io", attributes={"password": "x", "contact": ["mail a@b.io"], "n": 1})
"""

MASKED_SPANS = [["order for [EMAIL]", {"password": "[Redacted]", "contact": ["mail [EMAIL]"], "n": 1}]]


def test_a_first_masking_call_imports_nothing():
    # Building a policy's accelerator reads re's internals taken when the
    # package was imported; a policy's first use imports no module.
    out = run_child(
        _MASKERS
        + """
import builtins

policies = [policy(), policy(rules=(MaskingRule(name="DIGITS", pattern=r"(?x) \\d+ # digits"),)), policy()]
imported = []
real = builtins.__import__

def counting(name, *args, **kwargs):
    imported.append(name)
    return real(name, *args, **kwargs)

builtins.__import__ = counting
try:
    keep = Keep()
    RedactedSpanExporter(keep, policies[0]).export([SPAN])
    RedactedSpanExporter(keep, policies[1]).export([ReadableSpan(name="n 12", attributes={"c": "x 34"})])
    event = {"transaction": "to a@b.io", "spans": [{"data": {"password": "x", "k": "a@b.io"}}]}
    mask_transaction_event(event, policies[2])
finally:
    builtins.__import__ = real
out({"imported": imported, "spans": keep.spans, "event": event})
"""
    )
    assert out["imported"] == []
    assert out["spans"] == MASKED_SPANS + [["n [DIGITS]", {"c": "x [DIGITS]"}]]
    assert out["event"] == {"transaction": "to [EMAIL]", "spans": [{"data": {"password": "[Redacted]", "k": "[EMAIL]"}}]}


@pytest.mark.parametrize("mode", ["FAIL_CLOSED", "FAIL_OPEN"])
def test_a_span_exported_by_a_finalizer_at_shutdown_is_masked(mode):
    # The policy's first use comes while the interpreter shuts down, when no
    # module can be imported any more.
    proc = subprocess.run(
        [
            sys.executable,
            "-c",
            "import json, os\n"
            + _MASKERS
            + f"""
class AtExit:
    def __init__(self, exporter):
        self.exporter = exporter

    def __del__(self):
        self.exporter.export([SPAN])


keeper = AtExit(RedactedSpanExporter(Keep(os.write), policy(MaskingMode.{mode})))
""",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    (line,) = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert json.loads(line.removeprefix("RESULT ")) == MASKED_SPANS
