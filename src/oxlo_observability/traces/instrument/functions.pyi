import logging
from abc import ABCMeta
from collections.abc import Callable, Collection, Sequence
from typing import Any

# The instrumentation package hides this module from type checkers, so the base is seen as Any
# and its metaclass is named here.
from opentelemetry.instrumentation.instrumentor import BaseInstrumentor  # type: ignore[attr-defined]

from oxlo_observability.errors import OnErrorHook

logger: logging.Logger

class FunctionsInstrumentor(BaseInstrumentor, metaclass=ABCMeta):
    DEFAULT_MAX_LENGTH: int
    SUPPORTED_KWARGS: frozenset[str]
    BOOLEAN_KWARGS: tuple[str, ...]
    _instrumented_methods: set[Callable[..., Any]]
    def instrumentation_dependencies(self) -> Collection[str]: ...
    # The options it reads; any other keyword is accepted with a warning and ignored.
    def instrument(
        self,
        *,
        methods: Sequence[Callable[..., Any]] = ...,
        max_length: int = ...,
        collect_input: bool = ...,
        collect_output: bool = ...,
        on_error: OnErrorHook | None = ...,
        **kwargs: Any,
    ) -> None: ...
    def uninstrument(self, **kwargs: Any) -> None: ...
    def _uninstrument(self, **kwargs: Any) -> None: ...
    def _get_parent_object(self, method: Callable[..., Any]) -> object: ...
    def _validate_kwargs(self, kwargs: dict[str, Any]) -> None: ...
    def _get_methods(self, kwargs: dict[str, Any]) -> list[Callable[..., Any]]: ...
    def _get_max_length(self, kwargs: dict[str, Any]) -> int: ...
    def _get_collect_input(self, kwargs: dict[str, Any]) -> bool: ...
    def _get_collect_output(self, kwargs: dict[str, Any]) -> bool: ...
    def _create_trace_wrapper_method(
        self, max_length: int, collect_input: bool, collect_output: bool, on_error: OnErrorHook | None
    ) -> tuple[Callable[..., Any], Callable[..., Any]]: ...
