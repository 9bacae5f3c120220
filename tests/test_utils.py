"""Installed-package probes."""

import importlib.metadata
import inspect
import sys

import pytest
from packaging.version import Version

from oxlo_observability.traces import utils


def test_module_surface():
    assert utils.__doc__ == "Internal utilities for oxlo_observability traces."
    assert str(inspect.signature(utils.is_package_installed)) == "(name)"
    assert str(inspect.signature(utils.get_installed_version)) == "(name)"
    assert utils.get_installed_version.__doc__.startswith(
        "Return the installed version of the given package, without importing it.")


@pytest.mark.parametrize(
    "name, expected",
    [
        ("json", True),
        ("opentelemetry.sdk.trace", True),
        ("no_such_module_oxlo", False),
        ("no_such_parent_oxlo.child", False),
        ("json.no_such_child", False),
    ],
)
def test_is_package_installed(name, expected):
    assert utils.is_package_installed(name) is expected


def test_dotted_probe_imports_the_parent():
    sys.modules.pop("xml.dom", None)
    assert utils.is_package_installed("xml.dom.no_such_child") is False
    assert "xml.dom" in sys.modules


def test_other_lookup_errors_pass_through():
    with pytest.raises(ValueError):
        utils.is_package_installed("")


def test_installed_version_parses_metadata():
    version = utils.get_installed_version("opentelemetry-sdk")
    assert isinstance(version, Version)
    assert version == Version(importlib.metadata.version("opentelemetry-sdk"))
    assert utils.get_installed_version("no-such-distribution-oxlo") is None


@pytest.mark.parametrize("text", ["not a version!", None])
def test_unparseable_or_missing_version_is_none(monkeypatch, text):
    monkeypatch.setattr(importlib.metadata, "version", lambda name: text)
    assert utils.get_installed_version("anything") is None


def test_version_parser_is_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(utils, "Version", lambda text: ("parsed", text))
    monkeypatch.setattr(importlib.metadata, "version", lambda name: "1.2")
    assert utils.get_installed_version("x") == ("parsed", "1.2")
