// oxlo_observability.traces.instrument._patch.langgraph_stream_patch: a
// run-time backport of the LangChain instrumentor's fix for LangGraph streams
// that their consumer closes early. The async graph wrapper records only an
// `Exception` as a span error and detaches its context tokens without
// complaint when a stream is finalised in another context; the callback
// handler counts a `GeneratorExit` as success.
#include "py.hpp"

using namespace oxlo::py;

namespace {

// Import path of the instrumentor package. Every lookup of its patch module, callback module and
// instrumentor class starts from this string.
constexpr const char* kLangchain = "opentelemetry.instrumentation.langchain";

// relay_type: one graph stream's set-up, relay and clean-up;
// stream_kernel: the async generator function that drives a relay.
#define PATCH_STATE(X) \
  X(Ref, relay_type)   \
  X(Ref, stream_kernel)
// Per-module state holding the relay type and the compiled kernel. Both are filled in
// `exec_patch`, and `async_wrapper` refuses to run if either is empty.
OXLO_STATE(PatchState, PATCH_STATE)

// `bool(obj)` as a C result: 1, 0, or -1 with an exception set.
int truth(const Ref& obj) { return obj ? PyObject_IsTrue(obj.get()) : -1; }

// Rebinds a module global, so Python code that reads `_applied` or `_revert` through the module
// sees the new value. Returns `setattr`'s result, which is negative with an exception set on
// failure.
int set_global(PyObject* module, const Name& name, PyObject* value) { return setattr(module, name, value); }

// `logger.<level>(fmt, *args)`.
bool log(PyObject* module, const char* level, const char* fmt, std::initializer_list<PyObject*> args,
         std::initializer_list<Kw> kwargs = {}) {
  // The `logger` global is fetched on every call, so the message goes to whatever object the
  // module holds at that moment. Any failure in this function returns false with the exception
  // left set.
  Ref logger = global(module, "logger");
  if (!logger) return false;
  Ref method = getattr(logger.get(), level);
  if (!method) return false;
  Ref text = str(fmt);
  if (!text) return false;
  // The format string takes one slot and each argument one more, so two arguments give a
  // three-item tuple `(fmt, a, b)`. The formatting itself is left to the logging call.
  Ref argv = Ref::steal(PyTuple_New((Py_ssize_t)args.size() + 1));
  if (!argv) return false;
  // `PyTuple_SET_ITEM` steals a reference, so ownership of the text passes into the tuple.
  PyTuple_SET_ITEM(argv.get(), 0, text.release());
  Py_ssize_t i = 1;
  for (PyObject* a : args) {
    // A null entry stops the call and reports failure instead of putting a null item into the
    // tuple.
    if (!a) return false;
    PyTuple_SET_ITEM(argv.get(), i++, Py_NewRef(a));
  }
  // `kw` stays null when no keywords are given, and `PyObject_Call` accepts null as "no keywords".
  Ref kw;
  if (kwargs.size()) {
    kw = Ref::steal(PyDict_New());
    if (!kw) return false;
    for (const Kw& k : kwargs)
      if (PyDict_SetItem(kw.get(), k.name.get(), k.value) < 0) return false;
  }
  // Only success matters here. The logging method's return value is dropped with the temporary
  // reference.
  return bool(Ref::steal(PyObject_Call(method.get(), argv.get(), kw.get())));
}

// `f(*args, **kwargs)` for an args object that may be any iterable and a
// kwargs object that may be any mapping, as the call syntax accepts.
Ref call_unpacked(PyObject* f, PyObject* args, PyObject* kwargs) {
  // A tuple is passed through borrowed; any other iterable is converted, so `[1, 2]` becomes `(1,
  // 2)`. A non-iterable makes `PySequence_Tuple` raise `TypeError`, which is returned as an empty
  // result.
  Ref tuple = PyTuple_Check(args) ? Ref::borrow(args) : Ref::steal(PySequence_Tuple(args));
  if (!tuple) return {};
  Ref dict;
  // `None` for kwargs means the call gets no keyword arguments at all.
  if (kwargs != Py_None) {
    // An exact dict is reused as it is. Dict subclasses and other mappings are copied into a fresh
    // dict with `PyDict_Merge`, where override=1 lets later keys win.
    if (PyDict_CheckExact(kwargs)) {
      dict = Ref::borrow(kwargs);
    } else {
      dict = Ref::steal(PyDict_New());
      if (!dict || PyDict_Merge(dict.get(), kwargs, 1) < 0) return {};
    }
  }
  // An empty dict is passed as null, the same as having no keywords.
  return Ref::steal(PyObject_Call(f, tuple.get(), dict && PyDict_GET_SIZE(dict.get()) ? dict.get() : nullptr));
}

// Captured values of the replacement factory and of its async wrappers: the
// first slot differs (the package's factory / the wrapper's tracer), the
// rest are the objects the builder imported.
enum Captured : Py_ssize_t { kFirst, kContext, kTrace, kPatch, kSpanHolder, kStatus, kStatusCode, kCount };

// ---------------------------------------------------------------------------
// _safe_detach_context

constexpr char kSafeDetachDoc[] =
    "Detach a context token, ignoring a token made in another context or already used.";

// `from opentelemetry.context import _RUNTIME_CONTEXT`, with the import
// statement's own shortcut for a module already in sys.modules.
Ref runtime_context() {
  // The name object may be null if it could not be created; in that case the error from its
  // creation is returned.
  PyObject* name = Name("opentelemetry.context").get();
  if (!name) return {};
  // `PyImport_GetModule` returns null without an error when the module is not loaded, and null
  // with an error only when the lookup itself failed.
  Ref loaded = Ref::steal(PyImport_GetModule(name));
  if (!loaded) {
    if (PyErr_Occurred()) return {};
    // The module is not loaded yet, so this falls back to a full import of the name.
    return import_from("opentelemetry.context", "_RUNTIME_CONTEXT");
  }
  Ref value = getattr(loaded.get(), "_RUNTIME_CONTEXT");
  // Only a missing attribute falls back to the import path. Any other error from the attribute
  // lookup is returned as it is.
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return import_from("opentelemetry.context", "_RUNTIME_CONTEXT");
  }
  return value;
}

// Returns true after a successful detach or after one of the two tolerated errors, and false with
// the exception left set for anything else. Both the Python-facing function and the relay clean-up
// rely on this.
bool safe_detach(PyObject* token) {
  Ref runtime = runtime_context();
  if (!runtime) return false;
  // The detach call's result is discarded; only whether it raised matters.
  if (Ref r = call_method(runtime.get(), "detach", {token})) return true;
  // A token attached in another context, or already used.
  if (PyErr_ExceptionMatches(PyExc_RuntimeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
    // The error is cleared so the caller sees a plain success with no pending exception.
    PyErr_Clear();
    return true;
  }
  return false;
}

// Python-facing `_safe_detach_context(token)`, which returns None. The token is the first
// argument.
PyObject* safe_detach_context(PyObject*, const Args& a) {
  if (!safe_detach(a[0])) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// One async graph stream. The stream generator is the kernel compiled at
// import:
//
//     with relay:
//         async for item in relay:
//             yield item
//
// `__enter__` is the set-up, `__aiter__` starts the graph's own stream,
// `__anext__` hands on its next-item awaitable, and `__exit__` applies the
// exception rule and cleans up. Only the `yield` itself is Python's.

struct RelayObject {
  PyObject_HEAD
  PyObject* bundle;  // the async wrapper's captured values (tracer first)
  // The callable that `__aiter__` calls with `args` and `kwargs` to produce the graph's own
  // stream.
  PyObject* wrapped;
  PyObject* instance;
  PyObject* args;
  PyObject* kwargs;
  // Set by the set-up. It is ended and cleared by `__exit__` or `undo_setup`, so it is non-null
  // only between a successful set-up and the clean-up.
  PyObject* span;
  // Attached first, holding the flow-key context, and detached last.
  PyObject* outer_token;  // langgraph_ctx
  // Attached last, holding the graph span's context, and detached first.
  PyObject* inner_token;  // graph_span_ctx
  // Null until `__aiter__` runs and again after `__exit__`. While it is null, `__anext__` ends the
  // iteration.
  PyObject* inner;        // the graph stream's async iterator
  // Set only after the whole set-up succeeds. `__exit__` clears it, so a second exit does nothing.
  bool entered;
};

RelayObject* as_relay(PyObject* self) { return reinterpret_cast<RelayObject*>(self); }
// Returns a borrowed item of the captured tuple with no range check. The index must be one of the
// seven `Captured` slots built in `create_graph_invocation_wrapper`.
PyObject* bundled(RelayObject* r, Captured i) { return PyTuple_GET_ITEM(r->bundle, i); }

// The type is visited as well because each instance of a heap type holds a reference to its type.
int relay_traverse(PyObject* self, visitproc visit, void* arg) {
  RelayObject* r = as_relay(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(r->bundle);
  Py_VISIT(r->wrapped);
  Py_VISIT(r->instance);
  Py_VISIT(r->args);
  Py_VISIT(r->kwargs);
  Py_VISIT(r->span);
  Py_VISIT(r->outer_token);
  Py_VISIT(r->inner_token);
  Py_VISIT(r->inner);
  return 0;
}

// Also used by the deallocator through `gc_dealloc<relay_clear>`, so every owned field is released
// on both paths.
int relay_clear(PyObject* self) {
  RelayObject* r = as_relay(self);
  Py_CLEAR(r->bundle);
  Py_CLEAR(r->wrapped);
  Py_CLEAR(r->instance);
  Py_CLEAR(r->args);
  Py_CLEAR(r->kwargs);
  Py_CLEAR(r->span);
  Py_CLEAR(r->outer_token);
  Py_CLEAR(r->inner_token);
  Py_CLEAR(r->inner);
  return 0;
}

// Undo a set-up that failed part-way: end the span, then detach the tokens,
// inner first. Each step runs whatever the others did; the set-up's own
// exception is the one that goes on, unless a step is interrupted by
// something that is not an `Exception`.
void undo_setup(PyObject* self) {
  RelayObject* r = as_relay(self);
  // The set-up's exception is saved first, because the clean-up calls below need a clear error
  // state.
  Ref failure = Ref::steal(PyErr_GetRaisedException());
  Ref interrupt;
  // Each failed step takes its own exception off the error state. Only the first one that is not
  // an `Exception`, such as `KeyboardInterrupt`, is kept; ordinary `Exception` failures from the
  // steps are dropped.
  auto step = [&](bool ok) {
    if (ok) return;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!interrupt && exc && !PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) interrupt = exc;
  };
  // The steps run in this order: the span, then the inner token, then the outer token. A failure
  // in one step does not skip the others.
  if (r->span) step(bool(call_method(r->span, "end")));
  if (r->inner_token) step(safe_detach(r->inner_token));
  if (r->outer_token) step(safe_detach(r->outer_token));
  // The fields are cleared so the relay holds no stale span or tokens, and `relay_enter`'s guard
  // sees it as unstarted again.
  Py_CLEAR(r->span);
  Py_CLEAR(r->inner_token);
  Py_CLEAR(r->outer_token);
  // For example, if the set-up raised `ValueError` and `end()` raised `RuntimeError`, the
  // `ValueError` goes on. If `end()` raised `KeyboardInterrupt` instead, that goes on in its
  // place.
  PyErr_SetRaisedException(interrupt ? interrupt.release() : failure.release());
}

// Attaches the flow context, starts the graph span, then attaches the span's context. Returns
// false with an exception set; after the outer token is stored, every failure goes through
// `undo_setup` first.
bool relay_setup(PyObject* self) {
  RelayObject* r = as_relay(self);
  // Borrowed pointers, kept alive by `r->bundle` for the whole set-up.
  PyObject* tracer = bundled(r, kFirst);
  PyObject* context = bundled(r, kContext);
  PyObject* trace = bundled(r, kTrace);
  PyObject* patch = bundled(r, kPatch);

  Ref get_name = getattr(patch, "_get_graph_name");
  if (!get_name) return false;
  // The graph name comes from the patch module's helper, called with the instance, args and
  // kwargs.
  Ref graph_name = call(get_name.get(), {r->instance, r->args, r->kwargs});
  if (!graph_name) return false;
  Ref flow_key = getattr(patch, "LANGGRAPH_FLOW_KEY");
  if (!flow_key) return false;
  // `set_value` builds a new context from the current one, and `attach` makes it current and
  // returns the token.
  Ref flow_ctx = call_method(context, "set_value", {flow_key.get(), graph_name.get()});
  if (!flow_ctx) return false;
  Ref outer = call_method(context, "attach", {flow_ctx.get()});
  if (!outer) return false;
  // The token is stored before anything else can fail, so `undo_setup` can detach it.
  r->outer_token = outer.release();

  // From here on a failure undoes what was done.
  PyObject* empty = Name("").get();
  // This is `format(graph_name, "")`, as an f-string would render it, so a name `planner` gives
  // `invoke_agent planner`. If any piece is missing, the later `Ref`s stay empty and the span
  // check below takes the undo path.
  Ref shown = empty ? Ref::steal(PyObject_Format(graph_name.get(), empty)) : Ref();
  PyObject* prefix = Name("invoke_agent ").get();
  Ref span_name = shown && prefix ? Ref::steal(PyUnicode_Concat(prefix, shown.get())) : Ref();
  Ref span = span_name ? call_method(tracer, "start_span", {span_name.get()}) : Ref();
  // The comma operator runs the undo and then returns false.
  if (!span) return undo_setup(self), false;
  r->span = span.release();

  Ref set_attrs = getattr(patch, "_set_graph_span_attributes");
  // The helper gets span, instance, graph name, kwargs and args, in that order.
  if (!set_attrs || !call(set_attrs.get(), {r->span, r->instance, graph_name.get(), r->kwargs, r->args}))
    return undo_setup(self), false;
  Ref span_ctx = call_method(trace, "set_span_in_context", {r->span});
  if (!span_ctx) return undo_setup(self), false;
  // Each holder gets its own new, empty children list.
  Ref children = Ref::steal(PyList_New(0));
  if (!children) return undo_setup(self), false;
  // The holder's token is None; the relay, not the holder, keeps the token that is attached below.
  Ref holder = call(bundled(r, kSpanHolder), {},
                    {{"span", r->span},
                     {"token", Py_None},
                     {"context", span_ctx.get()},
                     {"children", children.get()},
                     {"workflow_name", graph_name.get()},
                     {"entity_name", graph_name.get()},
                     {"entity_path", graph_name.get()}});
  if (!holder) return undo_setup(self), false;
  Ref span_key = getattr(patch, "LANGGRAPH_GRAPH_SPAN_KEY");
  // Layered on `span_ctx` rather than on the current context. The chain is span context, then the
  // holder under the graph-span key, then the pending flag, and the result is attached.
  Ref ctx = span_key ? call_method(context, "set_value", {span_key.get(), holder.get(), span_ctx.get()}) : Ref();
  if (!ctx) return undo_setup(self), false;
  Ref pending_key = getattr(patch, "LANGGRAPH_FIRST_CHILD_PENDING_KEY");
  // The pending flag is stored as a one-item list holding `True`.
  Ref pending = Ref::steal(PyList_New(1));
  if (!pending_key || !pending) return undo_setup(self), false;
  PyList_SET_ITEM(pending.get(), 0, Py_NewRef(Py_True));
  ctx = call_method(context, "set_value", {pending_key.get(), pending.get(), ctx.get()});
  if (!ctx) return undo_setup(self), false;
  Ref inner = call_method(context, "attach", {ctx.get()});
  if (!inner) return undo_setup(self), false;
  // The inner token is stored last, so on success the span and both tokens are all set.
  r->inner_token = inner.release();
  return true;
}

// Entry point of `with relay:`. A relay with `entered`, a span or an outer token already set has
// started once and is refused. Returns the relay itself.
PyObject* relay_enter(PyObject* self, PyObject*) {
  RelayObject* r = as_relay(self);
  if (r->entered || r->span || r->outer_token) {
    PyErr_SetString(PyExc_RuntimeError, "graph stream already started");
    return nullptr;
  }
  if (!relay_setup(self)) return nullptr;
  // Set only after a full set-up, so `__exit__` does nothing for a relay whose set-up failed.
  r->entered = true;
  return Py_NewRef(self);
}

// Protected from here: the graph's own stream and each of its items.
PyObject* relay_aiter(PyObject* self) {
  RelayObject* r = as_relay(self);
  // Calls the wrapped stream function, unpacking args and kwargs as call syntax would. This runs
  // inside the kernel's `with`, so errors raised here reach `__exit__` and are recorded on the
  // span.
  Ref stream = call_unpacked(r->wrapped, r->args, r->kwargs);
  if (!stream) return nullptr;
  PyTypeObject* tp = Py_TYPE(stream.get());
  // These checks mirror what `async for` does with a stream, using the same error messages.
  if (!tp->tp_as_async || !tp->tp_as_async->am_aiter) {
    PyErr_Format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s", tp->tp_name);
    return nullptr;
  }
  Ref it = Ref::steal(tp->tp_as_async->am_aiter(stream.get()));
  if (!it) return nullptr;
  PyTypeObject* it_tp = Py_TYPE(it.get());
  if (!it_tp->tp_as_async || !it_tp->tp_as_async->am_anext) {
    PyErr_Format(PyExc_TypeError,
                 "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
                 it_tp->tp_name);
    return nullptr;
  }
  // Replaces any iterator left over from an earlier `__aiter__` call.
  Py_XSETREF(r->inner, it.release());
  return Py_NewRef(self);
}

PyObject* relay_anext(PyObject* self) {
  RelayObject* r = as_relay(self);
  // A relay never iterated, or already exited, simply ends the `async for`.
  if (!r->inner) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }
  // The inner iterator's awaitable is passed straight through. Its items and exceptions surface in
  // the kernel's loop, inside the `with`.
  return Py_TYPE(r->inner)->tp_as_async->am_anext(r->inner);
}

// The exception rule, then the clean-up: end the span, detach the inner token,
// then the outer one. Each step runs whatever the others did, so a failing
// `end()` never leaves the stream's context attached for its consumer. The
// first failure then goes on in place of the exception in flight, as a
// `finally` block's would, unless a later step is interrupted by something
// that is not an `Exception`.
PyObject* relay_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  RelayObject* r = as_relay(self);
  // The graph's stream is released, never closed.
  Py_CLEAR(r->inner);
  // Without a completed set-up there is nothing to record or clean up. Returning False leaves any
  // exception in flight untouched.
  if (!r->entered) Py_RETURN_FALSE;
  r->entered = false;
  // The `__exit__` arguments are type, value and traceback; the exception value is the second one.
  PyObject* exc = nargs >= 2 ? args[1] : Py_None;
  Ref error;
  // Only `Exception` subclasses mark the span as an error. A consumer that closes early throws
  // `GeneratorExit` at the kernel's `yield`, which is a `BaseException`, so the span simply ends
  // with no error status.
  if (exc != Py_None && PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
    // Builds `Status(StatusCode.ERROR, str(exc))` from the captured classes.
    Ref status_code = getattr(bundled(r, kStatusCode), "ERROR");
    Ref description = Ref::steal(PyObject_Str(exc));
    Ref status = status_code && description
                     ? call(bundled(r, kStatus), {status_code.get(), description.get()})
                     : Ref();
    bool ok = status && call_method(r->span, "set_status", {status.get()}) &&
              call_method(r->span, "record_exception", {exc});
    // A failure while recording the error becomes the exception to raise, unless the clean-up
    // later produces its own.
    if (!ok) error = Ref::steal(PyErr_GetRaisedException());
  }
  // Ownership moves into local `Ref`s and the fields are nulled before any call, so no step can
  // leave a stale span or token behind.
  Ref span = Ref::steal(std::exchange(r->span, nullptr));
  Ref inner = Ref::steal(std::exchange(r->inner_token, nullptr));
  Ref outer = Ref::steal(std::exchange(r->outer_token, nullptr));
  Ref cleanup_error;
  // The first failure is kept. A later failure replaces it only when the later one is not an
  // `Exception` and the kept one is, and the kept one then becomes its `__context__`. For example,
  // `end()` raising `ValueError` and a detach raising `KeyboardInterrupt` gives a
  // `KeyboardInterrupt` chained on the `ValueError`.
  auto step = [&](bool ok) {
    if (ok) return;
    Ref failure = Ref::steal(PyErr_GetRaisedException());
    if (cleanup_error && (!failure || PyErr_GivenExceptionMatches(failure.get(), PyExc_Exception) ||
                          !PyErr_GivenExceptionMatches(cleanup_error.get(), PyExc_Exception)))
      return;
    if (cleanup_error && failure) PyException_SetContext(failure.get(), cleanup_error.release());
    cleanup_error = std::move(failure);
  };
  step(bool(call_method(span.get(), "end")));
  // `safe_detach` already swallows the two tolerated detach errors, so only other failures reach
  // `step`.
  step(safe_detach(inner.get()));
  step(safe_detach(outer.get()));
  // A clean-up failure takes precedence over a failure while recording the error.
  if (cleanup_error) error = std::move(cleanup_error);
  if (error) {
    PyErr_SetRaisedException(error.release());
    return nullptr;
  }
  // False never suppresses the exception in flight; the `with` statement re-raises it on its own.
  Py_RETURN_FALSE;
}

// `__exit__` uses the fast-call convention and is cast through a plain function pointer to fit the
// `PyCFunction` field.
PyMethodDef relay_methods[] = {
    {"__enter__", reinterpret_cast<PyCFunction>(&relay_enter), METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&relay_exit)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The `am_aiter` and `am_anext` slots let the relay itself be the target of the kernel's `async
// for`.
PyType_Slot relay_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&relay_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&relay_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<relay_clear>)},
    {Py_tp_methods, relay_methods},
    {Py_am_aiter, reinterpret_cast<void*>(&relay_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(&relay_anext)},
    {0, nullptr}};

// Python code cannot instantiate the type; only `async_wrapper` creates relays, through
// `PyObject_GC_New`.
PyType_Spec relay_spec = {"oxlo_observability.traces.instrument._patch.langgraph_stream_patch._GraphStream",
                          sizeof(RelayObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                              Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          relay_slots};

// The `with` surrounds the loop, so `__exit__` runs when the stream ends, when it raises, and when
// the generator is closed at its `yield`.
const char kKernelSource[] =
    "async def async_wrapper(relay):\n"
    "    with relay:\n"
    "        async for item in relay:\n"
    "            yield item\n";

// ---------------------------------------------------------------------------
// The replacement factory and its async wrapper

constexpr char kAsyncWrapperDoc[] =
    "Wrapper for Pregel.astream - yields from the async generator while managing span lifecycle.";

// async_wrapper(wrapped, instance, args, kwargs), closing over the tracer and
// the objects the builder imported.
PyObject* async_wrapper(PyObject* module, const Args& a) {
  // The state belongs to the module the wrapper function was bound to.
  PatchState* checked = state<PatchState>(module);
  if (!checked) return nullptr;
  PatchState& st = *checked;
  // Empty slots mean the state was never filled or has since been cleared. In that case the call
  // raises `SystemError` rather than using a null pointer.
  if (!st.relay_type || !st.stream_kernel) {
    PyErr_SetString(PyExc_SystemError, "langgraph_stream_patch module state is gone");
    return nullptr;
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(st.relay_type.get());
  // `PyObject_GC_New` runs no initialiser, so every field is set explicitly below.
  RelayObject* r = PyObject_GC_New(RelayObject, tp);
  if (!r) return nullptr;
  // The captured tuple holds the tracer first, followed by the six imported objects.
  r->bundle = Py_NewRef(a.captured());
  r->wrapped = Py_NewRef(a[0]);
  r->instance = Py_NewRef(a[1]);
  r->args = Py_NewRef(a[2]);
  r->kwargs = Py_NewRef(a[3]);
  // The lazily filled fields start as null, so traverse, clear and the enter guard all see an
  // unstarted relay.
  r->span = r->outer_token = r->inner_token = r->inner = nullptr;
  r->entered = false;
  Ref relay = Ref::steal(reinterpret_cast<PyObject*>(r));
  // Tracking starts only after every field is set, so the collector never visits uninitialised
  // pointers.
  PyObject_GC_Track(relay.get());
  // Calling the kernel only creates the async generator. The set-up and the graph's stream start
  // when the consumer first iterates it.
  return call(st.stream_kernel.get(), {relay.get()}).release();
}

// The qualname names this as a function nested in the factory, inside the builder.
constexpr FunctionDef kAsyncWrapper{
    {"async_wrapper", {{"wrapped"}, {"instance"}, {"args"}, {"kwargs"}}},
    async_wrapper,
    kAsyncWrapperDoc,
    "_build_patched_factory.<locals>.create_graph_invocation_wrapper.<locals>.async_wrapper"};

// create_graph_invocation_wrapper(tracer, is_async=False, *_a, **_kw),
// closing over the package's own factory and the objects the builder
// imported.
PyObject* create_graph_invocation_wrapper(PyObject* module, const Args& a) {
  PyObject* tracer = a[0];
  PyObject* is_async = a.get(1, Py_False);
  // Evaluated as `if is_async:` would be; an error from the truth test is returned.
  int wants_async = PyObject_IsTrue(is_async);
  if (wants_async < 0) return nullptr;
  if (wants_async) {
    // The tracer takes the first slot, and the six imported objects are copied from the factory's
    // own captures in `Captured` order.
    return make_closure(module, kAsyncWrapper,
                        {tracer, a.captured(kContext), a.captured(kTrace), a.captured(kPatch),
                         a.captured(kSpanHolder), a.captured(kStatus), a.captured(kStatusCode)})
        .release();
  }
  // The package's own factory, for Pregel.stream and anything else.
  PyObject* extra = a.args();
  // Extra positional arguments go through unchanged after the tracer and `is_async`, so a call
  // `(t, False, x)` becomes `original(t, False, x)`.
  Py_ssize_t n = PyTuple_GET_SIZE(extra);
  Ref positional = Ref::steal(PyTuple_New(n + 2));
  if (!positional) return nullptr;
  PyTuple_SET_ITEM(positional.get(), 0, Py_NewRef(tracer));
  PyTuple_SET_ITEM(positional.get(), 1, Py_NewRef(is_async));
  for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(positional.get(), i + 2, Py_NewRef(PyTuple_GET_ITEM(extra, i)));
  PyObject* kwargs = a.kwargs();
  // In the factory's own captures, the first slot is the original factory. An empty kwargs dict is
  // passed as null.
  return PyObject_Call(a.captured(kFirst), positional.get(), PyDict_GET_SIZE(kwargs) ? kwargs : nullptr);
}

// The variadic parameters let the factory accept any call the instrumentor makes, forwarding the
// extras on the synchronous path.
constexpr FunctionDef kFactory{
    {"create_graph_invocation_wrapper", {{"tracer"}, opt("is_async", "False"), var_args("_a"), var_kw("_kw")}},
    create_graph_invocation_wrapper,
    nullptr,
    "_build_patched_factory.<locals>.create_graph_invocation_wrapper"};

constexpr char kBuildFactoryDoc[] =
    "Build a replacement for the instrumentor's graph-invocation wrapper factory.\n\nThe asynchronous "
    "wrapper is rewritten; a synchronous wrapper comes from the original factory.";



// Every object the wrappers need is imported once, at build time. A failing import stops the build
// before anything is rebound.
PyObject* build_patched_factory(PyObject* module, const Args& a) {
  Ref context = import("opentelemetry.context");
  if (!context) return nullptr;
  Ref trace = import("opentelemetry.trace");
  if (!trace) return nullptr;
  Ref patch = import_from(kLangchain, "patch");
  if (!patch) return nullptr;
  Ref span_holder = import_from("opentelemetry.instrumentation.langchain.span_utils", "SpanHolder");
  if (!span_holder) return nullptr;
  Ref status = import_from("opentelemetry.trace", "Status");
  // The imports are chained, so the first one that fails leaves the rest as empty `Ref`s and the
  // build returns its error.
  Ref status_code = status ? import_from("opentelemetry.trace", "StatusCode") : Ref();
  Ref tracer_cls = status_code ? import_from("opentelemetry.trace", "Tracer") : Ref();
  if (!tracer_cls) return nullptr;
  // The order of the captured values must match `Captured`, with the original factory in the first
  // slot.
  Ref factory = make_closure(module, kFactory,
                             {a[0], context.get(), trace.get(), patch.get(), span_holder.get(), status.get(),
                              status_code.get()});
  if (!factory) return nullptr;
  // Annotations are given as strings, as they would be under postponed evaluation.
  Ref annotations = Ref::steal(Py_BuildValue("{ssss}", "tracer", "Tracer", "is_async", "bool"));
  if (!annotations || setattr(factory.get(), "__annotations__", annotations.get()) < 0) return nullptr;
  return factory.release();
}

// ---------------------------------------------------------------------------
// The callback handler's error path

enum HandlerCaptured : Py_ssize_t { kCallbackModule, kHandlerContext, kReplaced };

// _handle_error(self, error, run_id, parent_run_id=None, **kwargs), closing
// over the callback module, the context API and the method it replaces.
PyObject* handle_error(PyObject*, const Args& a) {
  PyObject* self = a[0];
  PyObject* error = a[1];
  PyObject* run_id = a[2];
  PyObject* parent_run_id = a.get(3, Py_None);
  PyObject* callback_module = a.captured(kCallbackModule);
  Ref key = getattr(callback_module, "_SUPPRESS_INSTRUMENTATION_KEY");
  if (!key) return nullptr;
  // The suppression flag is read from the current context on every call.
  Ref suppressed = call_method(a.captured(kHandlerContext), "get_value", {key.get()});
  if (!suppressed) return nullptr;
  // Only a `GeneratorExit` with instrumentation not suppressed takes the new path. Every other
  // error, and a suppressed `GeneratorExit`, goes to the replaced method.
  if (PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(PyExc_GeneratorExit))) {
    int is_suppressed = truth(suppressed);
    if (is_suppressed < 0) return nullptr;
    if (!is_suppressed) {
      // A consumer closing its stream early is a finished run, not a failure.
      Ref span = call_method(self, "_get_span", {run_id});
      if (!span) return nullptr;
      Ref set_attribute = getattr(callback_module, "_set_span_attribute");
      Ref attributes = set_attribute ? getattr(callback_module, "SpanAttributes") : Ref();
      Ref status_name = attributes ? getattr(attributes.get(), "GEN_AI_TASK_STATUS") : Ref();
      Ref success = str("success");
      if (!status_name || !success ||
          !call(set_attribute.get(), {span.get(), status_name.get(), success.get()}))
        return nullptr;
      if (!call_method(self, "_end_span", {span.get(), run_id})) return nullptr;
      Py_RETURN_NONE;
    }
  }
  // The original is called as a plain function with `self` first, because it was read from the
  // class. `parent_run_id` defaults to None.
  Ref positional = Ref::steal(PyTuple_Pack(4, self, error, run_id, parent_run_id));
  if (!positional) return nullptr;
  PyObject* kwargs = a.kwargs();
  return PyObject_Call(a.captured(kReplaced), positional.get(), kwargs && PyDict_GET_SIZE(kwargs) ? kwargs : nullptr);
}

constexpr FunctionDef kHandleError{
    {"_handle_error", {{"self"}, {"error"}, {"run_id"}, opt("parent_run_id", "None"), var_kw("kwargs")}},
    handle_error,
    nullptr,
    "_patch_callback_handler.<locals>._handle_error"};

// _restore_handler(), closing over the handler class and its own method.
PyObject* restore_handler(PyObject*, const Args& a) {
  // Puts the original method back on the class. Slot 0 holds the class and slot 1 holds the
  // method.
  if (setattr(a.captured(0), "_handle_error", a.captured(1)) < 0) return nullptr;
  Py_RETURN_NONE;
}

constexpr FunctionDef kRestoreHandler{
    {"_restore_handler", {}}, restore_handler, nullptr, "_patch_callback_handler.<locals>._restore_handler"};

constexpr char kPatchHandlerDoc[] =
    "Make the callback handler count GeneratorExit as a successful run.\n\nReturns a callable that "
    "restores the handler, or None when it is already patched.";

PyObject* patch_callback_handler(PyObject* module, const Args&) {
  Ref context = import("opentelemetry.context");
  if (!context) return nullptr;
  Ref callback_module = import_from(kLangchain, "callback_handler");
  if (!callback_module) return nullptr;
  Ref handler_cls = getattr(callback_module.get(), "TraceloopCallbackHandler");
  if (!handler_cls) return nullptr;
  Ref replaced = getattr(handler_cls.get(), "_handle_error");
  if (!replaced) return nullptr;
  // A true `__oxlo_patched__` on the current method means the replacement is already installed. A
  // missing attribute counts as false; any other lookup error is returned.
  Ref marker = getattr(replaced.get(), "__oxlo_patched__");
  if (!marker) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    marker = boolean(false);
  }
  int already = truth(marker);
  if (already < 0) return nullptr;
  // Returning None here means repeated calls do not stack replacements, and `apply_steps` then
  // captures None as its restore callable.
  if (already) Py_RETURN_NONE;
  Ref replacement = make_closure(module, kHandleError, {callback_module.get(), context.get(), replaced.get()});
  // Marks the replacement so later calls detect it.
  if (!replacement || setattr(replacement.get(), "__oxlo_patched__", Py_True) < 0) return nullptr;
  Ref restore = make_closure(module, kRestoreHandler, {handler_cls.get(), replaced.get()});
  if (!restore) return nullptr;
  // The class changes only here, so a failure above leaves it untouched.
  if (setattr(handler_cls.get(), "_handle_error", replacement.get()) < 0) return nullptr;
  return restore.release();
}

// ---------------------------------------------------------------------------
// Gates

constexpr char kAlreadyFixedDoc[] = "Tell whether the patch module already carries the fix.";

PyObject* is_already_fixed(PyObject*, const Args& a) {
  PyObject* value = nullptr;
  // `PyObject_GetOptionalAttr` gives 1 when found, 0 when missing with no error set, and -1 on
  // error. Presence of `_safe_detach_context` on the patch module counts as already fixed.
  int found = PyObject_GetOptionalAttr(a[0], Name("_safe_detach_context").get(), &value);
  Py_XDECREF(value);
  if (found < 0) return nullptr;
  return Py_NewRef(found ? Py_True : Py_False);
}

constexpr char kRequiredSymbolsDoc[] =
    "Tell whether the patch module has every name the replacement uses; warn otherwise.";

PyObject* has_required_symbols(PyObject* module, const Args& a) {
  // The required names are read from the module global at each call.
  Ref names = global(module, "_REQUIRED_PATCH_ATTRS");
  if (!names) return nullptr;
  Ref iter = Ref::steal(PyObject_GetIter(names.get()));
  if (!iter) return nullptr;
  Ref missing = Ref::steal(PyList_New(0));
  if (!missing) return nullptr;
  // Collects every absent name. A module lacking only `LANGGRAPH_FLOW_KEY` logs "... is missing
  // LANGGRAPH_FLOW_KEY; ..." and returns False.
  while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttr(a[0], name.get(), &value);
    Py_XDECREF(value);
    if (found < 0) return nullptr;
    if (!found && PyList_Append(missing.get(), name.get()) < 0) return nullptr;
  }
  // `PyIter_Next` returns null both at the end and on error; this check tells the two apart.
  if (PyErr_Occurred()) return nullptr;
  if (PyList_GET_SIZE(missing.get()) == 0) Py_RETURN_TRUE;
  Ref sep = str(", ");
  Ref joined = sep ? Ref::steal(PyUnicode_Join(sep.get(), missing.get())) : Ref();
  Ref dist = global(module, "_DIST_NAME");
  if (!joined || !dist ||
      !log(module, "warning", "%s is missing %s; backport skipped to avoid breaking live streams",
           {dist.get(), joined.get()}))
    return nullptr;
  Py_RETURN_FALSE;
}

constexpr char kShouldApplyDoc[] = "Decide whether the installed instrumentor needs the backport.";

// The checks run in order: installed version, version range, then whether the fix is already
// present. Each skip returns False.
PyObject* should_apply(PyObject* module, const Args&) {
  Ref probe = global(module, "get_installed_version");
  Ref dist = probe ? global(module, "_DIST_NAME") : Ref();
  if (!dist) return nullptr;
  Ref installed = call(probe.get(), {dist.get()});
  if (!installed) return nullptr;
  // A None result from the version probe skips the backport without logging.
  if (installed.get() == Py_None) Py_RETURN_FALSE;
  Ref affected = global(module, "AFFECTED_VERSION");
  if (!affected) return nullptr;
  // Membership uses the specifier set's `__contains__`, so `installed` is tested as `installed in
  // AFFECTED_VERSION`.
  int inside = PySequence_Contains(affected.get(), installed.get());
  if (inside < 0) return nullptr;
  if (!inside) {
    Ref ceiling = global(module, "AFFECTED_VERSION_CEILING");
    if (!ceiling) return nullptr;
    // An out-of-range version above the ceiling logs a warning; any other out-of-range version
    // logs only at debug level.
    int newer = PyObject_RichCompareBool(installed.get(), ceiling.get(), Py_GT);
    if (newer < 0) return nullptr;
    if (!log(module, newer ? "warning" : "debug", "%s %s is not in the backported version range %s; backport skipped",
             {dist.get(), installed.get(), affected.get()}))
      return nullptr;
    Py_RETURN_FALSE;
  }
  // The patch module is imported only once the version is in range.
  Ref patch = import_from(kLangchain, "patch");
  if (!patch) return nullptr;
  Ref fixed_gate = global(module, "_is_already_fixed");
  if (!fixed_gate) return nullptr;
  // The gate is called through the module's `_is_already_fixed` global. A failed call leaves an
  // empty `Ref`, which `truth` turns into -1.
  int fixed = truth(call(fixed_gate.get(), {patch.get()}));
  if (fixed < 0) return nullptr;
  if (fixed) {
    if (!log(module, "debug", "%s already contains the fix; backport skipped", {dist.get()})) return nullptr;
    Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

constexpr char kAlreadyInstrumentedDoc[] = "Tell whether the LangChain instrumentor is already installed.";

PyObject* already_instrumented(PyObject*, const Args&) {
  Ref cls = import_from(kLangchain, "LangchainInstrumentor");
  if (!cls) return nullptr;
  // The class's own shared instance, if one was ever made: constructing one
  // here would re-run its __init__ and reset the application's settings.
  Ref ns = PyType_Check(cls.get()) ? Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.get())))
                                   : getattr(cls.get(), "__dict__");
  if (!ns) return nullptr;
  PyObject* raw = nullptr;
  // A missing key gives 0 with a null result, so `instance` stays empty and the answer is False.
  if (PyMapping_GetOptionalItemString(ns.get(), "_instance", &raw) < 0) return nullptr;
  Ref instance = Ref::steal(raw);
  if (!instance || instance.get() == Py_None) Py_RETURN_FALSE;
  PyObject* flag = nullptr;
  int found = PyObject_GetOptionalAttr(instance.get(), Name("_is_instrumented_by_opentelemetry").get(), &flag);
  if (found < 0) return nullptr;
  if (!found) Py_RETURN_FALSE;
  // The flag from `PyObject_GetOptionalAttr` is a new reference, so it is stolen into the `Ref`.
  int on = truth(Ref::steal(flag));
  if (on < 0) return nullptr;
  return Py_NewRef(on ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------
// Apply and revert

enum RevertCaptured : Py_ssize_t { kInstrPackage, kPatchModule, kOriginalInstr, kOriginalPatch, kHandlerRestore };

// _revert_all(), closing over one application's five values.
PyObject* revert_all(PyObject*, const Args& a) {
  // The patch module is restored first, then the package, then the handler. A failure stops the
  // remaining steps.
  if (setattr(a.captured(kPatchModule), "create_graph_invocation_wrapper", a.captured(kOriginalPatch)) < 0)
    return nullptr;
  if (setattr(a.captured(kInstrPackage), "create_graph_invocation_wrapper", a.captured(kOriginalInstr)) < 0)
    return nullptr;
  PyObject* restore = a.captured(kHandlerRestore);
  // The restore callable is None when the handler was already patched at apply time; the handler
  // is then left as it is.
  if (restore != Py_None && !call(restore)) return nullptr;
  Py_RETURN_NONE;
}

constexpr FunctionDef kRevertAll{
    {"_revert_all", {}}, revert_all, nullptr, "apply_langgraph_stream_patch.<locals>._revert_all"};

// The guarded part of apply: the five values the undo captures, or an empty
// result when a gate decided against the backport.
struct Applied {
  // Held as owned references until `apply_patch` moves them into the revert closure.
  Ref instr, patch, original_instr, original_patch, restore_handler;
};

// 1 applied, 0 skipped, -1 failed with an exception set.
int apply_steps(PyObject* module, Applied& out) {
  // Each gate is looked up through the module globals at call time.
  Ref gate = global(module, "_should_apply");
  if (!gate) return -1;
  int go = truth(call(gate.get()));
  // A return of 0 means skipped and -1 means failed; either way it goes straight back to the
  // caller.
  if (go <= 0) return go;
  out.instr = import(kLangchain);
  if (!out.instr) return -1;
  out.patch = import_from(kLangchain, "patch");
  if (!out.patch) return -1;
  Ref symbols_gate = global(module, "_has_required_symbols");
  if (!symbols_gate) return -1;
  int complete = truth(call(symbols_gate.get(), {out.patch.get()}));
  // Missing symbols give 0, a skip; the warning has already been logged by the gate.
  if (complete <= 0) return complete;
  Ref instrumented_gate = global(module, "_already_instrumented");
  if (!instrumented_gate) return -1;
  int instrumented = truth(call(instrumented_gate.get()));
  if (instrumented < 0) return -1;
  // An earlier instrumentation only logs a warning; the steps below still run.
  if (instrumented) {
    Ref dist = global(module, "_DIST_NAME");
    if (!dist ||
        !log(module, "warning",
             "%s was already instrumented before the LangGraph stream closure backport was applied; the wrappers are "
             "already bound and the backport will have no effect",
             {dist.get()}))
      return -1;
  }
  out.original_patch = getattr(out.patch.get(), "create_graph_invocation_wrapper");
  if (!out.original_patch) return -1;
  out.original_instr = getattr(out.instr.get(), "create_graph_invocation_wrapper");
  if (!out.original_instr) return -1;
  Ref builder = global(module, "_build_patched_factory");
  if (!builder) return -1;
  // The builder gets the patch module's original factory, so the synchronous path delegates to it.
  Ref patched = call(builder.get(), {out.original_patch.get()});
  if (!patched) return -1;
  Ref handler_patcher = global(module, "_patch_callback_handler");
  if (!handler_patcher) return -1;
  // The handler is patched before the factories are rebound.
  out.restore_handler = call(handler_patcher.get());
  if (!out.restore_handler) return -1;
  // The patch module's name and the package's name are both rebound to the same replacement
  // factory.
  if (setattr(out.patch.get(), "create_graph_invocation_wrapper", patched.get()) < 0) return -1;
  if (setattr(out.instr.get(), "create_graph_invocation_wrapper", patched.get()) < 0) return -1;
  return 1;
}

constexpr char kApplyDoc[] =
    "Apply the LangGraph stream closure backport, at most once until reverted.\n\nCall it before the "
    "LangChain instrumentor's instrument(). Failures are logged, never raised.";

// When `_applied` is already true, the call does nothing until a revert resets it.
PyObject* apply_patch(PyObject* module, const Args&) {
  int applied = truth(global(module, "_applied"));
  if (applied < 0) return nullptr;
  if (applied) Py_RETURN_NONE;
  Applied steps;
  int outcome = apply_steps(module, steps);
  if (outcome < 0) {
    Ref exc = catch_exception();
    if (!exc) return nullptr;  // not an Exception: the state stays armed
    {
      ExceptBlock handling(exc.get());
      if (!log(module, "warning", "Failed to apply LangGraph stream closure backport", {},
               {{"exc_info", Py_True}}))
        return nullptr;
    }
    // After a logged failure `_applied` is still set, so later calls do not retry until a revert.
    if (set_global(module, "_applied", Py_True) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  // A skip also sets `_applied`, so the gates are not evaluated again on each call.
  if (outcome == 0) {
    if (set_global(module, "_applied", Py_True) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  // The order of the captured values must match `RevertCaptured`.
  Ref undo = make_closure(module, kRevertAll,
                          {steps.instr.get(), steps.patch.get(), steps.original_instr.get(),
                           steps.original_patch.get(), steps.restore_handler.get()});
  if (!undo) return nullptr;
  Ref returns = Ref::steal(Py_BuildValue("{ss}", "return", "None"));
  if (!returns || setattr(undo.get(), "__annotations__", returns.get()) < 0) return nullptr;
  // The undo closure is stored before the flag is set.
  if (set_global(module, "_revert", undo.get()) < 0 || set_global(module, "_applied", Py_True) < 0)
    return nullptr;
  Ref probe = global(module, "get_installed_version");
  Ref dist = probe ? global(module, "_DIST_NAME") : Ref();
  // The version is looked up again only for the debug message.
  Ref version = dist ? call(probe.get(), {dist.get()}) : Ref();
  if (!version ||
      !log(module, "debug", "Applied LangGraph stream closure backport to %s %s", {dist.get(), version.get()}))
    return nullptr;
  Py_RETURN_NONE;
}

constexpr char kRevertDoc[] = "Undo the LangGraph stream closure backport, if applied, and allow applying it again.";

// Calls the stored undo once and clears it. `_applied` is reset even when nothing was applied,
// which allows applying again.
PyObject* revert_patch(PyObject* module, const Args&) {
  Ref undo = global(module, "_revert");
  if (!undo) return nullptr;
  if (undo.get() != Py_None) {
    if (!call(undo.get())) return nullptr;
    if (set_global(module, "_revert", Py_None) < 0) return nullptr;
  }
  if (set_global(module, "_applied", Py_False) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Module body

constexpr const char* kImports[] = {
    "from __future__ import annotations",
    "import logging",
    "from typing import Any, Callable",
    "from packaging.specifiers import SpecifierSet",
    "from packaging.version import Version",
    "from oxlo_observability.traces.utils import get_installed_version",
};

// Each constant is a Python expression evaluated in the module's namespace after the imports are
// bound, so `logging`, `SpecifierSet` and `Version` are available. An optional third item is the
// annotation.
constexpr Constant kConstants[] = {
    {"__all__", "['apply_langgraph_stream_patch', 'revert_langgraph_stream_patch']"},
    {"logger", "logging.getLogger(__name__)"},
    {"_DIST_NAME", "'opentelemetry-instrumentation-langchain'"},
    {"AFFECTED_VERSION", "SpecifierSet('>=0.53.0,<=0.61', prereleases=True)"},
    {"AFFECTED_VERSION_CEILING", "Version('0.61')"},
    {"_REQUIRED_PATCH_ATTRS",
     "('_get_graph_name', '_set_graph_span_attributes', 'LANGGRAPH_FLOW_KEY', 'LANGGRAPH_GRAPH_SPAN_KEY', "
     "'LANGGRAPH_FIRST_CHILD_PENDING_KEY')"},
    {"_applied", "False"},
    // Under `from __future__ import annotations` the annotation stays text.
    {"_revert", "None", "'Callable[[], None] | None'"},
};

// The gates and `apply_steps` find these functions by their global names.
constexpr FunctionDef kFunctions[] = {
    {{"_build_patched_factory", {{"original_factory"}}}, build_patched_factory, kBuildFactoryDoc},
    {{"_safe_detach_context", {{"token"}}}, safe_detach_context, kSafeDetachDoc},
    {{"_patch_callback_handler", {}}, patch_callback_handler, kPatchHandlerDoc},
    {{"_is_already_fixed", {{"patch_module"}}}, is_already_fixed, kAlreadyFixedDoc},
    {{"_has_required_symbols", {{"patch_module"}}}, has_required_symbols, kRequiredSymbolsDoc},
    {{"_should_apply", {}}, should_apply, kShouldApplyDoc},
    {{"_already_instrumented", {}}, already_instrumented, kAlreadyInstrumentedDoc},
    {{"apply_langgraph_stream_patch", {}}, apply_patch, kApplyDoc},
    {{"revert_langgraph_stream_patch", {}}, revert_patch, kRevertDoc},
};

// The type and the kernel are created first, then the imports, then the constants that use them,
// then the functions.
int exec_patch(PyObject* m) {
  PatchState* st = state<PatchState>(m);
  if (!st) return -1;
  st->relay_type = Ref::steal(PyType_FromModuleAndSpec(m, &relay_spec, nullptr));
  // The kernel is compiled with the nested wrapper's qualname, so its async generators are named
  // like the wrapper.
  st->stream_kernel = compile_kernel(m, kKernelSource, "<langgraph stream relay>", "async_wrapper",
                                     kAsyncWrapper.qualname);
  if (!st->relay_type || !st->stream_kernel) return -1;
  if (bind_imports(m, kImports) < 0 || bind_constants(m, kConstants) < 0) return -1;
  return bind_functions(m, kFunctions);
}

}  // namespace

// Registers the module with `PatchState` as its per-module state and `exec_patch` as its execution
// step.
OXLO_MODULE_WITH_STATE(langgraph_stream_patch,
                       "Run-time backport of the LangChain instrumentor's fix for early-closed LangGraph streams.",
                       exec_patch, PatchState)
