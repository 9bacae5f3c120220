"""The package layout: every module native, with its docstring; the distribution's dependencies and extras."""

import importlib
import importlib.metadata
import pathlib

import pytest

import oxlo_observability

PACKAGES = [
    ("oxlo_observability", "Observability Modules."),
    ("oxlo_observability.traces", "Tracing Modules."),
    ("oxlo_observability.traces.masking", "Client-side masking for sensitive data in traces."),
    ("oxlo_observability.traces.backend", "Module for OpenTelemetry Backend Configuration."),
    ("oxlo_observability.traces.backend.sentry", None),
    ("oxlo_observability.traces.backend.sentry.postprocess", None),
    ("oxlo_observability.traces.instrument", "Oxlo Observability Custom OpenTelemetry Instrumentations."),
    ("oxlo_observability.traces.instrument._patch", None),
    ("oxlo_observability.logs", "Logger Modules."),
]


@pytest.mark.parametrize("name, doc", PACKAGES)
def test_packages_are_native_with_docstrings(name, doc):
    module = importlib.import_module(name)
    assert module.__file__.endswith(".so") and pathlib.Path(module.__file__).stem.startswith("__init__")
    assert hasattr(module, "__path__")
    if doc is not None:
        assert module.__doc__ == doc
    if name.endswith("_patch"):
        assert module.__doc__ is None


def test_installed_package_holds_no_python_source():
    root = pathlib.Path(oxlo_observability.__file__).parent
    assert not list(root.rglob("*.py"))
    assert list(root.rglob("*.so"))


# The root's public names in `__all__` order, each with the module it comes from.
ROOT_NAMES = [
    ("TelemetryConfig", "oxlo_observability.initializer"),
    ("init_telemetry", "oxlo_observability.initializer"),
    ("FastAPIConfig", "oxlo_observability.traces.config"),
    ("OpenTelemetryBackendConfig", "oxlo_observability.traces.backend.opentelemetry"),
    ("SentryBackendConfig", "oxlo_observability.traces.backend.sentry"),
    *[
        (name, "oxlo_observability.traces.masking.config")
        for name in (
            "MaskingConfig", "MaskingRule", "BuiltInMaskingRule", "DenyFields", "MaskingMode", "MaskingReport",
            "MaskingFailureGroup", "MaskingPatternSource", "OnReportHook", "masking_config_default_on_report",
            "DEFAULT_RULES", "DEFAULT_MASKING_CONFIG", "EMPTY_DENY_FIELDS",
        )
    ],
]


def test_root_reexports_every_public_name():
    assert oxlo_observability.__all__ == [n for n, _ in ROOT_NAMES]
    for name, module_name in ROOT_NAMES:
        assert getattr(oxlo_observability, name) is getattr(importlib.import_module(module_name), name)


# --- The installed distribution's dependencies ---------------------------------------

DISTRIBUTION = "oxlo-observability-binary"
REPO = pathlib.Path(__file__).resolve().parent.parent

# Each automatic instrumentation: its package, the library it instruments and
# the extra that the errors of its installer name.
INSTRUMENTATIONS = {
    "opentelemetry-instrumentation-fastapi": ("fastapi", "fastapi"),
    "opentelemetry-instrumentation-httpx": ("httpx", "httpx"),
    "opentelemetry-instrumentation-requests": ("requests", "requests"),
    "opentelemetry-instrumentation-langchain": ("langchain", "langchain"),
    "opentelemetry-instrumentation-openai": ("openai", "llm"),
    "opentelemetry-instrumentation-anthropic": ("anthropic", "llm"),
    "opentelemetry-instrumentation-bedrock": ("boto3", "llm"),
    "opentelemetry-instrumentation-google-generativeai": ("google-genai", "llm"),
}


def _requirements():
    from packaging.requirements import Requirement

    return [Requirement(r) for r in importlib.metadata.requires(DISTRIBUTION)]


def _tested_versions():
    from packaging.utils import canonicalize_name

    pins = {}
    for line in (REPO / "constraints.txt").read_text().splitlines():
        name, sep, version = line.partition("==")
        if sep:
            pins[canonicalize_name(name)] = version.strip()
    return pins


def test_a_dependency_that_is_instrumented_by_default_brings_its_instrumentation():
    runtime = {r.name.lower() for r in _requirements() if r.marker is None}
    assert "opentelemetry-instrumentation-logging" in runtime
    for package, (library, _) in INSTRUMENTATIONS.items():
        if library in runtime:
            assert package in runtime, f"{library} is a dependency but {package} comes only with an extra"
    assert "opentelemetry-instrumentation-requests" in runtime


def _brought_by(extra):
    """The packages installing the distribution with `extra` (or none) brings itself."""
    return {
        r.name.lower()
        for r in _requirements()
        if r.marker is None or (extra is not None and r.marker.evaluate({"extra": extra}))
    }


def test_each_extra_pins_the_tested_release_of_what_its_errors_name():
    extras = importlib.metadata.metadata(DISTRIBUTION).get_all("Provides-Extra")
    tested = _tested_versions()
    # The generative-AI instrumentors are released together: the ones without
    # a test of their own follow the tested OpenAI instrumentor.
    llm_release = tested["opentelemetry-instrumentation-openai"]
    named = set()
    for requirement in _requirements():
        if requirement.marker is None:
            continue
        (extra,) = [e for e in extras if requirement.marker.evaluate({"extra": e})]
        package = requirement.name.lower()
        assert package in INSTRUMENTATIONS, requirement
        assert str(requirement.specifier) == f"=={tested.get(package, llm_release)}", requirement
        if INSTRUMENTATIONS[package][1] == extra:
            named.add(package)
    # Every installer's error names an extra that brings its instrumentation.
    assert named == set(INSTRUMENTATIONS)


# The libraries each extra is installed for, and the libraries the defaults
# of TelemetryConfig instrument, by distribution, with their instrumentation.
EXTRA_LIBRARIES = {"fastapi": ["fastapi"], "langchain": ["langchain-core", "langgraph"], "llm": ["openai", "anthropic"]}
INSTRUMENTED_BY_DEFAULT = {
    "httpx": "opentelemetry-instrumentation-httpx",
    "requests": "opentelemetry-instrumentation-requests",
}


def _installed_closure(names):
    """The installed distributions `names` depend on, themselves included."""
    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name

    seen, todo = set(), [canonicalize_name(n) for n in names]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        try:
            requires = importlib.metadata.requires(name) or []
        except importlib.metadata.PackageNotFoundError:
            continue
        seen.add(name)
        for text in requires:
            requirement = Requirement(text)
            if requirement.marker is None or requirement.marker.evaluate({"extra": ""}):
                todo.append(canonicalize_name(requirement.name))
    return seen


@pytest.mark.parametrize("extra", list(EXTRA_LIBRARIES))
def test_an_extra_brings_the_instrumentation_the_defaults_need_for_what_its_libraries_install(extra):
    installed = _installed_closure(EXTRA_LIBRARIES[extra])
    if not installed:
        pytest.skip(f"none of {EXTRA_LIBRARIES[extra]} is installed")
    brought = _brought_by(extra)
    for library, instrumentation in INSTRUMENTED_BY_DEFAULT.items():
        if library in installed:
            assert instrumentation in brought, f"[{extra}] installs {library} without {instrumentation}"



# --- one native callable type per module ----------------------------------------------------

# Modules whose functions, methods and closures are all objects of the module's one function
# type. Every module joins this list once its body is declared in tables.
ONE_CALLABLE_TYPE = [
    "oxlo_observability",
    "oxlo_observability.errors",
    "oxlo_observability.initializer",
    "oxlo_observability.logs",
    "oxlo_observability.logs.ner_pii_logger_handler",
    "oxlo_observability.logs.regex_pii_logger_handler",
    "oxlo_observability.traces",
    "oxlo_observability.traces.backend",
    "oxlo_observability.traces.backend.opentelemetry",
    "oxlo_observability.traces.backend.sentry",
    "oxlo_observability.traces.backend.sentry.postprocess",
    "oxlo_observability.traces.backend.sentry.postprocess.chain",
    "oxlo_observability.traces.backend.sentry.postprocess.gen_ai_semconv",
    "oxlo_observability.traces.backend.sentry.postprocess.masking",
    "oxlo_observability.traces.backend.sentry.sentry",
    "oxlo_observability.traces.config",
    "oxlo_observability.traces.instrument",
    "oxlo_observability.traces.instrument._patch",
    "oxlo_observability.traces.instrument._patch.langgraph_stream_patch",
    "oxlo_observability.traces.instrument.functions",
    "oxlo_observability.traces.instrument.http",
    "oxlo_observability.traces.masking",
    "oxlo_observability.traces.masking.config",
    "oxlo_observability.traces.masking.session",
    "oxlo_observability.traces.utils",
]


def _native_callable_types(name):
    """Types of the native callables a module defines: in its namespace and in its classes',
    seen through classmethod, staticmethod, property and a decorator's `__wrapped__`."""
    import types

    module = importlib.import_module(name)
    found = list(vars(module).values())
    found += [v for c in found if isinstance(c, type) and c.__module__ == name for v in vars(c).values()]
    seen = set()
    for obj in found:
        for inner in (obj, getattr(obj, "__func__", None), getattr(obj, "fget", None), getattr(obj, "fset", None),
                      getattr(obj, "__wrapped__", None)):
            native = callable(inner) and not isinstance(inner, (type, types.FunctionType, types.MethodType))
            if native and getattr(inner, "__module__", None) == name:
                seen.add(type(inner))
    return seen


@pytest.fixture(scope="module", autouse=True)
def _whole_package():
    for extra in ("traces.instrument.functions", "traces.instrument.http",
                  "traces.instrument._patch.langgraph_stream_patch", "logs.regex_pii_logger_handler",
                  "logs.ner_pii_logger_handler"):
        importlib.import_module("oxlo_observability." + extra)


def test_the_walk_reaches_methods_descriptors_and_wrapped_functions():
    from oxlo_observability.traces.backend import sentry
    from oxlo_observability.traces.masking import session

    assert _native_callable_types(session.__name__) == {type(session._deliver)} == {type(session.MaskingSession.mask)}
    assert _native_callable_types(sentry.__name__) == {type(sentry.chain_before_send_transaction.__wrapped__)}


@pytest.mark.parametrize("name", ONE_CALLABLE_TYPE)
def test_a_module_defines_at_most_one_native_callable_type(name):
    assert len(_native_callable_types(name)) <= 1, _native_callable_types(name)
