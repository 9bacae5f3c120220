"""The Sentry backend end to end: a real TracerProvider wired by init_sentry,
the Sentry SDK sending to a loopback ingest endpoint. Each scenario runs in a
child interpreter, since the SDK's and the provider's set-up is process-wide."""

import inspect
import json
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

import oxlo_observability
from oxlo_observability.errors import default_on_error
from oxlo_observability.traces.backend import sentry as sentry_package
from oxlo_observability.traces.backend.sentry import SentryBackendConfig, chain_before_send_transaction

from oxlo_observability.traces.masking.config import DEFAULT_MASKING_CONFIG, CompiledMaskingConfig

POLICY = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)

SECRET = "alice.secret@example.com"

CHILD = textwrap.dedent(
    """
    import json, sys
    import sentry_sdk
    from opentelemetry.sdk.trace import TracerProvider
    from oxlo_observability.traces.backend.sentry import SentryBackendConfig, init_sentry
    from oxlo_observability.traces.masking.config import CompiledMaskingConfig, DEFAULT_MASKING_CONFIG

    import os
    dsn, scenario = sys.argv[1:3]
    secret = os.environ["PLANTED_SECRET"]  # argv reaches the event's "extra"
    seen, errors = [], []

    def hook(event, hint):
        seen.append(json.dumps(event, default=str))
        if scenario == "raising_hook":
            raise ValueError("application hook failed")
        return event

    def add_request(event, hint):
        event["request"] = {"url": "http://shop/checkout?mail=" + secret, "headers": {"X-Mail": secret},
                            "data": {"items": [secret, 3]}}
        return event

    sentry_sdk.get_isolation_scope().add_event_processor(add_request)
    sentry_sdk.set_user({"email": secret, "id": "u-1"})
    provider = TracerProvider()
    init_sentry(
        SentryBackendConfig(dsn=dsn, before_send_transaction=hook, on_error=lambda e: errors.append(
            [str(e), type(e.__cause__).__name__])),
        provider,
        CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG),
    )
    tracer = provider.get_tracer("shop")
    with tracer.start_as_current_span("POST /users/" + secret) as root:
        root.set_attribute("customer.email", secret)
        with tracer.start_as_current_span("chat " + secret) as llm:
            llm.set_attribute("gen_ai.operation.name", ["chat"] if scenario == "failing_conversion" else "chat")
            llm.set_attribute("gen_ai.input.messages", json.dumps(
                [{"role": "user", "parts": [{"type": "text", "content": "mail " + secret}]}]))
            llm.set_attribute("gen_ai.tool.call.result", "ok")
    sentry_sdk.flush()
    print(json.dumps({"seen": seen, "errors": errors}))
    """
)


def run_child(code, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SENTRY_")}
    env["PLANTED_SECRET"] = SECRET
    r = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_transaction_arrives_masked_and_converted(ingest):
    out = run_child(CHILD, ingest.dsn, "plain")
    (event,) = ingest.wait(1)
    assert SECRET.encode() not in ingest.raw()
    assert event["transaction"] == "POST /users/[EMAIL]"
    trace = event["contexts"]["trace"]
    assert trace["op"] == "POST /users/[EMAIL]"
    assert event["contexts"]["otel"]["attributes"]["customer.email"] == "[EMAIL]"
    assert event["request"]["url"] == "http://shop/checkout?mail=[EMAIL]"
    assert event["request"]["headers"]["X-Mail"] == "[EMAIL]"
    assert event["request"]["data"] == {"items": ["[EMAIL]", 3]}
    assert event["user"]["email"] == "[EMAIL]" and event["user"]["id"] == "u-1"
    (span,) = event["spans"]
    assert span["op"] == "gen_ai.chat" and span["description"] == "chat [EMAIL]"
    assert json.loads(span["data"]["gen_ai.request.messages"]) == [{"role": "user", "content": "mail [EMAIL]"}]
    assert "gen_ai.input.messages" not in span["data"] and span["data"]["gen_ai.tool.output"] == "ok"
    # The application's hook saw masked data, before the conversion.
    (seen,) = out["seen"]
    assert SECRET not in seen and "[EMAIL]" in seen and "gen_ai.input.messages" in seen
    seen_trace = json.loads(seen)["contexts"]["trace"]
    assert seen_trace["dynamic_sampling_context"]["transaction"] == "POST /users/[EMAIL]"
    assert out["errors"] == []


def test_raising_hook_drops_its_transaction_and_is_reported(ingest):
    out = run_child(CHILD, ingest.dsn, "raising_hook")
    assert ingest.wait(1, timeout=1.0) == []
    assert len(out["seen"]) == 1 and SECRET not in out["seen"][0]
    assert out["errors"] == [[
        "The application's before_send_transaction raised, so Sentry drops the transaction event. Fix the "
        "before_send_transaction hook.", "ValueError"]]


def test_failing_conversion_still_sends_its_transaction(ingest):
    out = run_child(CHILD, ingest.dsn, "failing_conversion")
    (event,) = ingest.wait(1)
    assert SECRET.encode() not in ingest.raw()
    (span,) = event["spans"]
    assert span["op"] == "chat [EMAIL]" and "gen_ai.input.messages" in span["data"]
    assert out["errors"] == [[
        "The gen-AI conversion stage failed, so the transaction event was sent as the conversion left it. Report "
        "it to the Oxlo Observability team.", "TypeError"]]


SETUP = textwrap.dedent(
    """
    import json, sys
    import sentry_sdk
    from opentelemetry import propagate
    from opentelemetry.sdk.trace import TracerProvider
    from sentry_sdk.integrations.opentelemetry import SentryPropagator, SentrySpanProcessor
    from oxlo_observability.errors import BackendInitializationError
    from oxlo_observability.traces.backend.sentry import SentryBackendConfig, init_sentry

    out = {}
    calls = []
    real_init = sentry_sdk.init
    sentry_sdk.init = lambda **kw: calls.append(kw)

    def hook(event, hint):
        return event

    provider = TracerProvider()
    init_sentry(SentryBackendConfig(), provider)
    out["plain"] = [[k, v if not callable(v) else getattr(v, "__name__", "?")] for k, v in calls[-1].items()]
    before = propagate.get_global_textmap()
    init_sentry(SentryBackendConfig(disable_sentry_distributed_tracing=True, traces_sample_rate=0.2,
                                    instrumenter="sentry", before_send_transaction=hook, dsn="d"), provider)
    out["extra"] = {k: (v if not callable(v) else v is hook) for k, v in calls[-1].items()}
    out["propagator_kept"] = propagate.get_global_textmap() is before
    processors = provider._active_span_processor._span_processors
    out["processors"] = sum(isinstance(p, SentrySpanProcessor) for p in processors)

    sentry_sdk.init = real_init
    fresh = TracerProvider()
    try:
        init_sentry(SentryBackendConfig(dsn="not a dsn", disable_sentry_distributed_tracing=None), fresh)
    except BackendInitializationError as error:
        out["error"] = [str(error), type(error.__cause__).__name__]
    out["after_failure"] = [
        any(isinstance(p, SentrySpanProcessor) for p in fresh._active_span_processor._span_processors),
        isinstance(propagate.get_global_textmap(), SentryPropagator),
    ]
    print(json.dumps(out))
    """
)


def test_setup_options_propagator_and_failure():
    out = run_child(SETUP)
    assert out["plain"] == [
        ["dsn", None], ["environment", None], ["release", None], ["send_default_pii", None],
        ["traces_sample_rate", 1.0], ["profiles_sample_rate", None], ["instrumenter", "otel"],
        ["before_send_transaction", "chained"],
    ]
    assert out["extra"]["traces_sample_rate"] == 0.2 and out["extra"]["instrumenter"] == "sentry"
    assert out["extra"]["before_send_transaction"] is False and out["extra"]["dsn"] == "d"
    assert out["propagator_kept"] is True
    assert out["processors"] == 2
    assert out["error"] == ["The Sentry backend could not be initialized. Correct the SentryBackendConfig settings.",
                            "BadDsn"]
    assert out["after_failure"] == [True, True]


def test_config_defaults_and_signature():
    config = SentryBackendConfig()
    assert vars(config) == {
        "on_error": default_on_error, "dsn": None, "environment": None, "release": None,
        "profiles_sample_rate": None, "send_default_pii": None, "disable_sentry_distributed_tracing": False,
        "additional_options": {},
    }
    assert SentryBackendConfig.__doc__ == "Configuration object for Sentry initialization."
    params = inspect.signature(SentryBackendConfig).parameters
    assert list(params) == ["dsn", "environment", "release", "profiles_sample_rate", "send_default_pii",
                            "disable_sentry_distributed_tracing", "on_error", "kwargs"]
    assert params["on_error"].default is default_on_error
    init_params = inspect.signature(SentryBackendConfig.__init__).parameters
    assert list(init_params) == ["self", *params] and init_params["on_error"].default is default_on_error
    assert "__signature__" not in vars(SentryBackendConfig)
    with pytest.raises(TypeError):
        SentryBackendConfig("dsn")
    assert SentryBackendConfig(on_error=None, x=1).additional_options == {"x": 1}


def test_package_api_and_root_export():
    assert sentry_package.__all__ == ["SentryBackendConfig", "chain_before_send_transaction", "init_sentry"]
    assert oxlo_observability.SentryBackendConfig is SentryBackendConfig
    assert "chain_before_send_transaction" not in oxlo_observability.__all__


def test_deprecated_entry_warns_at_the_callers_line_on_every_call(caplog):
    assert chain_before_send_transaction.__deprecated__.startswith(
        "chain_before_send_transaction is an internal implementation detail.")
    assert str(inspect.signature(chain_before_send_transaction)) == "(user_before_send_transaction, masking_config=None)"
    errors = []

    def hook(event, hint):
        raise KeyError("x")

    for _ in range(2):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            line = inspect.currentframe().f_lineno + 1
            composed = chain_before_send_transaction(hook)
        (warning,) = caught
        assert warning.category is DeprecationWarning and warning.filename == __file__ and warning.lineno == line
    # Stage failures are neither delivered nor logged; the hook's exception still leaves.
    with pytest.raises(KeyError):
        composed({"spans": []}, {})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        silent = chain_before_send_transaction(None, POLICY)
    assert silent({"spans": 3}, {}) is None
    assert caplog.records == []
