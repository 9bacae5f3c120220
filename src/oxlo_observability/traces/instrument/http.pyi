import http.client
from abc import ABCMeta
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Final, Optional, TypeAlias

# The instrumentation package hides this module from type checkers, so the base is seen as Any
# and its metaclass is named here.
from opentelemetry.instrumentation.instrumentor import BaseInstrumentor  # type: ignore[attr-defined]
from opentelemetry.trace import Span, Tracer, TracerProvider

from oxlo_observability.errors import OnErrorHook

METHOD_INDEX: Final = 0
URL_INDEX: Final = 1
BODY_INDEX: Final = 2
HEADERS_INDEX: Final = 3

@dataclass
class RequestInfo:
    method: str
    url: str
    headers: dict[str, str]
    body: Any
    connection: http.client.HTTPConnection

@dataclass
class ResponseInfo:
    status_code: int
    headers: dict[str, str]
    response: http.client.HTTPResponse
    connection: http.client.HTTPConnection

RequestHookT: TypeAlias = Callable[[Span, RequestInfo], None]
ResponseHookT: TypeAlias = Callable[[Span, ResponseInfo], None]

@dataclass
class InstrumentationContext:
    tracer: Tracer
    request_hook: Optional[RequestHookT]
    response_hook: Optional[ResponseHookT]
    on_error: OnErrorHook | None = ...

def _normalize_headers(headers: Any, on_error: OnErrorHook | None) -> dict[str, str] | None: ...
def _build_full_url(
    instance: http.client.HTTPConnection, url: str, on_error: OnErrorHook | None
) -> tuple[str, str] | None: ...
def _set_request_span_attributes(
    span: Span, method: str, url: str, scheme: str, instance: http.client.HTTPConnection
) -> None: ...
def _set_response_span_attributes(span: Span, response: http.client.HTTPResponse) -> None: ...
def _report(ctx: InstrumentationContext, exc: Exception, message: str) -> None: ...
def _report_internal(ctx: InstrumentationContext, exc: Exception) -> None: ...
def _end_span(ctx: InstrumentationContext, span: Span) -> None: ...
def _record_exception(
    ctx: InstrumentationContext,
    span: Span,
    exception: Exception,
    redactions: tuple[tuple[str, str], ...] | None = (),
) -> None: ...
def _clear_span(ctx: InstrumentationContext, instance: http.client.HTTPConnection) -> None: ...
@dataclass
class _RequestSpan:
    span: Span
    method: str
    url: str
    scheme: str
    body: Any
    headers: dict[str, str]

def _start_request_span(
    ctx: InstrumentationContext,
    instance: http.client.HTTPConnection,
    args: tuple[Any, ...],
    kwargs: dict[str, Any],
) -> _RequestSpan | None: ...
def _prepare_traced_request(
    ctx: InstrumentationContext, instance: http.client.HTTPConnection, request_span: _RequestSpan
) -> dict[str, str]: ...
def _create_request_wrapper(ctx: InstrumentationContext) -> Callable[..., Any]: ...
def _finish_response_span(
    ctx: InstrumentationContext,
    instance: http.client.HTTPConnection,
    span: Span,
    response: http.client.HTTPResponse,
) -> None: ...
def _create_getresponse_wrapper(ctx: InstrumentationContext) -> Callable[..., Any]: ...

class HTTPClientInstrumentor(BaseInstrumentor, metaclass=ABCMeta):
    _original_methods: dict[tuple[type[http.client.HTTPConnection], str], Any]
    def instrumentation_dependencies(self) -> list[str]: ...
    def instrument(
        self,
        *,
        tracer_provider: TracerProvider | None = None,
        request_hook: RequestHookT | None = None,
        response_hook: ResponseHookT | None = None,
        on_error: OnErrorHook | None = ...,
        **kwargs: Any,
    ) -> None: ...
    def _instrument(self, **kwargs: Any) -> None: ...
    def _uninstrument(self, **kwargs: Any) -> None: ...
