"""The Sentry transaction-event masker, on event dicts as the SDK hands them over."""

import inspect
import json
import re
import subprocess
import sys
import textwrap
from functools import partial

import pytest

from helpers import RaisingPattern
from oxlo_observability.traces.backend.sentry.postprocess import masking
from oxlo_observability.traces.backend.sentry.postprocess.masking import mask_transaction_event
from oxlo_observability.traces.masking.config import (
    CompiledDenyFields,
    CompiledMaskingConfig,
    CompiledMaskingRule,
    DenyFields,
    MaskingConfig,
    MaskingMode,
    MaskingRule,
)
from oxlo_observability.traces.masking.session import MaskingPatternError, MaskingSession

DIGITS = MaskingRule(name="DIGITS", pattern=r"\d+")
EMAIL = MaskingRule(name="EMAIL", pattern=r"[\w.]+@[\w.]+")


def compiled(rules=(DIGITS, EMAIL), deny=("password", "token"), mode=MaskingMode.FAIL_CLOSED, on_report=None):
    return CompiledMaskingConfig.from_masking_config(
        MaskingConfig(rules=rules, deny_fields=DenyFields(fields=deny), mode=mode, on_report=on_report)
    )


def failing_policy(mode=MaskingMode.FAIL_CLOSED, reports=None, deny=()):
    return CompiledMaskingConfig(
        rules=(CompiledMaskingRule(name="BOOM", pattern=RaisingPattern(), placeholder="[BOOM]"),),
        deny_fields=CompiledDenyFields(fields=tuple(re.compile(d) for d in deny), mask="[Redacted]"),
        mode=mode,
        on_report=None if reports is None else reports.append,
    )


def full_event():
    return {
        "transaction": "GET /orders/42",
        "contexts": {
            "trace": {
                "op": "http.server 7",
                "description": "password=hunter2 id 9",
                "data": {"password": 5, "url": "/orders/42", "n": 3},
                "dynamic_sampling_context": {"transaction": "GET /orders/42", "sample_rate": "1.0"},
            },
            "otel": {"attributes": {"token.id": [1], "mail": "a@b.io"}, "resource": {"host": "h1"}},
            "runtime": {"version": "3.13"},
        },
        "spans": [
            {"op": "db 1", "description": "SELECT 2", "data": {"q": ("x1", 2, ("y3",)), "token": None}},
            None,
            "not a span",
            {"op": 5, "data": None},
        ],
        "request": {"url": "http://h/9", "headers": {"Authorization": "Bearer 123"}, "data": ["a@b.io", b"7", 8]},
        "user": {"email": "c@d.io", "id": 10},
        "extra": {"kept": "77"},
    }


def test_signature_and_module_shape():
    assert str(inspect.signature(mask_transaction_event)) == "(event, masking_config)"
    assert masking._FREE_REGIONS == ("request", "user")
    assert not hasattr(masking, "__all__") and not hasattr(masking, "logger")
    for name in ("Mapping", "Sequence", "partial", "Any", "cast", "Event", "CompiledMaskingConfig",
                 "MaskingPatternError", "MaskingSession"):
        assert hasattr(masking, name)
    params = {
        "_mask_transaction_name": "(context, masking_config, session)",
        "_mask_span": "(span, masking_config, session)",
        "_mask_otel_context": "(otel_context, masking_config, session)",
        "_mask_mapping": "(mapping, masking_config, session)",
        "_mask_entry": "(key, value, masking_config)",
        "_mask_value": "(value, masking_config)",
        "_mask_text": "(text, masking_config)",
        "_is_denied": "(key, masking_config)",
        "_mask_free_region": "(value, masking_config, session)",
    }
    for name, sig in params.items():
        assert str(inspect.signature(getattr(masking, name))) == sig


def test_every_region_is_masked_and_nothing_else_changes():
    event = full_event()
    trace_data = event["contexts"]["trace"]["data"]
    request = event["request"]
    result = mask_transaction_event(event, compiled())
    assert result is event
    assert event["transaction"] == "GET /orders/[DIGITS]"
    trace = event["contexts"]["trace"]
    # Names, ops and descriptions: value rules only, never the deny mask.
    assert trace["op"] == "http.server [DIGITS]"
    assert trace["description"] == "password=hunter[DIGITS] id [DIGITS]"
    assert trace["data"] == {"password": "[Redacted]", "url": "/orders/[DIGITS]", "n": 3}
    assert list(trace["data"]) == ["password", "url", "n"]
    assert trace["data"] is not trace_data and trace_data["url"] == "/orders/42"
    assert trace["dynamic_sampling_context"] == {"transaction": "GET /orders/[DIGITS]", "sample_rate": "1.0"}
    otel = event["contexts"]["otel"]
    assert otel["attributes"] == {"token.id": "[Redacted]", "mail": "[EMAIL]"}
    assert otel["resource"] == {"host": "h1"}
    assert event["contexts"]["runtime"] == {"version": "3.13"}
    first, none, text, odd = event["spans"]
    assert first == {"op": "db [DIGITS]", "description": "SELECT [DIGITS]",
                     "data": {"q": ["x[DIGITS]", 2, ["y[DIGITS]"]], "token": "[Redacted]"}}
    assert none is None and text == "not a span"
    assert odd == {"op": 5, "data": None}
    # Free regions: keys never tested, every string masked, new containers.
    assert event["request"] == {
        "url": "http://h/[DIGITS]",
        "headers": {"Authorization": "Bearer [DIGITS]"},
        "data": ["[EMAIL]", b"7", 8],
    }
    assert event["request"] is not request and request["url"] == "http://h/9"
    assert event["user"] == {"email": "[EMAIL]", "id": 10}
    assert event["extra"] == {"kept": "77"}


def test_event_without_regions_is_unchanged_and_unreported():
    reports = []
    event = {"event_id": "x", "tags": {"a": "1"}}
    assert mask_transaction_event(event, compiled(on_report=reports.append)) is event
    assert event == {"event_id": "x", "tags": {"a": "1"}}
    assert reports == []


@pytest.mark.parametrize("contexts", [None, [1], "ctx", {"trace": None, "otel": 3}])
def test_contexts_of_other_shapes_are_skipped(contexts):
    event = {"contexts": contexts, "spans": [{"op": "a1"}], "user": "u2"}
    mask_transaction_event(event, compiled())
    assert event == {"contexts": contexts, "spans": [{"op": "a[DIGITS]"}], "user": "u[DIGITS]"}


def test_trace_context_not_a_dict_still_masks_otel_attributes():
    event = {"contexts": {"trace": [1], "otel": {"attributes": {"k": "v1"}}}}
    mask_transaction_event(event, compiled())
    assert event["contexts"] == {"trace": [1], "otel": {"attributes": {"k": "v[DIGITS]"}}}


@pytest.mark.parametrize("spans", [None, [], ()])
def test_no_spans(spans):
    event = {"spans": spans}
    mask_transaction_event(event, compiled())
    assert event == {"spans": spans}


def test_uniterable_spans_raise_after_the_session_closed():
    reports = []
    event = {"transaction": "boom 1", "spans": 5, "request": "r1"}
    with pytest.raises(TypeError):
        mask_transaction_event(event, failing_policy(reports=reports))
    # Regions before the failure stay rewritten; the report came first.
    assert event["transaction"] == "[Dropped]"
    assert event["request"] == "r1"
    assert len(reports) == 1 and reports[0].groups[0].count == 1


@pytest.mark.parametrize(
    "value, expected",
    [
        (("a1", "b"), ["a[DIGITS]", "b"]),
        ((1, 2), [1, 2]),
        ([["x1", ("y2",)]], [["x[DIGITS]", ["y[DIGITS]"]]]),
        (b"9", b"9"),
        ({"k": "1"}, {"k": "1"}),
        (True, True),
        (None, None),
        (1.5, 1.5),
    ],
)
def test_bag_values(value, expected):
    event = {"spans": [{"data": {"v": value}}]}
    mask_transaction_event(event, compiled())
    got = event["spans"][0]["data"]["v"]
    assert got == expected and type(got) is type(expected)
    if isinstance(value, (bytes, dict)):
        assert got is value


def test_bag_keys_that_are_not_text_skip_the_deny_test():
    event = {"spans": [{"data": {7: "x8", "password": [1], "tokens": None, "my_password": "p9"}}]}
    mask_transaction_event(event, compiled())
    assert event["spans"][0]["data"] == {7: "x[DIGITS]", "password": "[Redacted]", "tokens": "[Redacted]",
                                         "my_password": "p[DIGITS]"}


@pytest.mark.parametrize(
    "request_value, expected",
    [
        (("a1", b"2", 3), ["a[DIGITS]", b"2", 3]),
        (None, None),
        ("q=1", "q=[DIGITS]"),
        ({"password": "p1", "nested": [{"token": ("t2",)}]}, {"password": "p[DIGITS]", "nested": [{"token": ["t[DIGITS]"]}]}),
    ],
)
def test_request_region_shapes(request_value, expected):
    event = {"request": request_value}
    mask_transaction_event(event, compiled())
    assert event == {"request": expected}


def test_deny_only_policy_still_copies_containers():
    event = {"request": ("a1",), "spans": [{"data": {"t": ("x",)}}]}
    mask_transaction_event(event, compiled(rules=()))
    assert event == {"request": ["a1"], "spans": [{"data": {"t": ["x"]}}]}


@pytest.mark.parametrize("mode, leaf, entry", [(MaskingMode.FAIL_CLOSED, "[Dropped]", "[Dropped]"),
                                               (MaskingMode.FAIL_OPEN, "boom 1", ("boom", "2"))])
def test_failures_cost_one_value_and_arrive_in_one_report(mode, leaf, entry):
    reports = []
    event = {
        "spans": [{"description": "boom", "data": {"list": ("boom", "2"), "ok": "3"}}],
        "request": {"a": "boom 1", "b": "4"},
    }
    mask_transaction_event(event, failing_policy(mode, reports))
    span = event["spans"][0]
    assert span["data"]["list"] == entry and span["data"]["ok"] == "[BOOM]"
    assert event["request"] == {"a": leaf, "b": "[BOOM]"}
    assert len(reports) == 1
    (group,) = reports[0].groups
    assert group.count == 3 and group.source.pattern == "BOOM" and group.error_type == "ValueError"


def test_failing_deny_pattern_drops_the_entry():
    class BadPattern:
        pattern = "bad"

        def match(self, key):
            raise RuntimeError("no")

    reports = []
    policy = CompiledMaskingConfig(
        rules=(), deny_fields=CompiledDenyFields(fields=(BadPattern(),), mask="[Redacted]"),
        mode=MaskingMode.FAIL_CLOSED, on_report=reports.append,
    )
    event = {"spans": [{"data": {"k": "v", 1: "w"}}]}
    mask_transaction_event(event, policy)
    assert event["spans"][0]["data"] == {"k": "[Dropped]", 1: "w"}
    assert reports[0].groups[0].source.kind == "deny_field"


def test_self_containing_bag_value_falls_back_as_a_failed_entry():
    loop = []
    loop.append(loop)
    reports = []
    event = {"spans": [{"data": {"loop": loop, "n": "1"}}]}
    mask_transaction_event(event, compiled(on_report=reports.append))
    assert event["spans"][0]["data"] == {"loop": "[Dropped]", "n": "[DIGITS]"}
    assert reports[0].groups[0].error_type == "RecursionError"


def test_self_containing_user_region_raises_recursion_error_after_the_report():
    user = {"name": "u1"}
    user["self"] = user
    reports = []
    event = {"transaction": "boom", "request": {"a": "1"}, "user": user}
    with pytest.raises(RecursionError):
        mask_transaction_event(event, failing_policy(reports=reports))
    assert event["request"] == {"a": "[BOOM]"}
    assert len(reports) == 1


def test_walk_limits_in_a_child_interpreter():
    # Very deep and self-containing values on a thread with a small stack:
    # the walk stays bounded and answers as documented, never crashing.
    code = textwrap.dedent(
        """
        import sys, threading
        from oxlo_observability.traces.backend.sentry.postprocess.masking import mask_transaction_event
        from oxlo_observability.traces.masking.config import CompiledMaskingConfig, DEFAULT_MASKING_CONFIG
        policy = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
        sys.setrecursionlimit(1_000_000)
        out = []
        def run():
            deep = "x"
            for _ in range(200_000):
                deep = [deep]
            loop = {}
            loop["loop"] = loop
            cases = [{"request": deep}, {"user": loop}, {"spans": [{"data": {"k": deep}}]}]
            for event in cases:
                try:
                    mask_transaction_event(event, policy)
                    out.append(("ok", event.get("spans", [{}])[0].get("data", {}).get("k")))
                except RecursionError:
                    out.append(("recursion", None))
        threading.stack_size(1 << 20)
        t = threading.Thread(target=run)
        t.start(); t.join()
        print(out)
        """
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[('recursion', None), ('recursion', None), ('ok', '[Dropped]')]"


def test_one_session_per_event_and_partial_maskers_through_the_namespace(monkeypatch):
    sessions = []

    class RecordingSession(MaskingSession):
        def __init__(self, config):
            super().__init__(config)
            self.maskers = []
            sessions.append(self)

        def mask(self, value, masker):
            self.maskers.append(masker)
            return super().mask(value, masker)

    monkeypatch.setattr(masking, "MaskingSession", RecordingSession)
    policy = compiled()
    event = {"transaction": "t1", "spans": [{"data": {"k": "v2"}}], "user": {"id": "3"}}
    mask_transaction_event(event, policy)
    assert len(sessions) == 1
    name, entry, leaf = sessions[0].maskers
    assert isinstance(entry, partial) and entry.func is masking._mask_entry and entry.args == ("k",)
    assert entry.keywords == {"masking_config": policy}
    assert name("a1") == "a[DIGITS]" and leaf("b2") == "b[DIGITS]"
    assert event == {"transaction": "t[DIGITS]", "spans": [{"data": {"k": "v[DIGITS]"}}], "user": {"id": "[DIGITS]"}}


def test_helpers_called_directly():
    policy = compiled()
    assert masking._mask_text("a1 b@c.d", policy) == "a[DIGITS] [EMAIL]"
    assert masking._is_denied("password_x", policy) is True
    assert masking._is_denied("my_password", policy) is False
    assert masking._mask_entry("token", 5, policy) == "[Redacted]"
    assert masking._mask_value(("1", (2, "3")), policy) == ["[DIGITS]", [2, "[DIGITS]"]]
    with MaskingSession(policy) as session:
        assert masking._mask_free_region({"a": ("1",)}, policy, session) == {"a": ["[DIGITS]"]}
        assert masking._mask_mapping({"password": "x", "b": "2"}, policy, session) == {"password": "[Redacted]", "b": "[DIGITS]"}


def test_failing_rule_raises_pattern_error_from_the_cause():
    with pytest.raises(MaskingPatternError) as info:
        masking._mask_text("boom", failing_policy())
    assert info.value.source.pattern == "BOOM" and isinstance(info.value.__cause__, ValueError)


def test_mutating_mapping_subclass_is_read_through_items():
    class Shifty(dict):
        def items(self):
            return [("k", "v1")]

    event = {"user": Shifty(other="x")}
    mask_transaction_event(event, compiled())
    assert event["user"] == {"k": "v[DIGITS]"} and type(event["user"]) is dict


class InterruptingPattern(RaisingPattern):
    def sub(self, repl, text):
        if "stop" in text:
            raise KeyboardInterrupt
        return super().sub(repl, text)


def test_base_exception_is_never_contained_and_passes_out_after_the_report():
    reports = []
    policy = CompiledMaskingConfig(
        rules=(CompiledMaskingRule(name="BOOM", pattern=InterruptingPattern(), placeholder="[BOOM]"),),
        deny_fields=CompiledDenyFields(fields=(), mask="[Redacted]"),
        mode=MaskingMode.FAIL_CLOSED, on_report=reports.append,
    )
    event = {"transaction": "boom", "spans": [{"data": {"k": ["stop"]}}]}
    with pytest.raises(KeyboardInterrupt):
        mask_transaction_event(event, policy)
    assert event["transaction"] == "[Dropped]" and len(reports) == 1


# --- pairs, appended spans and sessions that keep their maskers ----------------------------------


PAIR_REGIONS = {
    "user": lambda bag: {"user": bag},
    "request": lambda bag: {"request": {"headers": [bag]}},
    "root span data": lambda bag: {"contexts": {"trace": {"data": bag}}},
    "otel attributes": lambda bag: {"contexts": {"otel": {"attributes": bag}}},
    "span data": lambda bag: {"spans": [{"data": bag}]},
}


@pytest.mark.parametrize("region", PAIR_REGIONS)
def test_an_endless_pair_fails_at_its_third_item_in_every_mapping_region(region):
    pulled = []

    class EndlessPair(dict):
        def items(self):
            return iter([(pulled.append(1) or "x" for _ in iter(int, 1))])

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        mask_transaction_event(PAIR_REGIONS[region](EndlessPair()), compiled())
    assert len(pulled) == 3


def test_pairs_are_unpacked_as_python_unpacks_them():
    pulled = []

    def endless_pair():
        while True:
            pulled.append(1)
            yield "x"

    class OnePairThatNeverEnds(dict):
        def items(self):
            return [endless_pair()]

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        mask_transaction_event({"user": OnePairThatNeverEnds()}, compiled())
    assert len(pulled) == 3
    pulled.clear()
    with pytest.raises(ValueError, match="too many values to unpack"):
        mask_transaction_event({"spans": [{"data": OnePairThatNeverEnds()}]}, compiled())
    assert len(pulled) == 3


class _RaisingIter:
    def __iter__(self):
        raise TypeError("own iter failed")


@pytest.mark.parametrize("pair", [42, _RaisingIter(), ("a",)], ids=["non-iterable", "raising __iter__", "short"])
def test_a_bad_pair_fails_with_the_error_python_unpacking_gives(pair):
    class Pairs(dict):
        def items(self):
            return [pair]

    with pytest.raises((TypeError, ValueError)) as expected:
        key, value = pair
    with pytest.raises(type(expected.value)) as got:
        mask_transaction_event({"user": Pairs()}, compiled())
    assert str(got.value) == str(expected.value)


def test_a_span_appended_during_the_walk_is_masked():
    event = {"spans": []}

    class AppendingSpan(dict):
        def get(self, key, default=None):
            if key == "data" and len(event["spans"]) == 1:
                event["spans"].append({"description": "late a@b.io", "data": {"k": "v1"}})
            return super().get(key, default)

    event["spans"].append(AppendingSpan(description="first 1"))
    mask_transaction_event(event, compiled())
    assert event["spans"][0]["description"] == "first [DIGITS]"
    assert event["spans"][1] == {"description": "late [EMAIL]", "data": {"k": "v[DIGITS]"}}


@pytest.mark.parametrize("route", ["request", "user", "otel attributes", "span value"])
def test_a_span_appended_by_any_region_of_the_walk_is_masked(route):
    event = {"spans": [{"data": {}}]}

    class Appending(dict):
        def items(self):
            event["spans"].append({"description": "late a@b.io", "data": {"k": "v1"}})
            return super().items()

    class AppendingList(list):
        def __iter__(self):
            event["spans"].append({"description": "late a@b.io", "data": {"k": "v1"}})
            return super().__iter__()

    if route == "span value":
        event["spans"][0]["data"]["v"] = AppendingList(["x"])
    elif route == "otel attributes":
        event["contexts"] = {"otel": {"attributes": Appending(a="b")}}
    else:
        event[route] = Appending(a="b")
    mask_transaction_event(event, compiled())
    assert event["spans"][1] == {"description": "late [EMAIL]", "data": {"k": "v[DIGITS]"}}


def test_a_replaced_mask_that_calls_maskers_later_gets_one_per_entry(monkeypatch):
    pending = []

    def deferred(self, value, masker):
        pending.append((value, masker))
        return "[Pending]"

    monkeypatch.setattr(MaskingSession, "mask", deferred)
    policy = compiled()
    event = {"transaction": "t1", "spans": [{"data": {"password": "hunter2", "other": "x1"}}]}
    mask_transaction_event(event, policy)
    assert [masker(value) for value, masker in pending] == ["t[DIGITS]", "[Redacted]", "x[DIGITS]"]
    # The module's own session class gets native maskers, one per entry.
    assert pending[1][1] is not pending[2][1]
    assert [masker(value) for value, masker in pending] == ["t[DIGITS]", "[Redacted]", "x[DIGITS]"]


def test_a_mask_replaced_during_the_walk_still_gets_one_masker_per_entry(monkeypatch):
    # The walk starts with the session's own mask; a span's `get` swaps in one
    # that keeps its maskers for later.
    pending = []

    def deferred(self, value, masker):
        pending.append((value, masker))
        return "[Pending]"

    class SwappingSpan(dict):
        def get(self, key, default=None):
            if key == "data":
                monkeypatch.setattr(MaskingSession, "mask", deferred)
            return super().get(key, default)

    event = {"contexts": {"trace": SwappingSpan(data={"a": "x1"})},
             "spans": [{"data": {"password": "hunter2", "other": "y1", "api": "z1"}}]}
    mask_transaction_event(event, compiled())
    assert [masker(value) for value, masker in pending] == ["x[DIGITS]", "[Redacted]", "y[DIGITS]", "z[DIGITS]"]


def test_a_mask_replaced_after_entries_were_masked_gets_one_masker_per_entry(monkeypatch):
    # Entries of the root span go through the session's own mask first; the
    # child span's `get` then swaps in a mask that keeps its maskers.
    pending = []

    def deferred(self, value, masker):
        pending.append((value, masker))
        return "[Pending]"

    class SwappingSpan(dict):
        def get(self, key, default=None):
            if key == "data":
                monkeypatch.setattr(MaskingSession, "mask", deferred)
            return super().get(key, default)

    event = {"contexts": {"trace": {"data": {"a": "x1", "password": "p"}}},
             "spans": [SwappingSpan(data={"password": "hunter2", "other": "y1", "api": "z1"})]}
    mask_transaction_event(event, compiled())
    assert event["contexts"]["trace"]["data"] == {"a": "x[DIGITS]", "password": "[Redacted]"}
    assert [masker(value) for value, masker in pending] == ["[Redacted]", "y[DIGITS]", "z[DIGITS]"]


# --- JSON-valued generative-AI attributes ------------------------------------------------------

DEFAULT = CompiledMaskingConfig.from_masking_config(MaskingConfig())
GH_TOKEN = "ghp_" + "Z9y8X7w6V5u4T3s2R1q0P9o8N7m6L5k4J3i2"


@pytest.mark.parametrize(
    ("text", "secret"),
    [
        # The rules see the decoded strings: escapes hide nothing...
        ('[{"role": "user", "parts": [{"type": "text", "content": "token \\u0067hp_' + GH_TOKEN[4:] + '"}]}]', GH_TOKEN[4:]),
        ('{"aws_secret_access_key": "wJalrXUtnFEMI\\/K7MDENG\\/bPxRfiCYEXAMPLEKEY"}', "bPxRfiCYEXAMPLEKEY"),
        ('{"pass\\u0077ord": "hunter2"}', "hunter2"),
        # ...and a value right after an escape starts at a word boundary.
        ('["card:\\n4111 1111 1111 1111"]', "4111 1111"),
        ('["ip\\t203.0.113.9"]', "203.0.113.9"),
        ('["auth\\nBearer abcdefgh12345"]', "abcdefgh12345"),
        ('["npwp\\n01.234.567.8-901.234"]', "901.234"),
        # Masking keeps the JSON valid where the raw text's masking broke it.
        ('["hello\\nalice@example.com"]', "alice@example.com"),
        ('{"password": "hunter2", "api_key": "sk-live-0123456789"}', "hunter2"),
        ('{"card": 4111111111111111}', "4111111111111111"),
    ],
)
def test_json_valued_gen_ai_attribute_is_masked_decoded_and_stays_json(text, secret):
    class Key(str):
        pass

    for key in ("gen_ai.input.messages", "gen_ai.tool.call.arguments", "gen_ai.response.text",
                Key("gen_ai.output.messages")):
        event = {"spans": [{"data": {key: text}}]}
        mask_transaction_event(event, DEFAULT)
        masked = event["spans"][0]["data"][key]
        assert secret not in json.dumps(json.loads(masked), ensure_ascii=False)
    # Any other attribute keeps the value rules on its text.
    event = {"spans": [{"data": {"http.request.body": text}}]}
    mask_transaction_event(event, DEFAULT)
    assert event["spans"][0]["data"]["http.request.body"] == masking._mask_text(text, DEFAULT)


@pytest.mark.parametrize("text", ['{"a": [1, true, null, "plain"]}', "not json at all", "[1, 2", '"just text"'])
def test_json_valued_attribute_without_secrets_is_the_same_text(text):
    event = {"spans": [{"data": {"gen_ai.output.messages": text}}]}
    mask_transaction_event(event, DEFAULT)
    assert event["spans"][0]["data"]["gen_ai.output.messages"] is text


def _plain_reference():
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parent.parent / "bench" / "sentry_masking.py"
    spec = importlib.util.spec_from_file_location("sentry_masking_bench", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_native_walk_equals_the_plain_python_walk():
    import copy

    bench = _plain_reference()
    events = [bench.realistic_event(seed) for seed in (1, 7)]
    events.append({"spans": [{"data": {
        "gen_ai.input.messages": '[{"role": "user", "parts": [{"type": "tool_call", "arguments": '
                                 '{"pass\\u0077ord": "x", "n": 4111111111111111, "k": ["a@b.io", 1.5, null]}}]}]',
        "gen_ai.output.messages": '{"token": "abcdefgh123", "x\\u0040y.io": "\\u0067hp_' + GH_TOKEN[4:] + '"}',
        "gen_ai.tool.call.result": "[1, 2",
    }}]})
    for event in events:
        native = mask_transaction_event(copy.deepcopy(event), DEFAULT)
        plain = bench.plain_mask_transaction_event(copy.deepcopy(event), DEFAULT)
        assert json.dumps(native) == json.dumps(plain)
