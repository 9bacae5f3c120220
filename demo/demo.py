"""Runs every part of the demo in order, or only the parts named on the
command line (`make demo DEMO=sentry` runs the Sentry backend alone)."""

import importlib
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# Parts that set process-wide state (the global tracer provider, instrumented
# libraries) run in their own interpreter. The Sentry part initialises the
# Sentry SDK for the process, so it runs last.
OWN_PROCESS = ["telemetry", "http_client"]
PARTS = ["telemetry", "errors", "masking", "otlp", "log_handlers", "http_client", "sentry"]

for name in sys.argv[1:] or PARTS:
    if not (HERE / f"{name}.py").exists():
        continue
    if name in OWN_PROCESS:
        subprocess.run([sys.executable, str(HERE / f"{name}.py")], check=True)
    else:
        importlib.import_module(name).run()
    print()
