// oxlo_observability.traces.instrument.functions: FunctionsInstrumentor, which
// wraps listed functions and methods in spans, and its pair of wrappers.
//
// The wrappers are the hot path: each wrapped call runs through native code
// from wrapt's call of the wrapper to the application's callable and back. The
// async wrapper returns the interpreter's own coroutine, run by a small
// compiled kernel whose every step calls back into this module, so the span
// stays open across the application's suspensions.
#include "py.hpp"

#include <cstddef>
#include <unordered_set>

using namespace oxlo::py;

OXLO_MODULE_DECLARE(functions)

namespace {

constexpr const char* kModuleName = "oxlo_observability.traces.instrument.functions";

// Containers nested deeper than this fail their capture instead of exhausting
// the stack (a value that contains itself reaches it too).
constexpr int kMaxTrimDepth = 100;
// Keys "input.args[i]" built once for the first positions.
constexpr Py_ssize_t kCachedArgKeys = 16;
// Tracers' start_as_current_span methods whose parameters have been read.
constexpr int kSpanOptionSlots = 8;

// Names read on every wrapped call, found through the layer's name table.
const Name kTrace{"trace"}, kGetTracer{"get_tracer"}, kStartAsCurrentSpan{"start_as_current_span"},
    kQualname{"__qualname__"}, kName{"__name__"}, kClass{"__class__"}, kEnter{"__enter__"}, kExit{"__exit__"},
    kSetAttribute{"set_attribute"}, kRecordException{"record_exception"}, kSetStatus{"set_status"},
    kStatus{"Status"}, kStatusCode{"StatusCode"}, kError{"ERROR"}, kItems{"items"},
    kInstrumentationError{"InstrumentationError"}, kDeliverError{"_deliver_error"};

constexpr const char* kSpanFailure =
    "Function instrumentation could not start or end a span; the function call was not affected. Check the "
    "tracer provider and span processors.";
constexpr const char* kExceptionFailure =
    "Function instrumentation could not record the function's exception on the span; the exception was raised "
    "unchanged. Make the exception convertible to a string.";

struct FunctionsState {
  Ref sync_type;       // type of trace_sync_method
  Ref async_type;      // type of trace_async_method
  Ref scope_type;      // the span scope of one async call
  Ref kernel;          // the async def that trace_async_method's coroutines run
  Ref tracer_name;     // the module's dotted name, given to get_tracer
  Ref span_kwnames;    // ("record_exception", "set_status_on_exception")
  Ref inspect_signature;  // inspect.signature, read once per start_as_current_span method
  // Whether a start_as_current_span method takes span_kwnames, by the
  // method's function (or the callable itself); the oldest slot is reused.
  Ref option_keys[kSpanOptionSlots];
  bool option_taken[kSpanOptionSlots] = {};
  int option_next = 0;
  Ref output_key;      // "output"
  Ref kwargs_prefix;   // "input.kwargs."
  Ref kwargs_label;    // "input.kwargs", naming a keyword capture whose key is not a string
  Ref ellipsis;        // "..."
  Ref arg_keys;        // tuple of "input.args[i]"
  Ref signature;       // inspect.Signature of both wrappers
  Ref installed;       // [(registry, installed object, wrapper)]: what instrument() put in place, by registry
  template <class V>
  void visit(V&& v) {
    v(signature);
    v(installed);
    v(sync_type);
    v(async_type);
    v(scope_type);
    v(kernel);
    v(tracer_name);
    v(span_kwnames);
    v(inspect_signature);
    for (Ref& key : option_keys) v(key);
    v(output_key);
    v(kwargs_prefix);
    v(kwargs_label);
    v(ellipsis);
    v(arg_keys);
  }
};

// ---------------------------------------------------------------------------
// The wrapper pair: one object per wrapper, both holding the same settings.

struct TraceWrapper {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* max_length;
  PyObject* on_error;
  PyObject* collect_input;
  PyObject* collect_output;
  // max_length as a machine integer when it is a plain int that fits.
  bool max_length_fast;
  Py_ssize_t max_length_value;
  // Cleared when the instrumentor that installed it uninstruments: a wrapper
  // still reachable (under another library's wrapper, say) then only calls
  // through.
  bool active;
};

PyObject* module_of(PyObject* obj) { return PyType_GetModuleByDef(Py_TYPE(obj), &functions_def); }

// What one call needs: its module, the module's state and the pair's settings.
struct Ctx {
  PyObject* module;
  FunctionsState* st;
  TraceWrapper* w;
};

bool make_ctx(PyObject* wrapper, Ctx& ctx) {
  ctx.module = module_of(wrapper);
  if (!ctx.module) return false;
  ctx.st = state<FunctionsState>(ctx.module);
  if (!ctx.st) return false;
  ctx.w = reinterpret_cast<TraceWrapper*>(wrapper);
  return true;
}

// --- failure delivery ----------------------------------------------------------

// `_deliver_error(on_error, InstrumentationError(message), exc)`. False only
// when something that is not an `Exception` (from the hook, say) must
// propagate.
bool deliver(const Ctx& ctx, PyObject* message, PyObject* exc) {
  Ref error_cls = global(ctx.module, kInstrumentationError);
  Ref error = error_cls ? call(error_cls.get(), {message}) : Ref();
  Ref deliver_fn = error ? global(ctx.module, kDeliverError) : Ref();
  Ref r = deliver_fn ? call(deliver_fn.get(), {ctx.w->on_error, error.get(), exc}) : Ref();
  return bool(r);
}

bool deliver(const Ctx& ctx, const char* message, PyObject* exc) {
  Ref text = str(message);
  return text && deliver(ctx, text.get(), exc);
}

// span_failure / exception_failure
bool span_failure(const Ctx& ctx, PyObject* exc) { return deliver(ctx, kSpanFailure, exc); }
bool exception_failure(const Ctx& ctx, PyObject* exc) { return deliver(ctx, kExceptionFailure, exc); }

// --- get_trace_name ------------------------------------------------------------

// cls_name + "." + fn_name
Ref joined_name(PyObject* cls_name, PyObject* fn_name) {
  if (PyUnicode_CheckExact(cls_name) && PyUnicode_CheckExact(fn_name))
    return Ref::steal(PyUnicode_FromFormat("%U.%U", cls_name, fn_name));
  Ref dot = str(".");
  Ref head = dot ? Ref::steal(PyNumber_Add(cls_name, dot.get())) : Ref();
  return head ? Ref::steal(PyNumber_Add(head.get(), fn_name)) : Ref();
}

Ref get_trace_name(PyObject* instance, PyObject* wrapped) {
  if (instance == Py_None) return getattr(wrapped, kQualname);
  Ref cls = PyType_Check(instance) ? Ref::borrow(instance) : getattr(instance, kClass);
  if (!cls) return cls;
  Ref cls_name = getattr(cls.get(), kName);
  if (!cls_name) return cls_name;
  Ref fn_name = getattr(wrapped, kName);
  if (!fn_name) return fn_name;
  return joined_name(cls_name.get(), fn_name.get());
}

// --- trim_data -----------------------------------------------------------------

Ref trim_data(const Ctx& ctx, PyObject* data, int depth, bool is_root);

Ref too_deep() {
  PyErr_SetString(PyExc_RecursionError, "captured value is nested too deeply to convert");
  return {};
}

// str(data), cut to max_length characters with "..." appended when longer.
Ref trim_scalar(const Ctx& ctx, PyObject* data) {
  Ref s = Ref::steal(PyObject_Str(data));
  if (!s) return s;
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  const TraceWrapper* w = ctx.w;
  if (w->max_length_fast) {
    Py_ssize_t limit = w->max_length_value;
    if (n <= limit) return s;
    // The slice s[:limit], negative limits counting from the end.
    Py_ssize_t stop = limit >= 0 ? limit : (n + limit > 0 ? n + limit : 0);
    Ref head = Ref::steal(PyUnicode_Substring(s.get(), 0, stop));
    if (!head) return head;
    return Ref::steal(PyUnicode_Concat(head.get(), ctx.st->ellipsis.get()));
  }
  // Any other max_length: the comparison and the slice as Python runs them.
  Ref length = Ref::steal(PyLong_FromSsize_t(n));
  if (!length) return length;
  int longer = PyObject_RichCompareBool(length.get(), w->max_length, Py_GT);
  if (longer < 0) return {};
  if (!longer) return s;
  Ref slice = Ref::steal(PySlice_New(nullptr, w->max_length, nullptr));
  Ref head = slice ? Ref::steal(PyObject_GetItem(s.get(), slice.get())) : Ref();
  if (!head) return head;
  return Ref::steal(PyNumber_Add(head.get(), ctx.st->ellipsis.get()));
}

Ref rooted(Ref container, bool is_root) {
  if (!container || !is_root) return container;
  return Ref::steal(PyObject_Str(container.get()));
}

Ref trim_dict(const Ctx& ctx, PyObject* data, int depth, bool is_root) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return out;
  // data.items(), read once: a leaf's __str__ may change the dictionary.
  Ref items = PyDict_CheckExact(data) ? Ref::steal(PyDict_Items(data)) : call_method(data, kItems);
  if (!items) return items;
  Ref it = Ref::steal(PyObject_GetIter(items.get()));
  if (!it) return it;
  while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
    Ref key, value;
    if (!unpack_pair(pair.get(), &key, &value)) return {};
    Ref trimmed = trim_data(ctx, value.get(), depth + 1, false);
    if (!trimmed || PyDict_SetItem(out.get(), key.get(), trimmed.get()) < 0) return {};
  }
  if (PyErr_Occurred()) return {};
  return rooted(std::move(out), is_root);
}

Ref trim_list(const Ctx& ctx, PyObject* data, int depth, bool is_root) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return out;
  if (PyList_CheckExact(data)) {
    // As the list iterator does: the length is read again at every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); i++) {
      Ref item = Ref::borrow(PyList_GET_ITEM(data, i));
      Ref trimmed = trim_data(ctx, item.get(), depth + 1, false);
      if (!trimmed || PyList_Append(out.get(), trimmed.get()) < 0) return {};
    }
  } else {
    Ref it = Ref::steal(PyObject_GetIter(data));
    if (!it) return it;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      Ref trimmed = trim_data(ctx, item.get(), depth + 1, false);
      if (!trimmed || PyList_Append(out.get(), trimmed.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
  }
  return rooted(std::move(out), is_root);
}

Ref trim_data(const Ctx& ctx, PyObject* data, int depth, bool is_root) {
  bool is_dict = PyDict_Check(data);
  if (!is_dict && !PyList_Check(data)) return trim_scalar(ctx, data);
  if (depth >= kMaxTrimDepth) return too_deep();
  // Also bounded by the stack the thread has left.
  RecursionLevel level(" while converting a captured value");
  if (!level) return {};
  return is_dict ? trim_dict(ctx, data, depth, is_root) : trim_list(ctx, data, depth, is_root);
}

// --- capture / store_input_on_span ---------------------------------------------

bool capture(const Ctx& ctx, PyObject* span, PyObject* key, PyObject* value);

// The truth of a collect flag for this call: 1, 0, or -1 when something that
// is not an `Exception` must propagate. A flag whose truth test fails counts
// as off and the failure is delivered as that capture's failure.
int flag_on(const Ctx& ctx, PyObject* flag, const char* key) {
  if (flag == Py_True) return 1;
  if (flag == Py_False) return 0;
  int on = PyObject_IsTrue(flag);
  if (on >= 0) return on;
  Ref exc = catch_exception();
  if (!exc) return -1;
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "Function instrumentation could not capture %s, so it was left out of the span. Make the value "
      "convertible to a string, or stop collecting it.",
      key));
  return message && deliver(ctx, message.get(), exc.get()) ? 0 : -1;
}

// Sets one trimmed attribute; a failure leaves it out and is delivered. False
// only when something that is not an `Exception` must propagate.
// Delivers the failure of the capture under `key` (a `str`).
bool capture_failed(const Ctx& ctx, PyObject* key, PyObject* exc) {
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "Function instrumentation could not capture %U, so it was left out of the span. Make the value "
      "convertible to a string, or stop collecting it.",
      key));
  return message && deliver(ctx, message.get(), exc);
}

bool capture(const Ctx& ctx, PyObject* span, PyObject* key, PyObject* value) {
  MethodCall set_attribute;
  Ref trimmed = set_attribute.lookup(span, kSetAttribute) ? trim_data(ctx, value, 0, true) : Ref();
  Ref r = trimmed ? set_attribute({key, trimmed.get()}) : Ref();
  if (r) return true;
  Ref exc = catch_exception();
  if (!exc) return false;
  // A keyword's own __radd__ may have made a key that is not a string.
  return capture_failed(ctx, PyUnicode_Check(key) ? key : ctx.st->kwargs_label.get(), exc.get());
}

// capture(span, "input.kwargs." + name, value), the key made as that
// concatenation makes it: a `str` subclass adds its own text (its __str__ is
// never asked) and its __radd__, if any, is honoured. A key that cannot be
// made is that capture's failure.
bool capture_kwarg(const Ctx& ctx, PyObject* span, PyObject* name, PyObject* value) {
  PyObject* prefix = ctx.st->kwargs_prefix.get();
  Ref key = Ref::steal(PyUnicode_CheckExact(name) ? PyUnicode_Concat(prefix, name) : PyNumber_Add(prefix, name));
  if (key) return capture(ctx, span, key.get(), value);
  Ref exc = catch_exception();
  if (!exc) return false;
  Ref label = PyUnicode_Check(name) ? Ref::steal(PyUnicode_Concat(prefix, name)) : ctx.st->kwargs_label;
  return label && capture_failed(ctx, label.get(), exc.get());
}

Ref arg_key(const Ctx& ctx, Py_ssize_t i) {
  if (i < kCachedArgKeys) return Ref::borrow(PyTuple_GET_ITEM(ctx.st->arg_keys.get(), i));
  return Ref::steal(PyUnicode_FromFormat("input.args[%zd]", i));
}

bool store_input_on_span(const Ctx& ctx, PyObject* span, PyObject* args, PyObject* kwargs) {
  Ref seq = Ref::steal(PySequence_Fast(args, "args must be a sequence"));
  if (!seq) return false;
  // The size is read again at every step and each item held while it is
  // converted: a list passed directly may change under a __str__.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
    Ref key = arg_key(ctx, i);
    if (!key || !capture(ctx, span, key.get(), item.get())) return false;
  }
  if (PyDict_CheckExact(kwargs)) {
    if (!PyDict_GET_SIZE(kwargs)) return true;
    Ref items = Ref::steal(PyDict_Items(kwargs));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      if (!capture_kwarg(ctx, span, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1))) return false;
    }
    return true;
  }
  Ref items = call_method(kwargs, kItems);
  Ref it = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
  if (!it) return false;
  while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
    Ref kv = Ref::steal(PySequence_Tuple(pair.get()));
    if (!kv || PyTuple_GET_SIZE(kv.get()) != 2) {
      if (kv) PyErr_SetString(PyExc_ValueError, "kwargs.items() must yield (key, value) pairs");
      return false;
    }
    if (!capture_kwarg(ctx, span, PyTuple_GET_ITEM(kv.get(), 0), PyTuple_GET_ITEM(kv.get(), 1))) return false;
  }
  return !PyErr_Occurred();
}

// The input and output steps of a call with a span: each runs when its flag
// is on. False only when something that is not an `Exception` must propagate.
bool store_input(const Ctx& ctx, PyObject* span, PyObject* args, PyObject* kwargs) {
  int on = flag_on(ctx, ctx.w->collect_input, "input");
  return on == 0 || (on > 0 && store_input_on_span(ctx, span, args, kwargs));
}

bool store_output(const Ctx& ctx, PyObject* span, PyObject* result) {
  int on = flag_on(ctx, ctx.w->collect_output, "output");
  return on == 0 || (on > 0 && capture(ctx, span, ctx.st->output_key.get(), result));
}

// --- span_scope ----------------------------------------------------------------

struct Scope {
  Ref manager;  // null before set-up and after a failed one
  Ref span;     // null when set-up failed
};

// Whether `start(name, record_exception=False, set_status_on_exception=False)`
// binds to the parameters of a tracer's start_as_current_span: 1 or 0, read
// from its signature once per method (its function, for a bound method), or
// -1 when something that is not an `Exception` propagates. A method whose
// signature cannot be read gets the name alone.
int takes_span_options(FunctionsState& st, PyObject* start, PyObject* name) {
  PyObject* key = PyMethod_Check(start) ? PyMethod_GET_FUNCTION(start) : start;
  for (int i = 0; i < kSpanOptionSlots; i++)
    if (st.option_keys[i].get() == key) return st.option_taken[i];
  Ref held = Ref::borrow(key);
  Ref signature = call(st.inspect_signature.get(), {start});
  Ref bind = signature ? getattr(signature.get(), "bind_partial") : Ref();
  Ref bound;
  if (bind) {
    PyObject* argv[] = {nullptr, name, Py_False, Py_False};
    bound = Ref::steal(
        PyObject_Vectorcall(bind.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.span_kwnames.get()));
  }
  if (!bound && !catch_exception()) return -1;
  int slot = st.option_next;
  st.option_next = (slot + 1) % kSpanOptionSlots;
  st.option_keys[slot] = std::move(held);
  st.option_taken[slot] = bool(bound);
  return bound ? 1 : 0;
}

// Opening. False only when something that is not an `Exception` propagates;
// the callable is then not called.
bool scope_open(const Ctx& ctx, PyObject* wrapped, PyObject* instance, Scope& s) {
  {
    Ref trace = global(ctx.module, kTrace);
    Ref get_tracer = trace ? getattr(trace.get(), kGetTracer) : Ref();
    Ref tracer = get_tracer ? call(get_tracer.get(), {ctx.st->tracer_name.get()}) : Ref();
    Ref start = tracer ? getattr(tracer.get(), kStartAsCurrentSpan) : Ref();
    Ref name = start ? get_trace_name(instance, wrapped) : Ref();
    // The scope records the exception itself, once: a tracer whose method
    // takes the two options (the API's tracers, their subclasses, wrappers
    // that pass keyword arguments on) is told not to record it again on exit
    // nor replace the status; any other gets the name alone.
    int takes = name ? takes_span_options(*ctx.st, start.get(), name.get()) : -1;
    if (takes >= 0) {
      PyObject* argv[] = {nullptr, name.get(), Py_False, Py_False};
      s.manager = Ref::steal(PyObject_Vectorcall(start.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 takes ? ctx.st->span_kwnames.get() : nullptr));
    }
    if (s.manager) {
      Ref span = call_method(s.manager.get(), kEnter);
      if (span) {
        // A manager that yields None gives the call no span: nothing is
        // captured or recorded on it, and it is still exited.
        if (span.get() != Py_None) s.span = std::move(span);
        return true;
      }
    }
  }
  s.manager = Ref();
  Ref exc = catch_exception();
  if (!exc) return false;
  return span_failure(ctx, exc.get());
}

// Closing after a normal end of the body.
bool scope_close(const Ctx& ctx, Scope& s) {
  if (!s.manager) return true;
  Ref manager = std::move(s.manager);
  s.span = Ref();
  Ref r = call_method(manager.get(), kExit, {Py_None, Py_None, Py_None});
  if (r) return true;
  Ref exc = catch_exception();
  if (!exc) return false;
  return span_failure(ctx, exc.get());
}

// store_exception_on_span: 1 when recorded, 0 when not, -1 when something that
// is not an `Exception` propagates.
int store_exception_on_span(const Ctx& ctx, PyObject* span, PyObject* exception) {
  if (!span) return 0;
  {
    Ref description = Ref::steal(PyObject_Str(exception));
    Ref recorded = description ? call_method(span, kRecordException, {exception}) : Ref();
    MethodCall set_status;
    Ref trace = recorded && set_status.lookup(span, kSetStatus) ? global(ctx.module, kTrace) : Ref();
    Ref status_cls = trace ? getattr(trace.get(), kStatus) : Ref();
    Ref code_cls = status_cls ? getattr(trace.get(), kStatusCode) : Ref();
    Ref error_code = code_cls ? getattr(code_cls.get(), kError) : Ref();
    Ref status = error_code ? call(status_cls.get(), {error_code.get(), description.get()}) : Ref();
    Ref r = status ? set_status({status.get()}) : Ref();
    if (r) return 1;
  }
  Ref exc = catch_exception();
  if (!exc) return -1;
  return exception_failure(ctx, exc.get()) ? 0 : -1;
}

// Closing after the body ended with `e`. True when `e` should propagate as it
// is; false when something that is not an `Exception`, raised by the
// telemetry or a hook meanwhile, takes its place (left set).
bool scope_close_with(const Ctx& ctx, Scope& s, PyObject* e) {
  ExceptBlock handling(e);
  bool recorded = false;
  if (PyErr_GivenExceptionMatches(e, PyExc_Exception)) {
    int r = store_exception_on_span(ctx, s.span.get(), e);
    if (r < 0) return false;
    recorded = r == 1;
  }
  s.span = Ref();
  if (!s.manager) return true;
  Ref manager = std::move(s.manager);
  Ref r;
  if (recorded) {
    Ref tb = Ref::steal(PyException_GetTraceback(e));
    r = call_method(manager.get(), kExit,
                    {reinterpret_cast<PyObject*>(Py_TYPE(e)), e, tb ? tb.get() : Py_None});
  } else {
    r = call_method(manager.get(), kExit, {Py_None, Py_None, Py_None});
  }
  if (r) return true;
  Ref exc = catch_exception();
  if (!exc) return false;
  return recorded ? exception_failure(ctx, exc.get()) : span_failure(ctx, exc.get());
}

// The body raised (or a telemetry step in it let a non-`Exception` out): close
// the scope with that exception and leave the outcome set. Always null.
PyObject* fail_body(const Ctx& ctx, Scope& s) {
  Ref e = Ref::steal(PyErr_GetRaisedException());
  if (scope_close_with(ctx, s, e.get())) PyErr_SetRaisedException(e.release());
  return nullptr;
}

// wrapped(*args, **kwargs)
Ref call_wrapped(PyObject* wrapped, PyObject* args, PyObject* kwargs) {
  Ref pos = PyTuple_Check(args) ? Ref::borrow(args) : Ref::steal(PySequence_Tuple(args));
  if (!pos) return pos;
  if (PyDict_Check(kwargs)) return Ref::steal(PyObject_Call(wrapped, pos.get(), PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));
  Ref kw = Ref::steal(PyDict_New());
  if (!kw || PyDict_Merge(kw.get(), kwargs, 1) < 0) return {};
  return Ref::steal(PyObject_Call(wrapped, pos.get(), kw.get()));
}

// --- trace_sync_method -----------------------------------------------------------

PyObject* trace_sync(PyObject* self, PyObject* wrapped, PyObject* instance, PyObject* args, PyObject* kwargs) {
  if (!reinterpret_cast<TraceWrapper*>(self)->active) return call_wrapped(wrapped, args, kwargs).release();
  Ctx ctx;
  if (!make_ctx(self, ctx)) return nullptr;
  Scope s;
  if (!scope_open(ctx, wrapped, instance, s)) return nullptr;
  if (s.span && !store_input(ctx, s.span.get(), args, kwargs)) return fail_body(ctx, s);
  Ref result = call_wrapped(wrapped, args, kwargs);
  if (!result) return fail_body(ctx, s);
  if (s.span && !store_output(ctx, s.span.get(), result.get())) return fail_body(ctx, s);
  if (!scope_close(ctx, s)) return nullptr;
  return result.release();
}

// --- trace_async_method: the coroutine ------------------------------------------
//
// The coroutine is the interpreter's own, made by a kernel compiled at import:
//
//     async def trace_async_method(scope):
//         with scope:
//             return scope.done(await scope.call())
//
// `__enter__` opens the span scope, `call()` captures the arguments and calls
// the application's callable, the interpreter awaits what it returned,
// `done()` captures the awaited value and `__exit__` closes the scope with the
// outcome. `send`, `throw`, `close`, the `cr_*` attributes and the warning for
// a call never awaited are the interpreter's.

const char kKernelSource[] =
    "async def trace_async_method(scope):\n"
    "    with scope:\n"
    "        return scope.done(await scope.call())\n";
constexpr const char* kAsyncQualname = "FunctionsInstrumentor._create_trace_wrapper_method.<locals>.trace_async_method";

enum ScopeStage { kFresh, kOpen, kCalled, kClosed };

struct SpanScope {
  PyObject_HEAD
  PyObject* wrapper;  // the trace_async_method that made it
  PyObject* wrapped;
  PyObject* instance;
  PyObject* args;
  PyObject* kwargs;
  PyObject* manager;
  PyObject* span;
  ScopeStage stage;
};

SpanScope* as_scope(PyObject* self) { return reinterpret_cast<SpanScope*>(self); }

int scope_traverse(PyObject* self, visitproc visit, void* arg) {
  SpanScope* sc = as_scope(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(sc->wrapper);
  Py_VISIT(sc->wrapped);
  Py_VISIT(sc->instance);
  Py_VISIT(sc->args);
  Py_VISIT(sc->kwargs);
  Py_VISIT(sc->manager);
  Py_VISIT(sc->span);
  return 0;
}

// Drops what the call held; its wrapper stays, for the module and settings.
void scope_release(SpanScope* sc) {
  Py_CLEAR(sc->wrapped);
  Py_CLEAR(sc->instance);
  Py_CLEAR(sc->args);
  Py_CLEAR(sc->kwargs);
  Py_CLEAR(sc->manager);
  Py_CLEAR(sc->span);
}

int scope_clear(PyObject* self) {
  SpanScope* sc = as_scope(self);
  sc->stage = kClosed;
  scope_release(sc);
  Py_CLEAR(sc->wrapper);
  return 0;
}

// Only the kernel drives a scope, once, in order.
bool in_stage(SpanScope* sc, ScopeStage a, ScopeStage b) {
  if (sc->wrapper && (sc->stage == a || sc->stage == b)) return true;
  PyErr_SetString(PyExc_RuntimeError, "span scope used out of order");
  return false;
}

// __enter__(): open the span scope. Something that is not an `Exception`
// raised here leaves the callable uncalled, and the scope has nothing to close.
PyObject* scope_enter(PyObject* self, PyObject*) {
  SpanScope* sc = as_scope(self);
  if (!in_stage(sc, kFresh, kFresh)) return nullptr;
  sc->stage = kClosed;
  Ctx ctx;
  Scope s;
  if (!make_ctx(sc->wrapper, ctx) || !scope_open(ctx, sc->wrapped, sc->instance, s)) {
    scope_release(sc);
    return nullptr;
  }
  sc->manager = s.manager.release();
  sc->span = s.span.release();
  sc->stage = kOpen;
  Py_RETURN_NONE;
}

// call(): capture the arguments, then `wrapped(*args, **kwargs)`, whose
// result the kernel awaits.
PyObject* scope_call(PyObject* self, PyObject*) {
  SpanScope* sc = as_scope(self);
  if (!in_stage(sc, kOpen, kOpen)) return nullptr;
  sc->stage = kCalled;
  Ctx ctx;
  if (!make_ctx(sc->wrapper, ctx)) return nullptr;
  Ref span = Ref::borrow(sc->span);
  Ref wrapped = Ref::borrow(sc->wrapped);
  Ref args = Ref::borrow(sc->args);
  Ref kwargs = Ref::borrow(sc->kwargs);
  if (span && !store_input(ctx, span.get(), args.get(), kwargs.get())) return nullptr;
  return call_wrapped(wrapped.get(), args.get(), kwargs.get()).release();
}

// done(result): capture the awaited value and hand it back.
PyObject* scope_done(PyObject* self, PyObject* result) {
  SpanScope* sc = as_scope(self);
  if (!in_stage(sc, kCalled, kCalled)) return nullptr;
  if (sc->span) {
    Ctx ctx;
    Ref span = Ref::borrow(sc->span);
    if (!make_ctx(sc->wrapper, ctx) || !store_output(ctx, span.get(), result)) return nullptr;
  }
  return Py_NewRef(result);
}

// __exit__(type, value, traceback): close the scope with the outcome. Never
// suppresses; something that is not an `Exception`, raised by the telemetry
// or a hook meanwhile, takes the outcome's place.
PyObject* scope_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  SpanScope* sc = as_scope(self);
  if (!in_stage(sc, kOpen, kCalled)) return nullptr;
  sc->stage = kClosed;
  Scope s;
  s.manager = Ref::steal(std::exchange(sc->manager, nullptr));
  s.span = Ref::steal(std::exchange(sc->span, nullptr));
  scope_release(sc);
  Ctx ctx;
  if (!make_ctx(sc->wrapper, ctx)) return nullptr;
  PyObject* e = nargs >= 2 ? args[1] : Py_None;
  bool as_is = e == Py_None ? scope_close(ctx, s) : scope_close_with(ctx, s, e);
  if (!as_is) return nullptr;
  Py_RETURN_FALSE;
}

PyMethodDef scope_methods[] = {
    {"__enter__", scope_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&scope_exit)), METH_FASTCALL, nullptr},
    {"call", scope_call, METH_NOARGS, nullptr},
    {"done", scope_done, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot scope_slots[] = {
    {Py_tp_doc, const_cast<char*>("The span scope of one traced call of an asynchronous callable.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<scope_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(scope_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(scope_clear)},
    {Py_tp_methods, scope_methods},
    {0, nullptr}};

PyType_Spec scope_spec = {
    "oxlo_observability.traces.instrument.functions._SpanScope", sizeof(SpanScope), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    scope_slots};

// trace_async_method(wrapped, instance, args, kwargs): the kernel's coroutine
// over a new scope; nothing runs until it is awaited.
PyObject* trace_async(PyObject* self, PyObject* wrapped, PyObject* instance, PyObject* args, PyObject* kwargs) {
  if (!reinterpret_cast<TraceWrapper*>(self)->active) return call_wrapped(wrapped, args, kwargs).release();
  PyObject* module = module_of(self);
  if (!module) return nullptr;
  FunctionsState* checked = state<FunctionsState>(module);
  if (!checked) return nullptr;
  FunctionsState& st = *checked;
  if (!st.kernel || !st.scope_type) {
    PyErr_SetString(PyExc_SystemError, "functions module state is gone");
    return nullptr;
  }
  auto* sc = PyObject_GC_New(SpanScope, reinterpret_cast<PyTypeObject*>(st.scope_type.get()));
  if (!sc) return nullptr;
  sc->wrapper = Py_NewRef(self);
  sc->wrapped = Py_NewRef(wrapped);
  sc->instance = Py_NewRef(instance);
  sc->args = Py_NewRef(args);
  sc->kwargs = Py_NewRef(kwargs);
  sc->manager = sc->span = nullptr;
  sc->stage = kFresh;
  PyObject_GC_Track(sc);
  Ref scope = Ref::steal(reinterpret_cast<PyObject*>(sc));
  PyObject* argv[] = {scope.get()};
  return PyObject_Vectorcall(st.kernel.get(), argv, 1, nullptr);
}

// --- the wrapper objects ----------------------------------------------------------

using Body = PyObject* (*)(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*);

const Signature wrapper_sig("trace_method", {{"wrapped"}, {"instance"}, {"args"}, {"kwargs"}});

template <Body B>
PyObject* wrapper_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (n == 4 && !kwnames) return B(self, args[0], args[1], args[2], args[3]);
  PyObject* slots[Signature::kMax] = {};
  Ref unused;
  if (!wrapper_sig.parse(args, n, kwnames, slots, &unused)) return nullptr;
  return B(self, slots[0], slots[1], slots[2], slots[3]);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* w = reinterpret_cast<TraceWrapper*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(w->max_length);
  Py_VISIT(w->on_error);
  Py_VISIT(w->collect_input);
  Py_VISIT(w->collect_output);
  return 0;
}

int wrapper_clear(PyObject* self) {
  auto* w = reinterpret_cast<TraceWrapper*>(self);
  Py_CLEAR(w->max_length);
  Py_CLEAR(w->on_error);
  Py_CLEAR(w->collect_input);
  Py_CLEAR(w->collect_output);
  return 0;
}

PyObject* sync_get_name(PyObject*, void*) { return PyUnicode_FromString("trace_sync_method"); }
PyObject* sync_get_qualname(PyObject*, void*) {
  return PyUnicode_FromString("FunctionsInstrumentor._create_trace_wrapper_method.<locals>.trace_sync_method");
}
PyObject* wrapper_get_module(PyObject*, void*) { return PyUnicode_FromString(kModuleName); }
PyObject* wrapper_get_signature(PyObject* self, void*) {
  PyObject* module = module_of(self);
  FunctionsState* st = module ? state<FunctionsState>(module) : nullptr;
  return st ? Py_NewRef(st->signature.get()) : nullptr;
}

PyMemberDef wrapper_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(TraceWrapper, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef sync_getset[] = {{"__name__", sync_get_name, nullptr, nullptr, nullptr},
                             {"__qualname__", sync_get_qualname, nullptr, nullptr, nullptr},
                             {"__module__", wrapper_get_module, nullptr, nullptr, nullptr},
                             {"__signature__", wrapper_get_signature, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyObject* async_get_name(PyObject*, void*) { return PyUnicode_FromString("trace_async_method"); }
PyObject* async_get_qualname(PyObject*, void*) { return PyUnicode_FromString(kAsyncQualname); }

PyGetSetDef async_getset[] = {{"__name__", async_get_name, nullptr, nullptr, nullptr},
                              {"__qualname__", async_get_qualname, nullptr, nullptr, nullptr},
                              {"__module__", wrapper_get_module, nullptr, nullptr, nullptr},
                              {"__signature__", wrapper_get_signature, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Weakly referable, as the functions they stand for are.
constexpr unsigned long kWrapperFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                        Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Slot sync_slots[] = {
    {Py_tp_doc, const_cast<char*>("trace_sync_method(wrapped, instance, args, kwargs)\n--\n\n"
                                  "Run one call of a synchronous callable inside a span.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<wrapper_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, wrapper_members},
    {Py_tp_getset, sync_getset},
    {0, nullptr}};

PyType_Slot async_slots[] = {
    {Py_tp_doc, const_cast<char*>("trace_async_method(wrapped, instance, args, kwargs)\n--\n\n"
                                  "Return an awaitable that runs one call of an asynchronous callable inside a "
                                  "span.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<wrapper_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, wrapper_members},
    {Py_tp_getset, async_getset},
    {0, nullptr}};

PyType_Spec sync_spec = {"oxlo_observability.traces.instrument.functions._TraceSyncMethod", sizeof(TraceWrapper), 0,
                         kWrapperFlags | Py_TPFLAGS_IMMUTABLETYPE, sync_slots};
// Left mutable: the coroutine-function marker that `inspect` reads is set on it.
PyType_Spec async_spec = {"oxlo_observability.traces.instrument.functions._TraceAsyncMethod", sizeof(TraceWrapper),
                          0, kWrapperFlags, async_slots};

Ref new_wrapper(PyObject* type, vectorcallfunc fn, PyObject* max_length, PyObject* collect_input,
                PyObject* collect_output, PyObject* on_error) {
  auto* w = PyObject_GC_New(TraceWrapper, reinterpret_cast<PyTypeObject*>(type));
  if (!w) return {};
  w->vectorcall = fn;
  w->max_length = Py_NewRef(max_length);
  w->on_error = Py_NewRef(on_error);
  w->collect_input = Py_NewRef(collect_input);
  w->collect_output = Py_NewRef(collect_output);
  w->max_length_fast = false;
  w->max_length_value = 0;
  w->active = true;
  if (PyLong_CheckExact(max_length) || PyBool_Check(max_length)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(max_length, &overflow);
    if (!overflow && v >= PY_SSIZE_T_MIN && v <= PY_SSIZE_T_MAX) {
      w->max_length_fast = true;
      w->max_length_value = static_cast<Py_ssize_t>(v);
    }
    PyErr_Clear();
  }
  PyObject_GC_Track(w);
  return Ref::steal(reinterpret_cast<PyObject*>(w));
}

bool is_our_wrapper(const FunctionsState& st, PyObject* obj) {
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  return t == st.sync_type.get() || t == st.async_type.get();
}

// ---------------------------------------------------------------------------
// FunctionsInstrumentor

// `key in mapping` and `mapping[key]`, for the keyword dictionary the private
// methods receive.
int lookup(PyObject* mapping, const char* key, Ref& out) {
  PyObject* k = interned(key);
  if (!k) return -1;
  if (PyDict_CheckExact(mapping)) {
    PyObject* v = nullptr;
    int found = PyDict_GetItemRef(mapping, k, &v);
    out = Ref::steal(v);
    return found;
  }
  int found = PySequence_Contains(mapping, k);
  if (found <= 0) return found;
  out = Ref::steal(PyObject_GetItem(mapping, k));
  return out ? 1 : -1;
}

// Notes what instrument() put in place for `registry`: the object that now
// holds the callable's attribute, and the wrapper it calls. uninstrument()
// knows its own wrappers by that object's identity, whatever the factory
// made; a wrapper of ours installed again is switched back on.
int remember_installed(PyObject* module, PyObject* registry, PyObject* installed, PyObject* wrapper) {
  FunctionsState* checked = state<FunctionsState>(module);
  if (!checked) return -1;
  FunctionsState& st = *checked;
  if (is_our_wrapper(st, wrapper)) reinterpret_cast<TraceWrapper*>(wrapper)->active = true;
  Ref entry = Ref::steal(PyTuple_Pack(3, registry, installed, wrapper));
  return entry ? PyList_Append(st.installed.get(), entry.get()) : -1;
}

// The objects instrument() put in place for `registry`, held by `hold`.
int installed_for(PyObject* module, PyObject* registry, Ref& hold, std::unordered_set<PyObject*>& out) {
  FunctionsState* checked = state<FunctionsState>(module);
  if (!checked) return -1;
  hold = Ref::steal(PyList_GetSlice(checked->installed.get(), 0, PY_SSIZE_T_MAX));
  if (!hold) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hold.get()); i++) {
    PyObject* entry = PyList_GET_ITEM(hold.get(), i);
    if (PyTuple_GET_ITEM(entry, 0) == registry) out.insert(PyTuple_GET_ITEM(entry, 1));
  }
  return 0;
}

// Forgets what instrument() put in place for `registry` and switches off
// each wrapper of ours that only it installed: one left in place under
// another library's wrapper, or held anywhere else, then calls straight
// through and makes no span. A wrapper that another registry's callables
// still run through stays on.
int retire_installed(PyObject* module, PyObject* registry) {
  FunctionsState* checked = state<FunctionsState>(module);
  if (!checked) return -1;
  FunctionsState& st = *checked;
  Ref kept = Ref::steal(PyList_New(0));
  Ref retired = kept ? Ref::steal(PyList_New(0)) : Ref();
  if (!retired) return -1;
  Ref installed = st.installed;
  std::unordered_set<PyObject*> in_use;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(installed.get()); i++) {
    PyObject* entry = PyList_GET_ITEM(installed.get(), i);
    bool mine = PyTuple_GET_ITEM(entry, 0) == registry;
    if (!mine) in_use.insert(PyTuple_GET_ITEM(entry, 2));
    if (PyList_Append(mine ? retired.get() : kept.get(), entry) < 0) return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(retired.get()); i++) {
    PyObject* wrapper = PyTuple_GET_ITEM(PyList_GET_ITEM(retired.get(), i), 2);
    if (is_our_wrapper(st, wrapper) && !in_use.count(wrapper))
      reinterpret_cast<TraceWrapper*>(wrapper)->active = false;
  }
  st.installed = std::move(kept);
  return 0;
}

const Signature deps_sig("instrumentation_dependencies", {{"self"}});

PyObject* instrumentation_dependencies(PyObject*, const Args&) { return PyList_New(0); }

const Signature instrument_sig("instrument", {{"self"}, var_kw("kwargs")});

PyObject* instrument(PyObject* module, const Args& a) {
  PyObject* self = a[0];
  PyObject* kwargs = a.kwargs();
  if (!call_method(self, "_validate_kwargs", {kwargs})) return nullptr;
  Ref methods = call_method(self, "_get_methods", {kwargs});
  if (!methods) return nullptr;
  int any = PyObject_IsTrue(methods.get());
  if (any < 0) return nullptr;
  if (!any) Py_RETURN_NONE;
  Ref max_length = call_method(self, "_get_max_length", {kwargs});
  if (!max_length) return nullptr;
  Ref collect_input = call_method(self, "_get_collect_input", {kwargs});
  if (!collect_input) return nullptr;
  Ref collect_output = call_method(self, "_get_collect_output", {kwargs});
  if (!collect_output) return nullptr;
  Ref on_error;
  int has_on_error = lookup(kwargs, "on_error", on_error);
  if (has_on_error < 0) return nullptr;
  if (!has_on_error && !(on_error = global(module, "default_on_error"))) return nullptr;
  Ref pair = call_method(self, "_create_trace_wrapper_method",
                         {max_length.get(), collect_input.get(), collect_output.get(), on_error.get()});
  if (!pair) return nullptr;
  Ref both = Ref::steal(PySequence_Tuple(pair.get()));
  if (!both) return nullptr;
  if (Py_ssize_t n = PyTuple_GET_SIZE(both.get()); n != 2) {
    PyErr_Format(PyExc_ValueError, n < 2 ? "not enough values to unpack (expected 2, got %zd)"
                                         : "too many values to unpack (expected 2, got %zd)", n);
    return nullptr;
  }
  PyObject* sync_wrapper = PyTuple_GET_ITEM(both.get(), 0);
  PyObject* async_wrapper = PyTuple_GET_ITEM(both.get(), 1);

  Ref registry = getattr(self, "_instrumented_methods");
  Ref logger = registry ? global(module, "logger") : Ref();
  Ref inspect = logger ? global(module, "inspect") : Ref();
  Ref wrapt = inspect ? global(module, "wrapt") : Ref();
  Ref iscoro = wrapt ? getattr(inspect.get(), "iscoroutinefunction") : Ref();
  Ref wrap_fn = iscoro ? getattr(wrapt.get(), "wrap_function_wrapper") : Ref();
  Ref it = wrap_fn ? Ref::steal(PyObject_GetIter(methods.get())) : Ref();
  if (!it) return nullptr;
  while (Ref method = Ref::steal(PyIter_Next(it.get()))) {
    int known = PySequence_Contains(registry.get(), method.get());
    if (known < 0) return nullptr;
    if (known) {
      Ref qualname = getattr(method.get(), "__qualname__");
      if (!qualname ||
          !call_method(logger.get(), "debug",
                       {str("FunctionsInstrumentor: %s is already instrumented; collect_input/collect_output and "
                            "on_error from this call are ignored. Call uninstrument() first to change them.")
                            .get(),
                        qualname.get()}))
        return nullptr;
      continue;
    }
    Ref is_async = call(iscoro.get(), {method.get()});
    if (!is_async) return nullptr;
    int async_truth = PyObject_IsTrue(is_async.get());
    if (async_truth < 0) return nullptr;
    Ref mod_name = getattr(method.get(), "__module__");
    Ref qualname = mod_name ? getattr(method.get(), "__qualname__") : Ref();
    if (!qualname) return nullptr;
    PyObject* chosen = async_truth ? async_wrapper : sync_wrapper;
    Ref installed = call(wrap_fn.get(), {mod_name.get(), qualname.get(), chosen});
    if (!installed || remember_installed(module, registry.get(), installed.get(), chosen) < 0) return nullptr;
    if (!call_method(registry.get(), "add", {method.get()})) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

const Signature uninstrument_sig("uninstrument", {{"self"}, var_kw("kwargs")});

PyObject* uninstrument(PyObject*, const Args& a) {
  Ref impl = getattr(a[0], "_uninstrument");
  if (!impl) return nullptr;
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return nullptr;
  return PyObject_Call(impl.get(), no_args.get(), a.kwargs());
}

// The part of a qualified name after its last dot.
Ref last_part(PyObject* qualname) {
  Ref dot = str(".");
  Ref parts = dot ? Ref::steal(PyUnicode_RSplit(qualname, dot.get(), 1)) : Ref();
  if (!parts) return parts;
  return Ref::borrow(PyList_GET_ITEM(parts.get(), PyList_GET_SIZE(parts.get()) - 1));
}

// Puts back what the wrapping of `method` replaced: the object under the
// objects instrument() installed for this registry at that attribute (known
// by identity, whatever wrapper the factory made), read from the parent's
// own namespace without binding, so static methods, class methods and
// decorated functions return as the very objects they were. Peeling every
// layer makes the outcome the same whichever registration sharing the
// attribute comes first.
int restore(PyObject* module, const std::unordered_set<PyObject*>& mine, PyObject* parent, PyObject* method) {
  Ref qualname = getattr(method, "__qualname__");
  Ref name = qualname ? last_part(qualname.get()) : Ref();
  Ref ns = name ? getattr(parent, "__dict__") : Ref();
  if (!ns) return -1;
  PyObject* raw = nullptr;
  if (PyMapping_GetOptionalItem(ns.get(), name.get(), &raw) < 0) return -1;
  Ref current = Ref::steal(raw);
  bool peeled = false;
  while (current && mine.count(current.get())) {
    current = getattr(current.get(), "__wrapped__");
    if (!current) return -1;
    peeled = true;
  }
  if (peeled) return PyObject_SetAttr(parent, name.get(), current.get());
  // Something else holds the attribute now: another library's wrapper or
  // decorator over ours (named through `__wrapped__` or not), or a
  // replacement. It stays and keeps working; ours beneath it, switched off
  // by the caller, only calls through.
  if (current) return 0;
  // The attribute is gone: a plain function goes back under its name; a
  // bound method is never written onto its class.
  if (PyMethod_Check(method)) return 0;
  Ref inspect = global(module, "inspect");
  Ref unwrapped = inspect ? call_method(inspect.get(), "unwrap", {method}) : Ref();
  if (!unwrapped) return -1;
  if (unwrapped.get() != method) return 0;
  Ref fn_name = getattr(method, "__name__");
  return fn_name ? PyObject_SetAttr(parent, fn_name.get(), method) : -1;
}

const Signature private_uninstrument_sig("_uninstrument", {{"self"}, var_kw("kwargs")});

PyObject* private_uninstrument(PyObject* module, const Args& a) {
  PyObject* self = a[0];
  Ref registry = getattr(self, "_instrumented_methods");
  if (!registry) return nullptr;
  Ref entries = Ref::steal(PySequence_List(registry.get()));
  if (!entries) return nullptr;
  Ref hold;
  std::unordered_set<PyObject*> mine;
  if (installed_for(module, registry.get(), hold, mine) < 0) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); i++) {
    PyObject* method = PyList_GET_ITEM(entries.get(), i);
    Ref parent = call_method(self, "_get_parent_object", {method});
    if (!parent || restore(module, mine, parent.get(), method) < 0) return nullptr;
  }
  if (retire_installed(module, registry.get()) < 0) return nullptr;
  if (!call_method(registry.get(), "clear")) return nullptr;
  Py_RETURN_NONE;
}

const Signature parent_sig("_get_parent_object", {{"self"}, {"method"}});

PyObject* get_parent_object(PyObject* module, const Args& a) {
  PyObject* method = a[1];
  Ref importlib = global(module, "importlib");
  Ref mod_name = importlib ? getattr(method, "__module__") : Ref();
  Ref parent = mod_name ? call_method(importlib.get(), "import_module", {mod_name.get()}) : Ref();
  Ref qualname = parent ? getattr(method, "__qualname__") : Ref();
  Ref dot = qualname ? str(".") : Ref();
  Ref parts = dot ? Ref::steal(PyUnicode_Split(qualname.get(), dot.get(), -1)) : Ref();
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(parts.get()); i++) {
    parent = Ref::steal(PyObject_GetAttr(parent.get(), PyList_GET_ITEM(parts.get(), i)));
    if (!parent) return nullptr;
  }
  return parent.release();
}

const Signature validate_sig("_validate_kwargs", {{"self"}, {"kwargs"}});

PyObject* validate_kwargs(PyObject* module, const Args& a) {
  PyObject* self = a[0];
  PyObject* kwargs = a[1];
  Ref supported = getattr(self, "SUPPORTED_KWARGS");
  Ref given = supported ? Ref::steal(PySet_New(kwargs)) : Ref();
  Ref unknown = given ? Ref::steal(PyNumber_Subtract(given.get(), supported.get())) : Ref();
  if (!unknown) return nullptr;
  int any = PyObject_IsTrue(unknown.get());
  if (any < 0) return nullptr;
  if (any) {
    Ref names = Ref::steal(PySequence_List(unknown.get()));
    if (!names || PyList_Sort(names.get()) < 0) return nullptr;
    Ref logger = global(module, "logger");
    if (!logger || !call_method(logger.get(), "warning",
                                {str("FunctionsInstrumentor: ignoring unknown argument(s): %s").get(), names.get()}))
      return nullptr;
  }
  Ref flags = getattr(self, "BOOLEAN_KWARGS");
  Ref it = flags ? Ref::steal(PyObject_GetIter(flags.get())) : Ref();
  if (!it) return nullptr;
  while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
    int present = PySequence_Contains(kwargs, name.get());
    if (present < 0) return nullptr;
    if (!present) continue;
    Ref value = Ref::steal(PyObject_GetItem(kwargs, name.get()));
    if (!value) return nullptr;
    if (PyBool_Check(value.get())) continue;
    Ref cls = global(module, "InstrumentationError");
    Ref message = cls ? Ref::steal(PyUnicode_FromFormat("%S must be a bool. Supply True or False.", name.get())) : Ref();
    if (!message) return nullptr;
    return raise_new(cls.get(), {message.get()});
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

const Signature get_methods_sig("_get_methods", {{"self"}, {"kwargs"}});

PyObject* get_methods(PyObject* module, const Args& a) {
  Ref methods;
  int given = lookup(a[1], "methods", methods);
  if (given < 0) return nullptr;
  if (!given) return PyList_New(0);
  // Read exactly once, into a list: an iterable that can be iterated only
  // once is tested and wrapped from the same items.
  Ref list = Ref::steal(PySequence_List(methods.get()));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); i++) {
    if (PyCallable_Check(PyList_GET_ITEM(list.get(), i))) continue;
    Ref cls = global(module, "InstrumentationError");
    if (!cls) return nullptr;
    return raise_new(cls.get(), {str("methods must contain only callable objects. Replace the non-callable item.").get()});
  }
  return list.release();
}

const Signature max_length_sig("_get_max_length", {{"self"}, {"kwargs"}});

PyObject* get_max_length(PyObject*, const Args& a) {
  Ref value;
  int given = lookup(a[1], "max_length", value);
  if (given < 0) return nullptr;
  if (given) return value.release();
  return getattr(a[0], "DEFAULT_MAX_LENGTH").release();
}

PyObject* flag_or_false(PyObject* kwargs, const char* key) {
  Ref value;
  int given = lookup(kwargs, key, value);
  if (given < 0) return nullptr;
  return given ? value.release() : Py_NewRef(Py_False);
}

const Signature collect_input_sig("_get_collect_input", {{"self"}, {"kwargs"}});
PyObject* get_collect_input(PyObject*, const Args& a) { return flag_or_false(a[1], "collect_input"); }

const Signature collect_output_sig("_get_collect_output", {{"self"}, {"kwargs"}});
PyObject* get_collect_output(PyObject*, const Args& a) { return flag_or_false(a[1], "collect_output"); }

const Signature factory_sig("_create_trace_wrapper_method",
                            {{"self"}, {"max_length"}, {"collect_input"}, {"collect_output"}, {"on_error"}});

PyObject* create_trace_wrapper_method(PyObject* module, const Args& a) {
  FunctionsState* checked = state<FunctionsState>(module);
  if (!checked) return nullptr;
  FunctionsState& st = *checked;
  // The flags are kept as given and tested on each call: building the pair
  // never fails on its arguments.
  Ref sync_w = new_wrapper(st.sync_type.get(), &wrapper_vectorcall<trace_sync>, a[1], a[2], a[3], a[4]);
  if (!sync_w) return nullptr;
  Ref async_w = new_wrapper(st.async_type.get(), &wrapper_vectorcall<trace_async>, a[1], a[2], a[3], a[4]);
  if (!async_w) return nullptr;
  return PyTuple_Pack(2, sync_w.get(), async_w.get());
}

// --- module body -------------------------------------------------------------------

Ref eval_text(const char* text) {
  Ref globals = Ref::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return {};
  return Ref::steal(PyRun_String(text, Py_eval_input, globals.get(), globals.get()));
}

// (wrapped: Callable, instance: object | None, args: tuple[Any, ...],
//  kwargs: dict[str, Any]) -> Any
Ref wrapper_signature(PyObject* m) {
  Ref parameter = import_from("inspect", "Parameter");
  Ref signature_cls = import_from("inspect", "Signature");
  Ref kind = parameter ? getattr(parameter.get(), "POSITIONAL_OR_KEYWORD") : Ref();
  Ref callable = global(m, "Callable");
  Ref any = global(m, "Any");
  if (!signature_cls || !kind || !callable || !any) return {};
  Ref optional_object = Ref::steal(PyNumber_Or(reinterpret_cast<PyObject*>(&PyBaseObject_Type), Py_None));
  Ref tuple_key = Ref::steal(PyTuple_Pack(2, any.get(), Py_Ellipsis));
  Ref args_type = tuple_key ? Ref::steal(PyObject_GetItem(reinterpret_cast<PyObject*>(&PyTuple_Type), tuple_key.get()))
                            : Ref();
  Ref dict_key = Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyUnicode_Type), any.get()));
  Ref kwargs_type = dict_key ? Ref::steal(PyObject_GetItem(reinterpret_cast<PyObject*>(&PyDict_Type), dict_key.get()))
                             : Ref();
  if (!optional_object || !args_type || !kwargs_type) return {};
  const std::pair<const char*, PyObject*> params[] = {
      {"wrapped", callable.get()}, {"instance", optional_object.get()}, {"args", args_type.get()},
      {"kwargs", kwargs_type.get()}};
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (const auto& [name, annotation] : params) {
    Ref p = call(parameter.get(), {str(name).get(), kind.get()}, {{"annotation", annotation}});
    if (!p || PyList_Append(list.get(), p.get()) < 0) return {};
  }
  return call(signature_cls.get(), {list.get()}, {{"return_annotation", any.get()}});
}

int exec_functions(PyObject* m) {
  FunctionsState* checked = state<FunctionsState>(m);
  if (!checked) return -1;
  FunctionsState& st = *checked;
  if (import_into(m, "importlib") < 0) return -1;
  if (import_into(m, "inspect") < 0) return -1;
  if (import_into(m, "logging") < 0) return -1;
  if (import_into(m, "wrapt") < 0) return -1;
  if (import_from_into(m, "collections.abc", {"Callable", "Collection"}) < 0) return -1;
  if (import_from_into(m, "contextlib", {"contextmanager"}) < 0) return -1;
  if (import_from_into(m, "typing", {"Any"}) < 0) return -1;
  if (import_from_into(m, "opentelemetry", {"trace"}) < 0) return -1;
  if (import_from_into(m, "opentelemetry.instrumentation.instrumentor", {"BaseInstrumentor"}) < 0) return -1;
  if (import_from_into(m, "oxlo_observability.errors",
                       {"InstrumentationError", "OnErrorHook", "_deliver_error", "default_on_error"}) < 0)
    return -1;
  if (bind_module_logger(m) < 0) return -1;

  st.sync_type = Ref::steal(PyType_FromModuleAndSpec(m, &sync_spec, nullptr));
  st.async_type = Ref::steal(PyType_FromModuleAndSpec(m, &async_spec, nullptr));
  st.scope_type = Ref::steal(PyType_FromModuleAndSpec(m, &scope_spec, nullptr));
  if (!st.sync_type || !st.async_type || !st.scope_type) return -1;
  st.kernel = compile_kernel(m, kKernelSource, "<function span scope>", "trace_async_method", kAsyncQualname);
  if (!st.kernel) return -1;
  // What inspect.markcoroutinefunction sets: iscoroutinefunction() is true
  // for trace_async_method.
  Ref mark = import_from("inspect", "_is_coroutine_mark");
  if (!mark || setattr(st.async_type.get(), "_is_coroutine_marker", mark.get()) < 0) return -1;

  st.signature = wrapper_signature(m);
  if (!st.signature) return -1;
  st.installed = Ref::steal(PyList_New(0));
  if (!st.installed) return -1;
  st.tracer_name = str(kModuleName);
  // Interned, so the callee matches them to its parameters by identity.
  PyObject* record_name = interned("record_exception");
  PyObject* status_name = interned("set_status_on_exception");
  if (!record_name || !status_name) return -1;
  st.span_kwnames = Ref::steal(PyTuple_Pack(2, record_name, status_name));
  st.inspect_signature = import_from("inspect", "signature");
  if (!st.span_kwnames || !st.inspect_signature) return -1;
  st.output_key = str("output");
  st.kwargs_prefix = str("input.kwargs.");
  st.kwargs_label = str("input.kwargs");
  st.ellipsis = str("...");
  st.arg_keys = Ref::steal(PyTuple_New(kCachedArgKeys));
  if (!st.tracer_name || !st.span_kwnames || !st.output_key || !st.kwargs_prefix || !st.kwargs_label || !st.ellipsis || !st.arg_keys) return -1;
  for (Py_ssize_t i = 0; i < kCachedArgKeys; i++) {
    PyObject* key = PyUnicode_FromFormat("input.args[%zd]", i);
    if (!key) return -1;
    PyTuple_SET_ITEM(st.arg_keys.get(), i, key);
  }

  Ref supported = eval_text("frozenset({'methods', 'max_length', 'collect_input', 'collect_output', 'on_error'})");
  Ref booleans = Ref::steal(Py_BuildValue("(ss)", "collect_input", "collect_output"));
  Ref registry = Ref::steal(PySet_New(nullptr));
  Ref default_max = Ref::steal(PyLong_FromLong(200));
  Ref annotations = eval_text(
      "{'DEFAULT_MAX_LENGTH': int, 'SUPPORTED_KWARGS': frozenset[str], 'BOOLEAN_KWARGS': tuple[str, ...], "
      "'_instrumented_methods': set}");
  if (!supported || !booleans || !registry || !default_max || !annotations) return -1;

  return ClassBuilder(m, "FunctionsInstrumentor")
      .base(global(m, "BaseInstrumentor"))
      .doc("An instrumentor that wraps listed functions and methods in spans.\n\n"
           "Each listed callable is replaced in place, on its module or class, by a wrapper that runs every call "
           "inside a span named after the callable and can capture trimmed arguments and the return value. "
           "uninstrument() puts every wrapped callable back.")
      .attr("__annotations__", annotations)
      .attr("DEFAULT_MAX_LENGTH", default_max)
      .attr("SUPPORTED_KWARGS", supported)
      .attr("BOOLEAN_KWARGS", booleans)
      .attr("_instrumented_methods", registry)
      .attr("instrumentation_dependencies",
            method<deps_sig, instrumentation_dependencies>(
                m, "Return the instrumented packages this instrumentor depends on: none."))
      .attr("instrument",
            method<instrument_sig, instrument>(
                m, "Wrap every callable of methods in a span.\n\n"
                   "Keyword arguments: methods (the callables to wrap), max_length (cut length of captured "
                   "values), collect_input and collect_output (capture arguments and return value), on_error "
                   "(the hook that receives run-time failures, or None)."))
      .attr("uninstrument", method<uninstrument_sig, uninstrument>(m, "Put every wrapped callable back."))
      .attr("_uninstrument",
            method<private_uninstrument_sig, private_uninstrument>(
                m, "Put every registered callable back, then empty the registry."))
      .attr("_get_parent_object",
            method<parent_sig, get_parent_object>(m, "Return the module or class that holds the callable."))
      .attr("_validate_kwargs",
            method<validate_sig, validate_kwargs>(
                m, "Warn about unknown keyword arguments and reject flags that are not bool."))
      .attr("_get_methods",
            method<get_methods_sig, get_methods>(m, "Return the callables to wrap, each tested callable."))
      .attr("_get_max_length", method<max_length_sig, get_max_length>(m, "Return the cut length of captured values."))
      .attr("_get_collect_input",
            method<collect_input_sig, get_collect_input>(m, "Return whether arguments are captured."))
      .attr("_get_collect_output",
            method<collect_output_sig, get_collect_output>(m, "Return whether the return value is captured."))
      .attr("_create_trace_wrapper_method",
            method<factory_sig, create_trace_wrapper_method>(
                m, "Build the pair (trace_sync_method, trace_async_method) for one set of settings."))
      .define();
}

}  // namespace

OXLO_MODULE_WITH_STATE(functions, "Function instrumentation: spans around listed functions and methods.",
                       exec_functions, FunctionsState)
