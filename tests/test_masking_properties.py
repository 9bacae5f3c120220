"""Property-based checks of the masking routine and the exporter's walk
against plain Python, over generated text, rules and nested values.

Example counts are small by default; OXLO_PROPERTY_EXAMPLES=N runs N
examples per property with a fresh random seed (a longer local run).
"""

import os
import re
from collections.abc import Mapping, Sequence

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from opentelemetry.sdk.trace import ReadableSpan
from opentelemetry.sdk.trace.export import SpanExporter, SpanExportResult

import _fast_testing
import _masking_testing
from oxlo_observability.traces.backend.opentelemetry import RedactedSpanExporter  # noqa: E402
from oxlo_observability.traces.masking.session import MaskingPatternError  # noqa: E402
from oxlo_observability.traces.masking.config import (  # noqa: E402
    DEFAULT_MASKING_CONFIG,
    BuiltInMaskingRule,
    CompiledDenyFields,
    CompiledMaskingConfig,
    CompiledMaskingRule,
    DenyFields,
    MaskingConfig,
    MaskingMode,
    MaskingRule,
)

_LONG_RUN = int(os.environ.get("OXLO_PROPERTY_EXAMPLES", "0"))


def examples(n):
    """Settings for one property: n examples, reproducible, unless a long run is asked for."""
    return settings(
        max_examples=_LONG_RUN or n,
        derandomize=not _LONG_RUN,
        deadline=None,
        database=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much, HealthCheck.data_too_large],
    )


# --- generated text ---------------------------------------------------------------

# Characters re folds specially (long s, dotted and dotless i, Kelvin and Ohm
# signs, sharp s and its capital, final sigma, Greek and Cyrillic variants),
# with text of every storage width around them.
FOLD_SPECIALS = "\u017f\u0130\u0131\u212a\u2126\u212b\u00df\u1e9e\u03c2\u03a3\u03c3\u03d0\u1c80\u0432"
CHARS = (
    "aAbBiIkKsSzZ019 _-.@+=:/\n\t"
    + FOLD_SPECIALS
    + "\u00e9\u00c0\u00ff\u00a0"  # Latin-1
    + "\u0416\u4e2d\u2028\u3000\u0663"  # BMP
    + "\U0001f600\U00010400\U00010428"  # beyond the BMP
)
FRAGMENTS = [
    "a@b.com",
    "mail x.y@example.org",
    "password=hunter2",
    "4111 1111 1111 1111",
    "+6281234567890",
    "Bearer abcdefgh12",
    "SECRET",
    "\u017fecret",
    "Jo\u017feph",
    "\u0130stanbul",
    "\u212aey",
    "Stra\u00dfe",
]

texts = st.one_of(
    # Short words of letters and their case-fold equivalents: a class that
    # folds wrongly is skipped only on text holding nothing else.
    st.text(alphabet=st.sampled_from("aAeEhJkKiIsSoOpP" + FOLD_SPECIALS), max_size=6),
    st.lists(
        st.one_of(
            st.text(alphabet=st.one_of(st.sampled_from(CHARS), st.characters(codec="utf-8")), max_size=10),
            st.sampled_from(FRAGMENTS),
        ),
        max_size=3,
    ).map("".join),
)


# Each case-fold special alone and in a run, beside its ASCII counterparts:
# the texts on which a class folded the wrong way is skipped.
PROBES = [c * n for c in FOLD_SPECIALS + "aAsSkKiI0 " for n in (1, 3)]


class Sub(str):
    pass


# --- generated rules ------------------------------------------------------------------

# Negated classes and literals, where a wrong folding turns into a skipped
# rule, drawn as often as everything else together.
NEGATED = [
    r"[^a-z]", r"[^\x00-\x7f]", r"[^s]", r"[^k]", r"[^i]", r"[^\u0131]", r"[^\u212a]", r"[^\u017f]",
    r"[^A-Z0-9]", r"[^\s@]", r"[^a\s]", r"[^\w@]", r"[^\W\d_]", r"[^\U00010428]", r"[^\u03a3\u03c3\u03c2\u2126]",
    r"[^\u00df\u1e9e]", r"[^\u0100-\u017f]", r"[^A-Za-z]",
]
ATOMS = [
    r"[a-z]", r"\w", r"\W", r"\d", r"\s", r"\S", r".", r"[sS]", r"[\u0131-\u017f]", r"[\u0100-\u017f]",
    r"[A-Za-z]", r"[a\d]", r"[\U00010400a]", r"[\u1c80\u0432]", r"@", r"x", r"key", r"secret", r"\b", r"(?=\w)",
    r"\1",
]
atom = st.one_of(
    st.sampled_from(NEGATED),
    st.sampled_from(ATOMS),
    st.sampled_from(CHARS + "()[]").map(re.escape),
)
QUANTIFIERS = ["", "", "+", "*", "?", "{2}", "{1,3}", "+?"]
SCOPES = ["(?:{})", "({})", "(?i:{})", "(?-i:{})", "(?a:{})", "(?u:{})", "(?s:{})"]


@st.composite
def pattern_sources(draw):
    def sequence():
        # Few quantified atoms and no repeated group: re's backtracking stays cheap.
        parts = draw(st.lists(st.tuples(atom, st.sampled_from(QUANTIFIERS)), min_size=1, max_size=3))
        return "".join(a + q for a, q in parts)

    body = sequence()
    if draw(st.booleans()):
        body = body + "|" + sequence()
    if draw(st.booleans()):
        body = draw(st.sampled_from(SCOPES)).format(body) + draw(st.sampled_from(["", "?"]))
    return body


# Every flag combination re accepts for a str pattern (LOCALE is refused for
# str patterns by re itself), given either at compile time or inline.
TYPE_FLAGS = [0, re.ASCII, re.UNICODE]
FLAGS = [t | i | other for t in TYPE_FLAGS for i in (0, re.IGNORECASE) for other in (0, re.DOTALL | re.MULTILINE)]
INLINE = {re.ASCII: "a", re.UNICODE: "u", re.IGNORECASE: "i", re.DOTALL: "s", re.MULTILINE: "m"}


@st.composite
def patterns(draw):
    source = draw(pattern_sources())
    flags = draw(st.sampled_from(FLAGS))
    try:
        if draw(st.booleans()) and flags:
            letters = "".join(ch for bit, ch in INLINE.items() if flags & bit)
            return re.compile(f"(?{letters}){source}")
        return re.compile(source, flags)
    except (re.error, OverflowError, RecursionError):
        assume(False)


def hand_compiled(compiled_patterns):
    rules = tuple(
        CompiledMaskingRule(name=f"R{i}", pattern=p, placeholder=f"[R{i}]") for i, p in enumerate(compiled_patterns)
    )
    return CompiledMaskingConfig(
        rules=rules, deny_fields=CompiledDenyFields(fields=(), mask="[Redacted]"), mode=MaskingMode.FAIL_CLOSED,
        on_report=None,
    )


def plain_loop(config, text):
    for rule in config.rules:
        text = rule.pattern.sub(rule.placeholder, text)
    return text


DEFAULT = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)


# --- the value routine against re ------------------------------------------------------


@examples(150)
@given(rules=st.lists(patterns(), min_size=1, max_size=3), values=st.lists(texts, min_size=1, max_size=10))
def test_prefilter_never_skips_a_rule_that_can_match(rules, values):
    acc = _fast_testing.accelerator([(p, "[X]") for p in rules])
    for text in values + PROBES:
        for pattern, can in zip(rules, _fast_testing.decide(acc, text)):
            if not can:
                assert pattern.search(text) is None, (pattern, text)


@examples(150)
@given(rules=st.lists(patterns(), min_size=1, max_size=3), values=st.lists(texts, min_size=1, max_size=6))
def test_value_routine_equals_plain_re_loop(rules, values):
    config = hand_compiled(rules)
    for text in values + [Sub(values[0])] + PROBES:
        want = plain_loop(config, text)
        got = _masking_testing.apply_value_rules(config, text)
        assert got == want, (rules, text)
        assert type(got) is type(want)


@examples(60)
@given(sources=st.lists(pattern_sources(), min_size=1, max_size=3), value=texts)
def test_compiled_policy_equals_plain_re_loop(sources, value):
    try:
        config = CompiledMaskingConfig.from_masking_config(
            MaskingConfig(rules=tuple(MaskingRule(name=f"R{i}", pattern=s) for i, s in enumerate(sources)))
        )
    except ValueError:
        assume(False)
    assert _masking_testing.apply_value_rules(config, value) == plain_loop(config, value)


@examples(100)
@given(value=texts)
def test_builtin_rules_equal_plain_re_loop(value):
    assert _masking_testing.apply_value_rules(DEFAULT, value) == plain_loop(DEFAULT, value)


@pytest.mark.parametrize("flags", FLAGS, ids=lambda f: repr(re.RegexFlag(f)))
def test_every_class_under_every_flag_combination(flags):
    texts_ = PROBES + FRAGMENTS + ["\u00e9\u00c0", "\u0416\u4e2d", "\U0001f600\U00010400\U00010428", "A\u00dfSS"]
    for source in NEGATED + ATOMS[:-1]:
        for quantifier in ("", "+", "{2}"):
            try:
                pattern = re.compile(source + quantifier, flags)
            except re.error:
                continue  # a quantified lookahead, say
            acc = _fast_testing.accelerator([(pattern, "[X]")])
            config = hand_compiled([pattern])
            for text in texts_:
                (can,) = _fast_testing.decide(acc, text)
                assert can or pattern.search(text) is None, (pattern, text)
                assert _masking_testing.apply_value_rules(config, text) == pattern.sub("[R0]", text), (pattern, text)


@pytest.mark.parametrize(
    "pattern, text, expected",
    [
        (r"(?ai)[^\x00-\x7f]+", "\u0131", "[R]"),
        (r"(?ai)[^a-z]", "Jo\u017feph", "Jo[R]eph"),
        (r"(?ai)[^a-z]", "\u0130stanbul", "[R]stanbul"),
        (r"(?ai)[^a-z]+", "\u212aelvin", "[R]elvin"),
        (r"(?i)[^a-z]", "Jo\u017feph \u0130\u212a", "Jo\u017feph[R]\u0130\u212a"),
        (r"(?ai:[^s])x", "\u017fx", "[R]"),
        (r"(?a)(?u:(?i:[^a-z]))", "Jo\u017feph", "Jo\u017feph"),
    ],
)
def test_negated_classes_fold_as_re_does(pattern, text, expected):
    config = CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=(MaskingRule(name="R", pattern=pattern),)))
    assert re.sub(pattern, "[R]", text) == expected
    assert _masking_testing.apply_value_rules(config, text) == expected


# --- the exporter's walk against plain Python -----------------------------------------

SECRET = "mail a@b.com"
WALK_POLICY = CompiledMaskingConfig.from_masking_config(
    MaskingConfig(
        rules=(BuiltInMaskingRule.EMAIL, MaskingRule(name="DIGITS", pattern=r"\d{2,}"),
               MaskingRule(name="WORD", pattern=r"(?i)secret")),
        deny_fields=DenyFields(fields=("password", "auth")),
        on_report=None,
    )
)


def ref_text(text):
    for rule in WALK_POLICY.rules:
        try:
            text = rule.pattern.sub(rule.placeholder, text)
        except Exception as exc:
            raise MaskingPatternError(kind="rule", pattern=rule.name) from exc
    return text


def ref_deny(key):
    deny = WALK_POLICY.deny_fields
    for pattern in deny.fields:
        try:
            matched = pattern.match(key)
        except Exception as exc:
            raise MaskingPatternError(kind="deny_field", pattern=pattern.pattern) from exc
        if matched is not None:
            return deny.mask
    return None


def ref_walk(value):
    """(masked, changed) as the exporter walks a value, in plain Python."""
    if isinstance(value, str):
        masked = ref_text(value)
        return (value, False) if str.__eq__(masked, value) else (masked, True)
    if isinstance(value, bytes):
        try:
            text = bytes.decode(value, "utf-8")
        except UnicodeDecodeError:
            return value, False
        masked, changed = ref_walk(text)
        return (masked, True) if changed else (value, False)
    if type(value) in (int, float) or value is None or isinstance(value, bool):
        return value, False
    sequence = type(value) in (list, tuple)
    mapping = type(value) is dict
    if not sequence and not mapping:
        sequence = isinstance(value, Sequence)
        mapping = not sequence and isinstance(value, Mapping)
    if sequence:
        items = tuple(value) if type(value) in (list, tuple) else list(value)
        out = None
        for i, item in enumerate(items):
            masked, changed = ref_walk(item)
            if changed and out is None:
                out = list(items[:i])
            if out is not None:
                out.append(masked)
        return (value, False) if out is None else (out, True)
    if mapping:
        items = list(dict.items(value)) if type(value) is dict else tuple(list(value.items()))
        out = None
        for i, pair in enumerate(items):
            if not isinstance(pair, tuple) or len(pair) != 2:
                raise TypeError("mapping items must be key and value pairs")
            key, item = pair
            mask = ref_deny(key) if isinstance(key, str) else None
            if mask is not None:
                masked, changed = mask, not (isinstance(item, str) and str.__eq__(mask, item))
            else:
                masked, changed = ref_walk(item)
            if changed and out is None:
                out = dict(items[:i])
            if out is not None:
                out[key] = masked
        return (value, False) if out is None else (out, True)
    return value, False


def ref_mask_attribute(key, value):
    mask = ref_deny(key)
    if mask is not None:
        return mask
    if isinstance(value, str):
        return ref_text(value)
    if isinstance(value, Sequence) and not isinstance(value, (str, bytes)) and all(isinstance(v, str) for v in value):
        return [ref_text(v) for v in value]
    return ref_walk(value)[0]


# Nested values are generated as recipes and built twice, once for each walk,
# so that containers mutating themselves or their parent act the same on both.


class Labeled:
    label = ""


class ListSub(list, Labeled):
    pass


class DictSub(dict, Labeled):
    """A dict whose storage holds nothing to mask; Python reads it through items()."""

    def __init__(self, pairs):
        super().__init__(hidden="clean")
        self._pairs = pairs

    def items(self):
        return list(self._pairs)

    def keys(self):
        return [k for k, _ in self._pairs]

    def __iter__(self):
        return iter(self.keys())

    def __getitem__(self, key):
        return dict(self._pairs)[key]

    def __len__(self):
        return len(self._pairs)


class Seq(Sequence, Labeled):
    def __init__(self, items, fail_at=None):
        self._items = items
        self._fail_at = fail_at

    def __getitem__(self, i):
        if i == self._fail_at:
            raise ValueError("hostile sequence")
        return self._items[i]

    def __len__(self):
        return len(self._items)


class Map(Mapping, Labeled):
    """A mapping whose items() hands out its own list, which later values may change."""

    def __init__(self, pairs, action=None, holder=None):
        self._items = list(pairs)
        self._action = action
        self._holder = holder

    def items(self):
        if self._action:
            act(self._action, self._holder[0] if self._holder else None)
        return self._items

    def __getitem__(self, key):
        return dict(self._items)[key]

    def __iter__(self):
        return iter([k for k, _ in self._items])

    def __len__(self):
        return len(self._items)


def act(action, parent):
    """What a hostile mapping does to the container holding it while it is read."""
    if action == "raise":
        raise ValueError("hostile mapping")
    if isinstance(parent, Map):
        parent = parent._items  # the list its items() handed out
        late = ("late", SECRET)
    else:
        late = SECRET
    if isinstance(parent, list):
        if action == "clear":
            parent.clear()
        elif action == "grow":
            parent.extend([late] * 3)
        else:
            del parent[: len(parent) // 2 + 1]
    elif type(parent) is dict:
        if action == "clear":
            parent.clear()
        elif action == "grow":
            parent["late"] = SECRET
        elif parent:
            parent.popitem()


KEYS = st.one_of(st.sampled_from(["password", "auth", "authorization", "user", "x_password", "k"]), texts,
                 st.integers(0, 3))
leaves = st.one_of(
    texts.map(lambda s: ("str", s)),
    texts.map(lambda s: ("strsub", s)),
    texts.map(lambda s: ("bytes", s.encode("utf-8", "surrogatepass"))),
    st.binary(max_size=6).map(lambda b: ("bytes", b)),
    st.one_of(st.integers(), st.floats(allow_nan=False), st.booleans(), st.none()).map(lambda v: ("scalar", v)),
)


def containers(children):
    return st.one_of(
        st.tuples(st.sampled_from(["list", "tuple", "listsub", "seq", "failseq"]), st.lists(children, max_size=4)),
        st.tuples(st.sampled_from(["dict", "dictsub", "map"]), st.lists(st.tuples(KEYS, children), max_size=4)),
        st.tuples(st.sampled_from(["clear", "grow", "shrink", "raise"]), st.lists(st.tuples(KEYS, children),
                                                                                  max_size=3)),
        st.tuples(st.just("selfref"), st.lists(children, max_size=2)),
    )


recipes = st.recursive(leaves, containers, max_leaves=12)


def build(recipe, holder=None, path="v"):
    kind, body = recipe
    if kind == "str":
        return body
    if kind == "strsub":
        return Sub(body)
    if kind in ("bytes", "scalar"):
        return body
    mine = []  # filled with the container once built, for its hostile children
    if kind in ("list", "tuple", "listsub", "seq", "failseq", "selfref"):
        items = [build(c, mine, f"{path}.{i}") for i, c in enumerate(body)]
        value = {"list": list, "tuple": tuple, "listsub": ListSub, "selfref": list}.get(kind, Seq)(items) \
            if kind != "failseq" else Seq(items, fail_at=len(items) // 2)
        if kind == "selfref":
            value.append(value)
    else:
        pairs = [(k, build(c, mine, f"{path}.{i}")) for i, (k, c) in enumerate(body)]
        if kind == "dict":
            value = dict(pairs)
        elif kind == "dictsub":
            value = DictSub(pairs)
        elif kind == "map":
            value = Map(pairs)
        else:
            value = Map(pairs, action=kind, holder=holder)
    if isinstance(value, Labeled):
        value.label = path
    mine.append(value)
    return value


def canon(value, depth=0):
    """A comparable form: built-in containers by content, our own classes by where they were built."""
    if depth > 50:
        return ("deep",)
    if isinstance(value, Labeled):
        return ("own", type(value).__name__, value.label)
    if type(value) in (list, tuple):
        return (type(value).__name__, [canon(v, depth + 1) for v in value])
    if type(value) is dict:
        return ("dict", [(canon(k, depth + 1), canon(v, depth + 1)) for k, v in value.items()])
    return (type(value).__name__, value if type(value) is not float else repr(value))


def outcome(fn):
    try:
        return "ok", fn()
    except Exception as exc:  # noqa: BLE001 - the walk contains any Exception
        return "raised", type(exc)


@examples(200)
@given(key=KEYS, recipe=recipes)
def test_attribute_masker_equals_plain_python_walk(key, recipe):
    exporter = RedactedSpanExporter(SpanExporter(), WALK_POLICY)
    want_value, got_value = build(recipe), build(recipe)
    want = outcome(lambda: ref_mask_attribute(key, want_value))
    got = outcome(lambda: exporter._mask_attributes(key, got_value))
    if want[0] == "raised":
        assert got == want
        return
    assert got[0] == "ok", got
    assert canon(got[1]) == canon(want[1])
    assert (got[1] is got_value) == (want[1] is want_value)


class Sink(SpanExporter):
    def __init__(self):
        self.batches = []

    def export(self, spans):
        self.batches.append(list(spans))
        return SpanExportResult.SUCCESS


@examples(100)
@given(recipe=recipes)
def test_export_contains_failures_per_attribute(recipe):
    reports = []
    policy = CompiledMaskingConfig(
        rules=WALK_POLICY.rules, deny_fields=WALK_POLICY.deny_fields, mode=MaskingMode.FAIL_CLOSED,
        on_report=reports.append,
    )
    sink = Sink()
    want = outcome(lambda: ref_mask_attribute("v", build(recipe)))
    span = ReadableSpan(name="n 12", attributes={"v": build(recipe), "w": "w 34"})
    assert RedactedSpanExporter(sink, policy).export([span]) is SpanExportResult.SUCCESS
    (snapshot,) = sink.batches[0]
    assert snapshot.name == "n [DIGITS]"
    assert snapshot.attributes["w"] == "w [DIGITS]"
    if want[0] == "raised":
        assert snapshot.attributes["v"] == "[Dropped]"
        assert len(reports) == 1
    else:
        assert canon(snapshot.attributes["v"]) == canon(want[1])
        assert reports == []
