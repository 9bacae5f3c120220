import logging
import threading
from collections.abc import Callable
from types import TracebackType
from typing import Any, Final, Literal

from oxlo_observability.traces.masking.config import (
    CompiledMaskingConfig,
    MaskingMode,
    MaskingPatternSource,
    MaskingReport,
    OnReportHook,
)

logger: logging.Logger
DROPPED_VALUE: Final = "[Dropped]"
_delivering: threading.local

class MaskingPatternError(Exception):
    source: MaskingPatternSource
    def __init__(self, *, kind: Literal["rule", "deny_field"], pattern: str) -> None: ...

class MaskingSession:
    _mode: MaskingMode
    _on_report: OnReportHook | None
    _failures: dict[tuple[MaskingPatternSource | None, type[BaseException]], list[Any]]
    _closed: bool
    def __init__(self, config: CompiledMaskingConfig) -> None: ...
    def mask(self, value: Any, masker: Callable[[Any], Any]) -> Any: ...
    def close(self) -> None: ...
    def __enter__(self) -> MaskingSession: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None: ...
    def _record(self, exc: Exception) -> None: ...

def _qualified_name(error_type: type) -> str: ...
def _deliver(hook: OnReportHook | None, report: MaskingReport) -> None: ...
