// oxlo_observability.traces.utils: probes of the host environment.
#include "py.hpp"

using namespace oxlo::py;

namespace {

constexpr char kIsPackageInstalledDoc[] =
    "Tell whether the package is importable.\n\nArgs:\n    name: The package's import name.\n\nReturns:\n"
    "    True if the import system finds the package, False otherwise.";

// Resolves importlib from the module's globals and asks importlib.util.find_spec about the name: a
// spec means True, None means False. A ModuleNotFoundError from the lookup becomes False, and any
// other error returns nullptr with the exception still set.
PyObject* is_package_installed(PyObject* module, const Args& a) {
  Ref importlib = global(module, "importlib");
  if (!importlib) return nullptr;
  Ref util = getattr(importlib.get(), "util");
  if (!util) return nullptr;
  Ref spec = call_method(util.get(), "find_spec", {a[0]});
  if (!spec) {
    // A dotted name whose parent package is missing.
    if (catch_exception(PyExc_ModuleNotFoundError)) Py_RETURN_FALSE;
    return nullptr;
  }
  // Py_True and Py_False are shared objects, so a new reference is taken before handing one to the
  // caller.
  return Py_NewRef(spec.get() != Py_None ? Py_True : Py_False);
}

constexpr char kGetInstalledVersionDoc[] =
    "Return the installed version of the given package, without importing it.\n\nArgs:\n    name: The "
    "distribution name of the package.\n\nReturns:\n    The installed version, or None if the package is not "
    "installed.";

// Reads the version text with importlib.metadata.version, then parses it with packaging's Version.
// The result is a Version object, not the raw string. PackageNotFoundError or InvalidVersion
// becomes None, and any other error propagates as nullptr.
PyObject* get_installed_version(PyObject* module, const Args& a) {
  Ref importlib = global(module, "importlib");
  if (!importlib) return nullptr;
  Ref metadata = getattr(importlib.get(), "metadata");
  if (!metadata) return nullptr;
  Ref text = call_method(metadata.get(), "version", {a[0]});
  if (!text) {
    // The exception class is looked up only once the call has failed, and it is used to tell a
    // missing distribution from any other error.
    Ref not_found = getattr(metadata.get(), "PackageNotFoundError");
    if (!not_found) return nullptr;
    if (catch_exception(not_found.get())) Py_RETURN_NONE;
    return nullptr;
  }
  // Metadata without a version yields None; it parses no better than garbage.
  if (text.get() == Py_None) Py_RETURN_NONE;
  Ref version_cls = global(module, "Version");
  if (!version_cls) return nullptr;
  Ref version = call(version_cls.get(), {text.get()});
  if (!version) {
    Ref invalid = global(module, "InvalidVersion");
    if (!invalid) return nullptr;
    if (catch_exception(invalid.get())) Py_RETURN_NONE;
    return nullptr;
  }
  // release passes ownership of the new Version reference to the caller.
  return version.release();
}

// bind_imports runs these statements in the module's namespace. Later, global(module, ...) finds
// importlib, Version and InvalidVersion there. The first two lines bind the same name importlib,
// with its util and metadata submodules loaded.
constexpr const char* kImports[] = {
    "import importlib.metadata",
    "import importlib.util",
    "from packaging.version import InvalidVersion, Version",
};

constexpr FunctionDef kFunctions[] = {
    {{"is_package_installed", {{"name"}}}, is_package_installed, kIsPackageInstalledDoc},
    {{"get_installed_version", {{"name"}}}, get_installed_version, kGetInstalledVersionDoc},
};

// Imports are bound before the functions. If binding them fails, -1 is returned and no functions
// are added.
int exec_utils(PyObject* m) { return bind_imports(m, kImports) < 0 ? -1 : bind_functions(m, kFunctions); }

}  // namespace

OXLO_MODULE(utils, "Internal utilities for oxlo_observability traces.", exec_utils)
