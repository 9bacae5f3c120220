"""Version gates of the LangGraph backport, against real distribution metadata in a subprocess.

A `.dist-info` folder placed ahead of site-packages on `sys.path` is what the metadata
lookup finds first, so the installed instrumentor's code is patched while its version
reads as the folder says.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import json, logging, sys
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage(),
                            type(record.exc_info[1]).__name__ if record.exc_info else None))

    log = logging.getLogger("oxlo_observability.traces.instrument._patch.langgraph_stream_patch")
    log.addHandler(Keep())
    log.setLevel(logging.DEBUG)
    {prelude}
    from oxlo_observability.traces.instrument._patch import langgraph_stream_patch as lsp

    def outcome():
        pkg = sys.modules.get("opentelemetry.instrumentation.langchain")
        factory = getattr(pkg, "create_graph_invocation_wrapper", None)
        return {{"records": list(records), "replaced": getattr(factory, "__module__", None) == lsp.__name__,
                 "applied": lsp._applied, "undo": lsp._revert is not None}}

    lsp.apply_langgraph_stream_patch()
    results = [outcome()]
    {more}
    print(json.dumps(results))
    """
)


def run(tmp_path, version, prelude="", more=""):
    """Apply in a fresh interpreter whose metadata reads `version` (None: as installed,
    "": metadata without a version); returns the outcome after each apply."""
    if version is not None:
        info = tmp_path / "opentelemetry_instrumentation_langchain-0.0.dist-info"
        info.mkdir()
        lines = ["Metadata-Version: 2.1", "Name: opentelemetry-instrumentation-langchain"]
        if version != "":
            lines.append(f"Version: {version}")
        (info / "METADATA").write_text("\n".join(lines) + "\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    code = SCRIPT.format(prelude=prelude, more=more)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


RANGE_LINE = ("opentelemetry-instrumentation-langchain {} is not in the backported version range "
              "<=0.61,>=0.53.0; backport skipped")


@pytest.mark.parametrize(
    "version, level",
    [("0.52.0", "DEBUG"), ("0.61.1", "WARNING"), ("0.62.3", "WARNING")],
)
def test_out_of_range_is_skipped_with_the_range_line(tmp_path, version, level):
    (result,) = run(tmp_path, version)
    assert result == {"records": [[level, RANGE_LINE.format(version), None]], "replaced": False,
                      "applied": True, "undo": False}


@pytest.mark.parametrize("version", ["0.53.0", "0.61", "0.61.0rc1"])
def test_in_range_is_applied(tmp_path, version):
    (result,) = run(tmp_path, version)
    assert result == {
        "records": [["DEBUG", f"Applied LangGraph stream closure backport to "
                              f"opentelemetry-instrumentation-langchain {version}", None]],
        "replaced": True, "applied": True, "undo": True}


def test_unreadable_version_is_silent_until_a_revert(tmp_path):
    more = textwrap.dedent(
        """
        # The real metadata from here on: only a revert lets apply look again.
        sys.path.remove({path!r})
        import importlib; importlib.invalidate_caches()
        lsp.apply_langgraph_stream_patch()
        results.append(outcome())
        lsp.revert_langgraph_stream_patch()
        lsp.apply_langgraph_stream_patch()
        results.append(outcome())
        """
    ).format(path=str(tmp_path))
    first, second, third = run(tmp_path, "", more=more)
    assert first == {"records": [], "replaced": False, "applied": True, "undo": False}
    assert second == first
    assert third["replaced"] and third["undo"]
    assert third["records"] == [
        ["DEBUG", "Applied LangGraph stream closure backport to opentelemetry-instrumentation-langchain 0.61.0", None]]


def test_unparseable_version_is_silent(tmp_path):
    (result,) = run(tmp_path, "not-a-version")
    assert result == {"records": [], "replaced": False, "applied": True, "undo": False}


def test_patch_module_that_cannot_be_imported_is_a_logged_failure(tmp_path):
    prelude = 'sys.modules["opentelemetry.instrumentation.langchain.patch"] = None'
    (result,) = run(tmp_path, None, prelude=prelude)
    assert result == {"records": [["WARNING", "Failed to apply LangGraph stream closure backport", "ModuleNotFoundError"]],
                      "replaced": False, "applied": True, "undo": False}


def test_import_loads_no_outside_instrumentor():
    code = ("import sys\n"
            "from oxlo_observability.traces.instrument._patch import langgraph_stream_patch as lsp\n"
            "assert 'opentelemetry.instrumentation.langchain' not in sys.modules\n"
            "assert (lsp._applied, lsp._revert) == (False, None)\n"
            "assert lsp.__annotations__ == {'_revert': 'Callable[[], None] | None'}\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
