"""Sentry transaction-event masking: the native masker against the plain-Python
implementation of the same walk (bench/reference/), on one realistic transaction
event (50 spans with attributes, contexts, tags, breadcrumbs, request and user
data) under the default policy; then the cost of masking one JSON-valued
generative-AI attribute (its strings rewritten where they stand) against one
value-rules pass over the same text. Outputs are checked identical before timing.

Run: .venv/bin/python bench/sentry_masking.py
"""

import copy
import importlib.util
import json
import pathlib
import random
import time

from oxlo_observability.traces.backend.sentry.postprocess.masking import _mask_entry, _mask_text, mask_transaction_event
from oxlo_observability.traces.masking.config import DEFAULT_MASKING_CONFIG, CompiledMaskingConfig


def _load_reference():
    path = pathlib.Path(__file__).resolve().parent / "reference" / "sentry_masking.py"
    spec = importlib.util.spec_from_file_location("sentry_masking_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


reference = _load_reference()
plain_mask_transaction_event = reference.mask_transaction_event

POLICY = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)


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


# ---------------------------------------------------------------------------
# One JSON-valued generative-AI attribute against one value-rules pass over
# the same text.


def string_array(rng, n=10_000):
    items = []
    for i in range(n):
        text = words(rng, rng.randint(6, 14))
        if i % 10 == 0:
            text += f" mail user{i}@example.com"
        items.append(text)
    return json.dumps(items)


def object_array(rng, n=10_000):
    return json.dumps([{"role": rng.choice(("user", "assistant")), "content": words(rng, rng.randint(4, 10))
                        + (f" mail user{i}@example.com" if i % 10 == 0 else ""), "tokens": rng.randint(1, 999)}
                       for i in range(n)])


def best(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def json_attribute():
    rng = random.Random(11)
    cases = [("array of 10,000 strings", string_array(rng), 3),
             ("array of 10,000 three-member objects", object_array(rng), 10)]
    print(f"{'one JSON-valued attribute, default policy':52s} {'rules pass':>12s} {'JSON':>10s} {'ratio':>9s}  aim")
    for name, text, aim in cases:
        masked = _mask_entry("gen_ai.tool.input", text, POLICY)
        assert masked == reference._mask_entry("gen_ai.tool.input", text, POLICY), "native and plain-Python differ"
        assert "@example.com" not in masked
        t_rules = best(lambda: _mask_text(text, POLICY), 7)
        t_json = best(lambda: _mask_entry("gen_ai.tool.input", text, POLICY), 7)
        print(f"{name + f' ({len(text) // 1000} kB)':52s} {t_rules * 1e3:9.2f} ms {t_json * 1e3:7.2f} ms "
              f"{t_json / t_rules:8.2f}x  <= {aim}x")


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
    print()
    json_attribute()


if __name__ == "__main__":
    main()
