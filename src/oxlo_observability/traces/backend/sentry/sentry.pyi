from typing import Any

from opentelemetry.sdk.trace import TracerProvider

from oxlo_observability.errors import OnErrorHook
from oxlo_observability.traces.masking.config import CompiledMaskingConfig

class SentryBackendConfig:
    on_error: OnErrorHook | None
    dsn: str | None
    environment: str | None
    release: str | None
    profiles_sample_rate: float | None
    send_default_pii: bool | None
    disable_sentry_distributed_tracing: bool
    additional_options: dict[str, Any]
    def __init__(
        self,
        *,
        dsn: str | None = None,
        environment: str | None = None,
        release: str | None = None,
        profiles_sample_rate: float | None = None,
        send_default_pii: bool | None = None,
        disable_sentry_distributed_tracing: bool = False,
        on_error: OnErrorHook | None = ...,
        **kwargs: Any,
    ) -> None: ...

def init_sentry(
    config: SentryBackendConfig,
    tracer_provider: TracerProvider,
    masking_config: CompiledMaskingConfig | None = None,
) -> None: ...
def _init_otel_sentry(tracer_provider: TracerProvider, disable_sentry_distributed_tracing: bool = False) -> None: ...
