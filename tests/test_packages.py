"""The package layout: every module native, with its docstring."""

import importlib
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
