import re

import pytest

from oxlo_observability.traces.masking.config import (
    DEFAULT_MASKING_CONFIG,
    DEFAULT_RULES,
    BuiltInMaskingRule,
    CompiledMaskingConfig,
    MaskingRule,
)

DEFAULT = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)


def mask(text):
    for rule in DEFAULT.rules:
        text = rule.pattern.sub(rule.placeholder, text)
    return text


def test_default_rules_are_the_class_attributes_in_order():
    attrs = [(k, v) for k, v in vars(BuiltInMaskingRule).items() if isinstance(v, MaskingRule)]
    assert len(DEFAULT_RULES) == 28 and isinstance(DEFAULT_RULES, tuple)
    assert [v for _, v in attrs] == list(DEFAULT_RULES)
    assert all(a is b for (_, a), b in zip(attrs, DEFAULT_RULES))
    assert all(name == rule.name for name, rule in attrs)
    assert DEFAULT_RULES[0] is BuiltInMaskingRule.PRIVATE_KEY_BLOCK
    assert DEFAULT_RULES[-1] is BuiltInMaskingRule.IPV4
    assert len({r.name for r in DEFAULT_RULES}) == 28
    assert set(BuiltInMaskingRule.__annotations__) == {r.name for r in DEFAULT_RULES}
    assert BuiltInMaskingRule.__doc__ and "MaskingConfig.rules" in BuiltInMaskingRule.__doc__


@pytest.mark.parametrize("rule", DEFAULT_RULES, ids=lambda r: r.name)
def test_every_rule_compiles_without_flags(rule):
    compiled = re.compile(rule.pattern)
    assert compiled.flags & ~(re.UNICODE | re.IGNORECASE) == 0
    assert bool(compiled.flags & re.IGNORECASE) == rule.pattern.startswith("(?i)")


KEY_BODY = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nbm90IGEgcmVhbCBrZXk=\n"
FERNET = "gAAAAABkZ3RoaXNpc2F0b2tlbg=="
JWT = "eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl"
AWS_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"

CASES = [
    # private keys
    (f"-----BEGIN RSA PRIVATE KEY-----\n{KEY_BODY}-----END RSA PRIVATE KEY-----\nafter", "[PRIVATE_KEY_BLOCK]\nafter"),
    (f"-----BEGIN ENCRYPTED PRIVATE KEY-----\n{KEY_BODY}-----END PRIVATE KEY----- x", "[PRIVATE_KEY_BLOCK] x"),
    (f"cut -----BEGIN PRIVATE KEY-----\n{KEY_BODY}a@example.com", "cut [PRIVATE_KEY_BLOCK]"),
    ("-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----"),
    # authorization
    ("Authorization: Bearer abcdefgh12", "[AUTHORIZATION_HEADER]"),
    ('"authorization": "Basic dXNlcjpwYXNz"', '"[AUTHORIZATION_HEADER]"'),
    ("Authorization: Bearer abcdefg", "Authorization: Bearer abcdefg"),
    ("X-Proxy-Authorization: Bearer abcdefgh12", "X-Proxy-[AUTHORIZATION_HEADER]"),
    ("the bearer envelope arrived", "the [BEARER_TOKEN] arrived"),
    (f"Bearer {JWT}", "[BEARER_TOKEN]"),
    ("this is basic knowledge", "this is [BASIC_CREDENTIALS]"),
    ("Basic dXNlcjpwYXNz===", "[BASIC_CREDENTIALS]="),
    # AWS
    (f"aws_secret_access_key={AWS_SECRET}xyz", "[AWS_SECRET_KEY]xyz"),
    (f"aws-secret-access-key={AWS_SECRET}", f"aws-secret-access-key={AWS_SECRET}"),
    (
        "https://b.s3.amazonaws.com/o?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F2024"
        "&X-Amz-Date=20240101T000000Z&X-Amz-Signature=abcdef0123456789",
        "https://b.s3.amazonaws.com/o?X-Amz-Algorithm=AWS4-HMAC-SHA256&[AWS_SIGV4_QS]"
        "&X-Amz-Date=20240101T000000Z&[AWS_SIGV4_QS]",
    ),
    ("key AKIAIOSFODNN7EXAMPLE", "key [AWS_ACCESS_KEY_ID]"),
    ("xASIAIOSFODNN7EXAMPLEZZ", "x[AWS_ACCESS_KEY_ID]ZZ"),
    # vendor tokens
    ("github_pat_" + "A" * 59, "[GITHUB_PAT_FINE]"),
    ("ghp_" + "a1" * 18 + "xyz", "[GITHUB_PAT_CLASSIC]xyz"),
    ("GOCSPX-" + "a" * 28, "[GOOGLE_OAUTH_SECRET]"),
    ("AIza" + "B" * 35, "[GOOGLE_API_KEY]"),
    ("sk-proj-" + "a" * 20, "[OPENAI_KEY]"),
    ("sk-svcacct-" + "a_b-" * 5, "[OPENAI_KEY]"),
    ("sk-" + "a" * 40, "sk-" + "a" * 40),
    ("sk-ant-" + "x" * 20, "[ANTHROPIC_KEY]"),
    ("sk-or-v1-" + "0f" * 32, "[OPENROUTER_KEY]"),
    ("e2b_" + "Z9" * 16, "[E2B_KEY]"),
    ("xoxb-1234567890-abc", "[SLACK_TOKEN]"),
    ("hf_" + "q" * 30, "[HUGGINGFACE_TOKEN]"),
    (f"jwt {JWT}", "jwt [JWT]"),
    ("eyJhbGciOiJI.eyJzdWIiOiIx.short", "eyJhbGciOiJI.eyJzdWIiOiIx.short"),
    (FERNET, "[FERNET_TOKEN]=="),
    ("Z0FBQUFB" + "QUJrWjNSb2FYTnBjMkY=", "[FERNET_B64_WRAPPED]"),
    # connection strings and credentials
    ("postgresql://user:pass@localhost:5432/app", "[CONN_STRING_CREDS]localhost:5432/app"),
    ("postgres://user:pass@localhost:5432/app", "postgres://user:pass@localhost:5432/app"),
    ("amqp://guest:guest@localhost:5672/", "[CONN_STRING_CREDS]localhost:5672/"),
    ("mongodb+srv://u:p@q@cluster.example.com/db", "[CONN_STRING_CREDS][EMAIL]/db"),
    ("redis://localhost:6379/0", "redis://localhost:6379/0"),
    ("password=abc1234", "[GENERIC_CREDENTIAL_KV]"),
    ("db_password=abc1234", "db_password=abc1234"),
    ("input_token=12345678", "input_[GENERIC_CREDENTIAL_KV]"),
    ('{"password": "abc"}', '{"[GENERIC_CREDENTIAL_KV]"}'),
    ('{"api_key": "' + "sk-ant-" + "x" * 20 + '"}', '{"[GENERIC_CREDENTIAL_KV]"}'),
    (f"token={JWT}", "token=[JWT]"),
    ("alice@example.com", "[EMAIL]"),
    ("token=alice@example.com", "[GENERIC_CREDENTIAL_KV]"),
    ("a@example.com1b@example.org", "[EMAIL]"),
    ("a@example.comb@example.org", "[EMAIL]@example.org"),
    # Indonesian identifiers and numbers
    ("12.345.678.9-012.345", "[ID_NPWP]"),
    ("NIK: 3174012345678901", "[ID_NIK_CONTEXT]"),
    ("noktp 317401234567890123", "[ID_NIK_CONTEXT]23"),
    ("3174012345678901", "[CARD_LIKE_LUHN]"),
    ("3174081234567890", "3174[ID_MOBILE]"),
    ("no ktp 3174012345678901", "no ktp [CARD_LIKE_LUHN]"),
    ("+6281234567890", "[ID_MOBILE]"),
    ("+62 812 3456 7890", "+[CARD_LIKE_LUHN]"),
    ("call 0812-3456-7890", "call 0812-3456-7890"),
    # cards
    ("1700000000000", "[CARD_LIKE_LUHN]"),
    ("123456789012", "123456789012"),
    ("12345678901234567890", "12345678901234567890"),
    ("4111-1111-1111-1111", "[CARD_LIKE_LUHN]"),
    ("4111 1111 1111 1111 ", "[CARD_LIKE_LUHN] "),
    ("\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660\u0661\u0662\u0663", "[CARD_LIKE_LUHN]"),
    # IPv4
    ("999.999.999.999", "[IPV4]"),
    ("version 1.2.3.4", "version [IPV4]"),
    ("v1.2.3.4", "v1.2.3.4"),
    ("from 10.0.0.1:8080", "from [IPV4]:8080"),
    # placeholders pass the later rules
    ("alice@example.com 10.0.0.1", "[EMAIL] [IPV4]"),
    ("plain text, nothing to hide", "plain text, nothing to hide"),
]


@pytest.mark.parametrize("text,expected", CASES)
def test_builtin_rules(text, expected):
    assert mask(text) == expected


def test_unchanged_text_is_the_same_object():
    text = "".join(["nothing ", "here"])
    assert mask(text) is text
