from opentelemetry.sdk.trace.sampling import Sampler

from oxlo_observability.traces.backend.opentelemetry import OpenTelemetryBackendConfig
from oxlo_observability.traces.backend.sentry import SentryBackendConfig
from oxlo_observability.traces.config import FastAPIConfig
from oxlo_observability.traces.masking.config import MaskingConfig

class TelemetryConfig:
    trace_sampler: Sampler | None
    attributes: dict[str, str]
    masking_config: MaskingConfig | None
    fastapi_config: FastAPIConfig | None
    use_langchain: bool
    use_httpx: bool
    use_requests: bool
    use_llm: bool
    log_trace_context: bool
    backend_config: OpenTelemetryBackendConfig | SentryBackendConfig | None
    gen_ai_content_capture: bool
    def __init__(
        self,
        *,
        attributes: dict[str, str] | None = None,
        trace_sampler: Sampler | None = None,
        masking_config: MaskingConfig | None = ...,
        fastapi_config: FastAPIConfig | None = None,
        use_langchain: bool = False,
        use_httpx: bool = True,
        use_requests: bool = True,
        use_llm: bool = True,
        log_trace_context: bool = True,
        backend_config: OpenTelemetryBackendConfig | SentryBackendConfig | None = None,
        gen_ai_content_capture: bool = False,
    ) -> None: ...

def init_telemetry(config: TelemetryConfig) -> None: ...
