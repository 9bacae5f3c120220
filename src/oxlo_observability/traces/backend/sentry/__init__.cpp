// Package module: the Sentry backend's public face, with the deprecated
// compatibility entry `chain_before_send_transaction`.
#include "py.hpp"

using namespace oxlo::py;

namespace {

// --- chain_before_send_transaction ----------------------------------------------------------

constexpr char kChainDoc[] =
    "Compose a before_send_transaction hook from an application hook and a masking policy.\n\n"
    "Deprecated: an internal implementation detail. Pass your hook via\n"
    "SentryBackendConfig(before_send_transaction=...) and configure masking via\n"
    "TelemetryConfig(masking_config=...).\n\nArgs:\n    user_before_send_transaction: The application's hook, "
    "or None.\n    masking_config: The compiled masking policy, or None.\n\nReturns:\n    The composed hook; "
    "its stage failures are neither delivered nor logged.";

// Forwards the hook, and None for masking_config when it is omitted, to the chain module's
// composer. The third argument, on_error, is always None, so the composed hook hands its stage
// failures to no callback. The composer is looked up in the module's globals on each call.
PyObject* chain_before_send_transaction(PyObject* m, const Args& a) {
  Ref chain = global(m, "_chain_before_send_transaction");
  if (!chain) return nullptr;
  return call(chain.get(), {a[0], a.get(1, Py_None), Py_None}).release();
}

// `@deprecated(message)` over the function, as the decorator statement
// applies it: a wrapper that warns on every call, attributed to the caller's
// line.
constexpr char kDeprecation[] =
    "chain_before_send_transaction is an internal implementation detail. Pass your hook via "
    "SentryBackendConfig(before_send_transaction=...) and configure masking via "
    "TelemetryConfig(masking_config=...) instead of calling it directly.";

// Builds the plain function and then wraps it. deprecated(message) yields a decorator, and calling
// that decorator on the function gives the object bound under the public name.
int define_chain_before_send_transaction(PyObject* m) {
  static constexpr FunctionDef kChain{{"chain_before_send_transaction",
                                       {{"user_before_send_transaction"}, opt("masking_config", "None")}},
                                      chain_before_send_transaction,
                                      kChainDoc};
  Ref fn = make_function(m, kChain);
  // Each step runs only when the step before it produced an object. After any failure every later
  // Ref stays empty, and bind receives an empty Ref with the Python error still set.
  Ref deprecated = fn ? global(m, "deprecated") : Ref();
  Ref decorator = deprecated ? call(deprecated.get(), {str(kDeprecation).get()}) : Ref();
  return bind(m, "chain_before_send_transaction", decorator ? call(decorator.get(), {fn.get()}) : Ref());
}

// --- module body --------------------------------------------------------------------------------

constexpr const char* kImports[] = {
    "from typing import Callable",
    "from sentry_sdk.types import Event, Hint",
    "from typing_extensions import deprecated",
    "from oxlo_observability.traces.backend.sentry.postprocess.chain import _chain_before_send_transaction",
    "from oxlo_observability.traces.backend.sentry.sentry import SentryBackendConfig, init_sentry",
    "from oxlo_observability.traces.masking.config import CompiledMaskingConfig",
};

constexpr Constant kConstants[] = {
    {"__all__", "['SentryBackendConfig', 'chain_before_send_transaction', 'init_sentry']"},
};

int exec_package(PyObject* m) {
  // Imports are bound first because the definition step looks up deprecated in the module's
  // globals. __all__ is bound last.
  if (bind_imports(m, kImports) < 0 || define_chain_before_send_transaction(m) < 0) return -1;
  return bind_constants(m, kConstants);
}

}  // namespace

// Registers the module under the name sentry, with exec_package as its body.
OXLO_MODULE(sentry, "Sentry export backend.", exec_package)
