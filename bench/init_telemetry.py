"""Start-up cost: importing the package, and one init_telemetry call, each in a
fresh interpreter (the call sets process-wide state once).

Configurations: nothing enabled; the defaults (httpx, requests, the generative-AI
clients that are installed, log-record trace context); the defaults plus a
FastAPI application and LangChain; each with an OTLP/HTTP backend and the
default masking policy. Medians over the runs, in milliseconds. Most of a
default call is the outside instrumentors importing their libraries (the
OpenAI instrumentor imports `openai`), which happens only inside the installers.

    python bench/init_telemetry.py [--quick]
"""

import json
import statistics
import subprocess
import sys

CHILD = """
import json, time
t0 = time.perf_counter()
from oxlo_observability import FastAPIConfig, OpenTelemetryBackendConfig, TelemetryConfig, init_telemetry
t1 = time.perf_counter()
settings = {settings}
if settings.pop("fastapi", False):
    from fastapi import FastAPI
    settings["fastapi_config"] = FastAPIConfig(FastAPI())
t2 = time.perf_counter()
init_telemetry(TelemetryConfig(
    backend_config=OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9/v1/traces", use_grpc=False),
    **settings))
t3 = time.perf_counter()
print(json.dumps({{"import_ms": (t1 - t0) * 1e3, "init_ms": (t3 - t2) * 1e3}}))
"""

CONFIGS = {
    "nothing enabled": dict(use_httpx=False, use_requests=False, use_llm=False, log_trace_context=False),
    "defaults": dict(),
    "defaults + FastAPI + LangChain": dict(fastapi=True, use_langchain=True),
}


def main():
    runs = 3 if "--quick" in sys.argv else 5
    print(f"{'configuration':34} {'import (ms)':>12} {'init_telemetry (ms)':>20}")
    for name, settings in CONFIGS.items():
        samples = []
        for _ in range(runs):
            out = subprocess.run(
                [sys.executable, "-c", CHILD.format(settings=repr(settings))],
                capture_output=True, text=True, check=True,
            ).stdout
            samples.append(json.loads(out.strip().splitlines()[-1]))
        imp = statistics.median(s["import_ms"] for s in samples)
        init = statistics.median(s["init_ms"] for s in samples)
        print(f"{name:34} {imp:12.1f} {init:20.1f}")


if __name__ == "__main__":
    main()
