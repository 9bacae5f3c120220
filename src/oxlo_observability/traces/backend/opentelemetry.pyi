from collections.abc import Sequence
from typing import Any, Final, TypeGuard

from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from opentelemetry.sdk.trace.export import SpanExporter, SpanExportResult
from opentelemetry.sdk.util.instrumentation import InstrumentationInfo
from opentelemetry.util.types import Attributes, AttributeValue

from oxlo_observability.traces.masking.config import CompiledMaskingConfig
from oxlo_observability.traces.masking.session import MaskingSession

class OpenTelemetryBackendConfig:
    endpoint: str
    headers: dict[str, str]
    use_grpc: bool
    additional_options: dict[str, Any]
    def __init__(
        self, *, endpoint: str, headers: dict[str, str] | None = None, use_grpc: bool = True, **kwargs: Any
    ) -> None: ...

_OTLP_INITIALIZATION_FAILED: Final = (
    "The OTLP backend could not be initialized. Correct the OpenTelemetryBackendConfig settings."
)

def init_otel_with_external_exporter(
    config: OpenTelemetryBackendConfig,
    tracer_provider: TracerProvider,
    masking_config: CompiledMaskingConfig | None = None,
) -> None: ...

class _RedactedSpan(ReadableSpan):
    _source: ReadableSpan
    def __init__(self, source: ReadableSpan, name: str, attributes: Attributes) -> None: ...
    @property
    def dropped_attributes(self) -> int: ...
    @property
    def dropped_events(self) -> int: ...
    @property
    def dropped_links(self) -> int: ...
    @property
    def instrumentation_info(self) -> InstrumentationInfo | None: ...

class RedactedSpanExporter(SpanExporter):
    _exporter: SpanExporter
    _compiled_masking_config: CompiledMaskingConfig
    def __init__(self, exporter: SpanExporter, masking_config: CompiledMaskingConfig) -> None: ...
    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult: ...
    def _redact(self, span: ReadableSpan) -> ReadableSpan: ...
    def shutdown(self) -> None: ...
    def force_flush(self, timeout_millis: int = 30000) -> bool: ...
    def _attributes(self, attributes: Attributes, session: MaskingSession) -> Attributes: ...
    def _mask_attributes(self, attribute_key: str, attribute_value: AttributeValue) -> AttributeValue: ...
    def _is_str_sequence(self, data: object) -> TypeGuard[Sequence[str]]: ...
    def _mask_pattern(self, value: str) -> str: ...
