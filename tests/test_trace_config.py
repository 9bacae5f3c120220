"""The trace configuration, FastAPIConfig and TelemetryConfig: plain holders,
with the compiled policy kept on the trace configuration's class."""

import inspect
import logging

import pytest

from oxlo_observability.errors import MaskingConfigError
from oxlo_observability.initializer import TelemetryConfig
from oxlo_observability.traces.config import FastAPIConfig, OpenTelemetryTraceConfig
from oxlo_observability.traces.masking.config import (
    DEFAULT_MASKING_CONFIG,
    EMPTY_DENY_FIELDS,
    CompiledMaskingConfig,
    DenyFields,
    MaskingConfig,
    MaskingMode,
    MaskingRule,
)

SETTINGS = dict(
    attributes={"service.name": "svc"},
    trace_sampler=None,
    fastapi_config=None,
    use_langchain=False,
    use_httpx=True,
    use_requests=True,
    log_trace_context=True,
    use_llm=False,
    gen_ai_content_capture=False,
)


@pytest.fixture(autouse=True)
def restore_class_policy():
    saved = OpenTelemetryTraceConfig.masking_config
    yield
    OpenTelemetryTraceConfig.masking_config = saved


def test_trace_config_stores_nine_settings_and_no_policy_of_its_own():
    attributes = {}
    config = OpenTelemetryTraceConfig(**{**SETTINGS, "attributes": attributes}, masking_config=DEFAULT_MASKING_CONFIG)
    assert list(vars(config)) == [
        "attributes", "trace_sampler", "fastapi_config", "use_langchain", "use_httpx", "use_requests",
        "log_trace_context", "use_llm", "gen_ai_content_capture",
    ]
    assert config.attributes is attributes
    assert isinstance(OpenTelemetryTraceConfig.masking_config, CompiledMaskingConfig)
    first_policy = OpenTelemetryTraceConfig.masking_config

    # A later construction replaces the class's policy, also as the first instance sees it.
    OpenTelemetryTraceConfig(**SETTINGS, masking_config=MaskingConfig(rules=(MaskingRule(name="X", pattern="x"),)))
    assert config.masking_config is OpenTelemetryTraceConfig.masking_config is not first_policy
    assert [r.name for r in config.masking_config.rules] == ["X"]


@pytest.mark.parametrize(
    "policy, compiled",
    [
        (None, False),
        (MaskingConfig(rules=(), deny_fields=EMPTY_DENY_FIELDS), False),
        (MaskingConfig(rules=(), deny_fields=EMPTY_DENY_FIELDS, mode=MaskingMode.FAIL_OPEN), False),
        (MaskingConfig(rules=(MaskingRule(name="X", pattern="x"),), deny_fields=EMPTY_DENY_FIELDS), True),
        (MaskingConfig(rules=(), deny_fields=DenyFields(fields=("password",))), True),
    ],
    ids=["none", "empty", "empty-fail-open", "rules-only", "deny-only"],
)
def test_policy_compiled_only_with_rules_or_deny_patterns(policy, compiled, caplog):
    OpenTelemetryTraceConfig(**SETTINGS, masking_config=DEFAULT_MASKING_CONFIG)
    caplog.set_level(logging.DEBUG)
    OpenTelemetryTraceConfig(**SETTINGS, masking_config=policy)
    if compiled:
        assert isinstance(OpenTelemetryTraceConfig.masking_config, CompiledMaskingConfig)
    else:
        assert OpenTelemetryTraceConfig.masking_config is None
        assert caplog.records == []  # not even the fail-open warning


def test_policy_that_does_not_compile_keeps_the_previous_one():
    OpenTelemetryTraceConfig(**SETTINGS, masking_config=DEFAULT_MASKING_CONFIG)
    before = OpenTelemetryTraceConfig.masking_config
    with pytest.raises(MaskingConfigError) as info:
        OpenTelemetryTraceConfig(**SETTINGS, masking_config=MaskingConfig(rules=(MaskingRule(name="BAD", pattern="("),)))
    assert info.value.__cause__ is not None
    assert OpenTelemetryTraceConfig.masking_config is before


def test_policy_is_set_on_the_named_class_not_a_subclass():
    class Sub(OpenTelemetryTraceConfig):
        pass

    Sub(**SETTINGS, masking_config=None)
    assert "masking_config" not in vars(Sub)
    assert OpenTelemetryTraceConfig.masking_config is None


@pytest.mark.parametrize("missing", list(SETTINGS))
def test_trace_config_requires_every_setting_but_the_policy(missing):
    settings = {k: v for k, v in SETTINGS.items() if k != missing}
    with pytest.raises(TypeError, match=missing):
        OpenTelemetryTraceConfig(**settings)


def test_trace_config_takes_keywords_only():
    with pytest.raises(TypeError):
        OpenTelemetryTraceConfig({}, **{k: v for k, v in SETTINGS.items() if k != "attributes"})
    with pytest.raises(TypeError):
        OpenTelemetryTraceConfig(**SETTINGS, backend_config=None)
    params = inspect.signature(OpenTelemetryTraceConfig).parameters
    assert all(p.kind is p.KEYWORD_ONLY for p in params.values())
    assert params["masking_config"].default is None


def test_class_attributes_start_empty_and_fastapi_config_stores_anything():
    assert "provider" in vars(OpenTelemetryTraceConfig) and "masking_config" in vars(OpenTelemetryTraceConfig)
    app = object()
    assert FastAPIConfig(app).app is app and FastAPIConfig(app=app).app is app
    assert FastAPIConfig.__doc__ == "Configuration for FastAPI instrumentation."


def test_annotations_are_the_types_themselves():
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.sampling import Sampler

    from oxlo_observability import OpenTelemetryBackendConfig, SentryBackendConfig

    assert OpenTelemetryTraceConfig.__annotations__ == {
        "provider": TracerProvider | None,
        "masking_config": CompiledMaskingConfig | None,
    }
    expected = {
        "attributes": dict[str, str] | None,
        "trace_sampler": Sampler | None,
        "masking_config": MaskingConfig | None,
        "fastapi_config": FastAPIConfig | None,
        **dict.fromkeys(["use_langchain", "use_httpx", "use_requests", "use_llm", "log_trace_context"], bool),
        "backend_config": OpenTelemetryBackendConfig | SentryBackendConfig | None,
        "gen_ai_content_capture": bool,
    }
    signature = inspect.signature(TelemetryConfig)
    assert {name: p.annotation for name, p in signature.parameters.items()} == expected
    assert signature.return_annotation is None
    assert TelemetryConfig.__init__.__annotations__ == {**expected, "return": None}


# --- TelemetryConfig ----------------------------------------------------------


def test_telemetry_config_defaults():
    config = TelemetryConfig()
    assert vars(config) == {
        "trace_sampler": None,
        "attributes": {},
        "masking_config": DEFAULT_MASKING_CONFIG,
        "fastapi_config": None,
        "use_langchain": False,
        "use_httpx": True,
        "use_requests": True,
        "use_llm": True,
        "log_trace_context": True,
        "backend_config": None,
        "gen_ai_content_capture": False,
    }
    other = TelemetryConfig()
    assert config.attributes is not other.attributes
    assert config.masking_config is other.masking_config is DEFAULT_MASKING_CONFIG
    params = inspect.signature(TelemetryConfig).parameters
    assert list(params) == [
        "attributes", "trace_sampler", "masking_config", "fastapi_config", "use_langchain", "use_httpx",
        "use_requests", "use_llm", "log_trace_context", "backend_config", "gen_ai_content_capture",
    ]
    assert params["masking_config"].default is DEFAULT_MASKING_CONFIG
    assert all(p.kind is p.KEYWORD_ONLY for p in params.values())
    init_params = inspect.signature(TelemetryConfig.__init__).parameters
    assert list(init_params) == ["self", *params]
    assert init_params["masking_config"].default is DEFAULT_MASKING_CONFIG


def test_telemetry_config_stores_values_unchanged():
    empty = {}
    config = TelemetryConfig(attributes=empty, use_httpx="yes", masking_config=None)
    assert config.attributes is empty and config.use_httpx == "yes" and config.masking_config is None


@pytest.mark.parametrize("call", [lambda: TelemetryConfig({}), lambda: TelemetryConfig(endpoint="x")])
def test_telemetry_config_rejects_positional_and_unknown_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_star_import_binds_exactly_the_eighteen_public_names():
    namespace = {}
    exec("from oxlo_observability import *", namespace)
    names = set(namespace) - {"__builtins__"}
    assert names == {
        "TelemetryConfig", "init_telemetry", "FastAPIConfig", "OpenTelemetryBackendConfig", "SentryBackendConfig",
        "MaskingConfig", "MaskingRule", "BuiltInMaskingRule", "DenyFields", "MaskingMode", "MaskingReport",
        "MaskingFailureGroup", "MaskingPatternSource", "OnReportHook", "masking_config_default_on_report",
        "DEFAULT_RULES", "DEFAULT_MASKING_CONFIG", "EMPTY_DENY_FIELDS",
    }
    assert "MaskingConfigError" not in names and "OpenTelemetryTraceConfig" not in names
