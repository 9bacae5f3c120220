"""The before_send_transaction chain and the generative-AI conversion."""

import inspect
import json
from functools import partial

import pytest

from oxlo_observability.errors import BeforeSendTransactionError
from oxlo_observability.traces.backend.sentry.postprocess import chain, gen_ai_semconv
from oxlo_observability.traces.backend.sentry.postprocess.chain import _chain_before_send_transaction
from oxlo_observability.traces.backend.sentry.postprocess.gen_ai_semconv import (
    convert_otel_gen_ai_semconv_to_sentry_semconv as convert,
)
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, MaskingConfig, MaskingRule

POLICY = CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=(MaskingRule(name="DIGITS", pattern=r"\d+"),)))

M1 = (
    "The gen-AI conversion stage could not convert gen_ai.input.messages, so it was left unconverted. Emit "
    "gen_ai.input.messages as a JSON list of messages; if it is, report it to the Oxlo Observability team."
)
M2 = (
    "The gen-AI conversion stage could not render a gen_ai.input.messages part, so it was replaced with a "
    "placeholder. Report it to the Oxlo Observability team."
)
MASKING = (
    "The masking stage failed, so the transaction event was dropped. Correct masking_config; if it is correct, "
    "report it to the Oxlo Observability team."
)
USER = (
    "The application's before_send_transaction raised, so Sentry drops the transaction event. Fix the "
    "before_send_transaction hook."
)
CONVERSION = (
    "The gen-AI conversion stage failed, so the transaction event was sent as the conversion left it. Report it to "
    "the Oxlo Observability team."
)


def gen_ai_span(messages=None, op="chat", **extra):
    data = {"gen_ai.operation.name": op, **extra}
    if messages is not None:
        data["gen_ai.input.messages"] = messages if isinstance(messages, str) else json.dumps(messages)
    return {"op": "old", "data": data}


# --- chain -------------------------------------------------------------------------------------


def test_signatures():
    assert str(inspect.signature(_chain_before_send_transaction)) == "(user_before_send_transaction, masking_config, on_error)"
    assert str(inspect.signature(chain._build_masking_stage)) == "(masking_config, on_error)"
    assert str(inspect.signature(chain.gen_ai_semconv_stage)) == "(event, hint, *, on_error=None)"
    hook = _chain_before_send_transaction(None, None, None)
    assert hook.__name__ == "chained" and str(inspect.signature(hook)) == "(event, hint)"
    assert hook.__qualname__ == "_chain_before_send_transaction.<locals>.chained"
    assert str(inspect.signature(convert)) == "(event, hint, *, on_error=None)"


def test_full_chain_order_and_shared_hint():
    calls = []

    def user(event, hint):
        calls.append((json.dumps(event), hint))
        return event

    hint = {"h": 1}
    hook = _chain_before_send_transaction(user, POLICY, calls.append)
    event = {"transaction": "t1", "spans": [gen_ai_span(op="chat")]}
    assert hook(event, hint) is event
    # The application saw masked data, before the conversion ran.
    assert calls == [(json.dumps({"transaction": "t[DIGITS]", "spans": [gen_ai_span(op="chat")]}), hint)]
    assert event["spans"][0]["op"] == "gen_ai.chat"


def test_none_event_runs_no_stage():
    errors = []
    assert _chain_before_send_transaction(lambda e, h: pytest.fail(), POLICY, errors.append)(None, {}) is None
    assert errors == []


def test_masking_failure_drops_and_skips_later_stages():
    errors = []
    hook = _chain_before_send_transaction(lambda e, h: pytest.fail(), POLICY, errors.append)
    assert hook({"spans": 5}, {}) is None
    (error,) = errors
    assert isinstance(error, BeforeSendTransactionError) and str(error) == MASKING
    assert isinstance(error.__cause__, TypeError)
    # With no hook, the same failure drops silently.
    assert _chain_before_send_transaction(None, POLICY, None)({"spans": 5}, {}) is None


def test_user_hook_returning_none_or_another_object():
    errors = []
    assert _chain_before_send_transaction(lambda e, h: None, None, errors.append)({"spans": []}, {}) is None
    other = {"spans": [gen_ai_span(op="chat")]}
    assert _chain_before_send_transaction(lambda e, h: other, None, errors.append)({}, {}) is other
    assert other["spans"][0]["op"] == "gen_ai.chat" and errors == []


def test_user_hook_exception_is_reported_then_reraised():
    errors = []
    boom = ValueError("app")

    def user(event, hint):
        raise boom

    hook = _chain_before_send_transaction(user, None, errors.append)
    event = {"spans": [gen_ai_span(op="chat")]}
    with pytest.raises(ValueError) as info:
        hook(event, {})
    assert info.value is boom
    assert [str(e) for e in errors] == [USER] and errors[0].__cause__ is boom
    assert event["spans"][0]["op"] == "old"


def test_conversion_failure_sends_event_as_left():
    errors = []
    event = {"spans": [gen_ai_span(op="chat"), gen_ai_span(op=["unhashable"])]}
    assert _chain_before_send_transaction(None, None, errors.append)(event, {}) is event
    assert event["spans"][0]["op"] == "gen_ai.chat" and event["spans"][1]["op"] == "old"
    assert [str(e) for e in errors] == [CONVERSION] and isinstance(errors[0].__cause__, TypeError)


def _stages(hook):
    # The list the composed hook closes over.
    import gc

    (values,) = [r for r in gc.get_referents(hook) if isinstance(r, tuple)]
    (stages,) = values
    return stages


def test_stages_present():
    (only,) = _stages(_chain_before_send_transaction(None, None, None))
    assert isinstance(only, partial) and only.func is chain.gen_ai_semconv_stage and only.keywords == {"on_error": None}
    # Any policy object but None gets a masking stage, even a falsy one.
    stages = _stages(_chain_before_send_transaction(print, 0, None))
    assert [getattr(s, "__name__", None) for s in stages] == ["stage", "user_stage", None, "converted_stage"]


# --- conversion -----------------------------------------------------------------------------------


def test_conversion_of_messages_and_renames():
    messages = [
        {"role": "user", "parts": [
            {"type": "text", "content": "hé"},
            {"type": "reasoning", "content": "why"},
            {"type": "tool_call", "name": None, "arguments": {"a": ["ü"]}},
            {"type": "blob", "content": "aGVsbG8=", "mime_type": "image/png"},
            {"type": "blob", "content": "aGV\nsbG8="},
            {"type": "file", "file_id": "f1"},
            {"type": "uri", "uri": "http://x"},
            {"type": "mystery"},
            {"content": 5},
            {"type": "text", "content": 5},
            "not a part",
        ]},
        {"role": 1, "parts": [{"type": "text", "content": "dropped"}]},
    ]
    span = gen_ai_span(messages, **{
        "gen_ai.request.messages": "old",
        "gen_ai.usage.reasoning.output_tokens": 1,
        "gen_ai.usage.reasoning_tokens": 2,
        "gen_ai.tool.call.result": "r",
    })
    event = {"spans": [span, {"data": {"gen_ai.operation.name": "other"}, "op": "keep"}]}
    assert convert(event, None) is event
    data = span["data"]
    assert span["op"] == "gen_ai.chat"
    assert "gen_ai.input.messages" not in data
    assert json.loads(data["gen_ai.request.messages"]) == [
        {"role": "user", "content": "hé"},
        {"role": "user", "content": "[reasoning] why"},
        {"role": "user", "content": 'Tool Name:\nNone\n\nArguments:\n{\n  "a": [\n    "\\u00fc"\n  ]\n}'},
        {"role": "user", "content": "[blob: image/png, 5 bytes]"},
        {"role": "user", "content": "[blob: None, 9 bytes]"},
        {"role": "user", "content": "[file: None] f1"},
        {"role": "user", "content": "[] http://x"},
        {"role": "user", "content": "[mystery]"},
        {"role": "user", "content": "[None]"},
    ]
    assert "\\u00e9" in data["gen_ai.request.messages"]
    assert data["gen_ai.usage.output_tokens.reasoning"] == 2 and data["gen_ai.tool.output"] == "r"
    assert not {"gen_ai.usage.reasoning.output_tokens", "gen_ai.usage.reasoning_tokens", "gen_ai.tool.call.result"} & set(data)
    assert event["spans"][1] == {"data": {"gen_ai.operation.name": "other"}, "op": "keep"}


def test_unparseable_messages_deliver_m1_and_keep_data():
    errors = []
    span = gen_ai_span("[Redacted]", **{"gen_ai.output.messages": "out"})
    convert({"spans": [span]}, None, on_error=errors.append)
    assert [str(e) for e in errors] == [M1] and isinstance(errors[0].__cause__, json.JSONDecodeError)
    assert span["op"] == "gen_ai.chat"
    assert span["data"]["gen_ai.input.messages"] == "[Redacted]" and span["data"]["gen_ai.response.text"] == "out"


def test_unrenderable_part_becomes_placeholder_with_m2():
    errors = []
    deep = []
    for _ in range(100_000):
        deep = [deep]
    messages = json.dumps([{"role": "user", "parts": [{"type": "tool_call", "name": "f", "arguments": 1},
                                                      {"type": "text", "content": "ok"}]}])
    span = gen_ai_span(messages)
    original = gen_ai_semconv._extract_part_content

    def extract(part):
        if part.get("type") == "tool_call":
            json.dumps(deep)
        return original(part)

    gen_ai_semconv._extract_part_content = extract
    try:
        convert({"spans": [span]}, None, on_error=errors.append)
    finally:
        gen_ai_semconv._extract_part_content = original
    assert [str(e) for e in errors] == [M2] and isinstance(errors[0].__cause__, RecursionError)
    assert json.loads(span["data"]["gen_ai.request.messages"]) == [
        {"role": "user", "content": "[unconvertible part: type=tool_call, error=RecursionError. Contact Oxlo "
                                    "Observability team to look into this issue]"},
        {"role": "user", "content": "ok"},
    ]


@pytest.mark.parametrize("event, error", [({"spans": None}, TypeError), ({"spans": ["x"]}, AttributeError)])
def test_conversion_failures_that_propagate(event, error):
    with pytest.raises(error):
        convert(event, None)


@pytest.mark.parametrize("event", [None, {}, {"spans": []}])
def test_conversion_of_empty_events(event):
    before = json.dumps(event)
    assert convert(event, None) is event and json.dumps(event) == before


def test_base_exception_passes_out_of_the_chain_undelivered():
    errors = []

    def user(event, hint):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _chain_before_send_transaction(user, POLICY, errors.append)({"spans": []}, {})
    assert errors == []
