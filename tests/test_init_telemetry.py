"""init_telemetry end to end, each scenario in a fresh interpreter: the tracer
provider, the automatic instrumentation with the real instrumentors, and the
backend chosen by type, exporting masked spans to loopback OTLP receivers."""

import importlib

import pytest

from child_process import run_child
from http_peer import Peer
from sentry_ingest import SentryIngest

PROVIDER_ONCE = "OpenTelemetry TracerProvider can only be initialized once."
NO_INSTRUMENTATION = "use_httpx=False, use_requests=False, use_llm=False, log_trace_context=False"


@pytest.fixture(scope="module")
def peer():
    p = Peer()
    yield p
    p.stop()


# --- Tracer provider ------------------------------------------------------------


def test_provider_created_once_with_exact_resource_and_sampler():
    result = run_child(f"""
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.sampling import ALWAYS_OFF
        from oxlo_observability import TelemetryConfig, init_telemetry
        from oxlo_observability.traces.config import OpenTelemetryTraceConfig as C

        assert C.provider is None
        init_telemetry(TelemetryConfig(attributes={{"service.name": "svc", "team": "a"}}, trace_sampler=ALWAYS_OFF,
                                       {NO_INSTRUMENTATION}))
        first = C.provider
        after_first = root_records()
        init_telemetry(TelemetryConfig(attributes={{"service.name": "other"}}, {NO_INSTRUMENTATION}))
        out(dict(
            type=type(first).__name__,
            is_global=trace.get_tracer_provider() is first,
            same=C.provider is first,
            resource=dict(first.resource.attributes),
            sampler_off=first.sampler is ALWAYS_OFF,
            after_first=after_first,
            after_second=root_records(),
        ))
    """)
    assert result["type"] == "TracerProvider" and result["is_global"] and result["same"]
    assert result["resource"] == {"service.name": "svc", "team": "a"}
    assert result["sampler_off"]
    assert result["after_first"] == []
    assert result["after_second"] == [["root", "WARNING", PROVIDER_ONCE]]


def test_default_sampler_left_to_the_sdk():
    result = run_child(f"""
        from oxlo_observability import TelemetryConfig, init_telemetry
        from oxlo_observability.traces.config import OpenTelemetryTraceConfig as C
        init_telemetry(TelemetryConfig({NO_INSTRUMENTATION}))
        out(dict(sampler=type(C.provider.sampler).__name__, resource=dict(C.provider.resource.attributes)))
    """)
    assert result == {"sampler": "ParentBased", "resource": {}}


@pytest.mark.parametrize(
    "sampler",
    ['"parentbased_always_on"', "ALWAYS_ON.should_sample", "type('NoCall', (), {'should_sample': 1})()",
     "ParentBased", "TraceIdRatioBased"],
    ids=["name", "function", "attribute-not-callable", "class-instead-of-instance", "ratio-class"],
)
def test_wrong_sampler_is_refused_before_the_provider_and_a_corrected_call_sets_up(peer, sampler):
    result = run_child(f"""
        import requests
        from opentelemetry import trace
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from opentelemetry.sdk.trace.sampling import ALWAYS_ON, ParentBased, TraceIdRatioBased
        from oxlo_observability import TelemetryConfig, init_telemetry
        from oxlo_observability.traces.config import OpenTelemetryTraceConfig as C
        try:
            init_telemetry(TelemetryConfig(trace_sampler={sampler}, use_httpx=False, use_llm=False,
                                           log_trace_context=False))
        except TypeError as e:
            error = str(e)
        refused = dict(provider=C.provider, global_provider=type(trace.get_tracer_provider()).__name__)
        init_telemetry(TelemetryConfig(trace_sampler=ALWAYS_ON, use_httpx=False, use_llm=False,
                                       log_trace_context=False))
        exporter = InMemorySpanExporter()
        C.provider.add_span_processor(SimpleSpanProcessor(exporter))
        status = requests.get("http://127.0.0.1:{peer.port}/sampled", timeout=5).status_code
        out(dict(
            error=error, refused=refused, status=status,
            sampler_on=C.provider.sampler is ALWAYS_ON, is_global=trace.get_tracer_provider() is C.provider,
            spans=[s.name for s in exporter.get_finished_spans()], warnings=root_records(),
        ))
    """)
    assert result["error"].startswith("trace_sampler must be None or an OpenTelemetry sampler")
    assert "parentbased_always_on" not in result["error"]
    assert result["refused"] == {"provider": None, "global_provider": "ProxyTracerProvider"}
    assert result["sampler_on"] and result["is_global"] and result["warnings"] == []
    assert result["status"] == 200 and result["spans"] == ["GET"]


ACCEPTED_SAMPLERS = {
    # A class may be its own sampler when its should_sample needs no instance.
    "class-with-static-method": "type('S', (), {'should_sample': staticmethod(ALWAYS_ON.should_sample), "
                                "'get_description': staticmethod(lambda: 'S')})",
    "duck-typed-instance": "type('D', (), {'should_sample': lambda self, *a, **k: ALWAYS_ON.should_sample(*a, **k), "
                           "'get_description': lambda self: 'D'})()",
}


@pytest.mark.parametrize("sampler", list(ACCEPTED_SAMPLERS.values()), ids=list(ACCEPTED_SAMPLERS))
def test_sampler_that_can_answer_is_accepted(sampler):
    result = run_child(f"""
        from opentelemetry import trace
        from opentelemetry.sdk.trace.sampling import ALWAYS_ON
        from oxlo_observability import TelemetryConfig, init_telemetry
        from oxlo_observability.traces.config import OpenTelemetryTraceConfig as C
        init_telemetry(TelemetryConfig(trace_sampler={sampler}, {NO_INSTRUMENTATION}))
        with trace.get_tracer("t").start_as_current_span("s") as span:
            sampled = span.get_span_context().trace_flags.sampled
        out(dict(sampled=sampled, is_global=trace.get_tracer_provider() is C.provider))
    """)
    assert result == {"sampled": True, "is_global": True}


def test_policy_that_does_not_compile_stops_the_first_call_before_anything():
    result = run_child("""
        import os
        from opentelemetry import trace
        from oxlo_observability import MaskingConfig, MaskingRule, TelemetryConfig, init_telemetry
        from oxlo_observability.errors import MaskingConfigError
        from oxlo_observability.traces.config import OpenTelemetryTraceConfig as C
        try:
            init_telemetry(TelemetryConfig(masking_config=MaskingConfig(rules=(MaskingRule(name="BAD", pattern="("),))))
        except MaskingConfigError as e:
            error = type(e).__name__
        import requests
        out(dict(
            error=error,
            provider=C.provider,
            global_provider=type(trace.get_tracer_provider()).__name__,
            env=os.environ.get("TRACELOOP_TRACE_CONTENT"),
            instrumented=hasattr(requests.Session.send, "__wrapped__") or "opentelemetry.instrumentation.requests" in sys.modules,
        ))
    """)
    assert result == {
        "error": "MaskingConfigError", "provider": None, "global_provider": "ProxyTracerProvider", "env": None,
        "instrumented": False,
    }


# --- Backend choice ---------------------------------------------------------------

BACKEND_CASES = {
    "none": ("None", "DEFAULT_MASKING_CONFIG", []),
    "dict": ("{'endpoint': 'http://127.0.0.1:1'}", "DEFAULT_MASKING_CONFIG", []),
    "otlp-default-policy": ("OpenTelemetryBackendConfig(endpoint='http://127.0.0.1:1')", "DEFAULT_MASKING_CONFIG",
                            ["RedactedSpanExporter"]),
    "otlp-no-policy": ("OpenTelemetryBackendConfig(endpoint='http://127.0.0.1:1')", "None", ["OTLPSpanExporter"]),
    "otlp-empty-policy": ("OpenTelemetryBackendConfig(endpoint='http://127.0.0.1:1')",
                          "MaskingConfig(rules=(), deny_fields=EMPTY_DENY_FIELDS)", ["OTLPSpanExporter"]),
    "otlp-subclass": ("type('Mine', (OpenTelemetryBackendConfig,), {})(endpoint='http://127.0.0.1:1', use_grpc=False)",
                      "DEFAULT_MASKING_CONFIG", ["RedactedSpanExporter"]),
}


@pytest.mark.parametrize("backend, policy, exporters", list(BACKEND_CASES.values()), ids=list(BACKEND_CASES))
def test_backend_chosen_by_type_and_given_the_compiled_policy(backend, policy, exporters):
    result = run_child(f"""
        from oxlo_observability import (EMPTY_DENY_FIELDS, DEFAULT_MASKING_CONFIG, MaskingConfig,
                                        OpenTelemetryBackendConfig, TelemetryConfig, init_telemetry)
        from oxlo_observability.traces.config import OpenTelemetryTraceConfig as C
        returned = init_telemetry(TelemetryConfig(backend_config={backend}, masking_config={policy},
                                                  {NO_INSTRUMENTATION}))
        exporters = [p.span_exporter for p in C.provider._active_span_processor._span_processors]
        out(dict(
            returned=returned,
            exporters=[type(e).__name__ for e in exporters],
            policy_is_class_policy=all(e._compiled_masking_config is C.masking_config for e in exporters
                                       if type(e).__name__ == "RedactedSpanExporter"),
            records=[r.getMessage() for r in records],
        ))
    """)
    assert result["returned"] is None
    assert result["exporters"] == exporters
    assert result["policy_is_class_policy"]
    assert result["records"] == []


def test_backend_that_is_both_kinds_starts_the_otlp_one_only():
    result = run_child(f"""
        from oxlo_observability import OpenTelemetryBackendConfig, SentryBackendConfig, TelemetryConfig, init_telemetry
        from oxlo_observability.traces.config import OpenTelemetryTraceConfig as C
        import sentry_sdk

        class Both(OpenTelemetryBackendConfig, SentryBackendConfig):
            pass

        init_telemetry(TelemetryConfig(backend_config=Both(endpoint="http://127.0.0.1:1"), {NO_INSTRUMENTATION}))
        out(dict(
            exporters=[type(p.span_exporter).__name__ for p in C.provider._active_span_processor._span_processors],
            sentry=sentry_sdk.get_client().is_active(),
        ))
    """)
    assert result == {"exporters": ["RedactedSpanExporter"], "sentry": False}


def test_second_call_exports_through_both_backends_masked(grpc_receiver, http_receiver):
    """The first call's gRPC path and the second call's HTTP path both see one span, masked."""
    result = run_child(f"""
        from opentelemetry import trace
        from oxlo_observability import OpenTelemetryBackendConfig, TelemetryConfig, init_telemetry
        from oxlo_observability.traces.config import OpenTelemetryTraceConfig as C
        init_telemetry(TelemetryConfig(attributes={{"service.name": "shop"}}, {NO_INSTRUMENTATION},
            backend_config=OpenTelemetryBackendConfig(endpoint="{grpc_receiver.endpoint}")))
        first = C.provider
        init_telemetry(TelemetryConfig(attributes={{"service.name": "ignored"}}, {NO_INSTRUMENTATION},
            backend_config=OpenTelemetryBackendConfig(endpoint="{http_receiver.endpoint}", use_grpc=False)))
        tracer = trace.get_tracer("checkout")
        with tracer.start_as_current_span("order for jane.doe@example.com") as span:
            span.set_attribute("auth", "Bearer abcdefghijklmnop")
            span.set_attribute("customer.phone", "081234567890")
        C.provider.force_flush()
        out(dict(same=C.provider is first, warnings=root_records()))
    """)
    assert result == {"same": True, "warnings": [["root", "WARNING", PROVIDER_ONCE]]}
    for receiver in (grpc_receiver, http_receiver):
        [span] = receiver.wait_for_spans(1)
        assert span["name"] == "order for [EMAIL]"
        assert span["attributes"] == {"auth": "[BEARER_TOKEN]", "customer.phone": "[ID_MOBILE]"}
        resource = receiver.received[0].request.resource_spans[0].resource
        assert {kv.key: kv.value.string_value for kv in resource.attributes} == {"service.name": "shop"}


# --- Real instrumentors -------------------------------------------------------------

INSTRUMENTED_APP = """
    import http.server, json, logging, threading
    import httpx, openai, requests
    from fastapi import FastAPI
    from fastapi.testclient import TestClient
    from opentelemetry import trace
    from oxlo_observability import FastAPIConfig, OpenTelemetryBackendConfig, TelemetryConfig, init_telemetry
    from oxlo_observability.traces.config import OpenTelemetryTraceConfig as C

    COMPLETION = {
        "id": "chatcmpl-1", "object": "chat.completion", "created": 1, "model": "gpt-test",
        "choices": [{"index": 0, "finish_reason": "stop",
                     "message": {"role": "assistant", "content": "Noted, your email is jane.doe@example.com"}}],
        "usage": {"prompt_tokens": 5, "completion_tokens": 7, "total_tokens": 12},
    }

    class Peer(http.server.BaseHTTPRequestHandler):
        def _answer(self, body):
            payload = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def do_GET(self):
            self._answer({"ok": True, "traceparent": self.headers.get("traceparent")})

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            self._answer(COMPLETION)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Peer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    peer = f"http://127.0.0.1:{server.server_address[1]}"

    app = FastAPI()

    @app.get("/users/{email}")
    def user(email: str):
        return {"email": email}
"""


@pytest.mark.parametrize("capture", [False, True], ids=["content-off", "content-on"])
def test_real_instrumentors_export_masked_spans(http_receiver, capture):
    result = run_child(INSTRUMENTED_APP + f"""
    init_telemetry(TelemetryConfig(
        attributes={{"service.name": "shop"}},
        fastapi_config=FastAPIConfig(app),
        gen_ai_content_capture={capture},
        backend_config=OpenTelemetryBackendConfig(endpoint="{http_receiver.endpoint}", use_grpc=False),
    ))
    import os
    assert TestClient(app).get("/users/jane.doe@example.com").json() == {{"email": "jane.doe@example.com"}}
    httpx_answer = httpx.get(peer + "/?email=jane.doe@example.com").json()
    requests_answer = requests.get(peer + "/?email=jane.doe@example.com").json()
    client = openai.OpenAI(base_url=peer + "/v1", api_key="sk-proj-" + "a" * 40, max_retries=0)
    reply = client.chat.completions.create(
        model="gpt-test", messages=[{{"role": "user", "content": "Remember jane.doe@example.com"}}])
    C.provider.force_flush()
    out(dict(
        env=os.environ["TRACELOOP_TRACE_CONTENT"],
        reply=reply.choices[0].message.content,
        propagated=[bool(httpx_answer["traceparent"]), bool(requests_answer["traceparent"])],
    ))
    """)
    assert result["env"] == ("true" if capture else "false")
    assert result["reply"] == "Noted, your email is jane.doe@example.com"  # the application sees its data
    assert result["propagated"] == [True, True]

    spans = http_receiver.wait_for_spans(6)
    scopes = {s["scope"] for s in spans}
    assert {"opentelemetry.instrumentation.fastapi", "opentelemetry.instrumentation.httpx",
            "opentelemetry.instrumentation.requests"} <= scopes
    assert any("openai" in scope for scope in scopes)
    text = repr(spans)
    assert "jane.doe@example.com" not in text and "127.0.0.1" not in text
    assert "[EMAIL]" in text

    server_span = next(s for s in spans if s["scope"] == "opentelemetry.instrumentation.fastapi"
                       and s["name"] == "GET /users/{email}")
    assert server_span["attributes"]["http.target"] == "/users/[EMAIL]"
    [chat] = [s for s in spans if "openai" in s["scope"]]
    content = {k: v for k, v in chat["attributes"].items() if k in ("gen_ai.input.messages", "gen_ai.output.messages")}
    if capture:
        assert "Remember [EMAIL]" in content["gen_ai.input.messages"]
        assert "Noted, your email is [EMAIL]" in content["gen_ai.output.messages"]
    else:
        assert content == {}
        assert "Remember" not in text and "Noted" not in text


def test_log_records_carry_trace_context_and_no_export_handler_is_attached():
    result = run_child("""
        import logging
        from opentelemetry import trace
        from oxlo_observability import TelemetryConfig, init_telemetry
        init_telemetry(TelemetryConfig(use_httpx=False, use_requests=False, use_llm=False))
        with trace.get_tracer("t").start_as_current_span("work") as span:
            logging.getLogger("app").warning("inside")
        logging.getLogger("app").warning("outside")
        ctx = span.get_span_context()
        inside, outside = records[-2:]
        root = logging.getLogger()
        out(dict(
            inside=[inside.otelTraceID, inside.otelSpanID, inside.otelTraceSampled],
            expected=[format(ctx.trace_id, "032x"), format(ctx.span_id, "016x"), True],
            outside=[outside.otelTraceID, outside.otelSpanID],
            handlers=[f"{type(h).__module__}.{type(h).__name__}" for h in root.handlers],
            format=root.handlers[0].formatter._fmt,
        ))
    """)
    assert result["inside"] == result["expected"]
    assert result["outside"] == ["0", "0"]
    # The instrumentor set the logging format, and attached no OpenTelemetry log-export handler.
    assert result["handlers"] == ["logging.StreamHandler"]
    assert "otelTraceID" in result["format"]


# --- Skips, missing packages and conflicts ---------------------------------------


def test_nothing_enabled_writes_only_the_switch():
    result = run_child("""
        import os
        os.environ["TRACELOOP_TRACE_CONTENT"] = "true"
        before = set(sys.modules)
        from oxlo_observability import TelemetryConfig, init_telemetry
        before = set(sys.modules)
        init_telemetry(TelemetryConfig(use_httpx=False, use_requests=False, use_llm=False, log_trace_context=False))
        out(dict(env=os.environ["TRACELOOP_TRACE_CONTENT"], records=[r.getMessage() for r in records],
                 imported=sorted(m for m in set(sys.modules) - before if "instrumentation" in m or "_patch" in m)))
    """)
    assert result == {"env": "false", "records": [], "imported": []}


def test_truthy_content_capture_writes_true():
    result = run_child(f"""
        import os
        from oxlo_observability import TelemetryConfig, init_telemetry
        init_telemetry(TelemetryConfig(gen_ai_content_capture=1, {NO_INSTRUMENTATION}))
        out(os.environ["TRACELOOP_TRACE_CONTENT"])
    """)
    assert result == "true"


SKIPS = {
    "fastapi": (
        ["fastapi"], "fastapi_config=FastAPIConfig(object()), use_httpx=False, use_requests=False, use_llm=False",
        ["Skipping `fastapi` instrumentor: `fastapi` is not installed."],
    ),
    "langchain": (
        ["langchain", "langgraph"], "use_langchain=True, use_httpx=False, use_requests=False, use_llm=False",
        ["Skipping `langchain` instrumentor: neither `langchain` nor `langgraph` is installed."],
    ),
    "httpx-requests": (
        ["httpx", "requests"], "use_llm=False",
        ["Skipping `httpx` instrumentor: `httpx` is not installed.",
         "Skipping `requests` instrumentor: `requests` is not installed."],
    ),
    "llm": (
        ["openai", "anthropic", "boto3", "google.genai"], "use_httpx=False, use_requests=False",
        ["Skipping `openai` instrumentor: `openai` is not installed.",
         "Skipping `anthropic` instrumentor: `anthropic` is not installed.",
         "Skipping `bedrock` instrumentor: `boto3` is not installed.",
         "Skipping `google-generativeai` instrumentor: `google-genai` is not installed."],
    ),
}


@pytest.mark.parametrize("missing, settings, warnings", list(SKIPS.values()), ids=list(SKIPS))
def test_missing_library_is_skipped_with_a_root_warning_and_the_rest_still_run(missing, settings, warnings):
    result = run_child(f"""
        for name in {missing!r}:
            sys.modules[name] = None  # the import system's own "not importable"
        from oxlo_observability import FastAPIConfig, TelemetryConfig, init_telemetry
        before = set(sys.modules)
        init_telemetry(TelemetryConfig({settings}))
        out(dict(
            warnings=[m for n, level, m in root_records() if level == "WARNING"],
            backport_imported=any("langgraph_stream_patch" in m for m in sys.modules),
            log_context=hasattr(logging.getLogRecordFactory()("n", 20, "p", 1, "m", (), None), "otelTraceID"),
        ))
    """)
    assert result["warnings"] == warnings
    assert not result["backport_imported"]
    assert result["log_context"]  # the last installer still ran


def test_installed_library_without_its_instrumentation_raises_an_import_error_naming_the_extra():
    result = run_child("""
        sys.modules["opentelemetry.instrumentation.httpx"] = None
        from fastapi import FastAPI
        import requests
        from oxlo_observability import FastAPIConfig, TelemetryConfig, init_telemetry
        app = FastAPI()
        try:
            init_telemetry(TelemetryConfig(fastapi_config=FastAPIConfig(app)))
        except ImportError as e:
            error = [type(e).__name__, e.name, str(e), type(e.__cause__).__name__, str(e.__cause__)]
        out(dict(
            error=error,
            fastapi_instrumented=getattr(app, "_is_instrumented_by_opentelemetry", False),
            requests_instrumented="opentelemetry.instrumentation.requests" in sys.modules,
        ))
    """)
    original = "import of opentelemetry.instrumentation.httpx halted; None in sys.modules"
    assert result == {
        "error": [
            "ModuleNotFoundError", "opentelemetry.instrumentation.httpx",
            f"`httpx` instrumentor cannot be imported: {original}. Install `oxlo-observability-binary[httpx]` for "
            "its instrumentation package.",
            "ModuleNotFoundError", original,
        ],
        "fastapi_instrumented": True,
        "requests_instrumented": False,
    }


MISSING_INSTRUMENTATION = {
    "fastapi": ("fastapi", "fastapi_config=FastAPIConfig(FastAPI())", "fastapi", "fastapi"),
    "requests": ("requests", "use_requests=True", "requests", "requests"),
    "openai": ("openai", "use_llm=True", "openai", "llm"),
    "langchain": ("langchain", "use_langchain=True", "langchain", "langchain"),
}


@pytest.mark.parametrize("module, settings, integration, extra", list(MISSING_INSTRUMENTATION.values()),
                         ids=list(MISSING_INSTRUMENTATION))
def test_each_installer_names_the_extra_that_installs_its_instrumentation(module, settings, integration, extra):
    pytest.importorskip(integration if integration != "langchain" else "langgraph")
    result = run_child(f"""
        sys.modules["opentelemetry.instrumentation.{module}"] = None
        from fastapi import FastAPI
        from oxlo_observability import FastAPIConfig, TelemetryConfig, init_telemetry
        settings = dict(use_httpx=False, use_requests=False, use_llm=False)
        settings.update(dict({settings}))
        try:
            init_telemetry(TelemetryConfig(**settings))
        except ImportError as e:
            error = e
        out([type(error).__name__, error.name, str(error), error.__cause__ is error.__context__,
             type(error.__cause__).__name__])
    """)
    assert result[0] == "ModuleNotFoundError" and result[1] == f"opentelemetry.instrumentation.{module}"
    assert result[2].startswith(f"`{integration}` instrumentor cannot be imported: ")
    assert result[2].endswith(f"Install `oxlo-observability-binary[{extra}]` for its instrumentation package.")
    assert result[3:] == [True, "ModuleNotFoundError"]


def installed_with(extras, libraries):
    """Child-script lines that leave visible what an install of the wheel with
    `extras` brings, and of the instrumented libraries only `libraries`."""
    return f"""
        from importlib.metadata import PackageNotFoundError, distribution, requires
        from packaging.requirements import Requirement
        requirements = [Requirement(r) for r in requires("oxlo-observability-binary")]
        brought = {{r.name for r in requirements
                   if r.marker is None or any(r.marker.evaluate({{"extra": e}}) for e in {list(extras)!r})}}
        hidden = []
        for name in {{r.name for r in requirements if r.marker is not None}} - brought:
            try:
                files = distribution(name).files
            except PackageNotFoundError:
                continue
            hidden += [".".join(f.parts[:3]) for f in files
                       if f.parts[:2] == ("opentelemetry", "instrumentation") and f.parts[3:] == ("__init__.py",)]
        hidden += [name for name in ["fastapi", "httpx", "openai", "anthropic", "boto3", "google.genai", "langchain",
                                     "langchain_core", "langgraph"] if name not in {list(libraries)!r}]
        for name in hidden:
            sys.modules[name] = None
    """


def test_default_configuration_runs_on_a_plain_install(peer):
    # A plain install of the wheel: its runtime dependencies and none of its
    # extras, in an application that brings no other instrumented library.
    result = run_child(installed_with((), ()) + f"""
        import requests
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from oxlo_observability import TelemetryConfig, init_telemetry
        from oxlo_observability.traces.config import OpenTelemetryTraceConfig
        init_telemetry(TelemetryConfig())
        exporter = InMemorySpanExporter()
        OpenTelemetryTraceConfig.provider.add_span_processor(SimpleSpanProcessor(exporter))
        status = requests.get("http://127.0.0.1:{peer.port}/plain", timeout=5).status_code
        out(dict(
            hidden=sorted(hidden),
            warnings=[m for n, level, m in root_records() if level == "WARNING"],
            status=status,
            spans=[s.name for s in exporter.get_finished_spans()],
        ))
    """)
    assert "opentelemetry.instrumentation.httpx" in result["hidden"]
    assert "opentelemetry.instrumentation.requests" not in result["hidden"]
    assert result["warnings"] == [
        "Skipping `httpx` instrumentor: `httpx` is not installed.",
        "Skipping `openai` instrumentor: `openai` is not installed.",
        "Skipping `anthropic` instrumentor: `anthropic` is not installed.",
        "Skipping `bedrock` instrumentor: `boto3` is not installed.",
        "Skipping `google-generativeai` instrumentor: `google-genai` is not installed.",
    ]
    assert result["status"] == 200 and result["spans"] == ["GET"]


@pytest.mark.parametrize("settings", ["", "use_langchain=True"], ids=["defaults", "langchain"])
def test_langchain_extra_alone_sets_up(peer, settings):
    pytest.importorskip("langgraph")
    # The wheel installed with [langchain] only, in an application that brings
    # LangChain and LangGraph, and with them httpx.
    result = run_child(installed_with(["langchain"], ["httpx", "langchain_core", "langgraph"]) + f"""
        import httpx
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from oxlo_observability import TelemetryConfig, init_telemetry
        from oxlo_observability.traces.config import OpenTelemetryTraceConfig
        init_telemetry(TelemetryConfig({settings}))
        exporter = InMemorySpanExporter()
        OpenTelemetryTraceConfig.provider.add_span_processor(SimpleSpanProcessor(exporter))
        status = httpx.get("http://127.0.0.1:{peer.port}/langchain", timeout=5).status_code
        out(dict(
            hidden=sorted(hidden),
            warnings=[m for n, level, m in root_records() if level == "WARNING"],
            status=status,
            spans=[s.name for s in exporter.get_finished_spans()],
            langchain="opentelemetry.instrumentation.langchain" in sys.modules,
        ))
    """)
    assert "opentelemetry.instrumentation.httpx" not in result["hidden"]
    assert "opentelemetry.instrumentation.fastapi" in result["hidden"]
    assert not any("httpx" in m for m in result["warnings"])
    assert result["status"] == 200 and result["spans"] == ["GET"]
    assert result["langchain"] == bool(settings)


CONFLICTS = {
    "fastapi": (
        [("fastapi", "0.1.0")], "fastapi_config=FastAPIConfig(app)",
        "`fastapi` instrumentor dependency conflict: requires `fastapi ~= 0.92` but `fastapi 0.1.0` is installed. "
        "Install `oxlo-observability-binary[fastapi]` for a compatible version set.",
        False,
    ),
    "httpx": (
        [("httpx", "0.1.0")], "use_httpx=True",
        "`httpx` instrumentor dependency conflict: requires `httpx >= 0.18.0` but `httpx 0.1.0` is installed. "
        "Install `oxlo-observability-binary[httpx]` for a compatible version set.",
        True,
    ),
    "requests": (
        [("requests", "1.0.0")], "use_requests=True",
        "`requests` instrumentor dependency conflict: requires `requests ~= 2.0` but `requests 1.0.0` is installed. "
        "Install `oxlo-observability-binary[requests]` for a compatible version set.",
        True,
    ),
    "openai": (
        [("openai", "0.1.0")], "use_llm=True",
        "`openai` instrumentor dependency conflict: requires `openai >= 0.27.0` but `openai 0.1.0` is installed. "
        "Install `oxlo-observability-binary[llm]` for a compatible version set.",
        True,
    ),
}


@pytest.mark.parametrize("fakes, settings, message, chained", list(CONFLICTS.values()), ids=list(CONFLICTS))
def test_version_conflict_from_real_metadata_raises_and_stops(fakes, settings, message, chained):
    result = run_child(f"""
        for name, version in {fakes!r}:
            fake_distribution(name, version)
        from fastapi import FastAPI
        from oxlo_observability import FastAPIConfig, TelemetryConfig, init_telemetry
        from oxlo_observability.errors import DependencyConflictError
        app = FastAPI()
        settings = dict(use_httpx=False, use_requests=False, use_llm=False)
        settings.update(dict({settings}))
        try:
            init_telemetry(TelemetryConfig(**settings))
        except DependencyConflictError as e:
            error = e
        cause = error.__cause__
        out(dict(
            message=str(error),
            cause=f"{{type(cause).__module__}}.{{type(cause).__name__}}" if cause else None,
            fastapi_instrumented=getattr(app, "_is_instrumented_by_opentelemetry", False),
            later_steps_ran=any("Skipping" in m for n, l, m in root_records())
                            or hasattr(logging.getLogRecordFactory()("n", 20, "p", 1, "m", (), None), "otelTraceID"),
        ))
    """)
    assert result["message"] == message
    expected_cause = "opentelemetry.instrumentation.dependencies.DependencyConflictError" if chained else None
    assert result["cause"] == expected_cause
    assert not result["fastapi_instrumented"]
    assert not result["later_steps_ran"]


def test_only_anthropic_installed_gets_token_usage_enrichment():
    result = run_child("""
        sys.modules["openai"] = None
        from oxlo_observability import TelemetryConfig, init_telemetry
        init_telemetry(TelemetryConfig(use_httpx=False, use_requests=False, log_trace_context=False))
        from opentelemetry.instrumentation.anthropic import AnthropicInstrumentor
        from opentelemetry.instrumentation.anthropic.config import Config
        out(dict(
            warnings=[m for n, level, m in root_records()],
            enrich=Config.enrich_token_usage,
            installed=AnthropicInstrumentor._instance.is_instrumented_by_opentelemetry,
        ))
    """)
    assert result == {
        "warnings": [
            "Skipping `openai` instrumentor: `openai` is not installed.",
            "Skipping `bedrock` instrumentor: `boto3` is not installed.",
            "Skipping `google-generativeai` instrumentor: `google-genai` is not installed.",
        ],
        "enrich": True,
        "installed": True,
    }


def test_conflict_in_a_later_llm_block_keeps_the_earlier_instrumentors_and_stops():
    result = run_child("""
        fake_distribution("anthropic", "0.1.0")
        from oxlo_observability import TelemetryConfig, init_telemetry
        from oxlo_observability.errors import DependencyConflictError
        try:
            init_telemetry(TelemetryConfig(use_httpx=False, use_requests=False))
        except DependencyConflictError as e:
            error = e
        from opentelemetry.instrumentation.openai import OpenAIInstrumentor
        out(dict(
            message=str(error),
            cause=type(error.__cause__).__module__ + "." + type(error.__cause__).__name__,
            openai_installed=OpenAIInstrumentor._instance.is_instrumented_by_opentelemetry,
            warnings=[m for n, level, m in root_records()],
            log_context=hasattr(logging.getLogRecordFactory()("n", 20, "p", 1, "m", (), None), "otelTraceID"),
        ))
    """)
    assert result == {
        "message": "`anthropic` instrumentor dependency conflict: requires `anthropic >= 0.3.11` but "
                   "`anthropic 0.1.0` is installed. Install `oxlo-observability-binary[llm]` for a compatible "
                   "version set.",
        "cause": "opentelemetry.instrumentation.dependencies.DependencyConflictError",
        "openai_installed": True,
        "warnings": [],
        "log_context": False,
    }


# --- LangChain and Sentry ---------------------------------------------------------


def test_langchain_step_applies_the_backport_first_and_traces_a_real_graph(http_receiver):
    pytest.importorskip("langgraph")
    pytest.importorskip("opentelemetry.instrumentation.langchain")
    importlib.import_module("oxlo_observability.traces.instrument._patch.langgraph_stream_patch")
    result = run_child(f"""
        from typing import TypedDict
        from langgraph.graph import END, START, StateGraph
        from oxlo_observability import OpenTelemetryBackendConfig, TelemetryConfig, init_telemetry
        from oxlo_observability.traces.config import OpenTelemetryTraceConfig as C

        class State(TypedDict):
            text: str

        def greet(state):
            return {{"text": "hello " + state["text"]}}

        builder = StateGraph(State)
        builder.add_node("greet", greet)
        builder.add_edge(START, "greet")
        builder.add_edge("greet", END)
        graph = builder.compile()

        init_telemetry(TelemetryConfig(use_langchain=True, gen_ai_content_capture=True, {NO_INSTRUMENTATION},
            backend_config=OpenTelemetryBackendConfig(endpoint="{http_receiver.endpoint}", use_grpc=False)))
        order = list(sys.modules)
        answer = graph.invoke({{"text": "jane.doe@example.com"}})
        chunks = list(graph.stream({{"text": "x"}}))
        C.provider.force_flush()
        out(dict(
            answer=answer,
            chunks=len(chunks),
            backport_first=order.index("oxlo_observability.traces.instrument._patch.langgraph_stream_patch")
                           < order.index("opentelemetry.instrumentation.langchain"),
        ))
    """)
    assert result["answer"] == {"text": "hello jane.doe@example.com"}
    assert result["chunks"] == 1 and result["backport_first"]
    spans = http_receiver.wait_for_spans(2)
    assert [s["name"] for s in spans if s["name"] == "LangGraph.workflow"], [s["name"] for s in spans]
    assert "jane.doe@example.com" not in repr(spans)
    assert "hello [EMAIL]" in repr(spans), spans


def test_langchain_patch_module_that_cannot_load_is_logged_by_the_backport_then_the_import_error_passes():
    pytest.importorskip("langgraph")
    pytest.importorskip("opentelemetry.instrumentation.langchain")
    importlib.import_module("oxlo_observability.traces.instrument._patch.langgraph_stream_patch")
    result = run_child("""
        sys.modules["opentelemetry.instrumentation.langchain.patch"] = None
        from oxlo_observability import TelemetryConfig, init_telemetry
        try:
            init_telemetry(TelemetryConfig(use_langchain=True, use_httpx=False, use_requests=False, use_llm=False))
        except ImportError as e:
            error = type(e).__name__
        out(dict(
            error=error,
            backport=[(r.levelname, bool(r.exc_info)) for r in records
                      if r.name == "oxlo_observability.traces.instrument._patch.langgraph_stream_patch"],
            log_context=hasattr(logging.getLogRecordFactory()("n", 20, "p", 1, "m", (), None), "otelTraceID"),
        ))
    """)
    assert result["error"] == "ModuleNotFoundError"
    assert ["WARNING", True] in result["backport"]
    assert not result["log_context"]  # the installers after the LangChain step did not run


def test_sentry_choice_starts_the_sentry_backend_with_the_compiled_policy():
    ingest = SentryIngest()
    try:
        result = run_child(f"""
            from opentelemetry import trace
            from oxlo_observability import SentryBackendConfig, TelemetryConfig, init_telemetry
            from oxlo_observability.traces.config import OpenTelemetryTraceConfig as C
            import sentry_sdk
            init_telemetry(TelemetryConfig({NO_INSTRUMENTATION},
                backend_config=SentryBackendConfig(dsn="{ingest.dsn}", environment="test")))
            with trace.get_tracer("t").start_as_current_span("order for jane.doe@example.com") as span:
                span.set_attribute("customer", "jane.doe@example.com")
            sentry_sdk.flush()
            out(dict(
                active=sentry_sdk.get_client().is_active(),
                processors=[type(p).__name__ for p in C.provider._active_span_processor._span_processors],
            ))
        """)
        events = ingest.wait(1)
    finally:
        ingest.stop()
    assert result == {"active": True, "processors": ["SentrySpanProcessor"]}
    [event] = events
    assert event["transaction"] == "order for [EMAIL]"
    assert event["contexts"]["otel"]["attributes"]["customer"] == "[EMAIL]", event["contexts"]
    assert "jane.doe@example.com" not in repr(event)
