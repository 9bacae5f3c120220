"""Run a script in a fresh interpreter: a process-wide set-up (tracer provider,
instrumentors, record factory) starts from nothing in each child.

The child gets `records` (every log record that reaches the root logger, kept
without adding a root handler), `out(obj)` to hand a JSON result back, and
`fake_distribution(name, version)` to put real distribution metadata for a
package in front of the installed one.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import textwrap

TESTS = pathlib.Path(__file__).resolve().parent

PRELUDE = '''
import json, logging, pathlib, sys, tempfile
sys.path.insert(0, {tests!r})

records = []
_call_handlers = logging.Logger.callHandlers

def _keep(self, record):
    records.append(record)
    return _call_handlers(self, record)

logging.Logger.callHandlers = _keep

def out(obj):
    print("RESULT " + json.dumps(obj), flush=True)

def root_records():
    return [(r.name, r.levelname, r.getMessage()) for r in records if r.name == "root"]

def fake_distribution(name, version):
    """A `<name>-<version>.dist-info` found before the installed one."""
    folder = pathlib.Path(tempfile.mkdtemp())
    info = folder / f"{{name}}-{{version}}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\\nName: {{name}}\\nVersion: {{version}}\\n")
    sys.path.insert(0, str(folder))
'''


def run_child(script: str, *, env: dict[str, str] | None = None, timeout: float = 120) -> dict:
    """Run PRELUDE + script; return the object the child passed to out(), or fail with its output."""
    child_env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "TRACELOOP_"))}
    child_env["NO_PROXY"] = child_env["no_proxy"] = "127.0.0.1,localhost,::1"
    child_env.update(env or {})
    code = PRELUDE.format(tests=str(TESTS)) + textwrap.dedent(script)
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=child_env
    )
    results = [line[len("RESULT "):] for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert proc.returncode == 0 and results, f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return json.loads(results[-1])
