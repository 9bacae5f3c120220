"""LangGraph stream-closure backport: real graphs under the real LangChain instrumentor."""

import asyncio
import contextvars
import gc
import inspect
import logging
import sys

import pytest
from opentelemetry import context as context_api
from opentelemetry import trace
from opentelemetry.instrumentation.langchain import LangchainInstrumentor
from opentelemetry.instrumentation.langchain import callback_handler as cb_module
from opentelemetry.instrumentation.langchain import patch as lc_patch
from opentelemetry.sdk.trace import SpanProcessor
from opentelemetry.trace import StatusCode

import opentelemetry.instrumentation.langchain as lc_package
from oxlo_observability.traces.instrument._patch import langgraph_stream_patch as lsp

from langgraph_fixtures import build_graph, provider_with_exporter, remove_wrappers, wait_for

MODULE = "oxlo_observability.traces.instrument._patch.langgraph_stream_patch"
GRAPH_SPAN = "invoke_agent LangGraph"


@pytest.fixture(autouse=True)
def clean_slate():
    lsp.revert_langgraph_stream_patch()
    original_patch = lc_patch.create_graph_invocation_wrapper
    original_package = lc_package.create_graph_invocation_wrapper
    original_handler = vars(cb_module.TraceloopCallbackHandler)["_handle_error"]
    yield
    lsp.revert_langgraph_stream_patch()
    lc_patch.create_graph_invocation_wrapper = original_patch
    lc_package.create_graph_invocation_wrapper = original_package
    cb_module.TraceloopCallbackHandler._handle_error = original_handler
    instrumentor = LangchainInstrumentor._instance
    if instrumentor is not None and instrumentor._is_instrumented_by_opentelemetry:
        instrumentor.uninstrument()
    remove_wrappers()


def instrument(backport):
    if backport:
        lsp.apply_langgraph_stream_patch()
        assert lsp._revert is not None
    provider, exporter = provider_with_exporter()
    LangchainInstrumentor().instrument(tracer_provider=provider)
    return exporter


@pytest.fixture
def exporter():
    return instrument(backport=True)


def spans(exporter, name):
    return [s for s in exporter.get_finished_spans() if s.name == name]


def graph_span(exporter):
    (span,) = spans(exporter, GRAPH_SPAN)
    return span


def workflow_spans(exporter):
    return [s for s in exporter.get_finished_spans() if s.name.endswith(".workflow")]


def flow_key_now():
    return context_api.get_value(lc_patch.LANGGRAPH_FLOW_KEY)


def detach_failures(caplog):
    return [r for r in caplog.records if r.name == "opentelemetry.context"]


# --- streams -----------------------------------------------------------------


def test_stream_is_a_real_async_generator_that_starts_nothing_until_iterated(exporter):
    app = build_graph()

    async def main():
        stream = app.astream({"n": 1})
        assert inspect.isasyncgen(stream)
        assert flow_key_now() is None
        del stream
        gc.collect()

    asyncio.run(main())
    assert exporter.get_finished_spans() == ()


def test_consumed_fully(exporter):
    app = build_graph()

    async def main():
        items = [item async for item in app.astream({"n": 1})]
        assert flow_key_now() is None
        assert trace.get_current_span() is trace.INVALID_SPAN
        return items

    assert asyncio.run(main()) == [{"add_one": {"n": 2}}, {"double": {"n": 4}}]
    span = graph_span(exporter)
    assert span.status.status_code is StatusCode.UNSET and span.events == ()
    (workflow,) = workflow_spans(exporter)
    assert workflow.parent.span_id == span.context.span_id


class RecordingRuntimeContext:
    """The runtime context, noting the tokens the stream relay itself detaches."""

    def __init__(self, real):
        self.real = real
        self.detached = []

    def attach(self, context):
        return self.real.attach(context)

    def get_current(self):
        return self.real.get_current()

    def detach(self, token):
        if sys._getframe(1).f_code.co_filename == "<langgraph stream relay>":
            self.detached.append(token)
        return self.real.detach(token)


def test_closed_early_with_aclose(exporter, caplog, monkeypatch):
    app = build_graph()
    recording = RecordingRuntimeContext(context_api._RUNTIME_CONTEXT)
    monkeypatch.setattr(context_api, "_RUNTIME_CONTEXT", recording)

    async def main():
        stream = app.astream({"n": 1})
        first = await anext(stream)
        assert flow_key_now() == "LangGraph"  # attached for the consumer until the stream ends
        assert await stream.aclose() is None
        assert flow_key_now() is None
        assert await wait_for(lambda: workflow_spans(exporter))
        return first

    assert asyncio.run(main()) == {"add_one": {"n": 2}}
    monkeypatch.undo()
    detached = recording.detached
    span = graph_span(exporter)
    assert span.status.status_code is StatusCode.UNSET and span.events == ()
    # Inner token (holding the flow key in what it replaced) first, then the outer one.
    inner, outer = detached
    assert inner.old_value.get(lc_patch.LANGGRAPH_FLOW_KEY) == "LangGraph"
    assert outer.old_value is contextvars.Token.MISSING or lc_patch.LANGGRAPH_FLOW_KEY not in outer.old_value
    # The callback handler counts the inner stream's GeneratorExit as success.
    (workflow,) = workflow_spans(exporter)
    assert workflow.status.status_code is StatusCode.UNSET and workflow.events == ()
    assert workflow.attributes.get("gen_ai.task.status") == "success"
    assert detach_failures(caplog) == []


def test_abandoned_with_break_is_finalised_by_another_task(exporter, caplog):
    app = build_graph()

    async def main():
        stream = app.astream({"n": 1})
        async for _ in stream:
            break
        assert spans(exporter, GRAPH_SPAN) == []  # open until the stream is closed or finalised
        del stream
        assert await wait_for(lambda: spans(exporter, GRAPH_SPAN) and workflow_spans(exporter))

    asyncio.run(main())
    span = graph_span(exporter)
    assert span.status.status_code is StatusCode.UNSET and span.events == ()
    assert detach_failures(caplog) == []


def test_node_that_raises(exporter):
    raised = []

    def boom(state):
        raised.append(ValueError("node failed at 42"))
        raise raised[-1]

    app = build_graph(("boom", boom))

    async def main():
        stream = app.astream({"n": 1})
        assert await anext(stream) == {"add_one": {"n": 2}}
        with pytest.raises(ValueError) as info:
            await anext(stream)
        assert flow_key_now() is None
        return info.value

    error = asyncio.run(main())
    assert error is raised[0]
    span = graph_span(exporter)
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description == "node failed at 42"
    assert [e.name for e in span.events] == ["exception"]
    assert span.events[0].attributes["exception.type"] == "ValueError"


def test_cancelled_while_awaiting_the_next_item(exporter):
    async def main():
        gate = asyncio.Event()

        async def blocked(state):
            await gate.wait()
            return {"n": state["n"]}

        app = build_graph(("blocked", blocked))
        first = asyncio.Event()

        async def consume():
            async for _ in app.astream({"n": 1}):
                first.set()

        task = asyncio.create_task(consume())
        await asyncio.wait_for(first.wait(), 5)
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await wait_for(lambda: spans(exporter, GRAPH_SPAN))

    asyncio.run(main())
    span = graph_span(exporter)
    assert span.status.status_code is StatusCode.UNSET and span.events == ()


def test_athrow_is_a_stream_failure_not_passed_inward(exporter):
    app = build_graph()

    async def main():
        stream = app.astream({"n": 1})
        await anext(stream)
        thrown = KeyError("consumer gave up")
        with pytest.raises(KeyError) as info:
            await stream.athrow(thrown)
        assert info.value is thrown
        with pytest.raises(StopAsyncIteration):
            await anext(stream)
        assert await wait_for(lambda: workflow_spans(exporter))

    asyncio.run(main())
    span = graph_span(exporter)
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description == "'consumer gave up'"
    assert [e.attributes["exception.type"] for e in span.events] == ["KeyError"]
    # The inner stream was released, not given the KeyError.
    (workflow,) = workflow_spans(exporter)
    assert "KeyError" not in str(workflow.status.description)


def test_asend_value_is_discarded(exporter):
    app = build_graph()

    async def main():
        stream = app.astream({"n": 1})
        first = await anext(stream)
        second = await stream.asend("ignored")
        with pytest.raises(StopAsyncIteration):
            await anext(stream)
        return first, second

    assert asyncio.run(main()) == ({"add_one": {"n": 2}}, {"double": {"n": 4}})
    assert graph_span(exporter).status.status_code is StatusCode.UNSET


class FailsToEndGraphSpan(SpanProcessor):
    def on_end(self, span):
        if span.name == GRAPH_SPAN:
            raise RuntimeError("graph span end failed")


@pytest.mark.parametrize("way_out", ["exhausted", "node raises", "aclose"])
def test_failing_end_still_detaches_the_streams_context(way_out):
    lsp.apply_langgraph_stream_patch()
    provider, exporter = provider_with_exporter()
    provider.add_span_processor(FailsToEndGraphSpan())
    LangchainInstrumentor().instrument(tracer_provider=provider)

    def boom(state):
        raise ValueError("node failed")

    app = build_graph(("boom", boom)) if way_out == "node raises" else build_graph()

    async def main():
        stream = app.astream({"n": 1})
        await anext(stream)
        with pytest.raises(RuntimeError, match="graph span end failed") as info:
            if way_out == "aclose":
                await stream.aclose()
            else:
                async for _ in stream:
                    pass
        # Nothing of the stream is left in the consumer's context: later spans
        # get the consumer's own parent.
        assert flow_key_now() is None
        assert trace.get_current_span() is trace.INVALID_SPAN
        with provider.get_tracer("t").start_as_current_span("after"):
            pass
        return info.value

    error = asyncio.run(main())
    if way_out == "node raises":
        assert isinstance(error.__context__, ValueError)
    (graph,) = spans(exporter, GRAPH_SPAN)
    (after,) = spans(exporter, "after")
    assert after.parent is None and graph.end_time is not None


def test_control_without_the_backport_shows_the_fault(caplog):
    exporter = instrument(backport=False)
    app = build_graph()

    async def main():
        stream = app.astream({"n": 1})
        await anext(stream)
        await stream.aclose()
        assert await wait_for(lambda: workflow_spans(exporter))
        stream = app.astream({"n": 1})
        async for _ in stream:
            break
        del stream
        assert await wait_for(lambda: len(workflow_spans(exporter)) == 2)

    asyncio.run(main())
    closed, abandoned = spans(exporter, GRAPH_SPAN)
    assert closed.status.status_code is StatusCode.ERROR
    assert [e.attributes["exception.type"] for e in closed.events] == ["GeneratorExit"]
    assert all(w.status.status_code is StatusCode.ERROR for w in workflow_spans(exporter))
    assert any("Failed to detach context" in r.getMessage() for r in detach_failures(caplog))


# --- set-up of one stream ----------------------------------------------------


class _Span:
    """A span whose end() fails, over a real one."""

    def __init__(self, span, fail_end):
        self.span = span
        self.fail_end = fail_end

    def __getattr__(self, name):
        return getattr(self.span, name)

    def end(self):
        self.span.end()
        if self.fail_end:
            raise RuntimeError("end failed")


class _Tracer:
    def __init__(self, tracer, fail_end):
        self.tracer = tracer
        self.fail_end = fail_end

    def start_span(self, name):
        return _Span(self.tracer.start_span(name), self.fail_end)


async def _empty_stream(*args, **kwargs):
    return
    yield


@pytest.mark.parametrize("fail_end", [False, True])
def test_setup_failure_undoes_what_was_done(monkeypatch, fail_end):
    provider, exporter = provider_with_exporter()
    factory = lsp._build_patched_factory(lc_patch.create_graph_invocation_wrapper)
    wrapper = factory(_Tracer(provider.get_tracer("t"), fail_end), True)
    failure = LookupError("attributes failed")

    def failing_attributes(*args):
        raise failure

    monkeypatch.setattr(lc_patch, "_set_graph_span_attributes", failing_attributes)

    async def main():
        stream = wrapper(_empty_stream, None, (), {})
        with pytest.raises(LookupError) as info:
            await anext(stream)
        assert flow_key_now() is None
        assert trace.get_current_span() is trace.INVALID_SPAN
        return info.value

    assert asyncio.run(main()) is failure
    (span,) = exporter.get_finished_spans()
    assert span.name == "invoke_agent LangGraph"


def test_graph_name_failure_changes_nothing(monkeypatch):
    provider, exporter = provider_with_exporter()
    wrapper = lsp._build_patched_factory(lc_patch.create_graph_invocation_wrapper)(provider.get_tracer("t"), True)

    def no_name(*args):
        raise AttributeError("no name")

    monkeypatch.setattr(lc_patch, "_get_graph_name", no_name)

    async def main():
        with pytest.raises(AttributeError):
            await anext(wrapper(_empty_stream, None, (), {}))
        assert flow_key_now() is None

    asyncio.run(main())
    assert exporter.get_finished_spans() == ()


def test_graph_name_that_is_not_text(monkeypatch):
    provider, exporter = provider_with_exporter()
    wrapper = lsp._build_patched_factory(lc_patch.create_graph_invocation_wrapper)(provider.get_tracer("t"), True)
    seen = []
    monkeypatch.setattr(lc_patch, "_get_graph_name", lambda instance, args, kwargs: 7)
    monkeypatch.setattr(lc_patch, "_set_graph_span_attributes", lambda *a: seen.append(a))

    async def inner(*args, **kwargs):
        holder = context_api.get_value(lc_patch.LANGGRAPH_GRAPH_SPAN_KEY)
        yield (flow_key_now(), holder.workflow_name, holder.entity_name, holder.entity_path,
               context_api.get_value(lc_patch.LANGGRAPH_FIRST_CHILD_PENDING_KEY), args, kwargs)

    async def main():
        return [item async for item in wrapper(inner, "graph", (1, 2), {"k": 3})]

    assert asyncio.run(main()) == [(7, 7, 7, 7, [True], (1, 2), {"k": 3})]
    (span,) = exporter.get_finished_spans()
    assert span.name == "invoke_agent 7"
    ((attr_span, instance, name, kwargs, args),) = seen
    assert (instance, name, kwargs, args) == ("graph", 7, {"k": 3}, (1, 2))
    assert attr_span.get_span_context() == span.get_span_context()


# --- factory and detach --------------------------------------------------------


def test_replacement_factory_surface():
    factory = lsp._build_patched_factory(lc_patch.create_graph_invocation_wrapper)
    assert factory.__name__ == "create_graph_invocation_wrapper" and factory.__doc__ is None
    assert factory.__annotations__ == {"tracer": "Tracer", "is_async": "bool"}
    assert str(inspect.signature(factory)) == "(tracer, is_async=False, *_a, **_kw)"
    tracer = trace.NoOpTracer()
    first, second = factory(tracer, True, "extra", x=1), factory(tracer=tracer, is_async=True)
    assert first is not second
    assert first.__name__ == "async_wrapper"
    assert first.__doc__ == (
        "Wrapper for Pregel.astream - yields from the async generator while managing span lifecycle.")
    assert str(inspect.signature(first)) == "(wrapped, instance, args, kwargs)"


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("tracer",), {}, (("tracer", False), {})),
        (("tracer", False, "a", "b"), {"c": 1}, (("tracer", False, "a", "b"), {"c": 1})),
        (("tracer", 0), {}, (("tracer", 0), {})),
        ((), {"tracer": "tracer", "is_async": None, "z": 2}, (("tracer", None), {"z": 2})),
    ],
)
def test_sync_requests_go_to_the_package_factory(args, kwargs, expected):
    received = []

    def original(*a, **kw):
        received.append((a, kw))
        return "package wrapper"

    assert lsp._build_patched_factory(original)(*args, **kwargs) == "package wrapper"
    assert received == [expected]


def test_safe_detach_context():
    token = context_api.attach(context_api.set_value("k", 1))
    assert lsp._safe_detach_context(token) is None
    assert lsp._safe_detach_context(token) is None  # already used: RuntimeError swallowed
    with pytest.raises(TypeError):
        lsp._safe_detach_context("not a token")


# --- callback handler ------------------------------------------------------------


class _Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "replaced result"


@pytest.fixture
def handler(monkeypatch):
    """A real handler whose own error path is a recorder, so calls through to it show."""
    provider, exporter = provider_with_exporter()
    recorder = _Recorder()
    monkeypatch.setattr(cb_module.TraceloopCallbackHandler, "_handle_error", recorder)
    handler = cb_module.TraceloopCallbackHandler(provider.get_tracer("t"), None, None)
    return handler, recorder, exporter


def test_patch_callback_handler_patches_once_and_restores(handler):
    _, recorder, _ = handler
    cls = cb_module.TraceloopCallbackHandler
    restore = lsp._patch_callback_handler()
    replacement = vars(cls)["_handle_error"]
    assert replacement.__oxlo_patched__ is True and replacement.__name__ == "_handle_error"
    assert str(inspect.signature(replacement)) == "(self, error, run_id, parent_run_id=None, **kwargs)"
    assert lsp._patch_callback_handler() is None
    assert vars(cls)["_handle_error"] is replacement
    assert restore() is None
    assert vars(cls)["_handle_error"] is recorder
    assert restore() is None and vars(cls)["_handle_error"] is recorder


def test_handler_counts_generator_exit_as_success(handler):
    import uuid

    h, recorder, exporter = handler
    lsp._patch_callback_handler()
    run_id = uuid.uuid4()
    h.on_chain_start({"name": "chain"}, {"x": 1}, run_id=run_id)
    assert h._handle_error(GeneratorExit(), run_id) is None
    (span,) = exporter.get_finished_spans()
    assert span.attributes["gen_ai.task.status"] == "success"
    assert span.status.status_code is StatusCode.UNSET and span.events == ()
    assert recorder.calls == []


def test_handler_passes_other_errors_and_suppressed_runs_on(handler):
    from opentelemetry.instrumentation.utils import _SUPPRESS_INSTRUMENTATION_KEY

    h, recorder, _ = handler
    lsp._patch_callback_handler()
    error = ValueError("x")
    assert h._handle_error(error, "run") == "replaced result"
    assert h._handle_error(error, "run", "parent", tags=["t"]) == "replaced result"
    exit_ = GeneratorExit()
    token = context_api.attach(context_api.set_value(_SUPPRESS_INSTRUMENTATION_KEY, True))
    try:
        assert h._handle_error(exit_, "run") == "replaced result"
    finally:
        context_api.detach(token)
    assert recorder.calls == [
        ((h, error, "run", None), {}),
        ((h, error, "run", "parent"), {"tags": ["t"]}),
        ((h, exit_, "run", None), {}),
    ]


# --- apply and revert ---------------------------------------------------------------


def test_module_surface():
    assert lsp.__all__ == ["apply_langgraph_stream_patch", "revert_langgraph_stream_patch"]
    assert lsp.logger.name == MODULE
    assert lsp._DIST_NAME == "opentelemetry-instrumentation-langchain"
    assert str(lsp.AFFECTED_VERSION) in ("<=0.61,>=0.53.0", ">=0.53.0,<=0.61")
    assert lsp.AFFECTED_VERSION.prereleases is True
    assert str(lsp.AFFECTED_VERSION_CEILING) == "0.61"
    assert lsp._REQUIRED_PATCH_ATTRS == (
        "_get_graph_name", "_set_graph_span_attributes", "LANGGRAPH_FLOW_KEY", "LANGGRAPH_GRAPH_SPAN_KEY",
        "LANGGRAPH_FIRST_CHILD_PENDING_KEY")
    assert str(inspect.signature(lsp.apply_langgraph_stream_patch)) == "()"


def test_apply_then_revert(caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    original_patch = lc_patch.create_graph_invocation_wrapper
    original_package = lc_package.create_graph_invocation_wrapper
    original_handler = vars(cb_module.TraceloopCallbackHandler)["_handle_error"]

    assert lsp.apply_langgraph_stream_patch() is None
    assert [r.getMessage() for r in caplog.records] == [
        "Applied LangGraph stream closure backport to opentelemetry-instrumentation-langchain 0.61.0"]
    patched = lc_patch.create_graph_invocation_wrapper
    assert patched is lc_package.create_graph_invocation_wrapper is not original_patch
    assert vars(cb_module.TraceloopCallbackHandler)["_handle_error"].__oxlo_patched__
    assert lsp._applied is True and lsp._revert.__name__ == "_revert_all"
    undo = lsp._revert
    assert (str(inspect.signature(undo)), undo.__doc__, undo.__annotations__) == ("()", None, {"return": "None"})

    caplog.clear()
    lsp.apply_langgraph_stream_patch()
    assert caplog.records == [] and lc_patch.create_graph_invocation_wrapper is patched

    assert lsp.revert_langgraph_stream_patch() is None
    assert lc_patch.create_graph_invocation_wrapper is original_patch
    assert lc_package.create_graph_invocation_wrapper is original_package
    assert vars(cb_module.TraceloopCallbackHandler)["_handle_error"] is original_handler
    assert lsp._applied is False and lsp._revert is None
    lsp.revert_langgraph_stream_patch()
    assert lsp._applied is False


def test_distinct_factories_each_get_their_own_back(monkeypatch):
    def package_own(*a, **kw):
        return None

    monkeypatch.setattr(lc_package, "create_graph_invocation_wrapper", package_own)
    original_patch = lc_patch.create_graph_invocation_wrapper
    received = []
    real_builder = lsp._build_patched_factory
    monkeypatch.setattr(lsp, "_build_patched_factory", lambda f: received.append(f) or real_builder(f))
    lsp.apply_langgraph_stream_patch()
    assert received == [original_patch]
    lsp.revert_langgraph_stream_patch()
    assert lc_package.create_graph_invocation_wrapper is package_own
    assert lc_patch.create_graph_invocation_wrapper is original_patch


def test_handler_already_patched_is_left_to_its_own_restore():
    restore = lsp._patch_callback_handler()
    replacement = vars(cb_module.TraceloopCallbackHandler)["_handle_error"]
    lsp.apply_langgraph_stream_patch()
    assert lsp._revert is not None
    lsp.revert_langgraph_stream_patch()
    assert vars(cb_module.TraceloopCallbackHandler)["_handle_error"] is replacement
    restore()


def test_already_instrumented_warns_and_keeps_the_instrumentor_settings(caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    provider, _ = provider_with_exporter()
    instrumentor = LangchainInstrumentor(disable_trace_context_propagation=True)
    instrumentor.instrument(tracer_provider=provider)
    lsp.apply_langgraph_stream_patch()
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "opentelemetry-instrumentation-langchain was already instrumented before the LangGraph stream "
                    "closure backport was applied; the wrappers are already bound and the backport will have no "
                    "effect"),
        ("DEBUG", "Applied LangGraph stream closure backport to opentelemetry-instrumentation-langchain 0.61.0"),
    ]
    assert LangchainInstrumentor._instance is instrumentor
    assert instrumentor.disable_trace_context_propagation is True
    assert lsp._revert is not None


def test_not_instrumented_when_no_instrumentor_was_ever_made(monkeypatch):
    monkeypatch.delattr(LangchainInstrumentor, "_instance", raising=False)
    assert lsp._already_instrumented() is False
    assert "_instance" not in vars(LangchainInstrumentor)


def test_missing_names_skip_with_a_warning(monkeypatch, caplog):
    monkeypatch.delattr(lc_patch, "LANGGRAPH_GRAPH_SPAN_KEY")
    monkeypatch.delattr(lc_patch, "LANGGRAPH_FLOW_KEY")
    original = lc_patch.create_graph_invocation_wrapper
    lsp.apply_langgraph_stream_patch()
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "opentelemetry-instrumentation-langchain is missing LANGGRAPH_FLOW_KEY, LANGGRAPH_GRAPH_SPAN_KEY; "
                    "backport skipped to avoid breaking live streams")]
    assert lc_patch.create_graph_invocation_wrapper is original
    assert not getattr(vars(cb_module.TraceloopCallbackHandler)["_handle_error"], "__oxlo_patched__", False)
    assert lsp._applied is True and lsp._revert is None


def test_already_fixed_package_is_skipped(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    monkeypatch.setattr(lc_patch, "_safe_detach_context", lambda token: None, raising=False)
    original = lc_patch.create_graph_invocation_wrapper
    lsp.apply_langgraph_stream_patch()
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("DEBUG", "opentelemetry-instrumentation-langchain already contains the fix; backport skipped")]
    assert lc_patch.create_graph_invocation_wrapper is original
    assert lsp._applied is True and lsp._revert is None


def test_failure_while_applying_is_logged_and_contained(monkeypatch, caplog):
    def broken(original_factory):
        raise RuntimeError("builder broke")

    monkeypatch.setattr(lsp, "_build_patched_factory", broken)
    assert lsp.apply_langgraph_stream_patch() is None
    (record,) = caplog.records
    assert (record.levelname, record.getMessage()) == ("WARNING", "Failed to apply LangGraph stream closure backport")
    assert record.exc_info[1].args == ("builder broke",)
    assert lsp._applied is True and lsp._revert is None


def test_interrupt_leaves_apply_armed(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(lsp, "_should_apply", interrupted)
    with pytest.raises(KeyboardInterrupt):
        lsp.apply_langgraph_stream_patch()
    assert lsp._applied is False


def test_failing_undo_keeps_the_state_applied():
    lsp.apply_langgraph_stream_patch()
    undo = lsp._revert

    def failing():
        raise OSError("undo failed")

    lsp._revert = failing
    with pytest.raises(OSError):
        lsp.revert_langgraph_stream_patch()
    assert lsp._revert is failing and lsp._applied is True
    lsp._revert = undo
