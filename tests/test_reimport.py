"""A second import of the package, as test runners, notebook autoreload and
plugin hosts make it: objects built before it keep working, and so does the
new import. Each case runs in a fresh interpreter."""

import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent(
    """
    import gc
    import importlib
    import json
    import logging
    import sys
    import warnings

    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    NAMES = (
        "errors",
        "traces.utils",
        "traces.masking.config",
        "traces.masking.session",
        "traces.backend.opentelemetry",
        "traces.backend.sentry",
        "traces.backend.sentry.sentry",
        "traces.backend.sentry.postprocess",
        "traces.backend.sentry.postprocess.masking",
        "traces.backend.sentry.postprocess.gen_ai_semconv",
        "traces.backend.sentry.postprocess.chain",
        "logs.regex_pii_logger_handler",
        "logs.ner_pii_logger_handler",
    )

    def load():
        return {name: importlib.import_module("oxlo_observability." + name) for name in NAMES}

    def forget():
        for name in [n for n in sys.modules if n == "oxlo_observability" or n.startswith("oxlo_observability.")]:
            del sys.modules[name]
        gc.collect()

    def spans():
        memory = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(memory))
        with provider.get_tracer("t").start_as_current_span("order s3cr3t") as span:
            span.set_attribute("password", "hunter2")
            span.set_attribute("note", ["s3cr3t", "plain"])
            span.set_attribute("mapped", "x s3cr3t")
        return memory.get_finished_spans()

    def policy(m):
        cfg = m["traces.masking.config"]
        return cfg.CompiledMaskingConfig.from_masking_config(
            cfg.MaskingConfig(
                rules=(cfg.MaskingRule(name="SECRET", pattern="s3cr3t"),),
                deny_fields=cfg.DenyFields(fields=("pass",)),
            )
        )

    def export_with(exporter, inner):
        inner.clear()
        exporter.export(spans())
        (out,) = inner.get_finished_spans()
        assert out.name == "order [SECRET]", out.name
        assert dict(out.attributes) == {
            "password": "[Redacted]",
            "note": ["[SECRET]", "plain"],
            "mapped": "x [SECRET]",
        }, dict(out.attributes)

    def regex_emit(handler):
        record = logging.LogRecord("n", logging.INFO, "f.py", 1, "write to someone@example.com %s", ("now",), None)
        handler.emit(record)
        assert record.msg == "write to so******om now", record.msg

    def errors_work(m):
        from opentelemetry.instrumentation.dependencies import DependencyConflict

        err = m["errors"]
        conflict = err.DependencyConflictError("fastapi", DependencyConflict("fastapi>=1", "fastapi 0.1"), "fastapi")
        assert "fastapi" in str(conflict)
        assert isinstance(conflict, err.OxloObservabilityError)
        pattern_error = m["traces.masking.session"].MaskingPatternError(kind="rule", pattern="SECRET")
        assert str(pattern_error) == "masking rule 'SECRET' raised"

    def sentry_event():
        messages = [{"role": "user", "parts": [{"type": "text", "content": "hi s3cr3t"}]}]
        return {
            "transaction": "order s3cr3t",
            "spans": [{"op": "chat", "data": {"password": "hunter2", "gen_ai.operation.name": "chat",
                                              "gen_ai.input.messages": json.dumps(messages)}}],
            "user": {"note": ["s3cr3t", 1]},
        }

    def sentry_hook_works(hook, errors):
        seen = []
        event = hook(sentry_event(), {"seen": seen})
        assert "s3cr3t" not in json.dumps(event) and "hunter2" not in json.dumps(event), event
        (span,) = event["spans"]
        assert span["op"] == "gen_ai.chat", span
        assert span["data"]["gen_ai.request.messages"] == '[{"role": "user", "content": "hi [SECRET]"}]', span
        assert event["user"] == {"note": ["[SECRET]", 1]}, event
        assert seen == ["order [SECRET]"], seen
        # A walk that fails drops the event and is delivered as a typed error.
        errors.clear()
        assert hook({"spans": 5}, {"seen": []}) is None
        assert [type(e).__name__ for e in errors] == ["BeforeSendTransactionError"], errors
        assert isinstance(errors[0].__cause__, TypeError)

    def sentry_user_hook(event, hint):
        hint["seen"].append(event["transaction"])
        return event

    def sentry_mask_works(mask, compiled):
        event = sentry_event()
        assert mask(event, compiled) is event
        assert event["transaction"] == "order [SECRET]" and event["spans"][0]["data"]["password"] == "[Redacted]"

    def build(m):
        otel = m["traces.backend.opentelemetry"]
        inner = InMemorySpanExporter()
        compiled = policy(m)
        sentry_errors = []
        chain = m["traces.backend.sentry.postprocess.chain"]
        return {
            "sentry_errors": sentry_errors,
            "sentry_hook": chain._chain_before_send_transaction(sentry_user_hook, compiled, sentry_errors.append),
            "sentry_mask": m["traces.backend.sentry.postprocess.masking"].mask_transaction_event,
            "sentry_config_cls": m["traces.backend.sentry.sentry"].SentryBackendConfig,
            "modules": m,
            "inner": inner,
            "policy": compiled,
            "exporter": otel.RedactedSpanExporter(inner, compiled),
            "regex_cls": m["logs.regex_pii_logger_handler"].RegexLoggerHandler,
            "regex": m["logs.regex_pii_logger_handler"].RegexLoggerHandler(True),
            "ner_cls": m["logs.ner_pii_logger_handler"].NerLoggerHandler,
        }

    def works(objs):
        m = objs["modules"]
        export_with(objs["exporter"], objs["inner"])
        regex_emit(objs["regex"])
        regex_emit(objs["regex_cls"](True))

        class Sub(objs["regex_cls"]):
            pass

        regex_emit(Sub(True))
        ner = objs["ner_cls"]("http://127.0.0.1:9/", "key", "text")
        assert ner.api_key == "key"
        errors_work(m)
        session = m["traces.masking.session"].MaskingSession(objs["policy"])
        assert session.mask("v", str.upper) == "V"
        session.close()
        sentry_hook_works(objs["sentry_hook"], objs["sentry_errors"])
        sentry_mask_works(objs["sentry_mask"], objs["policy"])
        assert objs["sentry_config_cls"](dsn="d", x=1).additional_options == {"x": 1}
    """
)


def run(body):
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True, env=env, timeout=300
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return proc.stdout


def test_objects_of_the_first_import_keep_working_after_a_second():
    run(
        """
        first = build(load())
        works(first)
        forget()
        second = build(load())
        assert second["regex_cls"] is not first["regex_cls"]
        works(first)
        works(second)
        # A policy compiled by one import, masked by the other's exporter.
        otel = second["modules"]["traces.backend.opentelemetry"]
        export_with(otel.RedactedSpanExporter(second["inner"], first["policy"]), second["inner"])
        # The first import's modules are dropped while its objects live on.
        del first["modules"]
        forget()
        gc.collect()
        works(second)
        export_with(first["exporter"], first["inner"])
        regex_emit(first["regex_cls"](True))
        """
    )


def test_policies_of_the_first_import_mask_without_importing_after_a_second():
    # A policy first used after the package was imported again (and dropped
    # from sys.modules) is masked by its own import's classes: a failing rule
    # is reported under its name with the real exception, and nothing is
    # imported on the way.
    run(
        """
        first = build(load())
        forget()
        second = build(load())
        forget()
        m = first["modules"]
        cfg, session_module = m["traces.masking.config"], m["traces.masking.session"]
        reports = []
        fresh = cfg.CompiledMaskingConfig.from_masking_config(
            cfg.MaskingConfig(
                rules=(cfg.MaskingRule(name="SECRET", pattern="s3cr3t"),),
                deny_fields=cfg.DenyFields(fields=("pass",)),
                on_report=reports.append,
            )
        )
        exporter = m["traces.backend.opentelemetry"].RedactedSpanExporter(first["inner"], fresh)
        export_with(exporter, first["inner"])
        try:
            exporter._mask_pattern(b"bytes")
        except session_module.MaskingPatternError as exc:
            assert exc.source == cfg.MaskingPatternSource(kind="rule", pattern="SECRET")
            assert type(exc.__cause__) is TypeError
        else:
            raise AssertionError("no failure")
        with session_module.MaskingSession(fresh) as session:
            assert session.mask(b"bytes", exporter._mask_pattern) == "[Dropped]"
        (report,) = reports
        (group,) = report.groups
        assert group.source == cfg.MaskingPatternSource(kind="rule", pattern="SECRET"), group
        assert group.error_type == "TypeError", group
        sentry = m["traces.backend.sentry.postprocess.masking"]
        event = {"transaction": "order s3cr3t", "spans": [{"data": {"password": "x", "k": "s3cr3t"}}]}
        sentry.mask_transaction_event(event, fresh)
        assert event["transaction"] == "order [SECRET]", event
        assert event["spans"][0]["data"] == {"password": "[Redacted]", "k": "[SECRET]"}, event
        assert [n for n in sys.modules if n.startswith("oxlo_observability")] == []
        """
    )


def test_masking_is_unaffected_by_a_concurrent_reimport():
    # Another thread imports the package over and over while spans are masked
    # with policies of the first import, each used for the first time.
    run(
        """
        import threading

        first = build(load())
        m = first["modules"]
        cfg, otel = m["traces.masking.config"], m["traces.backend.opentelemetry"]
        mode = cfg.MaskingMode.FAIL_OPEN
        stop = threading.Event()

        def reimport():
            while not stop.is_set():
                forget()
                load()

        thread = threading.Thread(target=reimport)
        thread.start()
        reports = []
        try:
            for _ in range(300):
                fresh = cfg.CompiledMaskingConfig.from_masking_config(
                    cfg.MaskingConfig(
                        rules=(cfg.MaskingRule(name="SECRET", pattern="s3cr3t"),),
                        deny_fields=cfg.DenyFields(fields=("pass",)),
                        mode=mode,
                        on_report=reports.append,
                    )
                )
                export_with(otel.RedactedSpanExporter(first["inner"], fresh), first["inner"])
        finally:
            stop.set()
            thread.join()
        assert reports == [], reports
        """
    )


def test_sentry_hooks_of_the_first_import_keep_working_after_a_second():
    run(
        """
        first = build(load())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            deprecated_hook = first["modules"]["traces.backend.sentry"].chain_before_send_transaction(
                sentry_user_hook, first["policy"]
            )
        forget()
        second = build(load())
        assert second["sentry_mask"] is not first["sentry_mask"]
        sentry_hook_works(first["sentry_hook"], first["sentry_errors"])
        sentry_mask_works(first["sentry_mask"], first["policy"])
        # Policies and hooks cross between the two imports.
        sentry_mask_works(first["sentry_mask"], second["policy"])
        sentry_mask_works(second["sentry_mask"], first["policy"])
        crossed = []
        chain = second["modules"]["traces.backend.sentry.postprocess.chain"]
        sentry_hook_works(chain._chain_before_send_transaction(sentry_user_hook, first["policy"], crossed.append), crossed)
        # The first import's modules go away while its hooks live on.
        del first["modules"]
        forget()
        gc.collect()
        sentry_hook_works(first["sentry_hook"], first["sentry_errors"])
        sentry_mask_works(first["sentry_mask"], first["policy"])
        event = deprecated_hook(sentry_event(), {"seen": []})
        assert "s3cr3t" not in json.dumps(event) and event["spans"][0]["op"] == "gen_ai.chat"
        assert deprecated_hook({"spans": 5}, {"seen": []}) is None
        works(second)
        """
    )


def test_reload_of_each_module():
    run(
        """
        objs = build(load())
        for name in NAMES:
            importlib.reload(sys.modules["oxlo_observability." + name])
        importlib.reload(sys.modules["oxlo_observability"])
        works(objs)
        works(build(load()))
        """
    )


def test_modules_are_collected_once_unreferenced():
    # Module state takes part in garbage collection: a dropped import goes
    # away with its classes and policy caches.
    run(
        """
        import weakref

        objs = build(load())
        works(objs)
        refs = [weakref.ref(cls) for cls in (objs["regex_cls"], objs["ner_cls"], type(objs["exporter"]),
                                             objs["sentry_config_cls"], type(objs["sentry_hook"]))]
        del objs
        forget()
        for _ in range(3):
            gc.collect()
        assert [r() for r in refs] == [None] * len(refs)
        works(build(load()))
        """
    )


LEAK_ROUNDS = 100_000


def test_memory_stays_flat_over_many_rounds():
    out = run(
        f"""
        from opentelemetry.instrumentation.dependencies import DependencyConflict

        objs = build(load())
        m = objs["modules"]
        cfg = m["traces.masking.config"]
        span_batch = spans()
        regex = objs["regex"]
        record_args = ("n", logging.INFO, "f.py", 1, "call 081234567890 or someone@example.com", None, None)
        rule = cfg.MaskingRule(name="SECRET", pattern="s3cr3t")
        reports = []
        quiet = cfg.CompiledMaskingConfig.from_masking_config(
            cfg.MaskingConfig(rules=(rule,), on_report=lambda report: reports.append(len(report.groups)))
        )

        def round_():
            objs["exporter"].export(span_batch)
            objs["inner"].clear()
            regex.emit(logging.LogRecord(*record_args))
            session = m["traces.masking.session"].MaskingSession(quiet)
            session.mask("x", str.upper)
            session.mask("y", int)  # fails: recorded, reported on close
            session.close()
            reports.clear()

        otel = m["traces.backend.opentelemetry"]
        deny = cfg.DenyFields(fields=("pw",))

        def compile_round():
            # Each policy is masked with once, so the exporter module caches
            # its compiled form; the cache must let dead policies go.
            policy = cfg.CompiledMaskingConfig.from_masking_config(cfg.MaskingConfig(rules=(rule,), deny_fields=deny))
            exporter = otel.RedactedSpanExporter(None, policy)
            assert exporter._mask_pattern("a s3cr3t") == "a [SECRET]"
            assert exporter._mask_attributes("pw", "x") == "[Redacted]"

        for _ in range(2000):
            round_()
            compile_round()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range({LEAK_ROUNDS}):
            round_()
        for _ in range({LEAK_ROUNDS}):
            compile_round()
        gc.collect()
        grown = sys.getallocatedblocks() - before
        print(grown)
        """
    )
    # A reference leaked per round would leave at least one block per round.
    assert int(out.split()[-1]) < LEAK_ROUNDS // 100


def test_http_instrumentation_survives_a_second_import():
    # The wrappers installed on http.client by the first import keep tracing
    # through its own module, also once a second import replaced it, and its
    # instrumentor still restores the connection methods.
    run(
        """
        import http.client
        import http.server
        import threading

        from opentelemetry import trace

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.send_header("X-Traceparent", self.headers.get("traceparent", ""))
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        port = server.server_address[1]
        original = {n: vars(http.client.HTTPConnection)[n] for n in ("request", "getresponse")}

        def roundtrip(conn, path):
            conn.request("GET", path)
            resp = conn.getresponse()
            assert resp.read() == b"ok"
            return resp.getheader("X-Traceparent")

        def traced_by(memory, errors, names):
            finished = memory.get_finished_spans()
            assert [s.name.rsplit("/", 1)[1] for s in finished] == names, [s.name for s in finished]
            assert all(s.kind == trace.SpanKind.CLIENT for s in finished)
            assert errors == [], errors

        memory = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(memory))
        errors = []
        first = importlib.import_module("oxlo_observability.traces.instrument.http")
        inst = first.HTTPClientInstrumentor()
        inst.instrument(tracer_provider=provider, on_error=errors.append)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        assert roundtrip(conn, "/one")
        conn.request("GET", "/two")  # its response is read after the second import

        forget()
        second = importlib.import_module("oxlo_observability.traces.instrument.http")
        assert second is not first and second.HTTPClientInstrumentor is not first.HTTPClientInstrumentor
        resp = conn.getresponse()
        assert resp.read() == b"ok"
        assert roundtrip(conn, "/three")
        assert roundtrip(http.client.HTTPConnection("127.0.0.1", port, timeout=5), "/four")
        traced_by(memory, errors, ["one", "two", "three", "four"])

        # The first import's module objects dropped: its wrappers still work.
        del first
        forget()
        gc.collect()
        assert roundtrip(conn, "/five")
        traced_by(memory, errors, ["one", "two", "three", "four", "five"])

        inst.uninstrument()
        assert {n: vars(http.client.HTTPConnection)[n] for n in original} == original
        assert "request" not in vars(http.client.HTTPSConnection)
        assert roundtrip(conn, "/six") == ""
        assert len(memory.get_finished_spans()) == 5

        # The second import installs and restores on its own.
        memory.clear()
        again = second.HTTPClientInstrumentor()
        again.instrument(tracer_provider=provider, on_error=errors.append)
        assert roundtrip(conn, "/seven")
        again.uninstrument()
        assert {n: vars(http.client.HTTPConnection)[n] for n in original} == original
        traced_by(memory, errors, ["seven"])
        conn.close()
        server.shutdown()
        """
    )


def test_langgraph_backport_of_a_first_import_survives_a_second_and_reverts():
    # The backport rebinds outside module attributes to objects of the import
    # that applied it; those keep serving streams and its revert keeps working
    # after the package is imported again.
    run(
        """
        import asyncio
        from typing import TypedDict

        import opentelemetry.instrumentation.langchain as lc_package
        from langgraph.graph import END, START, StateGraph
        from opentelemetry.instrumentation.langchain import LangchainInstrumentor
        from opentelemetry.instrumentation.langchain import callback_handler as cb_module
        from opentelemetry.instrumentation.langchain import patch as lc_patch
        from opentelemetry.trace import StatusCode

        LSP = "oxlo_observability.traces.instrument._patch.langgraph_stream_patch"
        original_patch = lc_patch.create_graph_invocation_wrapper
        original_package = lc_package.create_graph_invocation_wrapper
        original_handler = vars(cb_module.TraceloopCallbackHandler)["_handle_error"]

        first = importlib.import_module(LSP)
        first.apply_langgraph_stream_patch()
        patched = lc_patch.create_graph_invocation_wrapper
        assert patched is not original_patch and lc_package.create_graph_invocation_wrapper is patched
        revert_first = first.revert_langgraph_stream_patch
        del first
        forget()

        second = importlib.import_module(LSP)
        assert (second._applied, second._revert) == (False, None)

        memory = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(memory))
        LangchainInstrumentor().instrument(tracer_provider=provider)

        class State(TypedDict):
            n: int

        graph = StateGraph(State)
        graph.add_node("one", lambda s: {"n": s["n"] + 1})
        graph.add_node("two", lambda s: {"n": s["n"] * 2})
        graph.add_edge(START, "one")
        graph.add_edge("one", "two")
        graph.add_edge("two", END)
        app = graph.compile()

        def graph_spans():
            return [s for s in memory.get_finished_spans() if s.name == "invoke_agent LangGraph"]

        async def close_early():
            stream = app.astream({"n": 1})
            assert await anext(stream) == {"one": {"n": 2}}
            await stream.aclose()
            gc.collect()
            for _ in range(300):
                if graph_spans() and any(s.name.endswith(".workflow") for s in memory.get_finished_spans()):
                    break
                await asyncio.sleep(0.01)

        asyncio.run(close_early())
        (span,) = graph_spans()
        assert span.status.status_code is StatusCode.UNSET and span.events == (), span.status

        # The second import applies over what is in place and puts that back.
        second.apply_langgraph_stream_patch()
        assert second._revert is not None and lc_patch.create_graph_invocation_wrapper is not patched
        second.revert_langgraph_stream_patch()
        assert lc_patch.create_graph_invocation_wrapper is patched
        assert vars(cb_module.TraceloopCallbackHandler)["_handle_error"].__oxlo_patched__ is True

        del second
        forget()
        revert_first()
        assert lc_patch.create_graph_invocation_wrapper is original_patch
        assert lc_package.create_graph_invocation_wrapper is original_package
        assert vars(cb_module.TraceloopCallbackHandler)["_handle_error"] is original_handler
        """
    )


def test_setup_modules_of_the_first_import_keep_working_after_a_second():
    # The set-up modules keep process-wide state on a class and a captured
    # default policy in a function object: both must outlive their import.
    run(
        """
        import os
        import weakref

        SETUP = ("initializer", "traces.config", "traces.masking.config")
        QUIET = dict(use_httpx=False, use_requests=False, use_llm=False, log_trace_context=False)
        warnings = []

        class Keep(logging.Handler):
            def emit(self, record):
                if record.name == "root":
                    warnings.append(record.getMessage())

        logging.getLogger().addHandler(Keep())

        def setup():
            return {name: importlib.import_module("oxlo_observability." + name) for name in SETUP}

        def call(m, **settings):
            init = m["initializer"]
            config = init.TelemetryConfig(**QUIET, **settings)
            init.init_telemetry(config)
            return config, m["traces.config"].OpenTelemetryTraceConfig

        first = setup()
        config, first_trace_config = call(first, attributes={"service.name": "one"})
        assert config.masking_config is first["traces.masking.config"].DEFAULT_MASKING_CONFIG
        first_provider = first_trace_config.provider
        assert dict(first_provider.resource.attributes) == {"service.name": "one"}
        first_config_cls = first["initializer"].TelemetryConfig
        first_default = first["traces.masking.config"].DEFAULT_MASKING_CONFIG
        forget()

        second = setup()
        assert second["initializer"].TelemetryConfig is not first_config_cls
        config, second_trace_config = call(second, masking_config=None)
        assert second_trace_config.masking_config is None
        assert warnings == []  # the new class starts without a provider

        # The first import's objects, after its modules left sys.modules.
        assert first_config_cls().masking_config is first_default
        first["initializer"].init_telemetry(first_config_cls(**QUIET))
        assert warnings == ["OpenTelemetry TracerProvider can only be initialized once."]
        assert first_trace_config.provider is first_provider
        assert type(first_trace_config.masking_config).__name__ == "CompiledMaskingConfig"
        first["traces.config"]._apply_gen_ai_content_capture(1)
        assert os.environ["TRACELOOP_TRACE_CONTENT"] == "true"

        for name in SETUP:
            importlib.reload(sys.modules["oxlo_observability." + name])
        call(setup(), use_langchain=False)

        refs = [weakref.ref(obj) for obj in (first_config_cls, first_trace_config, first["initializer"])]
        del first, first_config_cls, first_trace_config, first_default, config
        forget()
        for _ in range(3):
            gc.collect()
        assert [r() for r in refs] == [None, None, None]
        """
    )


def test_instrumented_functions_of_the_first_import_keep_working_after_a_second():
    # The instrumentor module loads only when imported by name; wrappers it
    # installed stay in place, and keep tracing, across a second import.
    run(
        """
        import asyncio
        import types

        from opentelemetry import trace

        memory = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(memory))
        trace.set_tracer_provider(provider)

        app = types.ModuleType("reimport_app")
        exec(
            "def add(a, b):\\n    return a + b\\n"
            "async def slow(a):\\n    return a * 2\\n"
            "class Box:\\n    @classmethod\\n    def make(cls, v):\\n        return (cls.__name__, v)\\n",
            app.__dict__,
        )
        sys.modules["reimport_app"] = app
        originals = (app.add, app.slow, app.Box.__dict__["make"])

        def instrument(mod):
            mod.FunctionsInstrumentor().instrument(
                methods=[app.add, app.slow, app.Box.make], collect_input=True, collect_output=True
            )

        def traced(names):
            memory.clear()
            assert app.add(1, 2) == 3
            assert asyncio.run(app.slow(4)) == 8
            assert app.Box.make(5) == ("Box", 5)
            gc.collect()
            got = [(s.name, dict(s.attributes)) for s in memory.get_finished_spans()]
            assert got == [
                ("add", {"input.args[0]": "1", "input.args[1]": "2", "output": "3"}),
                ("slow", {"input.args[0]": "4", "output": "8"}),
                ("Box.make", {"input.args[0]": "5", "output": "('Box', 5)"}),
            ], got

        first = importlib.import_module("oxlo_observability.traces.instrument.functions")
        instrument(first)
        traced(None)
        first_cls = first.FunctionsInstrumentor
        del first
        forget()
        second = importlib.import_module("oxlo_observability.traces.instrument.functions")
        assert second.FunctionsInstrumentor is not first_cls
        traced(None)
        # The second import has its own registry: it wraps nothing twice over
        # what it does not know, and its uninstrument leaves the first's wrappers.
        second.FunctionsInstrumentor().uninstrument()
        traced(None)
        first_cls().uninstrument()
        assert (app.add, app.slow, app.Box.__dict__["make"]) == originals
        memory.clear()
        assert app.add(1, 2) == 3 and memory.get_finished_spans() == ()
        importlib.reload(second)
        instrument(second)
        traced(None)
        second.FunctionsInstrumentor().uninstrument()
        assert (app.add, app.slow, app.Box.__dict__["make"]) == originals
        """
    )
