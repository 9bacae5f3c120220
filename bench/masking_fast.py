"""Masking at native speed, measured against a plain-Python implementation of
the same masking semantics.

Run: .venv/bin/python bench/masking_fast.py   (after `make test-cpp`, which builds the
test module giving access to the native value routine).
"""

import json
import pathlib
import random
import re
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "cpp-tests" / "testing"))

# The 28 built-in value rules, in application order; the package's own table
# once the masking engine is in.
try:
    from oxlo_observability.traces.masking.config import DEFAULT_RULES

    BUILTIN_RULES = [(r.name, r.pattern) for r in DEFAULT_RULES]
except ImportError:
    BUILTIN_RULES = [
        ("PRIVATE_KEY_BLOCK", r"-----BEGIN (?:[A-Z ]+ )?PRIVATE KEY-----[\s\S]*?(?:-----END (?:[A-Z ]+ )?PRIVATE KEY-----|\Z)"),
        ("AUTHORIZATION_HEADER", r"(?i)authorization[\"' :=]{1,4}(?:bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,}"),
        ("BEARER_TOKEN", r"(?i)\bbearer\s+[A-Za-z0-9._~+/=-]{8,}"),
        ("BASIC_CREDENTIALS", r"(?i)\bbasic\s+[A-Za-z0-9+/]{8,}={0,2}"),
        ("AWS_SECRET_KEY", r"(?i)aws_?secret_?access_?key[\"' :=]{1,4}[A-Za-z0-9/+=]{40}"),
        ("AWS_SIGV4_QS", r"X-Amz-(?:Signature|Credential)=[^&\s\"]+"),
        ("AWS_ACCESS_KEY_ID", r"(?:AKIA|ASIA|AGPA|AIDA)[A-Z0-9]{16}"),
        ("GITHUB_PAT_FINE", r"github_pat_[A-Za-z0-9_]{59,}"),
        ("GITHUB_PAT_CLASSIC", r"gh[pousr]_[A-Za-z0-9]{36}"),
        ("GOOGLE_OAUTH_SECRET", r"GOCSPX-[A-Za-z0-9_-]{28}"),
        ("GOOGLE_API_KEY", r"AIza[A-Za-z0-9_-]{35}"),
        ("OPENAI_KEY", r"sk-(?:proj|svcacct)-[A-Za-z0-9_-]{20,}"),
        ("ANTHROPIC_KEY", r"sk-ant-[A-Za-z0-9_-]{20,}"),
        ("OPENROUTER_KEY", r"sk-or-v1-[0-9a-f]{64}"),
        ("E2B_KEY", r"e2b_[A-Za-z0-9]{32,}"),
        ("SLACK_TOKEN", r"xox[baprs]-[A-Za-z0-9-]{10,}"),
        ("HUGGINGFACE_TOKEN", r"hf_[A-Za-z0-9]{30,}"),
        ("JWT", r"eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}"),
        ("FERNET_TOKEN", r"gAAAAA[A-Za-z0-9_-]{16,}"),
        ("FERNET_B64_WRAPPED", r"Z0FBQUFB[A-Za-z0-9+/=]{16,}"),
        ("CONN_STRING_CREDS", r"(?:postgresql|mysql|mongodb(?:\+srv)?|redis|amqp)://[^:/\s]+:[^@\s]+@"),
        ("GENERIC_CREDENTIAL_KV", r"(?i)(?:(?:api[_-]?key|client_secret|secret|password|passwd|token|credential)\"?\s*[:=]\s*\"?[^\"\s,}]{8,}|(?<![\w-])(?:client_secret|secret|password|passwd)\"?\s*[:=]\s*\"?[^\"\s,}]+)"),
        ("ID_NPWP", r"\b\d{2}\.\d{3}\.\d{3}\.\d-\d{3}\.\d{3}\b"),
        ("ID_NIK_CONTEXT", r"(?i)\b(?:nik|no_?ktp)\b\D{0,10}\d{16}"),
        ("EMAIL", r"(?<![A-Za-z0-9._%+-])(?:[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})+"),
        ("ID_MOBILE", r"(?:\+62|62|0)8[1-9][0-9]{6,10}"),
        ("CARD_LIKE_LUHN", r"\b(?:\d[ -]*?){13,19}\b"),
        ("IPV4", r"\b(?:\d{1,3}\.){3}\d{1,3}\b"),
    ]


# ---------------------------------------------------------------------------
# Plain-Python masking: the straightforward implementation of the semantics.

class PlainMasker:
    """Each rule's `sub` in order, deny patterns matched against keys, and the
    walk over a span's name, attributes, events and links."""

    def __init__(self, rules, deny_fields=(), mask="[Redacted]"):
        self.rules = [(re.compile(p), f"[{n}]") for n, p in rules]
        self.deny = [re.compile(d) for d in deny_fields]
        self.mask = mask

    def mask_value(self, text):
        for pattern, placeholder in self.rules:
            text = pattern.sub(placeholder, text)
        return text

    def mask_attribute(self, value):
        if isinstance(value, str):
            return self.mask_value(value)
        if isinstance(value, (list, tuple)):
            return tuple(self.mask_attribute(v) for v in value)
        if isinstance(value, dict):
            return {k: self.mask_attribute(v) for k, v in value.items()}
        return value

    def mask_attributes(self, attributes):
        out = {}
        for key, value in attributes.items():
            if any(d.match(key) for d in self.deny):
                out[key] = self.mask
            else:
                out[key] = self.mask_attribute(value)
        return out

    def mask_span(self, span):
        return {
            "name": self.mask_value(span["name"]),
            "attributes": self.mask_attributes(span["attributes"]),
            "events": [{"name": self.mask_value(e["name"]), "attributes": self.mask_attributes(e["attributes"])}
                       for e in span["events"]],
            "links": [{"attributes": self.mask_attributes(link["attributes"])} for link in span["links"]],
            "status_description": self.mask_value(span["status_description"]),
        }


class NativeMasker(PlainMasker):
    """The same walk with the native value routine (prefilter, native matchers)."""

    def __init__(self, rules, deny_fields=(), mask="[Redacted]"):
        super().__init__(rules, deny_fields, mask)
        import _fast_testing

        self._fast = _fast_testing
        self._acc = _fast_testing.accelerator(self.rules)

    def mask_value(self, text):
        return self._fast.mask(self._acc, text)


# ---------------------------------------------------------------------------
# Corpus.

WORDS = ("the request completed user order payment service cache retry latency upstream handler "
         "queue worker config region cluster node version feature flag checkout cart item stock "
         "shipping invoice report summary analysis model token budget context window").split()
NAMES = ["Budi Santoso", "Siti Rahma", "Alice Smith", "Bob Jones", "Wayan Putra"]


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


def http_server_span(rng):
    path = f"/api/v1/{rng.choice(WORDS)}/{rng.randint(1, 10**6)}"
    return {
        "name": f"GET {path}",
        "attributes": {
            "http.request.method": "GET", "url.path": path, "url.query": f"page={rng.randint(1, 9)}&sort=asc",
            "http.response.status_code": 200, "user_agent.original": "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0",
            "client.address": f"10.1.{rng.randint(0, 255)}.{rng.randint(1, 254)}", "server.port": 8080,
            "http.request.header.accept": ("application/json",),
        },
        "events": [], "links": [], "status_description": "",
    }


def http_client_span(rng):
    token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"
    attrs = {"http.request.method": "POST", "url.full": f"https://payments.example.com/v2/charge?id={rng.randint(1, 10**9)}",
             "server.address": "payments.example.com", "http.response.status_code": rng.choice([200, 201, 502])}
    if rng.random() < 0.2:
        attrs["http.request.header.authorization"] = (f"Bearer {token}",)
    return {"name": "POST", "attributes": attrs, "events": [], "links": [], "status_description": ""}


def sql_span(rng):
    stmt = (f"SELECT id, name, email FROM users WHERE tenant_id = {rng.randint(1, 999)} AND created_at > $1 "
            f"ORDER BY created_at DESC LIMIT {rng.randint(10, 100)}")
    return {"name": "SELECT users", "attributes": {"db.system": "postgresql", "db.query.text": stmt,
                                                   "db.namespace": "app", "server.address": "db.internal"},
            "events": [], "links": [], "status_description": ""}


def llm_span(rng):
    prompt = prose(rng, rng.randint(40, 200))
    if rng.random() < 0.3:
        prompt += f" My contact is {personal(rng)}."
    completion = prose(rng, rng.randint(40, 300))
    return {"name": "chat gpt-4o", "attributes": {
        "gen_ai.system": "openai", "gen_ai.request.model": "gpt-4o",
        "gen_ai.prompt.0.content": prompt, "gen_ai.completion.0.content": completion,
        "gen_ai.usage.input_tokens": rng.randint(10, 4000)},
        "events": [{"name": "gen_ai.content.prompt", "attributes": {"gen_ai.prompt": prompt}}],
        "links": [], "status_description": ""}


def json_body_span(rng):
    body = {"order": rng.randint(1, 10**6), "items": [{"sku": f"SKU-{rng.randint(1, 9999)}", "qty": rng.randint(1, 5)}
                                                       for _ in range(rng.randint(1, 8))],
            "note": prose(rng, 12)}
    if rng.random() < 0.2:
        body["customer"] = {"email": personal(rng)}
    return {"name": "POST /orders", "attributes": {"http.request.body": json.dumps(body)},
            "events": [], "links": [], "status_description": ""}


def span_corpus(n, seed=1):
    rng = random.Random(seed)
    makers = [http_server_span, http_client_span, sql_span, llm_span, json_body_span]
    return [rng.choice(makers)(rng) for _ in range(n)]


def little_to_mask(size, seed=2):
    rng = random.Random(seed)
    lines = []
    total = 0
    while total < size:
        line = f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d} INFO {prose(rng, 14)} took {rng.randint(1, 999)} ms"
        if rng.random() < 0.01:
            line += f" user={personal(rng)}"
        lines.append(line)
        total += len(line) + 1
    return "\n".join(lines)[:size]


def full_of_matches(size, seed=3):
    rng = random.Random(seed)
    parts = []
    total = 0
    while total < size:
        p = personal(rng) + rng.choice([", ", " ", "; "])
        parts.append(p)
        total += len(p)
    return "".join(parts)[:size]


def adversarial(size=100_000):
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
        return f"{seconds:8.2f} s "
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds * 1e6:8.1f} us"


def main():
    import _fast_testing as fast

    plain = PlainMasker(BUILTIN_RULES)
    native = NativeMasker(BUILTIN_RULES)
    acc = native._acc
    by_name = dict(BUILTIN_RULES)

    print("Native matchers vs re, adversarial 100 KB values (rule alone)")
    print(f"{'rule':22s} {'re.sub':>11s} {'native':>11s} {'speed-up':>9s}")
    adv = adversarial()
    for name in ("JWT", "CONN_STRING_CREDS"):
        text, pattern = adv[name], re.compile(by_name[name])
        t_re = best(lambda: pattern.sub(f"[{name}]", text), repeat=1)
        t_nat = best(lambda: fast.native_sub(by_name[name], f"[{name}]", text))
        assert fast.native_sub(by_name[name], f"[{name}]", text) == pattern.sub(f"[{name}]", text)
        print(f"{name:22s} {fmt(t_re)} {fmt(t_nat)} {t_re / t_nat:8.0f}x")

    print("\nDefault policy on one adversarial 100 KB value per built-in rule")
    print(f"{'input for rule':22s} {'plain':>11s} {'native':>11s}")
    worst_plain = worst_native = (0.0, "")
    for name, text in adv.items():
        t_p = best(lambda: plain.mask_value(text), repeat=1 if name in ("JWT", "CONN_STRING_CREDS") else 3)
        t_n = best(lambda: native.mask_value(text))
        assert native.mask_value(text) == plain.mask_value(text) if name not in ("JWT", "CONN_STRING_CREDS") else True
        worst_plain = max(worst_plain, (t_p, name))
        worst_native = max(worst_native, (t_n, name))
        print(f"{name:22s} {fmt(t_p)} {fmt(t_n)}")
    print(f"worst single value: plain {fmt(worst_plain[0])} ({worst_plain[1]}), "
          f"native {fmt(worst_native[0])} ({worst_native[1]})")

    print("\nDefault policy, whole value routine")
    print(f"{'value':28s} {'plain':>11s} {'native':>11s} {'scan only':>11s} {'speed-up':>9s}")
    values = [
        ("200 chars, little to mask", little_to_mask(200)),
        ("10 KB, little to mask", little_to_mask(10_000)),
        ("100 KB, little to mask", little_to_mask(100_000)),
        ("10 KB, full of matches", full_of_matches(10_000)),
        ("100 KB, full of matches", full_of_matches(100_000)),
    ]
    for label, text in values:
        assert native.mask_value(text) == plain.mask_value(text)
        t_p = best(lambda: plain.mask_value(text))
        t_n = best(lambda: native.mask_value(text), repeat=20)
        t_s = best(lambda: fast.scan(acc, text), repeat=20)
        print(f"{label:28s} {fmt(t_p)} {fmt(t_n)} {fmt(t_s)} {t_p / t_n:8.1f}x")

    print("\nSpan corpus (HTTP server/client, SQL, LLM, JSON bodies): Python walk, value routine swapped")
    corpus = span_corpus(500)
    for span in corpus:
        assert native.mask_span(span) == plain.mask_span(span)
    t_p = best(lambda: [plain.mask_span(s) for s in corpus])
    t_n = best(lambda: [native.mask_span(s) for s in corpus])
    print(f"{'500 spans':28s} {fmt(t_p)} {fmt(t_n)} {'':>11s} {t_p / t_n:8.1f}x")
    print(f"{'per span':28s} {fmt(t_p / 500)} {fmt(t_n / 500)}")
    print("(the walk itself moves to C++ with the exporter; figures here are the value routine's share)")


if __name__ == "__main__":
    main()
