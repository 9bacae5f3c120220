"""Runs every part of the demo in order."""

import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

PARTS = ["errors", "masking", "otlp", "log_handlers", "http_client"]

for name in PARTS:
    if (pathlib.Path(__file__).parent / f"{name}.py").exists():
        importlib.import_module(name).run()
        print()
