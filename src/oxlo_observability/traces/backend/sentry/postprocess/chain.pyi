from collections.abc import Callable

from sentry_sdk.types import Event, Hint

from oxlo_observability.errors import OnErrorHook
from oxlo_observability.traces.masking.config import CompiledMaskingConfig

def _chain_before_send_transaction(
    user_before_send_transaction: Callable[[Event, Hint], Event | None] | None,
    masking_config: CompiledMaskingConfig | None,
    on_error: OnErrorHook | None,
) -> Callable[[Event, Hint], Event | None]: ...
def _build_masking_stage(
    masking_config: CompiledMaskingConfig, on_error: OnErrorHook | None
) -> Callable[[Event, Hint], Event | None]: ...
def gen_ai_semconv_stage(event: Event, hint: Hint, *, on_error: OnErrorHook | None = None) -> Event | None: ...
