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
    import logging
    import sys

    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    NAMES = (
        "errors",
        "traces.utils",
        "traces.masking.config",
        "traces.masking.session",
        "traces.backend.opentelemetry",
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

    def build(m):
        otel = m["traces.backend.opentelemetry"]
        inner = InMemorySpanExporter()
        compiled = policy(m)
        return {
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
        refs = [weakref.ref(cls) for cls in (objs["regex_cls"], objs["ner_cls"], type(objs["exporter"]))]
        del objs
        forget()
        for _ in range(3):
            gc.collect()
        assert [r() for r in refs] == [None, None, None]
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
