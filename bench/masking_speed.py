"""Masking speed: the native masking routine and redacting exporter against a
plain-Python implementation of the same masking semantics, measured side by
side in one run and printed as one table.

Run: .venv/bin/python bench/masking_speed.py   (after `make test-cpp`, which
builds the test module giving access to the native value routine).
"""

import json
import pathlib
import random
import sys
import time
from collections.abc import Sequence
from functools import partial

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "cpp-tests" / "testing"))

from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402

from oxlo_observability.traces.backend.opentelemetry import RedactedSpanExporter, _RedactedSpan  # noqa: E402
from oxlo_observability.traces.masking.config import DEFAULT_MASKING_CONFIG, CompiledMaskingConfig  # noqa: E402
from oxlo_observability.traces.masking.session import MaskingPatternError, MaskingSession  # noqa: E402
from _masking_testing import apply_value_rules  # noqa: E402

POLICY = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)


# ---------------------------------------------------------------------------
# Plain-Python masking: the straightforward implementation of the semantics.

def plain_mask_value(config, value):
    """Every rule's `sub` in order."""
    for rule in config.rules:
        try:
            value = rule.pattern.sub(rule.placeholder, value)
        except Exception as exc:
            raise MaskingPatternError(kind="rule", pattern=rule.name) from exc
    return value


class PlainRedactedSpanExporter(SpanExporter):
    """The redacting walk (span name, attributes: deny patterns, text, lists
    of text) in plain Python, over the same masking session."""

    def __init__(self, exporter, masking_config):
        self._exporter = exporter
        self._compiled_masking_config = masking_config

    def export(self, spans):
        return self._exporter.export([self._redact(span) for span in spans])

    def _redact(self, span):
        with MaskingSession(self._compiled_masking_config) as session:
            name = session.mask(span.name, self._mask_pattern)
            attributes = None
            if span.attributes is not None:
                attributes = {
                    k: session.mask(v, partial(self._mask_attributes, k)) for k, v in span.attributes.items()
                }
            redacted = _RedactedSpan(span, name=name, attributes=attributes)
        return redacted

    def _mask_attributes(self, key, value):
        deny = self._compiled_masking_config.deny_fields
        for pattern in deny.fields:
            try:
                matched = pattern.match(key)
            except Exception as exc:
                raise MaskingPatternError(kind="deny_field", pattern=pattern.pattern) from exc
            if matched is not None:
                return deny.mask
        if isinstance(value, str):
            return self._mask_pattern(value)
        if isinstance(value, Sequence) and not isinstance(value, (str, bytes)) and all(isinstance(v, str) for v in value):
            return [self._mask_pattern(v) for v in value]
        return value

    def _mask_pattern(self, value):
        return plain_mask_value(self._compiled_masking_config, value)


class Discard(SpanExporter):
    def export(self, spans):
        return SpanExportResult.SUCCESS


class Keep(SpanExporter):
    def __init__(self):
        self.spans = []

    def export(self, spans):
        self.spans.extend(spans)
        return SpanExportResult.SUCCESS


# ---------------------------------------------------------------------------
# Corpora.

WORDS = ("the request completed user order payment service cache retry latency upstream handler "
         "queue worker config region cluster node version feature flag checkout cart item stock "
         "shipping invoice report summary analysis model token budget context window").split()
NAMES = ["Budi Santoso", "Siti Rahma", "Alice Smith", "Bob Jones", "Wayan Putra"]
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"


def prose(rng, n_words):
    return " ".join(rng.choice(WORDS) for _ in range(n_words))


def personal(rng):
    return rng.choice([
        f"{rng.choice(NAMES).split()[0].lower()}.{rng.randint(1, 99)}@example.com",
        f"+628{rng.randint(1, 9)}{rng.randint(10**7, 10**8 - 1)}",
        f"NIK: {rng.randint(10**15, 10**16 - 1)}",
        f"4111 1111 1111 {rng.randint(1000, 9999)}",
        f"10.{rng.randint(0, 255)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}",
    ])


def http_server(rng):
    path = f"/api/v1/{rng.choice(WORDS)}/{rng.randint(1, 10**6)}"
    return f"GET {path}", {
        "http.request.method": "GET", "url.path": path, "url.query": f"page={rng.randint(1, 9)}&sort=asc",
        "http.response.status_code": 200, "user_agent.original": "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0",
        "client.address": f"10.1.{rng.randint(0, 255)}.{rng.randint(1, 254)}", "server.port": 8080,
        "http.request.header.accept": ("application/json",),
    }


def http_client(rng):
    attrs = {"http.request.method": "POST",
             "url.full": f"https://payments.example.com/v2/charge?id={rng.randint(1, 10**9)}",
             "server.address": "payments.example.com", "http.response.status_code": rng.choice([200, 201, 502])}
    if rng.random() < 0.2:
        attrs["http.request.header.authorization"] = (f"Bearer {JWT}",)
    return "POST", attrs


def sql(rng):
    stmt = (f"SELECT id, name, email FROM users WHERE tenant_id = {rng.randint(1, 999)} AND created_at > $1 "
            f"ORDER BY created_at DESC LIMIT {rng.randint(10, 100)}")
    return "SELECT users", {"db.system": "postgresql", "db.query.text": stmt, "db.namespace": "app",
                            "server.address": "db.internal"}


def llm(rng):
    prompt = prose(rng, rng.randint(40, 200))
    if rng.random() < 0.3:
        prompt += f" My contact is {personal(rng)}."
    return "chat gpt-4o", {"gen_ai.system": "openai", "gen_ai.request.model": "gpt-4o",
                           "gen_ai.prompt.0.content": prompt,
                           "gen_ai.completion.0.content": prose(rng, rng.randint(40, 300)),
                           "gen_ai.usage.input_tokens": rng.randint(10, 4000)}


def json_body(rng):
    body = {"order": rng.randint(1, 10**6),
            "items": [{"sku": f"SKU-{rng.randint(1, 9999)}", "qty": rng.randint(1, 5)} for _ in range(rng.randint(1, 8))],
            "note": prose(rng, 12)}
    if rng.random() < 0.2:
        body["customer"] = {"email": personal(rng)}
    return "POST /orders", {"http.request.body": json.dumps(body)}


def span_corpus(n, seed=1):
    """Finished SDK spans: HTTP server and client, SQL, LLM prompts and completions, JSON bodies."""
    rng = random.Random(seed)
    memory = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(memory))
    tracer = provider.get_tracer("bench")
    makers = [http_server, http_client, sql, llm, json_body]
    for _ in range(n):
        name, attributes = rng.choice(makers)(rng)
        with tracer.start_as_current_span(name, attributes=attributes):
            pass
    return memory.get_finished_spans()


def little_to_mask(size, seed=2, every=100):
    """Log lines; one in `every` carries a personal datum."""
    rng = random.Random(seed)
    lines, total = [], 0
    while total < size:
        line = f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d} INFO {prose(rng, 14)} took {rng.randint(1, 999)} ms"
        if every and rng.randrange(every) == 0:
            line += f" user={personal(rng)}"
        lines.append(line)
        total += len(line) + 1
    return "\n".join(lines)[:size]


def full_of_matches(size, seed=3):
    rng = random.Random(seed)
    parts, total = [], 0
    while total < size:
        p = personal(rng) + rng.choice([", ", " ", "; "])
        parts.append(p)
        total += len(p)
    return "".join(parts)[:size]


def adversarial(size=100_000):
    """Per built-in rule, a value shaped to make that rule's search work hard."""
    def rep(s):
        return (s * (size // len(s) + 1))[:size]

    return {
        "PRIVATE_KEY_BLOCK": "-----BEGIN " + rep("A "),
        "AUTHORIZATION_HEADER": "authorization: bearer" + " " * size,
        "BEARER_TOKEN": "bearer" + " " * size,
        "BASIC_CREDENTIALS": "basic" + " " * size,
        "AWS_SECRET_KEY": rep("aws_secret_access_key="),
        "AWS_SIGV4_QS": rep("X-Amz-Signature="),
        "AWS_ACCESS_KEY_ID": rep("AKIA"),
        "GITHUB_PAT_FINE": rep("github_pat_a-"),
        "GITHUB_PAT_CLASSIC": rep("ghp_"),
        "GOOGLE_OAUTH_SECRET": rep("GOCSPX-"),
        "GOOGLE_API_KEY": rep("AIza"),
        "OPENAI_KEY": rep("sk-proj-a."),
        "ANTHROPIC_KEY": rep("sk-ant-a."),
        "OPENROUTER_KEY": rep("sk-or-v1-"),
        "E2B_KEY": rep("e2b_a."),
        "SLACK_TOKEN": rep("xoxb-a."),
        "HUGGINGFACE_TOKEN": rep("hf_a."),
        "JWT": rep("eyJ"),
        "FERNET_TOKEN": rep("gAAAAAa."),
        "FERNET_B64_WRAPPED": rep("Z0FBQUFBa."),
        "CONN_STRING_CREDS": rep("redis://"),
        "GENERIC_CREDENTIAL_KV": "password=" + " " * size,
        "ID_NPWP": rep("12.345."),
        "ID_NIK_CONTEXT": rep("nik "),
        "EMAIL": rep("a@a-"),
        "ID_MOBILE": rep("+628"),
        "CARD_LIKE_LUHN": rep("1 " * 12 + "x"),
        "IPV4": rep("1 "),
    }


# ---------------------------------------------------------------------------
# Timing.

def best(fn, repeat=5, budget=2.0):
    times = []
    start = time.perf_counter()
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
        if time.perf_counter() - start > budget:
            break
    return min(times)


def fmt(seconds):
    if seconds >= 1:
        return f"{seconds:7.2f} s "
    if seconds >= 1e-3:
        return f"{seconds * 1e3:7.2f} ms"
    return f"{seconds * 1e6:7.1f} us"


def native_value(text):
    return apply_value_rules(POLICY, text)


def plain_value(text):
    return plain_mask_value(POLICY, text)


def main():
    rows = []

    def row(label, t_plain, t_native, aim):
        rows.append((label, t_plain, t_native, aim))

    # (a) exporter throughput on a realistic span corpus.
    spans = span_corpus(1000)
    kept_native, kept_plain = Keep(), Keep()
    RedactedSpanExporter(kept_native, POLICY).export(spans)
    PlainRedactedSpanExporter(kept_plain, POLICY).export(spans)
    assert [(s.name, dict(s.attributes)) for s in kept_native.spans] == [
        (s.name, dict(s.attributes)) for s in kept_plain.spans]
    native_exporter = RedactedSpanExporter(Discard(), POLICY)
    plain_exporter = PlainRedactedSpanExporter(Discard(), POLICY)
    t_n = best(lambda: native_exporter.export(spans), repeat=7) / len(spans)
    t_p = best(lambda: plain_exporter.export(spans), repeat=3) / len(spans)
    row("export, per span (1000-span corpus)", t_p, t_n, ">= 10x")

    # (b), (c) large values.
    values = [
        ("10 KB, nothing to mask", little_to_mask(10_000, every=0), ">= 50x"),
        ("10 KB, little to mask", little_to_mask(10_000), ">= 50x"),
        ("100 KB, nothing to mask", little_to_mask(100_000, every=0), ">= 50x"),
        ("100 KB, little to mask", little_to_mask(100_000), ">= 50x"),
        ("10 KB, full of matches", full_of_matches(10_000), "no slower"),
        ("100 KB, full of matches", full_of_matches(100_000), "no slower"),
    ]
    for label, text, aim in values:
        assert native_value(text) == plain_value(text)
        row(label, best(lambda: plain_value(text)), best(lambda: native_value(text), repeat=20), aim)

    # (d) worst case among adversarial 100 KB values.
    worst_plain = worst_native = (0.0, "")
    for name, text in adversarial().items():
        t_p = best(lambda: plain_value(text), repeat=1)
        t_n = best(lambda: native_value(text))
        if t_p < 1.0:
            assert native_value(text) == plain_value(text)
        worst_plain = max(worst_plain, (t_p, name))
        worst_native = max(worst_native, (t_n, name))
    row(f"worst 100 KB value (plain: {worst_plain[1]}, native: {worst_native[1]})",
        worst_plain[0], worst_native[0], "< 50 ms")

    print(f"\n{'default policy (28 rules)':62s} {'plain Python':>12s} {'native':>11s} {'speed-up':>9s}  aim")
    for label, t_p, t_n, aim in rows:
        print(f"{label:62s} {fmt(t_p):>12s} {fmt(t_n):>11s} {t_p / t_n:8.1f}x  {aim}")


if __name__ == "__main__":
    main()
