// Package module: the Sentry backend's public face, with the deprecated
// compatibility entry `chain_before_send_transaction`.
#include "py.hpp"

#include <cstddef>

using namespace oxlo::py;

namespace {

constexpr const char* kDeprecation =
    "chain_before_send_transaction is an internal implementation detail. Pass your hook via "
    "SentryBackendConfig(before_send_transaction=...) and configure masking via "
    "TelemetryConfig(masking_config=...) instead of calling it directly.";

// --- deprecated callables ----------------------------------------------------------------

// What `typing_extensions.deprecated(message)` makes of a function: a wrapper
// that warns on every call, attributed to the caller's line, then calls it.
// A builtin takes no attributes, so the wrapper is an object of its own with
// the wrapped function's names, `__wrapped__` and `__deprecated__`.
struct Deprecated {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* wrapped;
  PyObject* message;
};

PyObject* deprecated_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<Deprecated*>(callable);
  Ref text = Ref::steal(PyObject_Str(self->message));
  if (!text) return nullptr;
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (!utf8 || PyErr_WarnEx(PyExc_DeprecationWarning, utf8, 1) < 0) return nullptr;
  return PyObject_Vectorcall(self->wrapped, args, nargsf, kwnames);
}

int deprecated_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<Deprecated*>(obj);
  Py_VISIT(Py_TYPE(obj));
  Py_VISIT(self->wrapped);
  Py_VISIT(self->message);
  return PyObject_VisitManagedDict(obj, visit, arg);
}

int deprecated_clear(PyObject* obj) {
  auto* self = reinterpret_cast<Deprecated*>(obj);
  Py_CLEAR(self->wrapped);
  Py_CLEAR(self->message);
  PyObject_ClearManagedDict(obj);
  return 0;
}

PyObject* deprecated_repr(PyObject* obj) {
  auto* self = reinterpret_cast<Deprecated*>(obj);
  return PyUnicode_FromFormat("<deprecated %R>", self->wrapped);
}

PyMemberDef deprecated_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Deprecated, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef deprecated_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot deprecated_slots[] = {{Py_tp_getset, deprecated_getset},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<deprecated_clear>)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(deprecated_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(deprecated_clear)},
                                  {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                  {Py_tp_repr, reinterpret_cast<void*>(deprecated_repr)},
                                  {Py_tp_members, deprecated_members},
                                  {0, nullptr}};

PyType_Spec deprecated_spec = {"oxlo_observability.traces.backend.sentry._DeprecatedFunction", sizeof(Deprecated), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               deprecated_slots};

struct PackageState {
  Ref deprecated_type;
  template <class V>
  void visit(V&& v) {
    v(deprecated_type);
  }
};

Ref deprecate(PyObject* type, PyObject* fn, PyObject* message) {
  auto* self = PyObject_GC_New(Deprecated, reinterpret_cast<PyTypeObject*>(type));
  if (!self) return {};
  self->vectorcall = deprecated_call;
  self->wrapped = Py_NewRef(fn);
  self->message = Py_NewRef(message);
  PyObject_GC_Track(self);
  Ref wrapper = Ref::steal(reinterpret_cast<PyObject*>(self));
  // functools.wraps: __module__, __name__, __qualname__, __doc__, __wrapped__.
  Ref update_wrapper = import_from("functools", "update_wrapper");
  if (!update_wrapper || !call(update_wrapper.get(), {wrapper.get(), fn})) return {};
  if (setattr(wrapper.get(), "__deprecated__", message) < 0) return {};
  return wrapper;
}

// --- chain_before_send_transaction ----------------------------------------------------------

const Signature chain_sig("chain_before_send_transaction",
                          {{"user_before_send_transaction"}, opt("masking_config", "None")});

PyObject* chain_before_send_transaction(PyObject* m, const Args& a) {
  Ref chain = global(m, "_chain_before_send_transaction");
  if (!chain) return nullptr;
  return call(chain.get(), {a[0], a.get(1, Py_None), Py_None}).release();
}

int exec_package(PyObject* m) {
  PackageState* checked = state<PackageState>(m);
  if (!checked) return -1;
  PackageState& s = *checked;
  if (import_from_into(m, "typing", {"Callable"}) < 0) return -1;
  if (import_from_into(m, "sentry_sdk.types", {"Event", "Hint"}) < 0) return -1;
  if (import_from_into(m, "typing_extensions", {"deprecated"}) < 0) return -1;
  if (import_from_into(m, "oxlo_observability.traces.backend.sentry.postprocess.chain",
                       {"_chain_before_send_transaction"}) < 0)
    return -1;
  if (import_from_into(m, "oxlo_observability.traces.backend.sentry.sentry", {"SentryBackendConfig", "init_sentry"}) <
      0)
    return -1;
  if (import_from_into(m, "oxlo_observability.traces.masking.config", {"CompiledMaskingConfig"}) < 0) return -1;

  s.deprecated_type = Ref::steal(PyType_FromModuleAndSpec(m, &deprecated_spec, nullptr));
  if (!s.deprecated_type) return -1;
  Ref fn = function<chain_sig, chain_before_send_transaction>(
      m, "Compose a before_send_transaction hook from an application hook and a masking policy.\n\n"
         "Deprecated: an internal implementation detail. Pass your hook via\n"
         "SentryBackendConfig(before_send_transaction=...) and configure masking via\n"
         "TelemetryConfig(masking_config=...).\n\nArgs:\n    user_before_send_transaction: The application's hook, "
         "or None.\n    masking_config: The compiled masking policy, or None.\n\nReturns:\n    The composed hook; "
         "its stage failures are neither delivered nor logged.");
  if (!fn) return -1;
  if (bind(m, "chain_before_send_transaction", deprecate(s.deprecated_type.get(), fn.get(), str(kDeprecation).get())) <
      0)
    return -1;

  Ref all = Ref::steal(PyList_New(0));
  if (!all) return -1;
  for (const char* name : {"SentryBackendConfig", "chain_before_send_transaction", "init_sentry"})
    if (PyList_Append(all.get(), str(name).get()) < 0) return -1;
  return bind(m, "__all__", all);
}

}  // namespace

OXLO_MODULE_WITH_STATE(sentry, "Sentry export backend.", exec_package, PackageState)
