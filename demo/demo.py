"""Runs every part of the demo in order, or only the parts named on the
command line (`make demo DEMO=sentry` runs the Sentry backend alone)."""

import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

# The Sentry part initialises the Sentry SDK for the process, so it runs last.
PARTS = ["errors", "masking", "otlp", "log_handlers", "sentry"]

for name in sys.argv[1:] or PARTS:
    if (pathlib.Path(__file__).parent / f"{name}.py").exists():
        importlib.import_module(name).run()
        print()
