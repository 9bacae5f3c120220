"""Native walks on threads with small stacks: deep and self-containing values
take the roads a Python walk takes at its limit, never a crash. Each scenario
runs in a child interpreter; threads are made after threading.stack_size()."""

import os

import pytest

from child_process import run_child

# The sanitizer build's frames are several times larger: its native code
# does not fit the smallest stack the interpreter accepts.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
STACK_SIZES = ([] if SANITIZED else [32 * 1024]) + [64 * 1024, 128 * 1024]

PRELUDE = """
import sys, threading
sys.setrecursionlimit(1_000_000)  # only the stack left bounds the walks

def deep(n, leaf):
    value = leaf
    for _ in range(n):
        value = [value]
    return value

def on_small_stack(size, fn):
    threading.stack_size(size)
    box = []
    thread = threading.Thread(target=lambda: box.append(fn()))
    thread.start()
    thread.join()
    threading.stack_size(0)
    return box[0]
"""


@pytest.mark.parametrize("size", STACK_SIZES)
def test_sentry_walk(size):
    out = run_child(PRELUDE + f"""
from oxlo_observability.traces.backend.sentry.postprocess.masking import mask_transaction_event
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, DEFAULT_MASKING_CONFIG, MaskingConfig

reports = []
policy = CompiledMaskingConfig.from_masking_config(MaskingConfig(on_report=reports.append))

# Built and freed on the main thread: freeing a very deep value recurses in
# the interpreter itself.
user = {{"email": "a@b.io"}}
user["self"] = user
bag = ["a@b.io"]
bag.append(bag)
very_deep = [deep(20_000, "a@b.io"), deep(20_000, "x")]
events = [{{"user": user}}, {{"request": very_deep[0]}}, {{"request": deep(700, "a@b.io")}},
          {{"transaction": "t a@b.io", "spans": [{{"data": {{"loop": bag, "deep": very_deep[1], "ok": "a@b.io"}}}}]}}]

def run():
    results = []
    for event in events:
        try:
            mask_transaction_event(event, policy)
            leaf = event.get("request")
            while isinstance(leaf, list):
                leaf = leaf[0]
            results.append(["ok", event.get("transaction"), event.get("spans", [{{}}])[0].get("data"), leaf])
        except RecursionError:
            results.append(["RecursionError"])
    return results

results = on_small_stack({size}, run)
out({{"results": results, "reports": [[g.error_type for g in r.groups] for r in reports]}})
""")
    user, very_deep, request, spans = out["results"]
    assert user == ["RecursionError"] and very_deep == ["RecursionError"]
    # About 700 levels: as deep as the stack allows, else the walk's own error.
    assert request in (["RecursionError"], ["ok", None, None, "[EMAIL]"])
    assert spans[:2] == ["ok", "t [EMAIL]"] and spans[3] is None
    data = spans[2]
    assert data["loop"] == "[Dropped]" and data["ok"] == "[EMAIL]"
    assert data["deep"] == "[Dropped]"
    assert out["reports"][-1] == ["RecursionError"]


@pytest.mark.parametrize("size", STACK_SIZES)
def test_sentry_sdk_end_to_end(size):
    # The real SDK serialises the event (cutting depth and cycles) and calls the
    # chain on the thread that ends the root span.
    out = run_child(PRELUDE + f"""
import sentry_sdk
from opentelemetry.sdk.trace import TracerProvider
from sentry_ingest import SentryIngest
from oxlo_observability.traces.backend.sentry import SentryBackendConfig, init_sentry
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, DEFAULT_MASKING_CONFIG

ingest = SentryIngest()
errors = []
provider = TracerProvider()
init_sentry(SentryBackendConfig(dsn=ingest.dsn, on_error=errors.append), provider,
            CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG))
tracer = provider.get_tracer("t")

def run():
    user = {{"email": "a@b.io"}}
    user["self"] = user
    sentry_sdk.set_user(user)
    with tracer.start_as_current_span("root a@b.io"):
        with tracer.start_as_current_span("child") as child:
            child.set_attribute("nested", ["a@b.io", "c@d.io"])
    sentry_sdk.flush()
    return True

on_small_stack({size}, run)
(event,) = ingest.wait(1)
out({{"raw_has_secret": b"a@b.io" in ingest.raw(), "transaction": event["transaction"], "errors": [str(e) for e in errors]}})
""")
    assert out == {"raw_has_secret": False, "transaction": "root [EMAIL]", "errors": []}


@pytest.mark.parametrize("size", STACK_SIZES)
def test_otlp_exporter(size):
    # The span is made directly: the SDK's own attribute cleaning of such
    # values needs more stack than these threads have.
    out = run_child(PRELUDE + f"""
from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from otlp_receivers import HttpReceiver
from oxlo_observability.traces.backend.opentelemetry import RedactedSpanExporter
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, MaskingConfig

reports = []
receiver = HttpReceiver()
exporter = RedactedSpanExporter(OTLPSpanExporter(endpoint=receiver.endpoint),
                                CompiledMaskingConfig.from_masking_config(MaskingConfig(on_report=reports.append)))
with TracerProvider().get_tracer("t").start_as_current_span("span") as template:
    pass
loop = ["a@b.io"]
loop.append(loop)
span = ReadableSpan(name="span", context=template.get_span_context(), resource=template.resource,
                    attributes={{"loop": loop, "deep": deep(20_000, "a@b.io"), "ok": "a@b.io"}},
                    instrumentation_scope=template.instrumentation_scope,
                    start_time=template.start_time, end_time=template.end_time)
result = on_small_stack({size}, lambda: exporter.export([span]).name)
(received,) = receiver.wait_for_spans(1)
out({{"result": result, "attributes": received["attributes"],
      "reports": [[g.error_type for g in r.groups] for r in reports]}})
""")
    assert out["result"] == "SUCCESS"
    assert out["attributes"] == {"loop": "[Dropped]", "deep": "[Dropped]", "ok": "[EMAIL]"}
    assert out["reports"] == [["RecursionError"]]


@pytest.mark.parametrize("size", STACK_SIZES)
def test_function_instrumentor_trimming(size):
    out = run_child(PRELUDE + f"""
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor

exporter = InMemorySpanExporter()
provider = TracerProvider()
provider.add_span_processor(SimpleSpanProcessor(exporter))
trace.set_tracer_provider(provider)

def echo(value):
    return value

errors = []
FunctionsInstrumentor().instrument(methods=[echo], collect_input=True, collect_output=True,
                                   on_error=lambda e: errors.append(type(e.__cause__).__name__))
import __main__

def run():
    loop = {{"k": "v"}}
    loop["self"] = loop
    results = []
    for value in (loop, deep(700, "x"), deep(90, "x"), {{"a": [1, {{"b": "c"}}]}}):
        results.append(__main__.echo(value) is value)
    return results

results = on_small_stack({size}, run)
spans = exporter.get_finished_spans()
out({{"results": results, "errors": errors, "last": dict(spans[-1].attributes)}})
""")
    assert out["results"] == [True] * 4
    # Every capture that could not be converted failed alone; the calls went on.
    assert set(out["errors"]) <= {"RecursionError"} and len(out["errors"]) >= 4
    assert out["last"] == {"input.args[0]": "{'a': ['1', {'b': 'c'}]}", "output": "{'a': ['1', {'b': 'c'}]}"}


NESTED_PATTERNS = {
    "groups": "(?:" * 95 + "secret" + ")" * 95,
    "alternatives": "".join(f"(?:x{i}|" for i in range(100)) + "secret" + ")" * 100,
    "repeats": "(?:a?" * 60 + "secret" + ")+" * 60,
    # A bracket in a comment must not hide the groups after it.
    "after a comment": "(?#[)" + "(" * 300 + "secret" + ")" * 300,
    "after a verbose comment": "(?x)# [\n" + "(" * 300 + "secret" + ")" * 300,
    "after a comment in a verbose group": "(?x:# [\n" + "(" * 300 + "secret" + ")" * 301,
}


@pytest.mark.parametrize("size", STACK_SIZES)
@pytest.mark.parametrize("shape", NESTED_PATTERNS)
@pytest.mark.parametrize("compiled_where", ["small stack", "main thread"])
def test_policy_compiled_and_applied_on_a_small_stack(size, shape, compiled_where):
    # The value rules' native accelerator parses and analyses each rule's
    # expression tree once per policy, on the thread that first applies it.
    out = run_child(PRELUDE + f"""
from oxlo_observability.traces.backend.sentry.postprocess.masking import _mask_text
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, MaskingConfig, MaskingRule

nested = MaskingRule(name="NESTED", pattern={NESTED_PATTERNS[shape]!r})
policy = CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=(nested,)))
if {compiled_where == "main thread"}:
    _mask_text("warm", policy)

def run():
    return _mask_text("a secret here", policy)

out(on_small_stack({size}, run))
""")
    assert out == "a [NESTED] here"


@pytest.mark.parametrize("size", STACK_SIZES)
@pytest.mark.parametrize("with_policy", [True, False])
def test_deep_gen_ai_json_text(size, with_policy):
    # Masking reads JSON text without recursing, to any depth; the conversion
    # decodes it with json's own decoder, which recurses on the C stack once
    # per level of the text, whatever the recursion limit says.
    out = run_child(PRELUDE + f"""
from oxlo_observability.traces.backend.sentry.postprocess.chain import _chain_before_send_transaction
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, MaskingConfig

reports, errors = [], []
policy = CompiledMaskingConfig.from_masking_config(MaskingConfig(on_report=reports.append)) if {with_policy} else None
chained = _chain_before_send_transaction(None, policy, errors.append)

def messages(n, leaf):
    return "[" * n + '{{"role": "user", "parts": [{{"type": "text", "content": "' + leaf + '"}}]}}' + "]" * n

def run():
    results = []
    for n in (3000, 700, 0):
        text = messages(n, "a@b.io") if n else "[" + messages(0, "mail a@b.io") + "]"
        data = {{"gen_ai.operation.name": "chat", "gen_ai.input.messages": text,
                 "gen_ai.output.messages": "{{" * n + "}}" * n, "gen_ai.tool.call.arguments": "[" * n}}
        event = {{"transaction": "t", "spans": [{{"op": "chat", "data": data}}]}}
        results.append(chained(event, {{}})["spans"][0])
    return results

results = on_small_stack({size}, run)
out({{"results": results, "errors": [type(e.__cause__).__name__ for e in errors],
      "reports": [g.error_type for r in reports for g in r.groups]}})
""")
    deep, middle, flat = out["results"]
    # A flat document converts (and is masked) as on any stack.
    assert flat["op"] == "gen_ai.chat"
    content = '[{"role": "user", "content": "mail [EMAIL]"}]' if with_policy else \
        '[{"role": "user", "content": "mail a@b.io"}]'
    assert flat["data"]["gen_ai.request.messages"] == content
    leaf = "[EMAIL]" if with_policy else "a@b.io"
    # Too deep for json's decoder on this stack: that span's conversion fails
    # and is reported, the event goes on; masking never fails on depth.
    assert "RecursionError" in out["errors"] and out["reports"] == []
    assert deep["data"]["gen_ai.input.messages"] == messages(3000, leaf)
    assert deep["data"]["gen_ai.response.text"] == "{" * 3000 + "}" * 3000
    assert deep["data"]["gen_ai.tool.input"] == "[" * 3000
    assert middle["data"]["gen_ai.input.messages"] == messages(700, leaf)



@pytest.mark.parametrize(("size", "brackets"), [(128 * 1024, 1000), (256 * 1024, 5000), (1024 * 1024, 9000)])
def test_credential_rule_output_is_never_read_as_json(size, brackets):
    # Valid JSON of depth 1: the credential rule eats the backslash of the
    # escaped quote, so its output, were it parsed again, would nest as deep
    # as the brackets inside the string.
    text = '{"password": "x\\": ' + "[" * brackets + '"}'
    out = run_child(PRELUDE + f"""
from oxlo_observability.traces.backend.sentry.postprocess.chain import _chain_before_send_transaction
from oxlo_observability.traces.backend.sentry.postprocess.masking import (
    _mask_converted_gen_ai_attributes, mask_transaction_event)
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, MaskingConfig

reports, errors = [], []
policy = CompiledMaskingConfig.from_masking_config(MaskingConfig(on_report=reports.append))
text = {text!r}

def run():
    event = {{"spans": [{{"data": {{"gen_ai.tool.call.arguments": text}}}}]}}
    walked = mask_transaction_event(event, policy)["spans"][0]["data"]["gen_ai.tool.call.arguments"]
    event = {{"spans": [{{"data": {{"gen_ai.operation.name": "execute_tool", "gen_ai.tool.call.arguments": text}}}}]}}
    chained = _chain_before_send_transaction(None, policy, errors.append)(event, {{}})["spans"][0]["data"]
    event = {{"spans": [{{"data": {{"gen_ai.tool.input": text}}}}]}}
    last = _mask_converted_gen_ai_attributes(event, policy)["spans"][0]["data"]["gen_ai.tool.input"]
    return [walked, chained["gen_ai.tool.input"], last]

out({{"results": on_small_stack({size}, run), "reports": len(reports), "errors": len(errors)}})
""")
    masked = '{"password": "[GENERIC_CREDENTIAL_KV]\\": ' + "[" * brackets + '"}'
    assert out == {"results": [masked] * 3, "reports": 0, "errors": 0}

def messages(n, leaf):
    return "[" * n + '{"role": "user", "parts": [{"type": "text", "content": "' + leaf + '"}]}' + "]" * n
