import dataclasses
import logging
import re

import pytest

import oxlo_observability
from oxlo_observability.errors import MaskingConfigError
from oxlo_observability.traces.masking import config as cfg
from oxlo_observability.traces.masking.config import (
    DEFAULT_MASKING_CONFIG,
    DEFAULT_RULES,
    EMPTY_DENY_FIELDS,
    BuiltInMaskingRule,
    CompiledDenyFields,
    CompiledMaskingConfig,
    CompiledMaskingRule,
    DenyFields,
    MaskingConfig,
    MaskingFailureGroup,
    MaskingMode,
    MaskingPatternSource,
    MaskingReport,
    MaskingRule,
    masking_config_default_on_report,
)

LOGGER = "oxlo_observability.traces.masking.config"
FAIL_OPEN_WARNING = (
    "Masking mode FAIL_OPEN: an attribute whose masking fails is exported unmasked. This mode is for "
    "non-production use only; use MaskingMode.FAIL_CLOSED instead."
)


def apply(config, text):
    """The value-rule contract, written plainly."""
    for rule in config.rules:
        text = rule.pattern.sub(rule.placeholder, text)
    return text


DEFAULT = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)


# --- records -------------------------------------------------------------------------

RECORDS = [
    (MaskingRule, dict(name="A", pattern="a")),
    (CompiledMaskingRule, dict(name="A", pattern=re.compile("a"), placeholder="[A]")),
    (DenyFields, dict(fields=("x",), mask="M")),
    (CompiledDenyFields, dict(fields=(re.compile("x"),), mask="M")),
    (MaskingConfig, dict(rules=(), deny_fields=EMPTY_DENY_FIELDS, mode=MaskingMode.FAIL_OPEN, on_report=None)),
    (CompiledMaskingConfig, dict(rules=(), deny_fields=None, mode=MaskingMode.FAIL_OPEN, on_report=None)),
    (MaskingPatternSource, dict(kind="rule", pattern="EMAIL")),
    (MaskingFailureGroup, dict(source=None, error_type="ValueError", error_message="m", count=1, exception=None)),
    (MaskingReport, dict(mode=MaskingMode.FAIL_CLOSED, groups=())),
]


@pytest.mark.parametrize("cls,kwargs", RECORDS, ids=lambda v: getattr(v, "__name__", ""))
def test_records_are_frozen_keyword_only_dataclasses(cls, kwargs):
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == list(kwargs)
    assert all(f.kw_only for f in dataclasses.fields(cls))
    one, two = cls(**kwargs), cls(**kwargs)
    assert one == two and hash(one) == hash(two)
    assert repr(one) == f"{cls.__name__}(" + ", ".join(f"{k}={v!r}" for k, v in kwargs.items()) + ")"
    first = next(iter(kwargs))
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(one, first, kwargs[first])
    with pytest.raises(dataclasses.FrozenInstanceError):
        delattr(one, first)
    with pytest.raises(TypeError):
        cls(*kwargs.values())
    assert cls.__module__ == LOGGER


@pytest.mark.parametrize(
    "cls,types",
    [
        (MaskingRule, [str, str]),
        (CompiledMaskingRule, [str, re.Pattern[str], str]),
        (DenyFields, [tuple[str, ...], str]),
        (CompiledDenyFields, [tuple[re.Pattern, ...], str]),
        (MaskingConfig, [tuple[MaskingRule, ...], DenyFields, MaskingMode, cfg.OnReportHook | None]),
        (CompiledMaskingConfig, [tuple[CompiledMaskingRule, ...], CompiledDenyFields, MaskingMode, cfg.OnReportHook | None]),
        (MaskingPatternSource, [cfg.Literal["rule", "deny_field"], str]),
        (MaskingFailureGroup, [MaskingPatternSource | None, str, str, int, Exception]),
        (MaskingReport, [MaskingMode, tuple[MaskingFailureGroup, ...]]),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_record_fields_are_annotated_with_the_objects_themselves(cls, types):
    assert [f.type for f in dataclasses.fields(cls)] == types


def test_records_store_objects_unconverted():
    fields = ["a"]
    assert DenyFields(fields=fields).fields is fields


def test_sources_compare_by_kind_and_pattern():
    assert MaskingPatternSource(kind="rule", pattern="EMAIL") == MaskingPatternSource(kind="rule", pattern="EMAIL")
    assert MaskingPatternSource(kind="rule", pattern="EMAIL") != MaskingPatternSource(kind="deny_field", pattern="EMAIL")


def test_mode_enum():
    assert issubclass(MaskingMode, __import__("enum").Enum) and not issubclass(MaskingMode, str)
    assert [(m.name, m.value) for m in MaskingMode] == [("FAIL_CLOSED", "fail_closed"), ("FAIL_OPEN", "fail_open")]


@pytest.mark.parametrize("counts,total", [((3, 1, 1), 5), ((), 0)])
def test_total_failures(counts, total):
    groups = tuple(
        MaskingFailureGroup(source=None, error_type="E", error_message="", count=c, exception=None) for c in counts
    )
    assert MaskingReport(mode=MaskingMode.FAIL_CLOSED, groups=groups).total_failures == total


def test_defaults_and_constants():
    assert MaskingConfig() == DEFAULT_MASKING_CONFIG
    assert DEFAULT_MASKING_CONFIG.rules is DEFAULT_RULES
    assert DEFAULT_MASKING_CONFIG.deny_fields is EMPTY_DENY_FIELDS
    assert DEFAULT_MASKING_CONFIG.mode is MaskingMode.FAIL_CLOSED
    assert DEFAULT_MASKING_CONFIG.on_report is masking_config_default_on_report
    assert EMPTY_DENY_FIELDS == DenyFields(fields=(), mask="[Redacted]")
    assert MaskingConfig(rules=()).rules == ()
    assert cfg.logger is logging.getLogger(LOGGER)
    assert not hasattr(cfg, "__all__")


def test_module_defines_names_in_order():
    names = [n for n in vars(cfg) if not n.startswith("__")]
    order = [
        "logger", "_VALID_RULE_NAME", "MaskingRule", "CompiledMaskingRule", "BuiltInMaskingRule", "DEFAULT_RULES",
        "DenyFields", "CompiledDenyFields", "EMPTY_DENY_FIELDS", "MaskingMode", "MaskingPatternSource",
        "MaskingFailureGroup", "MaskingReport", "OnReportHook", "masking_config_default_on_report", "MaskingConfig",
        "CompiledMaskingConfig", "DEFAULT_MASKING_CONFIG",
    ]
    assert [n for n in names if n in order] == order


# --- rule names ---------------------------------------------------------------------


@pytest.mark.parametrize("name", ["CUSTOM_1", "X9", "class", "_x"])
def test_valid_rule_names(name):
    assert MaskingRule(name=name, pattern="(").name == name


@pytest.mark.parametrize("name", ["", "1st", "api-key", "a b", "é", "EMAIL\n"])
def test_invalid_rule_names(name):
    with pytest.raises(MaskingConfigError) as info:
        MaskingRule(name=name, pattern="x")
    assert str(info.value) == (
        f"Invalid masking rule name {name!r}: use a valid Python identifier (letters, digits, underscore; "
        "not starting with a digit)."
    )
    assert info.value.__cause__ is None


def test_rule_name_checked_on_replace_and_type():
    with pytest.raises(MaskingConfigError):
        dataclasses.replace(BuiltInMaskingRule.EMAIL, name="bad name")
    with pytest.raises(TypeError):
        MaskingRule(name=1, pattern="x")


def test_duplicate_names():
    rules = [MaskingRule(name=n, pattern="x") for n in "ABABA"]
    with pytest.raises(MaskingConfigError) as info:
        MaskingConfig(rules=tuple(rules))
    assert str(info.value) == "Duplicate masking rule names: ['A', 'B']. Rule names must be unique."
    assert info.value.__cause__ is None
    # different names with one pattern are fine
    MaskingConfig(rules=(MaskingRule(name="A", pattern="x"), MaskingRule(name="B", pattern="x")))


# --- compilation ----------------------------------------------------------------------


def test_compile_carries_policy_objects():
    def hook(report):
        pass

    policy = MaskingConfig(
        rules=(BuiltInMaskingRule.JWT, BuiltInMaskingRule.EMAIL),
        deny_fields=DenyFields(fields=("password",), mask="XX"),
        on_report=hook,
    )
    compiled = CompiledMaskingConfig.from_masking_config(policy)
    assert type(compiled) is CompiledMaskingConfig
    assert [r.name for r in compiled.rules] == ["JWT", "EMAIL"]
    assert compiled.rules[1].placeholder == "[EMAIL]"
    assert compiled.rules[1].name is BuiltInMaskingRule.EMAIL.name
    assert compiled.rules[1].pattern == re.compile(BuiltInMaskingRule.EMAIL.pattern)
    assert isinstance(compiled.rules, tuple) and isinstance(compiled.deny_fields.fields, tuple)
    assert compiled.deny_fields.mask == "XX"
    assert compiled.mode is policy.mode and compiled.on_report is hook
    assert CompiledMaskingConfig.from_masking_config(MaskingConfig(on_report=None)).on_report is None


def test_classmethods_build_subclasses():
    class Sub(CompiledMaskingRule):
        pass

    class SubDeny(CompiledDenyFields):
        pass

    class SubConfig(CompiledMaskingConfig):
        pass

    assert type(Sub.from_masking_rule(BuiltInMaskingRule.IPV4)) is Sub
    assert type(SubDeny.from_deny_fields(DenyFields(fields=("a",)))) is SubDeny
    assert type(SubConfig.from_masking_config(MaskingConfig(rules=()))) is SubConfig


def test_invalid_rule_pattern():
    policy = MaskingConfig(rules=(MaskingRule(name="BROKEN", pattern="(unclosed"),))
    with pytest.raises(MaskingConfigError) as info:
        CompiledMaskingConfig.from_masking_config(policy)
    assert str(info.value) == (
        "Masking rule 'BROKEN' has an invalid regular expression pattern. Correct the rule's pattern."
    )
    assert isinstance(info.value.__cause__, re.error)


def test_invalid_deny_pattern_names_position_only():
    with pytest.raises(MaskingConfigError) as info:
        CompiledDenyFields.from_deny_fields(DenyFields(fields=("ok", "sec(ret", "[")))
    assert str(info.value) == (
        "Deny field pattern at position 1 is an invalid regular expression. Correct that pattern."
    )
    assert "sec(ret" not in str(info.value)
    assert isinstance(info.value.__cause__, re.error)


def test_earlier_failure_wins():
    bad = MaskingConfig(
        rules=(MaskingRule(name="A", pattern="x"), MaskingRule(name="B", pattern="("), MaskingRule(name="C", pattern="[")),
        deny_fields=DenyFields(fields=("(",)),
    )
    with pytest.raises(MaskingConfigError, match="'B'"):
        CompiledMaskingConfig.from_masking_config(bad)


def test_non_re_error_passes_unchanged():
    with pytest.raises(TypeError):
        CompiledMaskingRule.from_masking_rule(MaskingRule(name="A", pattern=5))


def test_fail_open_warning(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    fail_open = MaskingConfig(rules=(), mode=MaskingMode.FAIL_OPEN)
    assert not caplog.records  # constructing logs nothing
    CompiledMaskingConfig.from_masking_config(fail_open)
    CompiledMaskingConfig.from_masking_config(fail_open)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (LOGGER, logging.WARNING, FAIL_OPEN_WARNING)
    ] * 2
    caplog.clear()
    with pytest.raises(MaskingConfigError):
        CompiledMaskingConfig.from_masking_config(
            MaskingConfig(rules=(MaskingRule(name="A", pattern="("),), mode=MaskingMode.FAIL_OPEN)
        )
    assert [r.getMessage() for r in caplog.records] == [FAIL_OPEN_WARNING]
    caplog.clear()
    CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=(), mode="fail_open"))
    assert not caplog.records


def test_deny_pattern_anchored_at_start_only():
    pattern = CompiledDenyFields.from_deny_fields(DenyFields(fields=("password",))).fields[0]
    assert pattern.match("password") and pattern.match("password_hash")
    assert not pattern.match("user_password")


# --- the default report hook -----------------------------------------------------------


def group(source, count, exc, error_type="ValueError"):
    return MaskingFailureGroup(
        source=source, error_type=error_type, error_message=str(exc), count=count, exception=exc
    )


def test_default_hook_logs_one_record_per_group(caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    e1, e2, e3 = ValueError("bad value"), KeyError("k"), ValueError("other")
    report = MaskingReport(
        mode=MaskingMode.FAIL_CLOSED,
        groups=(
            group(MaskingPatternSource(kind="rule", pattern="EMAIL"), 3, e1),
            group(MaskingPatternSource(kind="deny_field", pattern="^x-api-key"), 1, e2, "KeyError"),
            group(None, 1, e3),
        ),
    )
    assert masking_config_default_on_report(report) is None
    messages = [r.getMessage() for r in caplog.records]
    assert messages == [
        "masking FAIL_CLOSED: dropped 3 of 5 failed values in rule 'EMAIL' (group 1 of 3): ValueError: bad value",
        "masking FAIL_CLOSED: dropped 1 of 5 failed values in deny field '^x-api-key' (group 2 of 3): KeyError: 'k'",
        "masking FAIL_CLOSED: dropped 1 of 5 failed values outside any pattern (group 3 of 3): ValueError: other",
    ]
    assert [r.exc_info[1] for r in caplog.records] == [e1, e2, e3]
    assert all(r.levelno == logging.ERROR for r in caplog.records)
    assert caplog.records[1].masking_failure == {
        "mode": "fail_closed",
        "kind": "deny_field",
        "pattern": "^x-api-key",
        "error_type": "KeyError",
        "error_message": "'k'",
        "count": 1,
        "total_failures": 5,
        "group": 2,
        "groups": 3,
    }
    assert list(caplog.records[1].masking_failure) == [
        "mode", "kind", "pattern", "error_type", "error_message", "count", "total_failures", "group", "groups",
    ]


def test_default_hook_fail_open_without_source(caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    exc = RuntimeError("walk failed")
    report = MaskingReport(mode=MaskingMode.FAIL_OPEN, groups=(group(None, 2, exc, "RuntimeError"),))
    masking_config_default_on_report(report)
    (record,) = caplog.records
    assert record.getMessage() == (
        "masking FAIL_OPEN: exported UNMASKED 2 of 2 failed values outside any pattern (group 1 of 1): "
        "RuntimeError: walk failed"
    )
    assert record.masking_failure["mode"] == "fail_open"
    assert record.masking_failure["kind"] is None and record.masking_failure["pattern"] is None


def test_default_hook_empty_report_logs_nothing(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    masking_config_default_on_report(MaskingReport(mode=MaskingMode.FAIL_CLOSED, groups=()))
    assert not caplog.records


# --- package root ------------------------------------------------------------------------


def test_root_reexports_masking_names():
    masking_names = [
        "MaskingConfig", "MaskingRule", "BuiltInMaskingRule", "DenyFields", "MaskingMode", "MaskingReport",
        "MaskingFailureGroup", "MaskingPatternSource", "OnReportHook", "masking_config_default_on_report",
        "DEFAULT_RULES", "DEFAULT_MASKING_CONFIG", "EMPTY_DENY_FIELDS",
    ]
    assert isinstance(oxlo_observability.__all__, list)
    assert [n for n in oxlo_observability.__all__ if n in masking_names] == masking_names
    for name in masking_names:
        assert getattr(oxlo_observability, name) is getattr(cfg, name)
    assert not {"CompiledMaskingConfig", "CompiledMaskingRule", "CompiledDenyFields"} & set(oxlo_observability.__all__)
    namespace = {}
    exec("from oxlo_observability import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(oxlo_observability.__all__)
