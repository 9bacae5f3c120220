"""A typed application of the public API, checked with `mypy --strict`.

Never run: it only has to type-check. Each line marked `type: ignore[...]` is a
misuse that the stubs must reject; under --strict an ignore that nothing needs
is itself an error, so a stub that stopped catching the misuse fails the check.
"""

import http.client
import logging
import re
from typing import Any, Literal, assert_type

from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.sampling import ALWAYS_ON
from opentelemetry.trace import Span
from packaging.version import Version
from sentry_sdk.types import Event, Hint

from oxlo_observability import (
    DEFAULT_MASKING_CONFIG,
    DEFAULT_RULES,
    EMPTY_DENY_FIELDS,
    BuiltInMaskingRule,
    DenyFields,
    MaskingConfig,
    MaskingFailureGroup,
    MaskingMode,
    MaskingPatternSource,
    MaskingReport,
    MaskingRule,
    OnReportHook,
    OpenTelemetryBackendConfig,
    SentryBackendConfig,
    TelemetryConfig,
    init_telemetry,
    masking_config_default_on_report,
)
from oxlo_observability.errors import (
    BackendInitializationError,
    DependencyConflictError,
    InstrumentationError,
    MaskingConfigError,
    OnErrorHook,
    OxloObservabilityError,
    default_on_error,
)
from oxlo_observability.logs.ner_pii_logger_handler import NerLoggerHandler, init_ner_pii_logging_handler
from oxlo_observability.logs.regex_pii_logger_handler import RegexLoggerHandler, init_regex_pii_logging_handler
from oxlo_observability.traces.backend.opentelemetry import RedactedSpanExporter
import oxlo_observability.traces.backend.sentry as sentry_package
from oxlo_observability.traces.backend.sentry import init_sentry
from oxlo_observability.traces.config import FastAPIConfig, OpenTelemetryTraceConfig
from oxlo_observability.traces.instrument._patch.langgraph_stream_patch import (
    AFFECTED_VERSION,
    apply_langgraph_stream_patch,
    revert_langgraph_stream_patch,
)
from oxlo_observability.traces.instrument.functions import FunctionsInstrumentor
from oxlo_observability.traces.instrument.http import HTTPClientInstrumentor, RequestInfo, ResponseInfo
from oxlo_observability.traces.masking.config import CompiledMaskingConfig
from oxlo_observability.traces.masking.session import DROPPED_VALUE, MaskingSession
from oxlo_observability.traces.utils import get_installed_version, is_package_installed

log = logging.getLogger("sample")


def on_report(report: MaskingReport) -> None:
    for group in report.groups:
        source: MaskingPatternSource | None = group.source
        log.warning("%s x%d (%s): %s", group.error_type, group.count, source, group.error_message)
    assert_type(report.total_failures, int)
    assert_type(report.mode, MaskingMode)


def on_error(error: OxloObservabilityError) -> None:
    assert_type(error.code, str)
    assert_type(error.default_message, str)
    log.error("%s (%s; %s)", error, error.code, error.default_message, exc_info=error)


def before_send_transaction(event: Event, hint: Hint) -> Event | None:
    return None if event.get("transaction") == "health" else event


def request_hook(span: Span, info: RequestInfo) -> None:
    span.set_attribute("sample.method", info.method)
    connection: http.client.HTTPConnection = info.connection
    info.headers["x-sample"] = connection.host


def response_hook(span: Span, info: ResponseInfo) -> None:
    span.set_attribute("sample.status", info.status_code)


def lookup(key: str) -> str:
    return key


hook: OnReportHook = on_report
error_hook: OnErrorHook = on_error

policy = MaskingConfig(
    rules=(*DEFAULT_RULES, BuiltInMaskingRule.EMAIL, MaskingRule(name="ORDER_ID", pattern=r"ORD-\d{6}")),
    deny_fields=DenyFields(fields=(r"password", r"^token"), mask="[Hidden]"),
    mode=MaskingMode.FAIL_CLOSED,
    on_report=hook,
)
assert_type(policy.rules, tuple[MaskingRule, ...])
assert_type(EMPTY_DENY_FIELDS.mask, str)
assert_type(MaskingMode.FAIL_OPEN.value, Literal["fail_open"])
compiled = CompiledMaskingConfig.from_masking_config(policy)
assert_type(compiled.rules[0].pattern, re.Pattern[str])
assert_type(compiled.on_report, OnReportHook | None)

otlp = OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:4318/v1/traces", use_grpc=False, timeout=5)
sentry = SentryBackendConfig(
    dsn=None, environment="dev", on_error=error_hook, before_send_transaction=before_send_transaction
)
assert_type(sentry.additional_options, dict[str, Any])

init_telemetry(
    TelemetryConfig(
        attributes={"service.name": "sample"},
        trace_sampler=ALWAYS_ON,
        masking_config=policy,
        use_langchain=False,
        backend_config=otlp,
    )
)
init_telemetry(TelemetryConfig(masking_config=None, backend_config=sentry, use_llm=False))
init_telemetry(TelemetryConfig(masking_config=DEFAULT_MASKING_CONFIG))
assert_type(OpenTelemetryTraceConfig.provider, TracerProvider | None)

try:
    MaskingRule(name="1bad", pattern="x")
except MaskingConfigError as error:
    assert_type(error.code, Literal["OXLO-OBS-MASKING-CONFIG"])
    default_on_error(error)
except (DependencyConflictError, BackendInitializationError) as error:
    log.error("%s", error.default_message)

functions = FunctionsInstrumentor()
functions.instrument(methods=[lookup], max_length=100, collect_input=True, on_error=None)
functions.uninstrument()
client = HTTPClientInstrumentor()
client.instrument(request_hook=request_hook, response_hook=response_hook, on_error=on_error)
client.uninstrument()
apply_langgraph_stream_patch()
revert_langgraph_stream_patch()
assert_type(Version("0.55.0") in AFFECTED_VERSION, bool)
assert_type(get_installed_version("packaging"), Version | None)
assert_type(is_package_installed("fastapi"), bool)

init_regex_pii_logging_handler("sample", pii_regex_process_enabled=True)
init_ner_pii_logging_handler("sample", "http://127.0.0.1:9/ner", "key", "text", True)
log.addHandler(RegexLoggerHandler(True))
log.addHandler(NerLoggerHandler(api_url="http://127.0.0.1:9/ner", api_key="key", api_field="text"))

with MaskingSession(compiled) as session:
    masked: Any = session.mask("value", lambda value: value)
assert_type(DROPPED_VALUE, Literal["[Dropped]"])
masking_config_default_on_report(MaskingReport(mode=MaskingMode.FAIL_OPEN, groups=()))
group = MaskingFailureGroup(source=None, error_type="ValueError", error_message="x", count=1, exception=ValueError())
elsewhere = (RedactedSpanExporter, init_sentry, InstrumentationError)

# Misuses the stubs must reject.
TelemetryConfig(use_htpx=False)  # type: ignore[call-arg]
TelemetryConfig({"service.name": "sample"})  # type: ignore[call-arg]
MaskingRule("EMAIL", r"x")  # type: ignore[call-arg]
MaskingConfig(mode="fail_open")  # type: ignore[arg-type]
DEFAULT_MASKING_CONFIG.mode = MaskingMode.FAIL_OPEN  # type: ignore[misc]
DenyFields(fields=["password"])  # type: ignore[arg-type]
OpenTelemetryBackendConfig("http://127.0.0.1:4317")  # type: ignore[call-arg]
SentryBackendConfig(on_error=lookup)  # type: ignore[arg-type]
init_telemetry(otlp)  # type: ignore[arg-type]
FastAPIConfig()  # type: ignore[call-arg]
functions.instrument(methods=[lookup], collect_output="yes")  # type: ignore[arg-type]
MaskingPatternSource(kind="field", pattern="x")  # type: ignore[arg-type]
sentry_package.chain_before_send_transaction(before_send_transaction)  # type: ignore[deprecated]
