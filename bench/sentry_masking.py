"""Sentry transaction-event masking: the native masker against a plain-Python
implementation of the same walk, on one realistic transaction event (50 spans
with attributes, contexts, tags, breadcrumbs, request and user data) under the
default policy. The two outputs are checked identical before timing.

Run: .venv/bin/python bench/sentry_masking.py
"""

import copy
import json
import random
import time
from collections.abc import Mapping, Sequence
from functools import partial
from json.encoder import encode_basestring

from oxlo_observability.traces.backend.sentry.postprocess.masking import mask_transaction_event
from oxlo_observability.traces.masking.config import DEFAULT_MASKING_CONFIG, CompiledMaskingConfig
from oxlo_observability.traces.masking.session import MaskingPatternError, MaskingSession

POLICY = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)


# ---------------------------------------------------------------------------
# Plain-Python masker: the straightforward implementation of the same walk.

_FREE_REGIONS = ("request", "user")


def plain_mask_transaction_event(event, masking_config):
    with MaskingSession(masking_config) as session:
        _mask_transaction_name(event, masking_config, session)
        contexts = event.get("contexts")
        if isinstance(contexts, dict):
            trace = contexts.get("trace")
            _mask_span(trace, masking_config, session)
            if isinstance(trace, dict):
                _mask_transaction_name(trace.get("dynamic_sampling_context"), masking_config, session)
            _mask_otel_context(contexts.get("otel"), masking_config, session)
        for span in event.get("spans") or []:
            _mask_span(span, masking_config, session)
        for region in _FREE_REGIONS:
            if region in event:
                event[region] = _mask_free_region(event[region], masking_config, session)
    return event


def _mask_transaction_name(context, masking_config, session):
    if isinstance(context, dict) and isinstance(context.get("transaction"), str):
        context["transaction"] = session.mask(context["transaction"], partial(_mask_text, masking_config=masking_config))


def _mask_free_region(value, masking_config, session):
    if isinstance(value, str):
        return session.mask(value, partial(_mask_text, masking_config=masking_config))
    if isinstance(value, Mapping):
        return {k: _mask_free_region(v, masking_config, session) for k, v in value.items()}
    if isinstance(value, Sequence) and not isinstance(value, (bytes, bytearray)):
        return [_mask_free_region(v, masking_config, session) for v in value]
    return value


def _mask_otel_context(otel_context, masking_config, session):
    if isinstance(otel_context, dict) and isinstance(otel_context.get("attributes"), dict):
        otel_context["attributes"] = _mask_mapping(otel_context["attributes"], masking_config, session)


def _mask_span(span, masking_config, session):
    if not isinstance(span, dict):
        return
    if isinstance(span.get("data"), dict):
        span["data"] = _mask_mapping(span["data"], masking_config, session)
    for key in ("op", "description"):
        if isinstance(span.get(key), str):
            span[key] = session.mask(span[key], partial(_mask_text, masking_config=masking_config))


def _mask_mapping(mapping, masking_config, session):
    out = {}
    for key, value in mapping.items():
        out[key] = session.mask(value, partial(_mask_entry, key, masking_config=masking_config))
    return out


_GEN_AI_JSON_ATTRIBUTES = frozenset({
    "gen_ai.input.messages", "gen_ai.output.messages", "gen_ai.tool.call.arguments", "gen_ai.tool.call.result",
    "gen_ai.request.messages", "gen_ai.response.text", "gen_ai.tool.input", "gen_ai.tool.output",
})


def _mask_entry(key, value, masking_config):
    if isinstance(key, str) and _is_denied(key, masking_config):
        return masking_config.deny_fields.mask
    if isinstance(key, str) and isinstance(value, str) and key in _GEN_AI_JSON_ATTRIBUTES:
        return _mask_json_text(value, masking_config)
    return _mask_value(value, masking_config)


def _mask_json_text(text, masking_config):
    stripped = text.lstrip(" \t\n\r")
    if not stripped or stripped[0] not in '{["-0123456789tfnNI':
        return _mask_text(text, masking_config)
    try:
        decoded = json.loads(text)
    except ValueError:
        return _mask_text(text, masking_config)
    changed = []
    masked = _mask_json_node(decoded, masking_config, changed)
    return json.dumps(masked) if changed else text


def _json_scalar(value):
    return encode_basestring(value) if isinstance(value, str) else json.dumps(value)


def _mask_json_node(node, masking_config, changed):
    if isinstance(node, str) or (type(node) in (int, float)):
        text = node if isinstance(node, str) else _json_scalar(node)
        masked = _mask_text(text, masking_config)
        if masked == text:
            return node
        changed.append(True)
        return masked
    if type(node) is list:
        return [_mask_json_node(item, masking_config, changed) for item in node]
    if type(node) is not dict:
        return node
    out = {}
    for key, value in node.items():
        masked_key = _mask_text(key, masking_config)
        if masked_key != key:
            changed.append(True)
        masked_value = _mask_json_node(value, masking_config, changed)
        if not isinstance(masked_value, (dict, list)):
            pair = f"{_json_scalar(masked_key)}: {_json_scalar(masked_value)}"
            masked_pair = _mask_text(pair, masking_config)
            if masked_pair != pair:
                changed.append(True)
                masked_key, masked_value = _resolve_pair(masked_pair, masked_key)
        out[masked_key] = masked_value
    return out


def _resolve_pair(masked_pair, key):
    try:
        member = json.loads("{" + masked_pair + "}")
    except ValueError:
        member = None
    if type(member) is dict and len(member) == 1:
        return next(iter(member.items()))
    value = masked_pair[1:] if masked_pair.startswith('"') else masked_pair
    return key, value[:-1] if value.endswith('"') else value


def _mask_value(value, masking_config):
    if isinstance(value, str):
        return _mask_text(value, masking_config)
    if isinstance(value, Sequence) and not isinstance(value, (bytes, bytearray)):
        return [_mask_value(v, masking_config) for v in value]
    return value


def _mask_text(text, masking_config):
    for rule in masking_config.rules:
        try:
            text = rule.pattern.sub(rule.placeholder, text)
        except Exception as exc:
            raise MaskingPatternError(kind="rule", pattern=rule.name) from exc
    return text


def _is_denied(key, masking_config):
    for pattern in masking_config.deny_fields.fields:
        try:
            if pattern.match(key) is not None:
                return True
        except Exception as exc:
            raise MaskingPatternError(kind="deny_field", pattern=pattern.pattern) from exc
    return False


# ---------------------------------------------------------------------------
# One realistic transaction event, as the Sentry SDK hands it over.

WORDS = ("order checkout payment cart user session product invoice shipping customer request response "
         "token budget model prompt summary").split()


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def span_data(rng, i):
    kind = i % 5
    if kind == 0:
        path = f"/api/v1/{rng.choice(WORDS)}/{rng.randint(1, 10**6)}"
        return f"GET {path}", "http.client", {
            "http.request.method": "GET", "url.full": f"https://api.example.com{path}?page=2",
            "http.response.status_code": 200, "server.address": "api.example.com", "thread.name": "MainThread",
            "http.request.header.accept": ["application/json"],
        }
    if kind == 1:
        stmt = f"SELECT id, email FROM users WHERE tenant_id = {rng.randint(1, 999)} AND email = $1 LIMIT 20"
        return stmt, "db", {"db.system": "postgresql", "db.statement": stmt, "db.name": "app",
                            "server.address": "db.internal", "thread.id": str(rng.randint(10**14, 10**15))}
    if kind == 2:
        prompt = words(rng, 60) + (f" my email is user{i}@example.com" if rng.random() < 0.3 else "")
        return "chat gpt-4o", "gen_ai.chat", {
            "gen_ai.operation.name": "chat", "gen_ai.request.model": "gpt-4o",
            "gen_ai.input.messages": json.dumps([{"role": "user", "parts": [{"type": "text", "content": prompt}]}]),
            "gen_ai.output.messages": words(rng, 80), "gen_ai.usage.input_tokens": rng.randint(10, 4000),
        }
    if kind == 3:
        return "render template", "template.render", {"template.name": "checkout.html", "items": rng.randint(1, 9)}
    return "POST /payments", "http.client", {
        "url.full": f"https://pay.example.com/v2/charge?id={rng.randint(1, 10**9)}",
        "http.request.body": json.dumps({"card": "4111 1111 1111 1111", "amount": rng.randint(1, 999)}),
        "http.response.status_code": 201,
    }


def realistic_event(seed=7):
    rng = random.Random(seed)
    spans = []
    for i in range(50):
        description, op, data = span_data(rng, i)
        spans.append({
            "trace_id": "a055dfda09ae34f22ed3c139331c310c", "span_id": f"{i:016x}",
            "parent_span_id": "2f2502d2a874c626", "same_process_as_parent": True, "op": op,
            "description": description, "start_timestamp": "2026-12-14T21:09:17.984735Z",
            "timestamp": "2026-12-14T21:09:17.985435Z", "origin": "auto.otel", "data": data,
        })
    root_attributes = {"http.request.method": "POST", "url.path": "/checkout", "client.address": "10.1.2.3",
                       "enduser.id": "alice@example.com", "http.response.status_code": 200}
    return {
        "type": "transaction",
        "transaction": "POST /checkout/alice@example.com",
        "transaction_info": {"source": "custom"},
        "contexts": {
            "trace": {
                "trace_id": "a055dfda09ae34f22ed3c139331c310c", "span_id": "2f2502d2a874c626",
                "op": "http.server", "description": "POST /checkout", "origin": "auto.otel",
                "data": dict(root_attributes, **{"thread.name": "MainThread"}),
                "dynamic_sampling_context": {"trace_id": "a055dfda09ae34f22ed3c139331c310c",
                                             "transaction": "POST /checkout/alice@example.com",
                                             "public_key": "public", "sample_rate": "1.0"},
            },
            "otel": {"attributes": dict(root_attributes),
                     "resource": {"service.name": "shop", "telemetry.sdk.version": "1.45.2"}},
            "runtime": {"name": "CPython", "version": "3.13.0"},
        },
        "tags": {"region": "ap-southeast-3", "tenant": "42"},
        "breadcrumbs": {"values": [{"category": "http", "message": f"GET /cart/{i}", "level": "info",
                                    "data": {"status_code": 200}} for i in range(20)]},
        "spans": spans,
        "request": {
            "url": "https://shop.example.com/checkout", "method": "POST",
            "query_string": "ref=mail&email=alice@example.com",
            "headers": {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0", "Accept": "application/json",
                        "Cookie": "session=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
                        "X-Forwarded-For": "203.0.113.9"},
            "data": {"items": [{"sku": f"SKU-{i}", "qty": i % 3 + 1} for i in range(10)],
                     "phone": "+6281234567890", "note": words(rng, 30)},
            "env": {"REMOTE_ADDR": "203.0.113.9", "SERVER_NAME": "shop"},
        },
        "user": {"id": "u-1", "email": "alice@example.com", "ip_address": "203.0.113.9", "username": "alice"},
        "extra": {"sys.argv": ["app.py"]},
        "sdk": {"name": "sentry.python", "version": "2.78.0"},
        "platform": "python",
    }


def main():
    template = realistic_event()
    native = mask_transaction_event(copy.deepcopy(template), POLICY)
    plain = plain_mask_transaction_event(copy.deepcopy(template), POLICY)
    assert json.dumps(native) == json.dumps(plain), "native and plain-Python outputs differ"
    assert "alice@example.com" not in json.dumps(native)

    # Each run masks a fresh copy; the copying is timed apart and subtracted.
    n = 200
    copies = lambda: [copy.deepcopy(template) for _ in range(n)]  # noqa: E731

    def timed(masker):
        events = copies()
        t = time.perf_counter()
        for event in events:
            masker(event, POLICY)
        return time.perf_counter() - t

    t_native = min(timed(mask_transaction_event) for _ in range(5)) / n
    t_plain = min(timed(plain_mask_transaction_event) for _ in range(3)) / n
    strings = json.dumps(template).count('"')  # rough size figure
    print(f"{'one transaction event, default policy (28 rules)':52s} {'plain Python':>12s} {'native':>10s} {'speed-up':>9s}  aim")
    print(f"{'50 spans, contexts, tags, breadcrumbs, request, user':52s} {t_plain * 1e6:9.1f} us {t_native * 1e6:7.1f} us "
          f"{t_plain / t_native:8.1f}x  >= 10x")
    print(f"(event JSON: {len(json.dumps(template))} bytes, ~{strings // 2} strings; outputs identical)")


if __name__ == "__main__":
    main()
