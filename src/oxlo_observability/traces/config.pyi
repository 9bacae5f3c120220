from typing import ClassVar, Final

# FastAPI is optional: without it installed the application is seen as Any.
from fastapi import FastAPI  # type: ignore[import-not-found,unused-ignore]
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.sampling import Sampler

from oxlo_observability.traces.masking.config import CompiledMaskingConfig, MaskingConfig

TRACELOOP_TRACE_CONTENT: Final = "TRACELOOP_TRACE_CONTENT"

class FastAPIConfig:
    app: FastAPI
    def __init__(self, app: FastAPI) -> None: ...

class OpenTelemetryTraceConfig:
    provider: ClassVar[TracerProvider | None]
    masking_config: ClassVar[CompiledMaskingConfig | None]
    attributes: dict[str, str]
    trace_sampler: Sampler | None
    fastapi_config: FastAPIConfig | None
    use_langchain: bool
    use_httpx: bool
    use_requests: bool
    log_trace_context: bool
    use_llm: bool
    gen_ai_content_capture: bool
    def __init__(
        self,
        *,
        attributes: dict[str, str],
        trace_sampler: Sampler | None,
        masking_config: MaskingConfig | None = None,
        fastapi_config: FastAPIConfig | None,
        use_langchain: bool,
        use_httpx: bool,
        use_requests: bool,
        log_trace_context: bool,
        use_llm: bool,
        gen_ai_content_capture: bool,
    ) -> None: ...

def setup_tracer_provider(opentelemetry_config: OpenTelemetryTraceConfig) -> None: ...
def _apply_gen_ai_content_capture(enabled: bool) -> None: ...
def auto_initialize_services(opentelemetry_config: OpenTelemetryTraceConfig) -> None: ...
def _init_fastapi(app: FastAPI) -> None: ...
def _init_langchain() -> None: ...
def _init_httpx() -> None: ...
def _init_requests() -> None: ...
def _init_llm() -> None: ...
def _init_log_trace_context() -> None: ...
