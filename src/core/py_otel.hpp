// The current OpenTelemetry context's flags that tell instrumentations to
// stay out of a call: the SDK's span processors set one around `export()`,
// and the library's own telemetry traffic (a backend's send, the NER post)
// runs under it, so that tracing it never feeds itself. Part of the layer
// that modules reach through py.hpp.
#pragma once

#include "py_call.hpp"
#include "py_ref.hpp"

namespace oxlo::py {

class Suppression {
 public:
  enum Scope { kAny, kHttp };

  // Reads the keys and how to read the current context, once per module.
  // When the runtime context is OpenTelemetry's own ContextVar runtime, a
  // read is one ContextVar lookup; any other runtime is asked through
  // `get_current()`. -1 with an exception on failure.
  int load() {
    Ref ctx_mod = import("opentelemetry.context");
    if (!ctx_mod) return -1;
    key_ = getattr(ctx_mod.get(), "_SUPPRESS_INSTRUMENTATION_KEY");
    http_key_ = key_ ? getattr(ctx_mod.get(), "_SUPPRESS_HTTP_INSTRUMENTATION_KEY") : Ref();
    // The plain key older instrumentations still set.
    plain_key_ = http_key_ ? str("suppress_instrumentation") : Ref();
    get_current_ = plain_key_ ? getattr(ctx_mod.get(), "get_current") : Ref();
    Ref runtime = get_current_ ? getattr(ctx_mod.get(), "_RUNTIME_CONTEXT") : Ref();
    Ref cls = runtime ? import_from("opentelemetry.context.contextvars_context", "ContextVarsRuntimeContext") : Ref();
    if (!cls) return -1;
    var_ = Ref();
    if ((PyObject*)Py_TYPE(runtime.get()) == cls.get()) {
      Ref var = getattr(runtime.get(), "_current_context");
      if (!var) return -1;
      if (PyContextVar_CheckExact(var.get())) var_ = std::move(var);
    }
    return 0;
  }

  // 1 when the current context tells instrumentations (of HTTP calls, for
  // `kHttp`) to stay out, 0 when not, -1 with an exception.
  int active(Scope scope = kAny) const {
    Ref ctx = current();
    if (!ctx) return -1;
    if (!PyDict_Check(ctx.get())) return 0;
    int on = flag(ctx.get(), key_.get());
    if (on == 0) on = flag(ctx.get(), plain_key_.get());
    if (on == 0 && scope == kHttp) on = flag(ctx.get(), http_key_.get());
    return on;
  }

  // Makes the current context one that tells every instrumentation, HTTP
  // ones included, to stay out; the token for `leave`, or null with an
  // exception.
  Ref enter() const {
    Ref ctx = current();
    if (!ctx) return {};
    Ref ctx_mod = import("opentelemetry.context");
    if (!ctx_mod) return {};
    for (PyObject* key : {key_.get(), plain_key_.get(), http_key_.get()}) {
      ctx = call_method(ctx_mod.get(), "set_value", {key, Py_True, ctx.get()});
      if (!ctx) return {};
    }
    return call_method(ctx_mod.get(), "attach", {ctx.get()});
  }

  // Restores the context `enter` replaced; -1 with an exception.
  static int leave(PyObject* token) {
    Ref ctx_mod = import("opentelemetry.context");
    return ctx_mod && call_method(ctx_mod.get(), "detach", {token}) ? 0 : -1;
  }

  // `fn(*args, **kwargs)` inside `enter()`, the caller's context restored
  // after it, also when it fails (its exception wins over one from
  // restoring). `kwargs` may be null.
  Ref run(PyObject* fn, PyObject* args, PyObject* kwargs) const {
    Ref token = enter();
    if (!token) return {};
    Ref result = Ref::steal(PyObject_Call(fn, args, kwargs));
    PyObject* raised = result ? nullptr : PyErr_GetRaisedException();
    if (leave(token.get()) < 0) {
      if (!raised) return {};
      PyErr_Clear();
    }
    if (raised) PyErr_SetRaisedException(raised);
    return result;
  }

  template <class V>
  void visit(V&& v) {
    v(key_);
    v(http_key_);
    v(plain_key_);
    v(get_current_);
    v(var_);
  }

 private:
  Ref current() const {
    if (var_) {
      PyObject* value = nullptr;
      if (PyContextVar_Get(var_.get(), nullptr, &value) < 0) return {};
      if (value) return Ref::steal(value);
    }
    if (!get_current_) {
      PyErr_SetString(PyExc_RuntimeError, "the OpenTelemetry context is not loaded");
      return {};
    }
    return call(get_current_.get());
  }

  static int flag(PyObject* ctx, PyObject* key) {
    PyObject* value = nullptr;
    int found = PyDict_GetItemRef(ctx, key, &value);
    if (found <= 0) return found;
    Ref held = Ref::steal(value);
    if (value == Py_True) return 1;
    if (value == Py_False || value == Py_None) return 0;
    return PyObject_IsTrue(value);
  }

  Ref key_, http_key_, plain_key_, get_current_, var_;
};

}  // namespace oxlo::py
