"""The masking accelerator against plain `re`: rule prefilters never skip a rule
that could match, native matchers give exactly `re.sub`'s output, and the
accelerated rule loop equals the plain loop of substitutions."""

import dataclasses
import random
import zlib
import re
import re._constants as C
import re._parser
import sys

import pytest

import _fast_testing
from oxlo_observability.traces.masking.config import DEFAULT_RULES

# The 28 built-in value rules, in application order.
BUILTIN_RULES = [(rule.name, rule.pattern) for rule in DEFAULT_RULES]

# Custom rules reaching every corner of the analysis.
CUSTOM_PATTERNS = [
    r"(?i)kelvin", r"(?i)\bsecret\b", r"(?i)[a-z]{3}\d", r"(?i)stra(ss|ß)e", r"colou?r",
    r"(?:abc|def)+ghi", r"(?<=key=)\w+", r"(?<!x)yz", r"(\w)\1{3}", r"(?P<q>['\"]).+?(?P=q)",
    r"(a)?(?(1)b|c)d", r"x*", r"\b", r"(?=a)", r"^$", r"(?i:AB)cd", r"(?s).{5}", r"[^\W\d_]{4}",
    r"\D{3}x", r"\S+@\S+", r"(?x) a b  # spaced", r"(?a)\w{5}", r"(?ai)k\d", r"[İı]s", r"(?i)[İı]x",
    r"(?i)ǅ", r"(?i)ß", r"(?i)µ", r"\s{2}\d", r"\x1c", r"[\x85]", r"(?i)[^a-z]{2}", r"(?>ab|a)c",
    r"a++b", r"[\u0660-\u0669]{3}", r"(?i)σς", r"\N{KELVIN SIGN}", r"(?m)^foo$", r"\Aabc\Z",
    r"(?i)[k-m]x", r"(?i)[^k]s", r"[^a]{3}", r"(?i)\w\W\d\D\s\S", r"(?i)(?:ab|cd){2,}", r".\n.",
    r"[\w-]+@", r"(?i)x[ſ]", r"\d{2}(?!\d)", r"(?:x|)+y", r"ǅ",
]

FOLD_CHARS = "KkİıIiſSsßσςΣµΜϑθǅǄǆ"
ODD_DIGITS = "٠١٢٣٤٥٦٧٨٩०१२३४５６７８"
ODD_SPACES = "\x1c\x1d\x1e\x1f\x85\xa0\u2000\u2009\u3000\u2028\t\n\r\x0b\x0c"
ASCII_POOL = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .:/@=-_+%\"',}{&~?#"


def random_text(rng, n):
    pools = [ASCII_POOL] * 6 + [FOLD_CHARS, ODD_DIGITS, ODD_SPACES, "😀𝒳\U0001d7d8é中"]
    return "".join(rng.choice(rng.choice(pools)) for _ in range(n))


def sample(pattern, rng):
    """A string shaped by the pattern's own parse tree (not always a match)."""
    tree = re._parser.parse(pattern.pattern, pattern.flags)
    groups = {}

    def pick_class(items):
        negate = items and items[0][0] is C.NEGATE
        choices = []
        for op, av in items:
            if op is C.LITERAL:
                choices.append(chr(av))
            elif op is C.RANGE:
                choices.append(chr(rng.randint(av[0], min(av[1], av[0] + 300))))
            elif op is C.CATEGORY:
                choices.append(rng.choice({
                    C.CATEGORY_DIGIT: "0" + ODD_DIGITS, C.CATEGORY_SPACE: " " + ODD_SPACES,
                    C.CATEGORY_WORD: "aZ_9é" + ODD_DIGITS,
                }.get(av, ASCII_POOL + FOLD_CHARS)))
        if negate or not choices:
            return rng.choice(ASCII_POOL + FOLD_CHARS + ODD_SPACES)
        return rng.choice(choices)

    def walk(seq):
        out = []
        for op, av in seq:
            if op is C.LITERAL:
                out.append(chr(av))
            elif op is C.NOT_LITERAL or op is C.ANY:
                out.append(rng.choice(ASCII_POOL))
            elif op is C.IN:
                out.append(pick_class(av))
            elif op is C.BRANCH:
                out.append(walk(rng.choice(av[1])))
            elif op is C.SUBPATTERN:
                text = walk(av[3])
                if av[0] is not None:
                    groups[av[0]] = text
                out.append(text)
            elif op is C.ATOMIC_GROUP:
                out.append(walk(av))
            elif op in (C.MAX_REPEAT, C.MIN_REPEAT, C.POSSESSIVE_REPEAT):
                lo, hi = av[0], min(av[1], av[0] + 6)
                out.extend(walk(av[2]) for _ in range(rng.randint(lo, hi)))
            elif op is C.GROUPREF:
                out.append(groups.get(av, ""))
            elif op is C.GROUPREF_EXISTS:
                out.append(walk(av[1] if av[0] in groups else (av[2] or [])))
        return "".join(out)

    return walk(tree.data)


def mutate(text, rng):
    chars = list(text)
    for _ in range(rng.randint(0, 3)):
        if not chars:
            break
        i = rng.randrange(len(chars))
        c = chars[i]
        choice = rng.randrange(6)
        if choice == 0:
            chars[i] = c.swapcase()
        elif choice == 1:
            chars[i] = {"k": "K", "K": "K", "i": rng.choice("İı"), "I": "ı", "s": "ſ", "S": "ſ"}.get(c, c)
        elif choice == 2 and c.isdigit():
            chars[i] = rng.choice(ODD_DIGITS)
        elif choice == 3 and c.isspace():
            chars[i] = rng.choice(ODD_SPACES)
        elif choice == 4:
            del chars[i]
        else:
            chars.insert(i, rng.choice(ASCII_POOL + FOLD_CHARS + ODD_SPACES))
    return "".join(chars)


def generated_values(patterns, seed, count):
    rng = random.Random(seed)
    values = ["", "x", "plain text with nothing to mask"]
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(1, 3)):
            kind = rng.randrange(4)
            if kind == 0:
                parts.append(random_text(rng, rng.randint(0, 40)))
            else:
                s = sample(rng.choice(patterns), rng)
                parts.append(mutate(s, rng) if kind == 2 else s)
        values.append(rng.choice(["", " ", "=", "\x1c", "\x85", ":"]).join(parts))
    return values


def compiled(pairs):
    return [(re.compile(p), f"[{n}]") for n, p in pairs]


BUILTINS = compiled(BUILTIN_RULES)
CUSTOMS = compiled([(f"CUSTOM_{i}", p) for i, p in enumerate(CUSTOM_PATTERNS)])
# Rules matching empty text insert a placeholder at every position; chained,
# they grow the text geometrically, so the chain holds only one, at its end.
CUSTOM_CHAIN = [r for r in CUSTOMS if r[0].pattern not in (r"x*", r"\b", r"(?=a)", r"^$")] + [CUSTOMS[11]]
BUILTIN_VALUES = generated_values([p for p, _ in BUILTINS], 6, 3000)
CUSTOM_VALUES = generated_values([p for p, _ in CUSTOMS], 7, 3000)


def plain_loop(rules, text):
    for pattern, placeholder in rules:
        text = pattern.sub(placeholder, text)
    return text


@pytest.mark.parametrize("rules,values", [(BUILTINS, BUILTIN_VALUES), (CUSTOMS, CUSTOM_VALUES)],
                         ids=["builtin", "custom"])
def test_prefilter_never_skips_a_rule_that_matches(rules, values):
    acc = _fast_testing.accelerator(rules)
    skipped = 0
    for text in values:
        for (pattern, _), can in zip(rules, _fast_testing.decide(acc, text)):
            if not can:
                skipped += 1
                assert pattern.search(text) is None, (pattern.pattern, text)
    assert skipped > len(values)  # the prefilter does skip


def test_every_builtin_rule_gets_a_condition():
    acc = _fast_testing.accelerator(BUILTINS)
    assert not any(_fast_testing.always(acc))


@pytest.mark.parametrize("pattern", [r"x*", r"\b", r"(?=a)", r"^$", r"(?:x|)+y?", r"(a)?\1"])
def test_patterns_matching_empty_text_always_run(pattern):
    acc = _fast_testing.accelerator([(re.compile(pattern), "[X]")])
    assert _fast_testing.always(acc) == (True,)


@pytest.mark.parametrize("pattern,text,expected", [
    (r"(?i)kelvin", "\u212aelvin", True),
    (r"(?i)kelvin", "kelvim", False),
    (r"(?i)is", "\u0131\u017f", True),
    (r"(?i)is", "\u0130S", True),
    (r"\d{4}", "12\u0663\u0664", True),
    (r"\d{4}", "12a3", False),
    (r"a\s\sb", "a\x1c\x85b", True),
    (r"a\s\sb", "a b", False),
    (r"(?:foo|bar)baz", "barbaz", True),
    (r"(?:foo|bar)baz", "foo baz", False),
])
def test_decisions(pattern, text, expected):
    acc = _fast_testing.accelerator([(re.compile(pattern), "[X]")])
    assert _fast_testing.decide(acc, text) == (expected,)
    assert (re.compile(pattern).search(text) is not None) <= expected


def test_native_matchers_only_for_builtin_text_without_flags():
    acc = _fast_testing.accelerator(BUILTINS)
    natives = {name for (name, _), n in zip(BUILTIN_RULES, _fast_testing.native(acc)) if n}
    assert natives == {"JWT", "CONN_STRING_CREDS", "GENERIC_CREDENTIAL_KV"}
    jwt = dict(BUILTIN_RULES)["JWT"]
    others = [
        (re.compile(jwt, re.IGNORECASE), "[JWT]"),
        (re.compile(jwt, re.ASCII), "[JWT]"),
        (re.compile(jwt + " "), "[JWT]"),
        (re.compile(jwt), "[J\\g<0>]"),
        (re.compile(jwt), "[OTHER_NAME]"),
    ]
    assert _fast_testing.native(_fast_testing.accelerator(others)) == (False, False, False, False, True)
    kv = dict(BUILTIN_RULES)["GENERIC_CREDENTIAL_KV"]
    flagged = [(re.compile(kv, f), "[KV]") for f in (0, re.ASCII, re.MULTILINE)]
    assert _fast_testing.native(_fast_testing.accelerator(flagged)) == (True, False, False)


def hostile(n):
    return {
        "JWT": ["eyJ" * n, "eyJ" * n + ".abcdefgh", "eyJabcdefgh." * n, "eyJabcdefgh.abcdefgh." * n,
                "eyJ" + "a" * 8 * n + "." + "b" * 8 + ".", "xeyJeyJ" + "a" * n + ".bbbbbbbb.cccccccc"],
        "CONN_STRING_CREDS": ["redis://" * n, "redis://a:" * n, "postgresql://u:p" * n + "@",
                              "mongodb+srv://a:b" * n, "mysql://a:b\x85@" * n, "amqp://a/:b@" * n,
                              "mongodb+srv:/" * n + "mongodb://u:p@h"],
        "GENERIC_CREDENTIAL_KV": ["password=" + " " * n, "token" * n + "=abc", "secret" + " " * n + ":" + "x" * n,
                                  "client_secret:" * n, "a-secret=x," * n, "passwd\"\x1c=\"" * n + "v",
                                  "api_keyapi-keyapikey=" * n + "12345678", "tOKEn = \"" + "q" * 7 + "\"" * n,
                                  "PAſſWORD:x ſecret=y İ pı_key=12345678 \u212aey \u212aoken=abcdefgh" * n],
    }


@pytest.mark.parametrize("name", ["JWT", "CONN_STRING_CREDS", "GENERIC_CREDENTIAL_KV"])
def test_native_matcher_equals_re(name):
    source = dict(BUILTIN_RULES)[name]
    pattern = re.compile(source)
    placeholder = f"[{name}]"
    values = generated_values([pattern], zlib.crc32(name.encode()), 3000) + hostile(300)[name]
    values += [v + "é" for v in values[:200]] + [v + "中" for v in values[:200]] + [v + "😀" for v in values[:200]]
    if pattern.flags & re.IGNORECASE:  # every character folding onto a letter, at every keyword position
        letters = [c for c in map(chr, range(0x110000)) if re.match("(?i)[a-z]", c)]
        for kw in ("api_key", "apikey", "client_secret", "secret", "password", "passwd", "token", "credential"):
            values += [f"{kw[:i]}{c}{kw[i + 1:]}=abc;{kw[:i]}{c}{kw[i + 1:]}:abcdefgh"
                       for i in range(len(kw)) for c in letters]
    for text in values:
        got = _fast_testing.native_sub(source, placeholder, text)
        want = pattern.sub(placeholder, text)
        assert got == want, text
        assert type(got) is str
        if want is text:
            assert got is text


def test_native_sub_of_str_subclass_returns_exact_str():
    class S(str):
        pass

    source = dict(BUILTIN_RULES)["JWT"]
    got = _fast_testing.native_sub(source, "[JWT]", S("no token"))
    assert type(got) is str and got == "no token"


@pytest.mark.parametrize("rules,values", [(BUILTINS, BUILTIN_VALUES), (CUSTOM_CHAIN, CUSTOM_VALUES)],
                         ids=["builtin", "custom"])
def test_accelerated_loop_equals_plain_loop(rules, values):
    acc = _fast_testing.accelerator(rules)
    for text in values:
        want = plain_loop(rules, text)
        got = _fast_testing.mask(acc, text)
        assert got == want, text
        assert type(got) is str
        if want is text:
            assert got is text


# --- the masking routine itself ------------------------------------------------------------

import _masking_testing  # noqa: E402
from oxlo_observability.traces.masking.config import (  # noqa: E402
    DEFAULT_MASKING_CONFIG,
    CompiledMaskingConfig,
    CompiledMaskingRule,
    MaskingConfig,
    MaskingRule,
)

DEFAULT_COMPILED = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
CUSTOM_COMPILED = CompiledMaskingConfig.from_masking_config(
    MaskingConfig(rules=tuple(MaskingRule(name=f"CUSTOM_{i}", pattern=p.pattern) for i, (p, _) in enumerate(CUSTOM_CHAIN)))
)
# A template placeholder is compiled by `sub` before any search: such a rule is never skipped.
TEMPLATED = dataclasses.replace(
    CUSTOM_COMPILED,
    rules=CUSTOM_COMPILED.rules[:5]
    + (CompiledMaskingRule(name="TEMPLATE", pattern=re.compile(r"(?i)colou?r"), placeholder=r"<\g<0>>"),)
    + CUSTOM_COMPILED.rules[5:],
)


def plain_rules(config, text):
    for rule in config.rules:
        text = rule.pattern.sub(rule.placeholder, text)
    return text


class Sub(str):
    pass


@pytest.mark.parametrize(
    "config,values",
    [
        (DEFAULT_COMPILED, BUILTIN_VALUES + sum(hostile(50).values(), [])),
        (CUSTOM_COMPILED, CUSTOM_VALUES),
        (TEMPLATED, CUSTOM_VALUES[:500]),
    ],
    ids=["builtin", "custom", "templated"],
)
def test_value_routine_equals_plain_loop(config, values):
    if config is DEFAULT_COMPILED:
        assert [r.name for r in config.rules] == [n for n, _ in BUILTIN_RULES]
    for text in values + [Sub(v) for v in values[:50]]:
        want = plain_rules(config, text)
        got = _masking_testing.apply_value_rules(config, text)
        assert got == want, text
        assert type(got) is type(want)
        assert (got is text) == (want is text)


def test_template_placeholder_still_fails_on_values_it_cannot_match():
    from oxlo_observability.traces.masking.session import MaskingPatternError

    broken = CompiledMaskingRule(name="BROKEN", pattern=re.compile("zzz"), placeholder=r"\g<9>")
    config = dataclasses.replace(DEFAULT_COMPILED, rules=DEFAULT_COMPILED.rules + (broken,))
    with pytest.raises(MaskingPatternError) as info:
        _masking_testing.apply_value_rules(config, "nothing here")
    assert isinstance(info.value.__cause__, re.error)


def test_value_routine_from_several_threads():
    import concurrent.futures

    values = BUILTIN_VALUES[:600]
    want = [plain_rules(DEFAULT_COMPILED, v) for v in values]

    def run(offset):
        order = values[offset:] + values[:offset]
        return [_masking_testing.apply_value_rules(DEFAULT_COMPILED, v) for v in order]

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, [0, 150, 300, 450]))
    for offset, got in zip([0, 150, 300, 450], results):
        assert got == want[offset:] + want[:offset]


# --- match-start finders ------------------------------------------------------------------

FINDER_RULES = ["ID_NIK_CONTEXT", "EMAIL", "ID_MOBILE", "CARD_LIKE_LUHN", "IPV4"]
WORD_NEIGHBOURS = "é中_aZ9٣" + FOLD_CHARS


def real_match(name, rng):
    """A value the rule masks, in one of its less common spellings."""
    digits = lambda k: "".join(rng.choice("0123456789" * 3 + ODD_DIGITS) for _ in range(k))  # noqa: E731
    if name == "ID_NIK_CONTEXT":
        key = rng.choice(["nik", "NIK", "Nık", "nİk", "no_ktp", "NOKTP", "no_\u212atp", "No_Ktp"])
        return key + rng.choice(["", ":", " = ", "-\x85", "..........", "x" * 11]) + digits(rng.choice([15, 16, 17]))
    if name == "EMAIL":
        local = rng.choice(["a", "a.b", "x_y%z+t-1", "..", "q"])
        return f"{local}@{rng.choice(['ex.com', 'a-b.c.io', 'x.y', 'ex.c0m', 'a..bc'])}" * rng.choice([1, 1, 2])
    if name == "ID_MOBILE":
        return rng.choice(["+62", "62", "0", "+6", "6"]) + "8" + rng.choice("0123456789") + "".join(
            rng.choice("0123456789") for _ in range(rng.randint(4, 13)))
    if name == "CARD_LIKE_LUHN":
        sep = lambda: rng.choice(["", "", " ", "-", " - ", "  "])  # noqa: E731
        return "".join(digits(1) + sep() for _ in range(rng.randint(11, 21))).rstrip(" -" if rng.random() < 0.5 else "")
    return ".".join(digits(rng.randint(1, 4)) for _ in range(rng.randint(3, 5)))


def embedded_values(name, seed, count):
    """Matches (and near misses) inside large values, at their very start and
    end, and glued to non-ASCII digits, word and case-fold characters."""
    rng = random.Random(seed)
    pattern = re.compile(dict(BUILTIN_RULES)[name])
    filler = " ".join(rng.choice(["user", "node", "nik9", "took 123 ms", "12:30", "ok.", "a-b", "1.2", "9 9"])
                      for _ in range(600))
    out = []
    for _ in range(count):
        core = real_match(name, rng) if rng.random() < 0.7 else mutate(sample(pattern, rng), rng)
        parts = [rng.choice(["", "", rng.choice(WORD_NEIGHBOURS), rng.choice(ODD_DIGITS), rng.choice(ODD_SPACES),
                             random_text(rng, 5)]), core]
        if rng.random() < 0.5:
            parts.append(rng.choice(["", rng.choice(WORD_NEIGHBOURS), rng.choice(ODD_DIGITS), " ", "."]))
            parts.append(real_match(name, rng))
        parts.append(rng.choice(["", rng.choice(WORD_NEIGHBOURS), rng.choice(ODD_DIGITS), rng.choice(ODD_SPACES)]))
        text = "".join(parts)
        where = rng.randrange(4)
        if where == 1:
            text = filler[: rng.randint(0, 3000)] + text
        elif where == 2:
            text = text + filler[: rng.randint(0, 3000)]
        elif where == 3:
            cut = rng.randint(0, len(filler))
            text = filler[:cut] + text + filler[cut:]
        out.append(text)
    return out


def finder_values(name):
    pattern = re.compile(dict(BUILTIN_RULES)[name])
    seed = zlib.crc32(name.encode())
    hostile_inputs = {
        "ID_NIK_CONTEXT": ["nik" * 300 + "1" * 16, ("nik " + "1" * 15 + " ") * 50, "n" + "1" * 400, "nik" + "1" * 400],
        "EMAIL": ["a@" * 500, "a@a-" * 400, "@" * 300 + "a.bc", "a" * 500 + "@b.cd", "a@" + "b-" * 400 + ".c"],
        "ID_MOBILE": ["+628" * 300, "0" * 500 + "81234567", "62" * 300 + "8123456789", "+62+62+6281234567890"],
        "CARD_LIKE_LUHN": ["1 " * 500, "1-" * 500 + "x", "1" * 500, ("1 " * 12 + "x") * 40, "٣ " * 30],
        "IPV4": ["1." * 500, "1.1.1." * 200 + "1", "1234.1.1.1", "1.1.1.1.1.1", "٣.٣.٣.٣"],
    }[name]
    return (generated_values([pattern], seed, 1500) + embedded_values(name, seed + 1, 400) + hostile_inputs
            + [random_text(random.Random(seed + 2), 3000)])


@pytest.mark.parametrize("name", FINDER_RULES)
def test_match_starts_cover_every_match(name):
    source = dict(BUILTIN_RULES)[name]
    pattern = re.compile(source)
    found = 0
    for text in finder_values(name):
        starts = _fast_testing.match_starts(source, text)
        assert starts == sorted(set(starts)), text
        allowed = set(starts)
        for p in range(len(text)):
            if pattern.match(text, p) is not None:
                found += 1
                assert p in allowed, (p, text)
    assert found > 200  # the values do exercise the rule


@pytest.mark.parametrize("name", FINDER_RULES)
def test_substitution_through_match_starts_equals_re(name):
    pattern = re.compile(dict(BUILTIN_RULES)[name])
    placeholder = f"[{name}]"
    values = finder_values(name)
    values += [v + "é" for v in values[:100]] + [v + "中" for v in values[:100]] + [v + "😀" for v in values[:100]]
    for text in values + [Sub(v) for v in values[:50]]:
        got = _fast_testing.starts_sub(pattern, placeholder, text)
        want = pattern.sub(placeholder, text)
        assert got == want, text
        assert type(got) is str
        assert (got is text) == (want is text)


def test_match_at_a_position_sees_the_text_before_it():
    # What the finders rely on: an attempt at p reads lookbehind and \b from the whole text.
    email, card = re.compile(dict(BUILTIN_RULES)["EMAIL"]), re.compile(dict(BUILTIN_RULES)["CARD_LIKE_LUHN"])
    assert email.match("xa@b.cd", 1) is None and email.match(" a@b.cd", 1) is not None
    assert card.match("x4111111111111111", 1) is None and card.match("-4111111111111111", 1) is not None


def test_finders_only_for_builtin_text_without_flags():
    acc = _fast_testing.accelerator(BUILTINS)
    finders = {name for (name, _), f in zip(BUILTIN_RULES, _fast_testing.finder(acc)) if f}
    assert finders == set(FINDER_RULES)
    nik, ipv4 = dict(BUILTIN_RULES)["ID_NIK_CONTEXT"], dict(BUILTIN_RULES)["IPV4"]
    others = [
        (re.compile(ipv4, re.ASCII), "[IPV4]"),
        (re.compile(ipv4 + "x"), "[IPV4]"),
        (re.compile(ipv4), r"<\g<0>>"),
        (re.compile(nik, re.ASCII), "[NIK]"),
        (re.compile(nik, re.IGNORECASE), "[NIK]"),
        (re.compile(nik), "[ANY]"),
    ]
    assert _fast_testing.finder(_fast_testing.accelerator(others)) == (False, False, False, False, True, True)


LARGE_VALUES = sum((embedded_values(name, 11 + i, 150) for i, name in enumerate(FINDER_RULES)), [])


def test_value_routine_equals_plain_loop_on_large_values():
    rng = random.Random(12)
    values = LARGE_VALUES + ["".join(rng.sample(LARGE_VALUES, 4)) for _ in range(100)]
    acc = _fast_testing.accelerator(BUILTINS)
    for text in values + [Sub(v) for v in values[:50]]:
        want = plain_rules(DEFAULT_COMPILED, text)
        got = _masking_testing.apply_value_rules(DEFAULT_COMPILED, text)
        assert got == want, text
        assert type(got) is type(want)
        assert (got is text) == (want is text)
        assert _fast_testing.mask(acc, text) == want


@pytest.mark.parametrize("text", [
    "client_secret=ab secret=ab x_secret=ab -secret=ab,secret:abcdefgh",
    'password"  := x token  "=abcdefgh passwd" = "v" api-key=:=:=:=:=abcdefgh',
    "token=abc=password=x:secret=y " * 20 + "credential  :\x1c\x85 12345678",
    "a:b=c: =" * 300 + "APIKEY=12345678",
    "secret" + " " * 500 + "=" + " " * 500 + "x",
    "tokentokentoken=12345678 tokenpassword=1",
])
def test_credential_matcher_around_delimiters(text):
    source = dict(BUILTIN_RULES)["GENERIC_CREDENTIAL_KV"]
    assert _fast_testing.native_sub(source, "[KV]", text) == re.compile(source).sub("[KV]", text)


# --- the nesting estimate read before a rule's tree is parsed --------------------------------


def parser_depth(source, flags):
    """How deep re's own parser nests while it reads `source`: the most
    `_parse` frames open at once, less the pattern's own."""
    depth = deepest = 0
    code = re._parser._parse.__code__

    def profile(frame, event, arg):
        nonlocal depth, deepest
        if frame.f_code is code:
            if event == "call":
                depth += 1
                deepest = max(deepest, depth)
            elif event == "return":
                depth -= 1

    sys.setprofile(profile)
    try:
        re._parser.parse(source, flags)
    finally:
        sys.setprofile(None)
    return deepest - 1


def generated_pattern(rng, verbose, level=0):
    """Groups of every kind, nested, with classes, escapes and comments that
    hold brackets, parentheses and #, in and out of verbose mode."""
    noise = "([)]#\\ \n"
    parts = []
    for _ in range(rng.randint(1, 4)):
        kind = rng.random()
        if kind < 0.3 and level < 8:
            opener, inner = rng.choice(
                [("(", verbose), ("(?:", verbose), ("(?P<g%d>" % rng.randrange(10**6), verbose),
                 ("(?=", verbose), ("(?!", verbose), ("(?>", verbose), ("(?x:", True), ("(?-x:", False),
                 ("(?i:", verbose), ("(?ix-s:", True)]
            )
            parts.append(opener + generated_pattern(rng, inner, level + 1) + ")")
        elif kind < 0.4:
            parts.append("(?#" + "".join(rng.choice(noise.replace(")", "") + "(") for _ in range(rng.randint(0, 6)))
                         + rng.choice(["", "\\)"]) + ")")
        elif kind < 0.5:
            # A comment where verbose is on, text elsewhere: balanced there.
            body = rng.choice(["[", "((", "))", "(a)", "]", "#", "\\\n[", ""])
            parts.append("#" + body + "\n" if verbose else "#(" + body.replace("\\\n", "").strip("()[]") + ")")
        elif kind < 0.65:
            members = "".join(rng.choice("a([)#\n ") for _ in range(rng.randint(0, 4)))
            parts.append("[" + rng.choice(["", "^"]) + rng.choice(["", "]"]) + members + rng.choice(["", "\\]"]) + "a]")
        elif kind < 0.75:
            parts.append("\\" + rng.choice("()[]#\\"))
        elif kind < 0.85:
            parts.append(rng.choice(["a", "b|c", "d*", "e+?", "f{2}", " ", "\n"]))
        elif level < 8:
            parts.append("(a)(?(1)" + generated_pattern(rng, verbose, level + 1) + "|b)")
    return "".join(parts)


@pytest.mark.filterwarnings("ignore::FutureWarning")  # "[" inside a class
def test_the_nesting_estimate_never_undercounts_re_s_parse():
    rng = random.Random(20261216)
    read = 0
    for _ in range(4000):
        verbose = rng.random() < 0.5
        inline = verbose and rng.random() < 0.5
        source = ("(?x)" if inline else "") + generated_pattern(rng, verbose)
        flags = re.VERBOSE if verbose and not inline else 0
        try:
            pattern = re.compile(source, flags)
        except (re.error, RecursionError):
            continue
        read += 1
        depth = parser_depth(source, flags)
        given = _masking_testing.group_depth(source, bool(flags & re.VERBOSE))
        compiled = _masking_testing.group_depth(source, bool(pattern.flags & re.VERBOSE))
        # Never fewer; one more at most, while a conditional reads its group reference.
        assert depth <= given <= depth + 1, (source, flags, depth, given)
        assert compiled == given, source
    assert read > 2000


# --- an interpreter whose re internals read differently ------------------------------------

_MISREAD_SCRIPT = r"""
import logging
import re._parser as parser
import sys

records = []


class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)


package_logger = logging.getLogger("oxlo_observability")
package_logger.addHandler(Keep())
package_logger.setLevel(logging.DEBUG)

parse = parser.parse


misread_rule = False


def misread(source, flags=0, state=None):
    # Once the rule is compiled, its pattern reads as another one, whose
    # condition "zzz" fails.
    tree = parse("qq+" if misread_rule and source == "zz+" else source, flags, state)
    if source == "ab" and sys.argv[1] == "corpus-differs":
        tree.data.reverse()
    return tree


parser.parse = misread

from oxlo_observability.traces.backend.opentelemetry import RedactedSpanExporter
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, MaskingConfig, MaskingRule

policy = CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=(MaskingRule(name="Z", pattern="zz+"),)))
misread_rule = True
print(RedactedSpanExporter(None, policy)._mask_pattern("a zzz b"))
for record in records:
    if "re internals" in record.getMessage():
        print(record.name, record.levelname, record.getMessage())
"""


@pytest.mark.parametrize(
    "case, masked, logged",
    [
        # The check at import sees the difference: every rule runs, and says why.
        ("corpus-differs", "a [Z] b", "'ab' reads as L62L61, not L61L62"),
        # Control: a misread the corpus does not cover is trusted, and skips
        # the rule.
        ("corpus-reads", "a zzz b", None),
    ],
)
def test_unrecognised_re_internals_make_every_rule_run(case, masked, logged):
    import subprocess
    import sys

    proc = subprocess.run(
        [sys.executable, "-c", _MISREAD_SCRIPT, case], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[0] == masked
    if logged is None:
        assert lines[1:] == []
    else:
        # Each masking module checks for itself; the exporter's says why.
        (line,) = [l for l in lines[1:] if l.startswith("oxlo_observability.traces.backend.opentelemetry ")]
        assert line.startswith("oxlo_observability.traces.backend.opentelemetry DEBUG re internals not recognised (")
        assert logged in line and line.endswith("); every masking rule runs on every value")
