import logging
from collections.abc import Callable
from typing import ClassVar, Literal, TypeAlias

# brenn_core ships no type information, so its BaseError is seen as Any.
from brenn_core.exceptions import BaseError  # type: ignore[import-untyped,unused-ignore]
from opentelemetry.instrumentation.dependencies import DependencyConflict

logger: logging.Logger

class OxloObservabilityError(BaseError):
    # Declared for the errors an on_error hook receives: every one is of a
    # concrete subclass, which sets both; this abstract root sets neither.
    code: ClassVar[str]
    default_message: ClassVar[str]

    def __init__(self, message: str) -> None: ...

class MaskingConfigError(OxloObservabilityError, ValueError):
    code: ClassVar[Literal["OXLO-OBS-MASKING-CONFIG"]] = "OXLO-OBS-MASKING-CONFIG"
    default_message: ClassVar[str] = (
        "Masking configuration failed. Correct the masking rules, deny fields, and masking_config."
    )

class DependencyConflictError(OxloObservabilityError):
    code: ClassVar[Literal["OXLO-OBS-DEPENDENCY-CONFLICT"]] = "OXLO-OBS-DEPENDENCY-CONFLICT"
    default_message: ClassVar[str] = (
        "Instrumentor dependency conflict. Install the oxlo-observability-binary extra for the instrumented library."
    )

    def __init__(self, integration: str, conflict: DependencyConflict, extra: str) -> None: ...

class BackendInitializationError(OxloObservabilityError):
    code: ClassVar[Literal["OXLO-OBS-BACKEND-INITIALIZATION"]] = "OXLO-OBS-BACKEND-INITIALIZATION"
    default_message: ClassVar[str] = "Backend initialization failed. Correct backend_config."

class InstrumentationError(OxloObservabilityError, TypeError):
    code: ClassVar[Literal["OXLO-OBS-INSTRUMENTATION"]] = "OXLO-OBS-INSTRUMENTATION"
    default_message: ClassVar[str] = (
        "Instrumentation failed. Correct the instrument() arguments; if they are correct, "
        "report it to the Oxlo Observability team."
    )

class BeforeSendTransactionError(OxloObservabilityError):
    code: ClassVar[Literal["OXLO-OBS-BEFORE-SEND-TRANSACTION"]] = "OXLO-OBS-BEFORE-SEND-TRANSACTION"
    default_message: ClassVar[str] = (
        "Processing a Sentry transaction event failed. Correct before_send_transaction; if it is correct, "
        "report it to the Oxlo Observability team."
    )

OnErrorHook: TypeAlias = Callable[[OxloObservabilityError], None]

def default_on_error(error: OxloObservabilityError) -> None: ...

def _deliver_error(on_error: OnErrorHook | None, error: OxloObservabilityError, cause: Exception) -> None: ...
