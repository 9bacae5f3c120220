"""Check the installed package's stubs against its runtime with mypy's stubtest.

A module whose C++ source is not in the tree yet cannot be checked; it is
named in the output, and the names that importing modules take from it are
let through until it lands. Everything that exists is checked. The allow-list
is written for the whole package, so while a module is missing an entry for it
may go unused; once nothing is missing an unused entry fails the check.
"""

from __future__ import annotations

import ast
import importlib
import importlib.util
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent
PACKAGE = "oxlo_observability"


def stub_modules(package_dir: pathlib.Path) -> dict[str, pathlib.Path]:
    modules = {}
    for stub in sorted(package_dir.rglob("*.pyi")):
        parts = list(stub.relative_to(package_dir.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        modules[".".join(parts)] = stub
    return modules


def source_of(module: str) -> pathlib.Path:
    path = ROOT / "src" / pathlib.Path(*module.split("."))
    return path / "__init__.cpp" if (path / "__init__.cpp").exists() else path.with_suffix(".cpp")


def stub_names(stub: pathlib.Path) -> tuple[set[str], list[str] | None, set[str]]:
    """Names a stub defines itself, its `__all__`, and the modules it imports from."""
    tree = ast.parse(stub.read_text())
    names: set[str] = set()
    exported: list[str] | None = None
    imported_from: set[str] = set()
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.module:
            imported_from.add(node.module)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name) and target.id == "__all__":
                    exported = ast.literal_eval(node.value)
                elif isinstance(target, ast.Name):
                    names.add(target.id)
    return names, exported, imported_from


def main() -> int:
    spec = importlib.util.find_spec(PACKAGE)
    assert spec is not None and spec.submodule_search_locations, "the package is not installed"
    modules = stub_modules(pathlib.Path(next(iter(spec.submodule_search_locations))))
    if not (pathlib.Path(next(iter(spec.submodule_search_locations))) / "py.typed").exists():
        print("the installed package has no py.typed marker")
        return 1

    package_dir = pathlib.Path(next(iter(spec.submodule_search_locations)))
    errors: list[str] = []
    for native in sorted(package_dir.rglob("*.so")):
        parts = list(native.relative_to(package_dir.parent).parts)
        parts[-1] = parts[-1].split(".")[0]
        if parts[-1] == "__init__":
            parts.pop()
        if ".".join(parts) not in modules:
            errors.append(f"{'.'.join(parts)}: installed without a stub")
    missing_source = sorted(m for m in modules if not source_of(m).exists())
    pending: list[str] = []
    for module in missing_source:
        if importlib.util.find_spec(module) is not None:
            errors.append(f"{module}: installed but its source is gone; rebuild")
        else:
            pending.append(module)
    if errors:
        print("\n".join(errors))
        return 1

    entries = []
    for module in pending:
        print(f"stubtest: {module} is not built yet; its stub is not checked")
        entries.append(re.escape(module))
    for module, stub in modules.items():
        if module in pending:
            continue
        names, exported, imported_from = stub_names(stub)
        if not any(src == p or src.startswith(p + ".") for src in imported_from for p in pending):
            continue
        runtime = importlib.import_module(module)
        absent = sorted(n for n in names if not n.startswith("_") and not hasattr(runtime, n))
        if exported is not None and list(getattr(runtime, "__all__", [])) != exported:
            absent.append("__all__")
        for name in absent:
            entries.append(re.escape(f"{module}.{name}"))

    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as pending_list:
        pending_list.write("\n".join(entries) + "\n")
    command = [
        sys.executable, "-m", "mypy.stubtest", PACKAGE,
        "--allowlist", str(HERE / "stubtest-allowlist.txt"),
        "--allowlist", pending_list.name,
        "--mypy-config-file", str(HERE / "mypy.ini"),
    ]
    if pending:
        command.append("--ignore-unused-allowlist")
    try:
        return subprocess.run(command, check=False).returncode
    finally:
        pathlib.Path(pending_list.name).unlink()


if __name__ == "__main__":
    sys.exit(main())
