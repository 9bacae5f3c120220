"""Redacting span export: time per span of the native exporter against the same
walk written in Python over the same masking session and compiled policy.

Run: .venv/bin/python bench/otlp.py
"""

import re
import time
from collections.abc import Sequence
from functools import partial

from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from oxlo_observability.traces.backend.opentelemetry import RedactedSpanExporter, _RedactedSpan
from oxlo_observability.traces.masking.config import (
    DEFAULT_MASKING_CONFIG,
    CompiledMaskingConfig,
    DenyFields,
    MaskingConfig,
)
from oxlo_observability.traces.masking.session import MaskingPatternError, MaskingSession


class Discard(SpanExporter):
    def export(self, spans):
        return SpanExportResult.SUCCESS


class PythonRedactedSpanExporter(SpanExporter):
    """The redacting walk for text and lists of text, in plain Python."""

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
        for rule in self._compiled_masking_config.rules:
            try:
                value = rule.pattern.sub(rule.placeholder, value)
            except Exception as exc:
                raise MaskingPatternError(kind="rule", pattern=rule.name) from exc
        return value


def make_spans(n):
    memory = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(memory))
    tracer = provider.get_tracer("bench")
    for i in range(n):
        attributes = {
            "http.method": "POST",
            "http.url": f"https://api.example.com/orders/{i}?user=jane.doe@example.com",
            "http.status_code": 200,
            "user.id": f"user-{i}",
            "authorization": "Bearer abcdefghijklmnopqrstuvwxyz012345",
            "db.statement": "SELECT * FROM orders WHERE card = '4111 1111 1111 1111'",
            "llm.prompt": "Summarise the ticket from ops@example.com about order 1234.",
            "tags": ("checkout", "eu-west-1", "priority"),
            "retry": False,
            "latency_ms": 12.5,
        }
        with tracer.start_as_current_span(f"POST /orders/{i}", attributes=attributes):
            pass
    return memory.get_finished_spans()


def per_span_us(exporter, spans, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        exporter.export(spans)
        best = min(best, time.perf_counter() - start)
    return best / len(spans) * 1e6


def main():
    spans = make_spans(500)
    policies = {
        "default rules (28)": CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG),
        "default + 2 deny": CompiledMaskingConfig.from_masking_config(
            MaskingConfig(deny_fields=DenyFields(fields=("authorization", "password")))
        ),
        "1 rule, no deny": CompiledMaskingConfig.from_masking_config(
            MaskingConfig(rules=(DEFAULT_MASKING_CONFIG.rules[24],))
        ),
    }
    print(f"{'policy':22} {'native us/span':>15} {'python us/span':>15} {'speed-up':>9}")
    for label, policy in policies.items():
        native = RedactedSpanExporter(Discard(), policy)
        python = PythonRedactedSpanExporter(Discard(), policy)
        assert [dict(s.attributes) for s in _collect(native, spans[:5])] == [
            dict(s.attributes) for s in _collect(python, spans[:5])
        ]
        n = per_span_us(native, spans)
        p = per_span_us(python, spans)
        print(f"{label:22} {n:15.1f} {p:15.1f} {p / n:8.2f}x")
    print(f"({len(spans)} spans of 10 attributes; best of 5 rounds; re is the same for both)")


def _collect(exporter, spans):
    out = []

    class Keep(SpanExporter):
        def export(self, batch):
            out.extend(batch)
            return SpanExportResult.SUCCESS

    type(exporter)(Keep(), exporter._compiled_masking_config).export(spans)
    return out


if __name__ == "__main__":
    main()
