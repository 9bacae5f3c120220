"""The redacting span exporter: masked snapshots of real SDK spans."""

import collections.abc
import enum
import functools
import gc
import inspect
import types
import warnings
import weakref

import pytest
from opentelemetry import trace as trace_api
from opentelemetry.exporter.otlp.proto.common.trace_encoder import encode_spans
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from helpers import RaisingPattern
from oxlo_observability.traces.backend import opentelemetry as otlp
from oxlo_observability.traces.backend.opentelemetry import RedactedSpanExporter, _RedactedSpan
from oxlo_observability.traces.masking.config import (
    DEFAULT_MASKING_CONFIG,
    CompiledDenyFields,
    CompiledMaskingConfig,
    CompiledMaskingRule,
    DenyFields,
    MaskingConfig,
    MaskingMode,
    MaskingRule,
)
from oxlo_observability.traces.masking.session import MaskingPatternError, MaskingSession

DIGITS = MaskingRule(name="DIGITS", pattern=r"\d+")


def compiled(rules=(DIGITS,), deny=(), mode=MaskingMode.FAIL_CLOSED, on_report=None):
    return CompiledMaskingConfig.from_masking_config(
        MaskingConfig(rules=rules, deny_fields=DenyFields(fields=deny), mode=mode, on_report=on_report)
    )


def failing_policy(mode, reports):
    return CompiledMaskingConfig(
        rules=(CompiledMaskingRule(name="BOOM", pattern=RaisingPattern(), placeholder="[BOOM]"),),
        deny_fields=CompiledDenyFields(fields=(), mask="[Redacted]"),
        mode=mode,
        on_report=reports.append,
    )


class RecordingExporter(SpanExporter):
    def __init__(self, result=SpanExportResult.SUCCESS, reports=None):
        self.batches = []
        self.reports_at_export = []
        self.result = result
        self.reports = reports
        self.flushes = []
        self.shutdowns = 0

    def export(self, spans):
        self.batches.append(spans)
        self.reports_at_export.append(len(self.reports) if self.reports is not None else None)
        return self.result

    def shutdown(self):
        self.shutdowns += 1
        return "ignored"

    def force_flush(self, timeout_millis=30000):
        self.flushes.append(timeout_millis)
        return "flushed"


def make_span(name="span", attributes=None, events=(), links=()):
    memory = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(memory))
    tracer = provider.get_tracer("test.scope", "1.0")
    with tracer.start_as_current_span(name, attributes=attributes, links=list(links)) as span:
        for event_name, event_attributes in events:
            span.add_event(event_name, event_attributes)
    (finished,) = memory.get_finished_spans()
    return finished


def redact_one(policy, name="span", attributes=None, **kw):
    inner = RecordingExporter()
    exporter = RedactedSpanExporter(inner, policy)
    source = make_span(name, attributes, **kw)
    assert exporter.export([source]) is SpanExportResult.SUCCESS
    (snapshot,) = inner.batches[0]
    return source, snapshot


# --- class surface -------------------------------------------------------------


def test_classes_and_signatures():
    assert issubclass(RedactedSpanExporter, SpanExporter)
    assert issubclass(_RedactedSpan, ReadableSpan)
    assert RedactedSpanExporter.__doc__ == "Redacts sensitive information from spans before exporting."
    assert _RedactedSpan.__doc__ == "A masked name and attribute snapshot retaining the source span's export metadata."
    assert not hasattr(otlp, "__all__")
    exporter = RedactedSpanExporter(RecordingExporter(), compiled())
    # The batch processor inspects shutdown's signature.
    assert inspect.getfullargspec(exporter.shutdown).args == ["self"]
    signatures = {
        "__init__": "(self, exporter, masking_config)",
        "export": "(self, spans)",
        "_redact": "(self, span)",
        "shutdown": "(self)",
        "force_flush": "(self, timeout_millis=30000)",
        "_attributes": "(self, attributes, session)",
        "_mask_attributes": "(self, attribute_key, attribute_value)",
        "_is_str_sequence": "(self, data)",
        "_mask_pattern": "(self, value)",
    }
    for name, text in signatures.items():
        assert str(inspect.signature(getattr(RedactedSpanExporter, name))) == text
    assert str(inspect.signature(_RedactedSpan.__init__)) == "(self, source, name, attributes)"


def test_constructor_stores_without_validation():
    exporter = RedactedSpanExporter(exporter="inner", masking_config="policy")
    assert vars(exporter) == {"_exporter": "inner", "_compiled_masking_config": "policy"}
    assert list(vars(exporter)) == ["_exporter", "_compiled_masking_config"]


# --- export, shutdown, force_flush ---------------------------------------------


def test_empty_batch_is_exported_once_and_result_returned():
    inner = RecordingExporter(result=SpanExportResult.FAILURE)
    exporter = RedactedSpanExporter(inner, compiled())
    assert exporter.export([]) is SpanExportResult.FAILURE
    assert inner.batches == [[]] and type(inner.batches[0]) is list


def test_shutdown_and_force_flush_forward():
    inner = RecordingExporter()
    exporter = RedactedSpanExporter(inner, compiled())
    assert exporter.shutdown() is None and inner.shutdowns == 1
    assert exporter.force_flush() == "flushed"
    assert exporter.force_flush(5) == "flushed"
    assert inner.flushes == [30000, 5]
    # After shutdown export still redacts and forwards; the wrapped exporter decides.
    assert exporter.export([make_span("a1")]) is SpanExportResult.SUCCESS
    assert inner.batches[0][0].name == "a[DIGITS]"


def test_tracer_provider_shutdown_with_batch_processor():
    from opentelemetry.sdk.trace.export import BatchSpanProcessor

    inner = RecordingExporter()
    provider = TracerProvider()
    provider.add_span_processor(BatchSpanProcessor(RedactedSpanExporter(inner, compiled())))
    with provider.get_tracer("t").start_as_current_span("order 42"):
        pass
    provider.shutdown()
    assert inner.shutdowns == 1
    assert [s.name for batch in inner.batches for s in batch] == ["order [DIGITS]"]


# --- the snapshot --------------------------------------------------------------


def test_snapshot_carries_source_metadata_unchanged():
    link_context = trace_api.SpanContext(1, 2, is_remote=True)
    source, snap = redact_one(
        compiled(),
        name="n1",
        attributes={"a": "v1"},
        events=[("ev1", {"k": "x9"})],
        links=[trace_api.Link(link_context, {"l": "y7"})],
    )
    assert snap._source is source
    assert snap.name == "n[DIGITS]" and dict(snap.attributes) == {"a": "v[DIGITS]"}
    assert type(snap._attributes) is dict
    for attr in ("context", "parent", "resource", "kind", "instrumentation_scope", "status", "start_time", "end_time"):
        assert getattr(snap, attr) is getattr(source, attr) or getattr(snap, attr) == getattr(source, attr), attr
    assert snap.resource is source.resource and snap.status is source.status
    # Events and links travel unmasked.
    assert snap.events[0].name == "ev1" and dict(snap.events[0].attributes) == {"k": "x9"}
    assert dict(snap.links[0].attributes) == {"l": "y7"}
    assert snap.dropped_attributes == source.dropped_attributes == 0
    # Masking leaves the source span as it was.
    assert source.name == "n1" and dict(source.attributes) == {"a": "v1"}


def test_dropped_counters_come_from_the_source():
    provider = TracerProvider(span_limits=__import__("opentelemetry.sdk.trace", fromlist=["SpanLimits"]).SpanLimits(
        max_attributes=1, max_events=1, max_links=1))
    memory = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(memory))
    ctx = trace_api.SpanContext(1, 2, is_remote=True)
    with provider.get_tracer("t").start_as_current_span(
        "s", attributes={"a": "1", "b": "2", "c": "3"}, links=[trace_api.Link(ctx), trace_api.Link(ctx)]
    ) as span:
        span.add_event("e1")
        span.add_event("e2")
        span.add_event("e3")
    (source,) = memory.get_finished_spans()
    snap = _RedactedSpan(source, name="s", attributes={"a": "1"})
    assert (snap.dropped_attributes, snap.dropped_events, snap.dropped_links) == (2, 2, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert snap.instrumentation_info is source.instrumentation_info


def test_snapshot_of_a_source_without_counters():
    class Bare:
        name = "bare"
        context = parent = None
        resource = None
        attributes = None
        events = links = ()
        kind = trace_api.SpanKind.INTERNAL
        instrumentation_scope = None
        status = trace_api.Status(trace_api.StatusCode.UNSET)
        start_time = end_time = 0

    snap = _RedactedSpan(Bare(), name="bare", attributes=None)
    assert (snap.dropped_attributes, snap.dropped_events, snap.dropped_links) == (0, 0, 0)
    assert snap.instrumentation_info is None
    assert snap._attributes is None


# --- attributes ------------------------------------------------------------------


def test_none_and_empty_attributes():
    exporter = RedactedSpanExporter(RecordingExporter(), compiled())
    with MaskingSession(exporter._compiled_masking_config) as session:
        assert exporter._attributes(None, session) is None
        empty = exporter._attributes({}, session)
    assert empty == {} and type(empty) is dict
    _, snap = redact_one(compiled(), attributes={})
    assert snap._attributes == {}


def test_deny_patterns_anchor_at_key_start_and_replace_any_value():
    _, snap = redact_one(
        compiled(deny=("auth",)),
        name="auth",
        attributes={"auth": "a1", "authorization": 7, "user.auth": "u1", "authz": (1, 2)},
    )
    assert snap.name == "auth"  # names get value rules only
    assert dict(snap.attributes) == {
        "auth": "[Redacted]",
        "authorization": "[Redacted]",
        "user.auth": "u[DIGITS]",
        "authz": "[Redacted]",
    }


def test_custom_deny_mask_and_first_pattern_wins():
    policy = CompiledMaskingConfig.from_masking_config(
        MaskingConfig(rules=(), deny_fields=DenyFields(fields=("tok", "token"), mask="***"))
    )
    exporter = RedactedSpanExporter(RecordingExporter(), policy)
    assert exporter._mask_attributes("token", ["x"]) == "***"
    assert exporter._mask_attributes("x", "a1") == "a1"


BYTES_UNCHANGED = b"no digits"
BYTES_NOT_UTF8 = b"\xff\xfe1"
MAPPING_UNCHANGED = {"k": "none", "n": 1}
MIXED_UNCHANGED = ("x", 1, None)
NESTED_UNCHANGED = [["x"], [1.5]]


class _Kind(enum.StrEnum):
    PLAIN = "plain"


STR_SUBCLASS_UNCHANGED = {"kind": _Kind.PLAIN, "tags": [_Kind.PLAIN, 1]}
# Already the mask, as its own string object: nothing changes.
ALREADY_REDACTED = {"password": "".join(["[Redacted", "]"]), "n": 1}


@pytest.mark.parametrize(
    "value, expected",
    [
        ("a1b2", "a[DIGITS]b[DIGITS]"),
        (("a1", "b22"), ["a[DIGITS]", "b[DIGITS]"]),
        ((), []),
        (["plain"], ["plain"]),
        (42, 42),
        (1.5, 1.5),
        (True, True),
        (None, None),
        # Values beyond text and lists of text are walked too.
        (["a1", 2], ["a[DIGITS]", 2]),
        (("a@b.c1", 1), ["a@b.c[DIGITS]", 1]),
        ([["a1"], 3], [["a[DIGITS]"], 3]),
        ({"k": "v1", "n": 2}, {"k": "v[DIGITS]", "n": 2}),
        ({"outer": [{"inner": ("x", "y2")}]}, {"outer": [{"inner": ["x", "y[DIGITS]"]}]}),
        ({1: "a1"}, {1: "a[DIGITS]"}),
        (b"id 12", "id [DIGITS]"),
        ([b"7", "x"], ["[DIGITS]", "x"]),
    ],
)
def test_attribute_values(value, expected):
    exporter = RedactedSpanExporter(RecordingExporter(), compiled(deny=("password",)))
    result = exporter._mask_attributes("key", value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    "value",
    [
        42,
        BYTES_UNCHANGED,
        BYTES_NOT_UTF8,
        MAPPING_UNCHANGED,
        MIXED_UNCHANGED,
        NESTED_UNCHANGED,
        range(3),
        STR_SUBCLASS_UNCHANGED,
        ALREADY_REDACTED,
    ],
)
def test_values_with_nothing_to_mask_are_the_same_object(value):
    exporter = RedactedSpanExporter(RecordingExporter(), compiled(deny=("password",)))
    assert exporter._mask_attributes("key", value) is value


def test_mapping_keys_are_deny_tested():
    exporter = RedactedSpanExporter(RecordingExporter(), compiled(deny=("password", "auth")))
    value = {"password": "hunter2", "user": "ann", "nested": {"authorization": ["Bearer x"]}, 3: "c3"}
    assert exporter._mask_attributes("payload", value) == {
        "password": "[Redacted]",
        "user": "ann",
        "nested": {"authorization": "[Redacted]"},
        3: "c[DIGITS]",
    }


def test_extended_values_reach_the_wire_masked():
    policy = CompiledMaskingConfig.from_masking_config(
        MaskingConfig(deny_fields=DenyFields(fields=("password",)))
    )
    _, snap = redact_one(
        policy,
        attributes={"creds": {"password": "hunter2"}, "pair": ("a@b.com", 1), "raw": b"mail a@b.com"},
    )
    assert dict(snap.attributes) == {
        "creds": {"password": "[Redacted]"},
        "pair": ["[EMAIL]", 1],
        "raw": "mail [EMAIL]",
    }


def test_str_sequence_test():
    exporter = RedactedSpanExporter(RecordingExporter(), compiled())
    for data, expected in [
        (["a", "b"], True),
        ((), True),
        ("ab", False),
        (b"ab", False),
        (["a", 1], False),
        ({"a"}, False),
        (iter(["a"]), False),
        ({"a": "b"}, False),
    ]:
        assert exporter._is_str_sequence(data) is expected, data


# --- failures ------------------------------------------------------------------


@pytest.mark.parametrize(
    "mode, expected",
    [(MaskingMode.FAIL_CLOSED, "[Dropped]"), (MaskingMode.FAIL_OPEN, ("ok1", "boom"))],
)
def test_failure_in_one_item_falls_back_for_the_whole_attribute(mode, expected):
    reports = []
    value = ("ok1", "boom")
    _, snap = redact_one(failing_policy(mode, reports), name="n1", attributes={"list": value, "other": "x2"})
    assert snap.name == "n[BOOM]"
    assert dict(snap.attributes) == {"list": expected, "other": "x[BOOM]"}
    (report,) = reports
    (group,) = report.groups
    assert (group.source.kind, group.source.pattern, group.error_type, group.count) == ("rule", "BOOM", "ValueError", 1)


@pytest.mark.parametrize("value", [{"k": ["boom"]}, [1, "boom"], b"boom", [[["boom"]]]])
def test_failure_inside_an_extended_value_drops_the_whole_attribute(value):
    reports = []
    _, snap = redact_one(failing_policy(MaskingMode.FAIL_CLOSED, reports), attributes={"v": value, "w": "w1"})
    assert dict(snap.attributes) == {"v": "[Dropped]", "w": "w[BOOM]"}
    assert len(reports) == 1


def test_self_containing_value_is_a_contained_failure():
    reports = []
    exporter = RedactedSpanExporter(RecordingExporter(), compiled(on_report=reports.append))
    loop = ["a1"]
    loop.append(loop)
    with MaskingSession(exporter._compiled_masking_config) as session:
        masked = exporter._attributes({"loop": loop, "ok": "b2"}, session)
    assert masked == {"loop": "[Dropped]", "ok": "b[DIGITS]"}
    assert reports[0].groups[0].error_type == "RecursionError"


class _ClearsList(collections.abc.Mapping):
    """A mapping whose items() empties the list holding it."""

    def __init__(self, holder):
        self.holder = holder

    def __getitem__(self, key):
        return "mail a@b.com"

    def __iter__(self):
        return iter(["k"])

    def __len__(self):
        return 1

    def items(self):
        self.holder.clear()
        return [("k", "mail a@b.com")]


class _GrowsList(_ClearsList):
    def items(self):
        self.holder.extend(["z@q.com"] * 100)
        return [("k", "mail a@b.com")]


class _SharedItems(collections.abc.Mapping):
    """A mapping that hands out its own items list, which a value inside it empties."""

    def __init__(self):
        self.pairs = [("a", "x" * 10), ("b", _ClearsList(None)), ("c", "y@z.com")]
        self.pairs[1][1].holder = self.pairs

    def __getitem__(self, key):
        return dict(self.pairs)[key]

    def __iter__(self):
        return iter([k for k, _ in self.pairs])

    def __len__(self):
        return len(self.pairs)

    def items(self):
        return self.pairs


@pytest.mark.parametrize("mapping_cls", [_ClearsList, _GrowsList])
def test_value_changing_its_list_while_walked_is_masked_from_a_snapshot(mapping_cls):
    policy = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
    value = ["x" * 10, "y"]
    value.append(mapping_cls(value))
    inner = RecordingExporter()
    assert RedactedSpanExporter(inner, policy).export([ReadableSpan(name="n", attributes={"v": value})]) is (
        SpanExportResult.SUCCESS
    )
    (snapshot,) = inner.batches[0]
    assert snapshot.attributes["v"] == ["x" * 10, "y", {"k": "mail [EMAIL]"}]


def test_mapping_whose_items_list_changes_while_walked_is_masked_from_a_snapshot():
    policy = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
    inner = RecordingExporter()
    RedactedSpanExporter(inner, policy).export([ReadableSpan(name="n", attributes={"v": [_SharedItems(), 1]})])
    (snapshot,) = inner.batches[0]
    assert snapshot.attributes["v"] == [{"a": "x" * 10, "b": {"k": "mail [EMAIL]"}, "c": "[EMAIL]"}, 1]


class _ItemsOverride(dict):
    def items(self):
        return [("contact", "mail a@b.com")]


def test_dict_subclass_is_read_through_its_items_as_the_encoder_reads_it():
    policy = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
    inner = RecordingExporter()
    value = _ItemsOverride(contact="nothing here")
    ended = make_span("n")
    span = ReadableSpan(
        name="n",
        context=ended.context,
        resource=ended.resource,
        instrumentation_scope=ended.instrumentation_scope,
        attributes={"v": value, "w": [value, 1]},
    )
    RedactedSpanExporter(inner, policy).export([span])
    (snapshot,) = inner.batches[0]
    assert snapshot.attributes["v"] == {"contact": "mail [EMAIL]"}
    assert snapshot.attributes["w"] == [{"contact": "mail [EMAIL]"}, 1]
    wire = encode_spans([snapshot]).SerializeToString()
    assert b"a@b.com" not in wire and b"mail [EMAIL]" in wire


class _ItemsAs(collections.abc.Mapping):
    """A mapping whose items() hands out each pair as `make(key, value)` makes it."""

    def __init__(self, data, make):
        self.data, self.make = data, make

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)

    def items(self):
        return [self.make(k, v) for k, v in self.data.items()]


class _Pair:
    """A pair that only iterates."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize(
    "make, unpacks",
    [
        (lambda k, v: [k, v], True),
        (lambda k, v: _Pair(k, v), True),
        (lambda k, v: (k, v, "extra"), False),
        (lambda k, v: [k], False),
    ],
    ids=["list", "iterable", "three items", "one item"],
)
@pytest.mark.parametrize("mode", [MaskingMode.FAIL_CLOSED, MaskingMode.FAIL_OPEN])
def test_nested_mapping_pairs_unpack_as_python_unpacks_them(make, unpacks, mode):
    # As the OTLP encoder reads a mapping (`for k, v in value.items()`).
    reports = []
    policy = compiled(deny=("password",), mode=mode, on_report=reports.append)
    value = _ItemsAs({"password": "hunter2", "note": "order 12", "n": 1}, make)
    ended = make_span("n")
    span = ReadableSpan(
        name="n",
        context=ended.context,
        resource=ended.resource,
        instrumentation_scope=ended.instrumentation_scope,
        attributes={"payload": value, "nested": [value, "a1"]},
    )
    inner = RecordingExporter()
    RedactedSpanExporter(inner, policy).export([span])
    (snapshot,) = inner.batches[0]
    if unpacks:
        masked = {"password": "[Redacted]", "note": "order [DIGITS]", "n": 1}
        assert dict(snapshot.attributes) == {"payload": masked, "nested": [masked, "a[DIGITS]"]}
        assert reports == []
        wire = encode_spans([snapshot]).SerializeToString()
        assert b"hunter2" not in wire and b"order 12" not in wire
    else:
        fallback = "[Dropped]" if mode is MaskingMode.FAIL_CLOSED else None
        assert dict(snapshot.attributes) == {
            "payload": fallback or value,
            "nested": fallback or [value, "a1"],
        }
        (report,) = reports
        assert [(g.error_type, g.count) for g in report.groups] == [("ValueError", 2)]


def test_attributes_whose_pair_never_ends_fail_at_its_third_item():
    pulled = []

    class EndlessPair(dict):
        def items(self):
            return iter([(pulled.append(1) or "x" for _ in iter(int, 1))])

    inner = RecordingExporter()
    exporter = RedactedSpanExporter(inner, CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        exporter.export([ReadableSpan(name="n", attributes=EndlessPair(a=1))])
    assert inner.batches == [] and len(pulled) == 3


def test_deny_pattern_failure_is_reported_under_its_text():
    reports = []

    class BadMatch:
        pattern = "^bad"

        def match(self, key):
            raise RuntimeError("no")

    policy = CompiledMaskingConfig(
        rules=(),
        deny_fields=CompiledDenyFields(fields=(BadMatch(),), mask="[Redacted]"),
        mode=MaskingMode.FAIL_CLOSED,
        on_report=reports.append,
    )
    _, snap = redact_one(policy, name="keep", attributes={"a": 1})
    assert snap.name == "keep" and dict(snap.attributes) == {"a": "[Dropped]"}
    group = reports[0].groups[0]
    assert (group.source.kind, group.source.pattern, group.error_type) == ("deny_field", "^bad", "RuntimeError")
    assert isinstance(group.exception, RuntimeError)


def test_masker_raises_pattern_error_from_the_cause():
    exporter = RedactedSpanExporter(RecordingExporter(), failing_policy(MaskingMode.FAIL_CLOSED, []))
    with pytest.raises(MaskingPatternError) as info:
        exporter._mask_pattern("boom")
    assert isinstance(info.value.__cause__, ValueError)
    assert info.value.source.pattern == "BOOM"


def test_non_text_name_fails_at_first_rule():
    reports = []
    exporter = RedactedSpanExporter(RecordingExporter(), compiled(on_report=reports.append))
    snap = exporter._redact(_Named(make_span(), 17))
    assert snap.name == "[Dropped]"
    assert reports[0].groups[0].error_type == "TypeError"
    # With no rules the name passes unchanged.
    snap = RedactedSpanExporter(RecordingExporter(), compiled(rules=()))._redact(_Named(make_span(), 17))
    assert snap.name == 17


class _Named:
    """A span whose name and attributes are given."""

    def __init__(self, source, name, attributes=None, raise_on_attributes=False):
        self._s, self.name, self._a, self._raise = source, name, attributes, raise_on_attributes

    @property
    def attributes(self):
        if self._raise:
            raise LookupError("attributes unreadable")
        return self._a

    def __getattr__(self, item):
        return getattr(self._s, item)


def test_reports_of_a_batch_precede_its_export():
    reports = []
    inner = RecordingExporter(reports=reports)
    exporter = RedactedSpanExporter(inner, failing_policy(MaskingMode.FAIL_CLOSED, reports))
    exporter.export([make_span("boom"), make_span("x", {"a": "boom"})])
    assert len(reports) == 2 and inner.reports_at_export == [2]
    assert [s.name for s in inner.batches[0]] == ["[Dropped]", "x"]


def test_failure_outside_a_masker_reports_then_propagates_and_exports_nothing():
    reports = []
    inner = RecordingExporter()
    exporter = RedactedSpanExporter(inner, failing_policy(MaskingMode.FAIL_CLOSED, reports))
    bad = _Named(make_span(), "boom", raise_on_attributes=True)
    with pytest.raises(LookupError):
        exporter.export([make_span("fine"), bad])
    assert inner.batches == []
    assert len(reports) == 1  # the name's failure, reported as the session closed


# --- Python-level extension points -----------------------------------------------


TABLE = [
    "a1",
    ("a1", "b"),
    ["a1", 2],
    {"password": "x", "k": ["v3", {"n": b"7"}]},
    b"\xff",
    12,
    (),
]


def test_overridden_maskers_see_the_same_walk():
    calls = []

    class Tracing(RedactedSpanExporter):
        def _mask_pattern(self, value):
            calls.append(value)
            return super()._mask_pattern(value)

        def _is_str_sequence(self, data):
            return super()._is_str_sequence(data)

    policy = compiled(deny=("password",))
    native = RedactedSpanExporter(RecordingExporter(), policy)
    traced = Tracing(RecordingExporter(), policy)
    for value in TABLE:
        assert traced._mask_attributes("k", value) == native._mask_attributes("k", value)
    assert "v3" in calls and "7" in calls


def test_a_subclass_builds_its_attribute_maskers_through_python(monkeypatch):
    made = []

    def recording_partial(func, *args):
        made.append(args)
        return functools.partial(func, *args)

    class Plain(RedactedSpanExporter):
        pass

    monkeypatch.setattr(otlp, "partial", recording_partial)
    inner = RecordingExporter()
    Plain(inner, compiled()).export([make_span("s", {"a": "1", "b": "2"})])
    assert made == [("a",), ("b",)]
    assert dict(inner.batches[0][0].attributes) == {"a": "[DIGITS]", "b": "[DIGITS]"}
    monkeypatch.undo()

    class Upper(RedactedSpanExporter):
        def _mask_attributes(self, attribute_key, attribute_value):
            return attribute_key.upper()

    inner = RecordingExporter()
    Upper(inner, compiled()).export([make_span("s", {"a": "1"})])
    assert dict(inner.batches[0][0].attributes) == {"a": "A"}


def test_a_subclass_redacts_through_its_own_methods():
    calls = []

    class Tracing(RedactedSpanExporter):
        def _redact(self, span):
            calls.append("_redact")
            return super()._redact(span)

        def _attributes(self, attributes, session):
            calls.append("_attributes")
            return super()._attributes(attributes, session)

        def _mask_pattern(self, value):
            calls.append(value)
            return super()._mask_pattern(value)

    inner = RecordingExporter()
    Tracing(inner, compiled()).export([make_span("n1", {"k": "v2"})])
    assert calls == ["_redact", "n1", "_attributes", "v2"]
    (snap,) = inner.batches[0]
    assert (snap.name, dict(snap.attributes)) == ("n[DIGITS]", {"k": "v[DIGITS]"})


def test_rebound_session_and_snapshot_class_are_used(monkeypatch):
    opened = []

    maskers = []

    class CountingSession(MaskingSession):
        def __init__(self, config):
            opened.append(config)
            super().__init__(config)

        def mask(self, value, masker):
            maskers.append(masker)
            return super().mask(value, masker)

    monkeypatch.setattr(otlp, "MaskingSession", CountingSession)
    policy = compiled()
    inner = RecordingExporter()
    RedactedSpanExporter(inner, policy).export([make_span("a"), make_span("b", {"k": "v1", "j": "2"})])
    assert opened == [policy, policy]
    assert all(type(s) is _RedactedSpan for s in inner.batches[0])
    assert dict(inner.batches[0][1].attributes) == {"k": "v[DIGITS]", "j": "[DIGITS]"}
    # A session of another class may keep its maskers: each attribute gets its own.
    attribute_maskers = [m for m in maskers if isinstance(m, functools.partial)]
    assert [m.args for m in attribute_maskers] == [("k",), ("j",)]


# --- the attribute masker of a span ------------------------------------------------


class _ExportsWhileRead(dict):
    """A mapping whose reading exports a span through another exporter."""

    def __init__(self, exporter, span):
        super().__init__(inner="ok")
        self.exporter, self.span = exporter, span

    def items(self):
        self.exporter.export([self.span])
        return super().items()


def test_a_walk_entered_again_from_inside_a_span_leaves_each_span_its_masker():
    nested_out, outer_out = RecordingExporter(), RecordingExporter()
    nested = RedactedSpanExporter(nested_out, compiled())
    value = _ExportsWhileRead(nested, ReadableSpan(name="n", attributes={"password": "p1"}))
    RedactedSpanExporter(outer_out, compiled(deny=("password",))).export(
        [ReadableSpan(name="o", attributes={"nested": value, "password": "p2"})]
    )
    assert dict(nested_out.batches[0][0].attributes) == {"password": "p[DIGITS]"}
    assert dict(outer_out.batches[0][0].attributes) == {"nested": value, "password": "[Redacted]"}


def test_a_masker_kept_past_its_call_stays_bound_to_its_span(monkeypatch):
    kept = []
    mask = MaskingSession.mask

    def keeping(self, value, masker):
        kept.append(masker)
        return mask(self, value, masker)

    monkeypatch.setattr(MaskingSession, "mask", keeping)
    exporter = RedactedSpanExporter(RecordingExporter(), compiled(deny=("password",)))
    exporter.export([ReadableSpan(name="a", attributes={"password": "p1", "note": "n1"})])
    exporter.export([ReadableSpan(name="b", attributes={"note": "n2"})])
    # Each masker masks as its own attribute, also after later ones of its span.
    maskers = [m for m in kept if not isinstance(m, types.MethodType)]
    assert [m("x1") for m in maskers] == ["[Redacted]", "x[DIGITS]", "x[DIGITS]"]


def test_an_exporter_is_not_kept_alive_by_the_spans_it_masked():
    exporter = RedactedSpanExporter(RecordingExporter(), compiled())
    exporter.export([ReadableSpan(name="a", attributes={"k": "v1"})])
    gone = weakref.ref(exporter)
    del exporter
    gc.collect()
    assert gone() is None
