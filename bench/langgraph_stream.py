"""Cost of the LangGraph backport's async graph wrapper against the instrumentor's own.

Both wrappers run over the same inner async generator, with a real SDK tracer
(no span processor), the package's own graph naming and span attributes:

- per item: a stream of many items, consumed fully, cost per item relayed;
- per stream: many one-item streams, cost per stream (set-up, span, clean-up).

    python bench/langgraph_stream.py [--quick]
"""

import asyncio
import sys
import time

from opentelemetry.sdk.trace import TracerProvider

from opentelemetry.instrumentation.langchain import patch as lc_patch
from oxlo_observability.traces.instrument._patch import langgraph_stream_patch as lsp

QUICK = "--quick" in sys.argv
ITEMS = 20_000 if QUICK else 200_000
STREAMS = 2_000 if QUICK else 20_000
ROUNDS = 3 if QUICK else 5


async def inner(n):
    for i in range(n):
        yield i


async def raw(n):
    async for item in inner(n):
        yield item


def wrappers():
    tracer = TracerProvider().get_tracer("bench")
    package = lc_patch.create_graph_invocation_wrapper(tracer, is_async=True)
    backport = lsp._build_patched_factory(lc_patch.create_graph_invocation_wrapper)(tracer, True)
    return {
        "plain async generator (no span)": lambda n: raw(n),
        "instrumentor's own wrapper": lambda n: package(inner, None, (n,), {}),
        "backport wrapper": lambda n: backport(inner, None, (n,), {}),
    }


async def per_item(make):
    start = time.perf_counter()
    async for _ in make(ITEMS):
        pass
    return (time.perf_counter() - start) / ITEMS


async def per_stream(make):
    start = time.perf_counter()
    for _ in range(STREAMS):
        async for _ in make(1):
            pass
    return (time.perf_counter() - start) / STREAMS


def best(fn, make):
    return min(asyncio.run(fn(make)) for _ in range(ROUNDS))


def main():
    for name, make in wrappers().items():
        item = best(per_item, make) * 1e9
        stream = best(per_stream, make) * 1e6
        print(f"{name:34s} {item:8.1f} ns/item   {stream:8.2f} us/stream")


if __name__ == "__main__":
    main()
