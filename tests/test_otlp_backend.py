"""OTLP backend set-up, against loopback OTLP receivers over gRPC and HTTP."""

import inspect

import pytest
from opentelemetry.exporter.otlp.proto.grpc.trace_exporter import OTLPSpanExporter as GrpcExporter
from opentelemetry.exporter.otlp.proto.http import Compression
from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter as HttpExporter
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor

from oxlo_observability.errors import BackendInitializationError
from oxlo_observability.traces.backend import opentelemetry as otlp
from oxlo_observability.traces.backend.opentelemetry import (
    OpenTelemetryBackendConfig,
    RedactedSpanExporter,
    init_otel_with_external_exporter,
)
from oxlo_observability.traces.masking.config import (
    DEFAULT_MASKING_CONFIG,
    CompiledMaskingConfig,
    DenyFields,
    MaskingConfig,
)

MESSAGE = "The OTLP backend could not be initialized. Correct the OpenTelemetryBackendConfig settings."


def default_policy():
    return CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)


def processors(provider):
    return list(provider._active_span_processor._span_processors)


@pytest.fixture
def provider():
    provider = TracerProvider()
    yield provider
    provider.shutdown()


# --- module and configuration ----------------------------------------------------


def test_module_surface():
    assert otlp.__doc__ == "This module configures OpenTelemetry to send traces to an external OTLP endpoint."
    names = [n for n in vars(otlp) if n in {
        "OpenTelemetryBackendConfig", "_OTLP_INITIALIZATION_FAILED", "init_otel_with_external_exporter",
        "_RedactedSpan", "RedactedSpanExporter"}]
    assert names == ["OpenTelemetryBackendConfig", "_OTLP_INITIALIZATION_FAILED", "init_otel_with_external_exporter",
                     "_RedactedSpan", "RedactedSpanExporter"]
    assert otlp._OTLP_INITIALIZATION_FAILED == MESSAGE
    assert otlp.OTLPSpanExporter is GrpcExporter and otlp.OTLPHTTPSpanExporter is HttpExporter
    assert str(inspect.signature(init_otel_with_external_exporter)) == "(config, tracer_provider, masking_config=None)"
    assert str(inspect.signature(OpenTelemetryBackendConfig)) == "(*, endpoint, headers=None, use_grpc=True, **kwargs)"
    assert OpenTelemetryBackendConfig.__doc__ == "Configuration for OpenTelemetry OTLP exporter."
    assert OpenTelemetryBackendConfig.__bases__ == (object,)


def test_config_defaults_and_extras():
    config = OpenTelemetryBackendConfig(endpoint="e")
    assert vars(config) == {"endpoint": "e", "headers": {}, "use_grpc": True, "additional_options": {}}
    assert list(vars(config)) == ["endpoint", "headers", "use_grpc", "additional_options"]
    assert OpenTelemetryBackendConfig(endpoint="e").headers is not config.headers
    headers = {}
    config = OpenTelemetryBackendConfig(endpoint="e", headers=headers, use_grpc=0, timeout=3, compression=None)
    assert config.headers is headers and config.use_grpc == 0 and type(config.use_grpc) is int
    assert list(config.additional_options.items()) == [("timeout", 3), ("compression", None)]
    with pytest.raises(TypeError):
        OpenTelemetryBackendConfig("e")


# --- building the exporter -------------------------------------------------------


@pytest.mark.parametrize("use_grpc, cls", [(True, GrpcExporter), (False, HttpExporter), (None, HttpExporter),
                                           (0, HttpExporter), ("", HttpExporter), ("yes", GrpcExporter)])
def test_transport_follows_use_grpc_truth(provider, use_grpc, cls):
    config = OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9/v1/traces", use_grpc=use_grpc)
    init_otel_with_external_exporter(config, provider)
    (processor,) = processors(provider)
    assert type(processor) is BatchSpanProcessor and type(processor.span_exporter) is cls


def test_policy_wraps_the_otlp_exporter(provider):
    policy = default_policy()
    config = OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9", timeout=7)
    assert init_otel_with_external_exporter(config, provider, policy) is None
    init_otel_with_external_exporter(config, provider, masking_config=None)
    first, second = processors(provider)
    assert type(first.span_exporter) is RedactedSpanExporter
    assert type(first.span_exporter._exporter) is GrpcExporter
    assert first.span_exporter._compiled_masking_config is policy
    assert type(second.span_exporter) is GrpcExporter
    assert first.span_exporter._exporter is not second.span_exporter
    # The extra option reached the exporter's constructor.
    assert second.span_exporter._timeout == 7


def test_headers_are_passed_as_the_same_object(monkeypatch, provider):
    seen = {}

    class Recording(HttpExporter):
        def __init__(self, **kwargs):
            seen.update(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(otlp, "OTLPHTTPSpanExporter", Recording)
    headers = {"x-a": "1"}
    config = OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9/v1/traces", headers=headers, use_grpc=False,
                                        timeout=4, compression=Compression.NoCompression)
    init_otel_with_external_exporter(config, provider)
    assert list(seen) == ["endpoint", "headers", "timeout", "compression"]
    assert seen["headers"] is headers


# --- failures ----------------------------------------------------------------------


def bad_options(mutate):
    config = OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9")
    mutate(config)
    return config


@pytest.mark.parametrize(
    "config, cause",
    [
        (OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9", no_such_option=1), TypeError),
        (bad_options(lambda c: c.additional_options.update(endpoint="x")), TypeError),
        (bad_options(lambda c: setattr(c, "additional_options", ["not", "a", "mapping"])), TypeError),
        (bad_options(lambda c: delattr(c, "endpoint")), AttributeError),
    ],
)
def test_exporter_construction_failure(provider, config, cause):
    with pytest.raises(BackendInitializationError) as info:
        init_otel_with_external_exporter(config, provider)
    assert str(info.value) == MESSAGE
    assert type(info.value.__cause__) is cause and info.value.__context__ is info.value.__cause__
    assert processors(provider) == []


def test_provider_without_add_span_processor_builds_no_batch_processor(monkeypatch):
    built = []
    monkeypatch.setattr(otlp, "BatchSpanProcessor", lambda exporter: built.append(exporter))
    with pytest.raises(BackendInitializationError) as info:
        init_otel_with_external_exporter(OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9"), object())
    assert str(info.value) == MESSAGE and type(info.value.__cause__) is AttributeError
    assert built == []


def test_registration_failure_is_chained():
    class Failing:
        def add_span_processor(self, processor):
            processor.shutdown()
            raise RuntimeError("sdk failure")

    with pytest.raises(BackendInitializationError) as info:
        init_otel_with_external_exporter(OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9"), Failing())
    assert str(info.value.__cause__) == "sdk failure"


def test_unguarded_steps_and_base_exceptions_propagate_unchanged():
    class NoUseGrpc:
        pass

    with pytest.raises(AttributeError):
        init_otel_with_external_exporter(NoUseGrpc(), TracerProvider())

    class Interrupting:
        def add_span_processor(self, processor):
            processor.shutdown()
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        init_otel_with_external_exporter(OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9"), Interrupting())


class _InterruptingError(BackendInitializationError):
    def __init__(self, message):
        raise KeyboardInterrupt


@pytest.mark.parametrize("failing_step", ["construction", "registration"])
@pytest.mark.parametrize(
    "typed_error, raised", [(_InterruptingError, KeyboardInterrupt), (None, NameError)], ids=["interrupt", "missing"]
)
def test_failure_building_the_typed_error_keeps_the_sdk_exception(monkeypatch, failing_step, typed_error, raised):
    # What the start function caught stays reachable: whatever is raised
    # while the typed error is built carries it as its context.
    if typed_error is None:
        monkeypatch.delattr(otlp, "BackendInitializationError")
    else:
        monkeypatch.setattr(otlp, "BackendInitializationError", typed_error)
    sdk_error = RuntimeError("sdk failure")

    class FailingProvider:
        def add_span_processor(self, processor):
            processor.shutdown()
            raise sdk_error

    if failing_step == "construction":
        def broken_exporter(**kwargs):
            raise sdk_error

        monkeypatch.setattr(otlp, "OTLPSpanExporter", broken_exporter)
        provider = TracerProvider()
    else:
        provider = FailingProvider()
    with pytest.raises(raised) as info:
        init_otel_with_external_exporter(OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9"), provider)
    assert info.value.__context__ is sdk_error


# --- on the wire ---------------------------------------------------------------------

SECRETS = {
    "user.email": "contact jane.doe@example.com",
    "http.request.header.authorization": "Bearer abcdefghijklmnop1234567890",
    "payment": "card 4111 1111 1111 1111",
    "password_hash": "s3cr3t",
    "count": 3,
    "nested": {"password": "hunter2", "to": ["a@b.com", 1]},
}

MASKED = {
    "user.email": "contact [EMAIL]",
    "http.request.header.authorization": "[BEARER_TOKEN]",
    "payment": "card [CARD_LIKE_LUHN]",
    "password_hash": "[Redacted]",
    "count": 3,
    "nested": {"password": "[Redacted]", "to": ["[EMAIL]", 1]},
}


def wire_policy():
    return CompiledMaskingConfig.from_masking_config(MaskingConfig(deny_fields=DenyFields(fields=("password",))))


@pytest.mark.parametrize("transport", ["grpc", "http"])
def test_spans_arrive_masked_with_headers(request, provider, transport):
    receiver = request.getfixturevalue(f"{transport}_receiver")
    config = OpenTelemetryBackendConfig(
        endpoint=receiver.endpoint, headers={"x-tenant": "acme"}, use_grpc=transport == "grpc", timeout=5
    )
    init_otel_with_external_exporter(config, provider, wire_policy())
    tracer = provider.get_tracer("wire.test")
    with tracer.start_as_current_span("checkout for jane.doe@example.com", attributes=SECRETS) as span:
        span.add_event("note", {"e": "plain"})
    assert provider.force_flush()
    (span,) = receiver.wait_for_spans(1)
    assert span["name"] == "checkout for [EMAIL]"
    assert span["attributes"] == MASKED
    assert span["events"] == [("note", {"e": "plain"})]
    assert span["scope"] == "wire.test"
    assert all(r.headers.get("x-tenant") == "acme" for r in receiver.received)


def test_without_policy_spans_arrive_as_ended(provider, grpc_receiver):
    init_otel_with_external_exporter(OpenTelemetryBackendConfig(endpoint=grpc_receiver.endpoint), provider)
    with provider.get_tracer("t").start_as_current_span("mail jane.doe@example.com", attributes={"a": "x@y.com"}):
        pass
    provider.force_flush()
    (span,) = grpc_receiver.wait_for_spans(1)
    assert span["name"] == "mail jane.doe@example.com" and span["attributes"] == {"a": "x@y.com"}


def test_extra_option_changes_what_the_exporter_sends(provider, http_receiver):
    config = OpenTelemetryBackendConfig(endpoint=http_receiver.endpoint, use_grpc=False, compression=Compression.Gzip)
    init_otel_with_external_exporter(config, provider, default_policy())
    with provider.get_tracer("t").start_as_current_span("order 4111 1111 1111 1111"):
        pass
    provider.force_flush()
    (span,) = http_receiver.wait_for_spans(1)
    assert span["name"] == "order [CARD_LIKE_LUHN]"
    assert http_receiver.received[0].headers["content-encoding"] == "gzip"


def test_provider_shutdown_with_redacting_exporter(http_receiver):
    provider = TracerProvider()
    config = OpenTelemetryBackendConfig(endpoint=http_receiver.endpoint, use_grpc=False)
    init_otel_with_external_exporter(config, provider, default_policy())
    with provider.get_tracer("t").start_as_current_span("bye a@b.com"):
        pass
    provider.shutdown()  # flushes, then shuts the exporters down
    assert [s["name"] for s in http_receiver.spans()] == ["bye [EMAIL]"]

