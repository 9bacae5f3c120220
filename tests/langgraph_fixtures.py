"""Real LangGraph graphs and a LangChain instrumentor with a clean slate around each use."""

import asyncio
from typing import TypedDict

import wrapt
from langgraph.graph import END, START, StateGraph
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

# What the instrumentor wraps; its own uninstrument() leaves some of these in place.
WRAPPED = [
    ("langchain_core.callbacks.base", "BaseCallbackManager", "__init__"),
    ("langgraph.types", "Command", "__init__"),
    ("langgraph.pregel.main", "Pregel", "stream"),
    ("langgraph.pregel.main", "Pregel", "astream"),
]


def remove_wrappers():
    import importlib

    for module_name, class_name, attr in WRAPPED:
        cls = getattr(importlib.import_module(module_name), class_name)
        while isinstance(vars(cls).get(attr), wrapt.BaseObjectProxy):
            setattr(cls, attr, vars(cls)[attr].__wrapped__)


def provider_with_exporter():
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return provider, exporter


class State(TypedDict):
    n: int


def build_graph(*middle):
    """START -> add_one -> each of `middle` (name, node) in turn -> double -> END."""
    graph = StateGraph(State)
    names = ["add_one"]
    graph.add_node("add_one", lambda s: {"n": s["n"] + 1})
    for name, node in middle:
        graph.add_node(name, node)
        names.append(name)
    graph.add_node("double", lambda s: {"n": s["n"] * 2})
    names.append("double")
    graph.add_edge(START, names[0])
    for a, b in zip(names, names[1:]):
        graph.add_edge(a, b)
    graph.add_edge(names[-1], END)
    return graph.compile()


async def wait_for(predicate, rounds=300):
    """Keep the event loop running (bounded) until `predicate()` holds."""
    for _ in range(rounds):
        if predicate():
            return True
        await asyncio.sleep(0.01)
    return predicate()
