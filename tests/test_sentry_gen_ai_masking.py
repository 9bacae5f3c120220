"""What the generative-AI conversion writes leaves the process masked: the
masking stage masks JSON-valued gen-AI attributes decoded (keeping them valid
JSON), and after the conversion the chain masks what it wrote, under the
names it gave them."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from oxlo_observability.traces.backend.sentry.postprocess.chain import _chain_before_send_transaction
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, DenyFields, MaskingConfig, MaskingMode

GH_TAIL = "Z9y8X7w6V5u4T3s2R1q0P9o8N7m6L5k4J3i2"
DEFAULT = CompiledMaskingConfig.from_masking_config(MaskingConfig())
SENTRY_NAMES_DENIED = CompiledMaskingConfig.from_masking_config(
    MaskingConfig(deny_fields=DenyFields(fields=("gen_ai.request.messages", "gen_ai.response.text", "gen_ai.tool.input")))
)


def message(*parts):
    return [{"role": "user", "parts": list(parts)}]


def text(content):
    return {"type": "text", "content": content}


# Each: the input messages as JSON text (escapes written by hand), and the
# secrets that must not come out.
INPUT_CASES = {
    "escaped_github_token": (
        '[{"role": "user", "parts": [{"type": "text", "content": "use \\u0067hp_' + GH_TAIL + '"}]}]', [GH_TAIL]),
    "escaped_slash_in_aws_secret": (
        '[{"role": "user", "parts": [{"type": "text", "content": '
        '"aws_secret_access_key=wJalrXUtnFEMI\\/K7MDENG\\/bPxRfiCYEXAMPLEKEY"}]}]', ["bPxRfiCYEXAMPLEKEY"]),
    "escaped_key_in_tool_arguments": (
        '[{"role": "assistant", "parts": [{"type": "tool_call", "name": "login", '
        '"arguments": {"pass\\u0077ord": "hunter2"}}]}]', ["hunter2"]),
    "values_after_escapes": (
        json.dumps(message(text("card\n4111 1111 1111 1111\tip\t203.0.113.9\nBearer abcdefgh12345\n"
                                "Basic dXNlcjpwYXNzd29yZA==\nnpwp\n01.234.567.8-901.234"))),
        ["4111 1111", "203.0.113.9", "abcdefgh12345", "dXNlcjpwYXNzd29yZA", "01.234.567.8"]),
    "email_at_line_start": (json.dumps(message(text("hello\nalice@example.com"))), ["alice@example.com"]),
    "tool_call_with_credentials": (
        json.dumps(message({"type": "tool_call", "name": "db", "arguments": {"password": "hunter2", "api_key": "k-0123456789"}})),
        ["hunter2", "k-0123456789"]),
    "escape_inside_tool_arguments": (
        json.dumps(message({"type": "tool_call", "name": "pay", "arguments": {"note": "card:\n4111 1111 1111 1111"}})),
        ["4111 1111"]),
    # json.dumps writes NaN for a float that is not finite; the text is still
    # JSON, so the JSON-encoded body is masked before the conversion renders
    # it one escape deeper, as beside a finite number.
    "json_encoded_credential_beside_nan": (
        json.dumps(message({"type": "tool_call", "name": "http", "arguments": {
            "status": float("nan"), "body": json.dumps({"password": "hunter2pw"})}})), ["hunter2pw"]),
    "json_encoded_credential_beside_a_finite_number": (
        json.dumps(message({"type": "tool_call", "name": "http", "arguments": {
            "status": 12.5, "body": json.dumps({"password": "hunter2pw"})}})), ["hunter2pw"]),
}


def chain_event(input_messages):
    return {"spans": [{"op": "old", "data": {
        "gen_ai.operation.name": "chat",
        "gen_ai.input.messages": input_messages,
        "gen_ai.output.messages": '[{"role": "assistant", "parts": [{"type": "text", "content": "\\u0067hp_' + GH_TAIL + '"}]}]',
        "gen_ai.tool.call.arguments": '{"pass\\u0077ord": "hunter2"}',
    }}]}


@pytest.mark.parametrize("case", INPUT_CASES, ids=list(INPUT_CASES))
def test_conversion_brings_back_nothing_the_policy_masks(case):
    input_messages, secrets = INPUT_CASES[case]
    errors, seen = [], []

    def hook(event, hint):
        seen.append(json.dumps(event))
        return event

    event = _chain_before_send_transaction(hook, DEFAULT, errors.append)(chain_event(input_messages), {})
    data = event["spans"][0]["data"]
    # Converted: the masked JSON stayed JSON, so no span failed its conversion.
    assert errors == [] and "gen_ai.input.messages" not in data and event["spans"][0]["op"] == "gen_ai.chat"
    entries = json.loads(data["gen_ai.request.messages"])
    shown = json.dumps([entries, json.loads(data["gen_ai.response.text"]), json.loads(data["gen_ai.tool.input"])],
                       ensure_ascii=False)
    for secret in secrets + [GH_TAIL, "hunter2"]:
        assert secret not in shown
        # The application's hook saw the event masked, before the conversion.
        assert secret not in json.loads(json.dumps(seen[0]))


def test_deny_patterns_apply_under_the_names_sentry_shows():
    errors = []
    event = chain_event(json.dumps(message(text("hi"))))
    event["spans"][0]["data"]["gen_ai.tool.call.result"] = "result"
    _chain_before_send_transaction(None, SENTRY_NAMES_DENIED, errors.append)(event, {})
    data = event["spans"][0]["data"]
    assert errors == []
    assert data["gen_ai.request.messages"] == "[Redacted]"
    assert data["gen_ai.response.text"] == "[Redacted]" and data["gen_ai.tool.input"] == "[Redacted]"
    assert data["gen_ai.tool.output"] == "result"


@pytest.mark.parametrize(("otel_name", "sentry_name"), [
    ("gen_ai.usage.cache_read.input_tokens", "gen_ai.usage.input_tokens.cached"),
    ("gen_ai.usage.cache_creation.input_tokens", "gen_ai.usage.input_tokens.cache_write"),
    ("gen_ai.usage.reasoning_tokens", "gen_ai.usage.output_tokens.reasoning"),
    ("gen_ai.tool.call.result", "gen_ai.tool.output"),
])
def test_deny_patterns_apply_to_every_renamed_attribute(otel_name, sentry_name):
    policy = CompiledMaskingConfig.from_masking_config(MaskingConfig(deny_fields=DenyFields(fields=(sentry_name,))))
    event = {"spans": [{"data": {"gen_ai.operation.name": "chat", otel_name: "secret"}}]}
    _chain_before_send_transaction(None, policy, None)(event, {})
    assert event["spans"][0]["data"] == {"gen_ai.operation.name": "chat", sentry_name: "[Redacted]"}


def test_converted_attribute_whose_masking_fails_falls_back_by_mode():
    import re

    class Raising:
        pattern = "boom"

        def sub(self, repl, text):
            if "boom" in text:
                raise ValueError("exploded")
            return text

    from oxlo_observability.traces.masking.config import CompiledDenyFields, CompiledMaskingRule

    reports = []
    policy = CompiledMaskingConfig(
        rules=(CompiledMaskingRule(name="BOOM", pattern=Raising(), placeholder="[BOOM]"),),
        deny_fields=CompiledDenyFields(fields=(re.compile("nothing"),), mask="[Redacted]"),
        mode=MaskingMode.FAIL_CLOSED, on_report=reports.append,
    )
    event = {"spans": [{"data": {"gen_ai.operation.name": "chat", "gen_ai.tool.call.result": "boom"}}]}
    # The masking stage drops the OpenTelemetry value, so plant it afterwards.
    def plant(event, hint):
        event["spans"][0]["data"]["gen_ai.tool.call.result"] = "boom later"
        return event

    _chain_before_send_transaction(plant, policy, None)(event, {})
    assert event["spans"][0]["data"]["gen_ai.tool.output"] == "[Dropped]"
    assert len(reports) == 2


def test_no_policy_no_masking_after_the_conversion():
    event = chain_event(json.dumps(message(text("mail alice@example.com"))))
    _chain_before_send_transaction(None, None, None)(event, {})
    assert json.loads(event["spans"][0]["data"]["gen_ai.request.messages"]) == [
        {"role": "user", "content": "mail alice@example.com"}]


CHILD = textwrap.dedent(
    """
    import json, os, sys
    import sentry_sdk
    from opentelemetry.sdk.trace import TracerProvider
    from oxlo_observability.traces.backend.sentry import SentryBackendConfig, init_sentry
    from oxlo_observability.traces.masking.config import CompiledMaskingConfig, DenyFields, MaskingConfig

    # Not in argv: the SDK sends argv in the event's "extra".
    dsn, deny, cases = sys.argv[1], json.loads(os.environ["DENY"]), json.loads(os.environ["CASES"])
    seen, errors = [], []

    def hook(event, hint):
        seen.append(json.dumps(event, default=str))
        return event

    provider = TracerProvider()
    init_sentry(SentryBackendConfig(dsn=dsn, before_send_transaction=hook, on_error=lambda e: errors.append(str(e))),
                provider, CompiledMaskingConfig.from_masking_config(MaskingConfig(deny_fields=DenyFields(fields=tuple(deny)))))
    tracer = provider.get_tracer("llm")
    with tracer.start_as_current_span("agent"):
        for name, (messages, output, arguments) in cases.items():
            with tracer.start_as_current_span(name) as span:
                span.set_attribute("gen_ai.operation.name", "chat")
                span.set_attribute("gen_ai.input.messages", messages)
                span.set_attribute("gen_ai.output.messages", output)
                span.set_attribute("gen_ai.tool.call.arguments", arguments)
    sentry_sdk.flush()
    print(json.dumps({"seen": seen, "errors": errors}))
    """
)


def run_child(ingest, deny, cases):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SENTRY_")}
    env.update(DENY=json.dumps(deny), CASES=json.dumps(cases))
    r = subprocess.run([sys.executable, "-c", CHILD, ingest.dsn],
                       capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_real_sdk_sends_converted_spans_masked(ingest):
    output = '[{"role": "assistant", "parts": [{"type": "text", "content": "\\u0067hp_' + GH_TAIL + '"}]}]'
    arguments = '{"pass\\u0077ord": "hunter2"}'
    cases = {name: [messages, output, arguments] for name, (messages, _) in INPUT_CASES.items()}
    out = run_child(ingest, [], cases)
    (event,) = ingest.wait(1)
    raw = ingest.raw().decode()
    secrets = {s for _, found in INPUT_CASES.values() for s in found} | {GH_TAIL, "hunter2"}
    for secret in secrets:
        where = raw.find(secret)
        assert where < 0, (secret, raw[max(0, where - 300):where + 100])
        assert secret not in out["seen"][0]
    # Every span converted: no conversion error was delivered.
    assert out["errors"] == []
    for span in event["spans"]:
        assert span["op"] == "gen_ai.chat" and "gen_ai.input.messages" not in span["data"]
        json.loads(span["data"]["gen_ai.request.messages"])
        json.loads(span["data"]["gen_ai.response.text"])


def test_real_sdk_applies_deny_patterns_under_sentry_names(ingest):
    cases = {"chat": [json.dumps(message(text("hello"))), '["out"]', '{"q": 1}']}
    out = run_child(ingest, ["gen_ai.request.messages", "gen_ai.response.text", "gen_ai.tool.input"], cases)
    (event,) = ingest.wait(1)
    (span,) = event["spans"]
    assert out["errors"] == []
    assert span["data"]["gen_ai.request.messages"] == "[Redacted]"
    assert span["data"]["gen_ai.response.text"] == "[Redacted]" and span["data"]["gen_ai.tool.input"] == "[Redacted]"
