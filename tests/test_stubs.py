"""The shipped stubs say what the runtime holds where stubtest does not look:
class bases, data-class options and field defaults, enumeration values, docstrings."""

import ast
import dataclasses
import importlib
import inspect
import pathlib

import pytest

import oxlo_observability

PACKAGE_DIR = pathlib.Path(oxlo_observability.__file__).parent


def _stub_classes():
    for stub in sorted(PACKAGE_DIR.rglob("*.pyi")):
        parts = list(stub.relative_to(PACKAGE_DIR.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        module = ".".join(parts)
        for node in ast.parse(stub.read_text()).body:
            if isinstance(node, ast.ClassDef):
                yield pytest.param(module, node, id=f"{module}.{node.name}")


def _runtime(module, name):
    return getattr(importlib.import_module(module), name)


def _dataclass_options(node):
    for decorator in node.decorator_list:
        if isinstance(decorator, ast.Name) and decorator.id == "dataclass":
            return {}
        if isinstance(decorator, ast.Call) and getattr(decorator.func, "id", None) == "dataclass":
            return {keyword.arg: ast.literal_eval(keyword.value) for keyword in decorator.keywords}
    return None


def _base_name(expr):
    return expr.attr if isinstance(expr, ast.Attribute) else expr.id


CLASSES = list(_stub_classes())
DATACLASSES = [c for c in CLASSES if _dataclass_options(c.values[1]) is not None]
ENUMS = [c for c in CLASSES if any(_base_name(b) == "Enum" for b in c.values[1].bases)]


def test_every_layout_module_has_a_stub_and_the_marker():
    assert (PACKAGE_DIR / "py.typed").is_file()
    for native in PACKAGE_DIR.rglob("*.so"):
        assert native.with_name(native.name.split(".")[0] + ".pyi").is_file(), native


@pytest.mark.parametrize("module, node", CLASSES)
def test_class_bases_match(module, node):
    cls = _runtime(module, node.name)
    assert [_base_name(b) for b in node.bases] == [b.__name__ for b in cls.__bases__ if b is not object]


@pytest.mark.parametrize("module, node", DATACLASSES)
def test_dataclass_options_and_defaults_match(module, node):
    cls = _runtime(module, node.name)
    assert dataclasses.is_dataclass(cls)
    options = _dataclass_options(node)
    assert cls.__dataclass_params__.frozen == options.get("frozen", False)
    assert cls.__dataclass_params__.kw_only == options.get("kw_only", False)
    fields = {f.name: f for f in dataclasses.fields(cls)}
    declared = [s for s in node.body if isinstance(s, ast.AnnAssign)]
    assert [s.target.id for s in declared] == list(fields)
    for statement in declared:
        field = fields[statement.target.id]
        assert (statement.value is not None) == (
            field.default is not dataclasses.MISSING or field.default_factory is not dataclasses.MISSING
        )
        if statement.value is None or (isinstance(statement.value, ast.Constant) and statement.value.value is ...):
            continue
        try:
            stated = ast.literal_eval(statement.value)
        except ValueError:  # a name, such as an enumeration member
            continue
        assert field.default == stated


@pytest.mark.parametrize("module, node", ENUMS)
def test_enumeration_members_match(module, node):
    cls = _runtime(module, node.name)
    stated = [(s.targets[0].id, ast.literal_eval(s.value)) for s in node.body if isinstance(s, ast.Assign)]
    assert [(member.name, member.value) for member in cls] == stated


# --- docstrings -----------------------------------------------------------------------------


def _stub_docstrings(tree, runtime):
    """(place, stub docstring, runtime object) for each docstring the stub writes: the module's,
    its classes', functions' and methods'."""
    yield "module", ast.get_docstring(tree), runtime
    for node in tree.body:
        if not isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        obj = getattr(runtime, node.name, None)
        yield node.name, ast.get_docstring(node), obj
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    attr = vars(obj).get(member.name) if isinstance(obj, type) else None
                    attr = getattr(attr, "__func__", getattr(attr, "fget", attr))
                    yield f"{node.name}.{member.name}", ast.get_docstring(member), attr


STUBS = sorted(PACKAGE_DIR.rglob("*.pyi"))


@pytest.mark.parametrize("stub", STUBS, ids=lambda p: str(p.relative_to(PACKAGE_DIR)))
def test_docstrings_written_in_a_stub_are_the_runtime_docstrings(stub):
    parts = list(stub.relative_to(PACKAGE_DIR.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    runtime = importlib.import_module(".".join(parts))
    for place, written, obj in _stub_docstrings(ast.parse(stub.read_text()), runtime):
        if written is None:
            continue
        assert obj is not None, f"{place} is not defined at runtime"
        assert inspect.cleandoc(obj.__doc__ or "") == written, place
