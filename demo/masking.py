"""Masking engine: a compiled default policy applied to a few values, and the
report of a rule that fails at run time."""

import dataclasses
import re

from oxlo_observability import DEFAULT_MASKING_CONFIG, MaskingMode
from oxlo_observability.traces.masking.config import CompiledMaskingConfig, CompiledMaskingRule
from oxlo_observability.traces.masking.session import MaskingPatternError, MaskingSession

VALUES = [
    "contact alice@example.com from 10.20.30.40",
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlMTIz",
    "postgresql://app:s3cr3t@db.internal:5432/orders",
    '{"password": "abc", "nik": "NIK 3174012345678901"}',
    "order 42 shipped",
]


def value_rules(config):
    """A masker applying the policy's value rules, as a backend does."""

    def masker(text):
        for rule in config.rules:
            try:
                text = rule.pattern.sub(rule.placeholder, text)
            except Exception as exc:
                raise MaskingPatternError(kind="rule", pattern=rule.name) from exc
        return text

    return masker


def print_report(report):
    print(f"  report: mode={report.mode.name}, {report.total_failures} failed value(s)")
    for group in report.groups:
        where = f"{group.source.kind} {group.source.pattern!r}" if group.source else "outside any pattern"
        print(f"    {group.count} x {where}: {group.error_type}: {group.error_message}")


def run():
    config = dataclasses.replace(
        CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG), on_report=print_report
    )
    print(f"Default policy: {len(config.rules)} rules, mode {config.mode.name}")
    masker = value_rules(config)
    with MaskingSession(config) as session:
        for value in VALUES:
            print(f"  {value!r}\n    -> {session.mask(value, masker)!r}")
    print("  (no failures, no report)")

    # A hand-built rule whose replacement names a group the pattern lacks: it
    # raises on every value it sees.
    broken = CompiledMaskingRule(name="ORDER_NUMBER", pattern=re.compile(r"order \d+"), placeholder=r"\g<2>")
    for mode in (MaskingMode.FAIL_CLOSED, MaskingMode.FAIL_OPEN):
        failing = dataclasses.replace(config, rules=config.rules + (broken,), mode=mode)
        print(f"Policy with a failing rule, mode {mode.name}:")
        with MaskingSession(failing) as session:
            for value in (VALUES[0], VALUES[-1], b"raw bytes"):
                print(f"  {value!r}\n    -> {session.mask(value, value_rules(failing))!r}")


if __name__ == "__main__":
    run()
