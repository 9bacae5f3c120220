// oxlo_observability.errors: typed errors and the one path by which a
// run-time failure reaches an application's on_error hook.
#include "py.hpp"

using namespace oxlo::py;

namespace {

// --- DependencyConflictError.__init__ ---------------------------------------

// `format(value, "")`, as an f-string renders it.
Ref formatted(PyObject* value) {
  Ref empty = str("");
  return Ref::steal(PyObject_Format(value, empty.get()));
}

// Items of an attribute that is true, as a new list; an empty list otherwise.
Ref list_if_true(PyObject* value, int truth) {
  if (truth) return Ref::steal(PySequence_List(value));
  return Ref::steal(PyList_New(0));
}

constexpr char kDependencyConflictInitDoc[] =
    "Initialize the error.\n\nArgs:\n    integration: Name under which the conflicting integration is reported.\n"
    "    conflict: The instrumentation package's dependency conflict record.\n    extra: The "
    "oxlo-observability-binary extra that installs a compatible version set.";

PyObject* dependency_conflict_init(PyObject*, const Args& a) {
  PyObject* conflict = a[2];
  Ref required_any = getattr(conflict, "required_any");
  if (!required_any) return nullptr;
  int req_true = PyObject_IsTrue(required_any.get());
  if (req_true < 0) return nullptr;
  Ref found_any = getattr(conflict, "found_any");
  if (!found_any) return nullptr;
  int found_true = PyObject_IsTrue(found_any.get());
  if (found_true < 0) return nullptr;
  Ref detail;
  if (req_true || found_true) {
    Ref required_list = list_if_true(required_any.get(), req_true);
    Ref found_list = list_if_true(found_any.get(), found_true);
    if (!required_list || !found_list) return nullptr;
    detail = Ref::steal(PyUnicode_FromFormat("requires any of %S but found %S", required_list.get(), found_list.get()));
  } else {
    Ref required = getattr(conflict, "required");
    if (!required) return nullptr;
    Ref found = getattr(conflict, "found");
    if (!found) return nullptr;
    Ref r = formatted(required.get()), f = formatted(found.get());
    if (!r || !f) return nullptr;
    detail = Ref::steal(PyUnicode_FromFormat("requires `%U` but `%U` is installed", r.get(), f.get()));
  }
  if (!detail) return nullptr;
  Ref integration = formatted(a[1]), extra = formatted(a[3]);
  if (!integration || !extra) return nullptr;
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "`%U` instrumentor dependency conflict: %U. Install `oxlo-observability-binary[%U]` for a compatible "
      "version set.",
      integration.get(), detail.get(), extra.get()));
  if (!message) return nullptr;
  // super().__init__(message)
  Ref super = zero_arg_super(a);
  if (!super) return nullptr;
  Ref r = call_method(super.get(), "__init__", {message.get()});
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

constexpr FunctionDef kDependencyConflictInit{{"__init__", {{"self"}, {"integration"}, {"conflict"}, {"extra"}}},
                                              dependency_conflict_init, kDependencyConflictInitDoc};

// --- the error classes ------------------------------------------------------

struct ErrorClass {
  const char* name;
  const char* extra_base;  // builtin name, or null
  const char* code;
  const char* default_message;
  const char* doc;
  const FunctionDef* init = nullptr;
};

const ErrorClass kErrors[] = {
    {"MaskingConfigError", "ValueError", "OXLO-OBS-MASKING-CONFIG",
     "Masking configuration failed. Correct the masking rules, deny fields, and masking_config.",
     "Creating or compiling masking rules or deny fields failed."},
    {"DependencyConflictError", nullptr, "OXLO-OBS-DEPENDENCY-CONFLICT",
     "Instrumentor dependency conflict. Install the oxlo-observability-binary extra for the instrumented library.",
     "Raised when an instrumented library is installed at a version the instrumentor does not support.",
     &kDependencyConflictInit},
    {"BackendInitializationError", nullptr, "OXLO-OBS-BACKEND-INITIALIZATION",
     "Backend initialization failed. Correct backend_config.",
     "A Sentry or OpenTelemetry SDK call failed while building the Sentry or OTLP backend."},
    {"InstrumentationError", "TypeError", "OXLO-OBS-INSTRUMENTATION",
     "Instrumentation failed. Correct the instrument() arguments; if they are correct, report it to the Oxlo "
     "Observability team.",
     "Configuring an instrumentor failed, or an instrumentor failed at runtime."},
    {"BeforeSendTransactionError", nullptr, "OXLO-OBS-BEFORE-SEND-TRANSACTION",
     "Processing a Sentry transaction event failed. Correct before_send_transaction; if it is correct, report it "
     "to the Oxlo Observability team.",
     "A stage of the Sentry before_send_transaction chain failed."},
};

// `class OxloObservabilityError(BaseError, abstract=True)`.
int define_OxloObservabilityError(PyObject* m) {
  return ClassBuilder(m, "OxloObservabilityError")
      .base(global(m, "BaseError"))
      .keyword("abstract", Py_True)
      .doc("Root of typed oxlo-observability errors.")
      .define();
}

// `class <Name>(OxloObservabilityError[, <extra base>])` with its code and
// default message.
int define_error(PyObject* m, const ErrorClass& e) {
  ClassBuilder b(m, e.name);
  b.base(global(m, "OxloObservabilityError"));
  if (e.extra_base) b.base(global(m, e.extra_base));
  b.doc(e.doc).attr("code", e.code).attr("default_message", e.default_message);
  if (e.init) b.method(*e.init);
  return b.define();
}

// --- default_on_error --------------------------------------------------------

constexpr char kDefaultOnErrorDoc[] =
    "Log an error and its cause traceback, containing failures in logging itself.\n\nArgs:\n    error: The typed "
    "error to log with its cause chain.";

PyObject* default_on_error(PyObject* module, const Args& a) {
  Ref logger = global(module, "logger");
  Ref r;
  if (logger) r = call_method(logger.get(), "exception", {str("%s").get(), a[0]}, {{"exc_info", a[0]}});
  if (!r && !catch_exception()) return nullptr;
  Py_RETURN_NONE;
}

// --- _deliver_error ----------------------------------------------------------

constexpr char kDeliverErrorDoc[] =
    "Deliver one failure without allowing callback or logging errors to escape.\n\nArgs:\n    on_error: The hook "
    "to call, or None to deliver nothing.\n    error: The typed error to deliver.\n    cause: The caught "
    "exception, set as the error's cause; None in its place when its chain reaches an exception whose text was "
    "withheld.";

PyObject* call_on_error(PyObject* module, PyObject* on_error, PyObject* error);

PyObject* deliver_error(PyObject* module, const Args& a) {
  PyObject* on_error = a[0];
  PyObject* error = a[1];
  if (on_error == Py_None) Py_RETURN_NONE;
  // A cause whose chain reaches an exception whose text was withheld may
  // repeat that text (a hook's `RuntimeError(f"... {e}")`): nothing of it is
  // delivered, and it is withheld in turn wherever it goes next.
  PyObject* cause = a[2];
  if (PyExceptionInstance_Check(cause) && reaches_withheld(cause)) {
    if (mark_withheld(cause) < 0) PyErr_Clear();
    cause = Py_None;
  }
  // Outside any protection: a cause that is not an exception fails here.
  if (setattr(error, "__cause__", cause) < 0) return nullptr;
  // Nor do the hook and the error log run inside such an exception when the
  // caller handles one (a function span that failed to record it): it would
  // be `sys.exception()` there, and what a failing hook raises would chain
  // to it.
  Ref handled = Ref::steal(PyErr_GetHandledException());
  if (handled && reaches_withheld(handled.get())) {
    ExceptBlock outside(Py_None);
    return call_on_error(module, on_error, error);
  }
  return call_on_error(module, on_error, error);
}

// on_error(error); its own failure is logged after the error.
PyObject* call_on_error(PyObject* module, PyObject* on_error, PyObject* error) {
  if (Ref r = call(on_error, {error})) Py_RETURN_NONE;
  Ref hook_exc = catch_exception();
  if (!hook_exc) return nullptr;  // KeyboardInterrupt, SystemExit, ...
  // The catching frame belongs to the traceback, as it would for a Python
  // caller; a hook that could not even be called gets one this way.
  if (PyFrameObject* frame = PyEval_GetFrame()) {
    PyErr_SetRaisedException(hook_exc.release());
    PyTraceBack_Here(frame);
    hook_exc = Ref::steal(PyErr_GetRaisedException());
  }
  Ref default_hook = global(module, "default_on_error");
  if (!default_hook) return nullptr;
  if (!call(default_hook.get(), {error})) return nullptr;
  Ref logger = global(module, "logger");
  Ref logged;
  if (logger)
    logged = call_method(logger.get(), "error", {str("on_error failed. Correct the on_error hook.").get()},
                         {{"exc_info", hook_exc.get()}});
  if (!logged && !catch_exception()) return nullptr;
  Py_RETURN_NONE;
}

// --- module body -------------------------------------------------------------

constexpr const char* kImports[] = {
    "import logging",
    "from typing import Callable",
    "from brenn_core.exceptions import BaseError",
    "from opentelemetry.instrumentation.dependencies import DependencyConflict",
};

constexpr Constant kLogger[] = {{"logger", "logging.getLogger(__name__)"}};

constexpr Constant kConstants[] = {{"OnErrorHook", "Callable[[OxloObservabilityError], None]"}};

constexpr FunctionDef kFunctions[] = {
    {{"default_on_error", {{"error"}}}, default_on_error, kDefaultOnErrorDoc},
    {{"_deliver_error", {{"on_error"}, {"error"}, {"cause"}}}, deliver_error, kDeliverErrorDoc},
};

int exec_errors(PyObject* m) {
  if (bind_imports(m, kImports) < 0 || bind_constants(m, kLogger) < 0) return -1;
  if (define_OxloObservabilityError(m) < 0) return -1;
  for (const ErrorClass& e : kErrors)
    if (define_error(m, e) < 0) return -1;
  if (bind_constants(m, kConstants) < 0) return -1;
  return bind_functions(m, kFunctions);
}

}  // namespace

OXLO_MODULE(errors, "Custom exceptions for oxlo-observability.", exec_errors)
