// oxlo_observability.traces.instrument.functions: FunctionsInstrumentor, which
// wraps listed functions and methods in spans, and the pair of wrappers its
// factory makes.
//
// The wrappers are the hot path: each wrapped call runs through native code
// from wrapt's call of the wrapper to the application's callable and back. The
// async wrapper returns the interpreter's own coroutine, run by a small
// compiled kernel whose every step calls back into this module, so the span
// stays open across the application's suspensions.
#include "py.hpp"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace oxlo::py;

namespace {

// Containers nested deeper than this fail their capture instead of exhausting
// the stack (a value that contains itself reaches it too).
constexpr int kMaxTrimDepth = 100;
// Keys "input.args[i]" built once for the first positions.
constexpr Py_ssize_t kCachedArgKeys = 16;
// Tracers' start_as_current_span methods whose signature's answer to the span
// options is kept.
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

// --- module state ----------------------------------------------------------------

// Whether a tracer's start_as_current_span takes the two span options, as its
// signature says: a fact about the method's function (or the callable
// itself), kept by it; the oldest slot is reused.
struct SpanOptions {
  Refs<kSpanOptionSlots> keys;
  bool taken[kSpanOptionSlots] = {};
  int next = 0;
  template <class V>
  void visit(V&& v) {
    for (Ref& key : keys) v(key);
  }
  // The key a method is known by: its function, for a bound method.
  static PyObject* key_of(PyObject* start) { return PyMethod_Check(start) ? PyMethod_GET_FUNCTION(start) : start; }
  // The answer kept for `key`: 1 or 0, or -1 when there is none.
  int find(PyObject* key) const {
    for (int i = 0; i < kSpanOptionSlots; i++)
      if (keys[i].get() == key) return taken[i];
    return -1;
  }
  void remember(PyObject* key, bool takes) {
    int slot = next;
    next = (slot + 1) % kSpanOptionSlots;
    keys[slot] = Ref::borrow(key);
    taken[slot] = takes;
  }
};

// The tracers that refused the span options their method's signature takes
// (a tracer that passes them on to one that cannot take them): a fact about
// the tracer object, kept weakly, so it dies with the tracer and an address
// taken again by another object is not mistaken for it. Calls on a known
// refuser open with the name alone directly. Empty, as it mostly is, a
// call's look-up is one test.
class Refusers {
 public:
  template <class V>
  void visit(V&& v) {
    for (auto& entry : known_) v(entry.second);
  }
  bool contains(PyObject* tracer) {
    if (known_.empty()) [[likely]]
      return false;
    auto it = known_.find(tracer);
    if (it == known_.end()) return false;
    PyObject* referent = nullptr;
    if (it->second && PyWeakref_GetRef(it->second.get(), &referent) > 0) {
      Py_DECREF(referent);  // `tracer` holds it
      if (referent == tracer) return true;
    }
    // Its tracer is gone; the address now belongs to another object.
    Ref stale = std::move(it->second);
    known_.erase(it);
    return false;
  }
  // Remembers that `tracer` refused; a tracer that cannot be referenced
  // weakly is not remembered, and each of its calls finds out again.
  // False only when something that is not an `Exception` propagates.
  bool add(PyObject* tracer) {
    Ref ref = Ref::steal(PyWeakref_NewRef(tracer, nullptr));
    if (!ref) return bool(catch_exception());
    if (known_.size() >= sweep_at_) sweep();
    try {
      Ref& slot = known_[tracer];
      std::swap(slot, ref);
    } catch (const std::bad_alloc&) {
      // Not remembered: later calls find out again.
    }
    return true;
  }

 private:
  // Drops the entries whose tracers are gone; the next sweep waits until the
  // live ones have doubled.
  void sweep() {
    RefVector<> dropped;
    for (auto it = known_.begin(); it != known_.end();) {
      PyObject* referent = nullptr;
      int alive = it->second ? PyWeakref_GetRef(it->second.get(), &referent) : 0;
      if (alive > 0) {
        Py_DECREF(referent);
        ++it;
        continue;
      }
      if (alive < 0) PyErr_Clear();
      try {
        dropped.push_back(std::move(it->second));
      } catch (const std::bad_alloc&) {
      }
      it = known_.erase(it);
    }
    sweep_at_ = std::max<size_t>(kFirstSweep, 2 * known_.size());
  }
  static constexpr size_t kFirstSweep = 16;
  std::unordered_map<PyObject*, Ref> known_;
  size_t sweep_at_ = kFirstSweep;
};

// signature: the inspect.Signature both wrappers show;
// mark_coroutine: inspect.markcoroutinefunction, for trace_async_method;
// installed: [(registry, installed object, layer)], what instrument() put
//   in place (or switched back on), by registry;
// scope_type, kernel: the span scope of one async call and the async def
//   that runs it;
// tracer_name: the module's dotted name, given to get_tracer;
// span_kwnames: ("record_exception", "set_status_on_exception");
// inspect_signature: inspect.signature, read once per start_as_current_span
//   method, whose answers span_options keeps;
// refusers: the tracers known to refuse the span options;
// suppression: the context's flags that keep instrumentation out of a call;
// output_key, kwargs_prefix, ellipsis: "output", "input.kwargs.", "...";
// kwargs_label: "input.kwargs", naming a keyword capture whose key is not a
//   string; arg_keys: the tuple of the first "input.args[i]".
#define FUNCTIONS_STATE(X)     \
  X(Ref, signature)            \
  X(Ref, mark_coroutine)       \
  X(Ref, installed)            \
  X(Ref, scope_type)           \
  X(Ref, kernel)               \
  X(Ref, tracer_name)          \
  X(Ref, span_kwnames)         \
  X(Ref, inspect_signature)    \
  X(SpanOptions, span_options) \
  X(Refusers, refusers)        \
  X(Suppression, suppression)  \
  X(Ref, output_key)           \
  X(Ref, kwargs_prefix)        \
  X(Ref, kwargs_label)         \
  X(Ref, ellipsis)             \
  X(Ref, arg_keys)
OXLO_STATE(FunctionsState, FUNCTIONS_STATE)

// ---------------------------------------------------------------------------
// The wrapper pair: two closures over the same settings, the factory's
// arguments, in this order.

enum Captured : Py_ssize_t { kMaxLength, kCollectInput, kCollectOutput, kOnError };

// What one call needs: its module, the module's state and the pair's settings.
struct Ctx {
  PyObject* module;
  FunctionsState* st;
  PyObject* captured;
  PyObject* setting(Captured i) const { return PyTuple_GET_ITEM(captured, i); }
  // max_length as a machine integer, read when a capture first needs it:
  // 1 when it is a plain int that fits, 0 when not, -1 before it is read.
  mutable int limit_read = -1;
  mutable Py_ssize_t limit = 0;
};

bool make_ctx(PyObject* module, PyObject* captured, Ctx& ctx) {
  ctx.module = module;
  ctx.captured = captured;
  ctx.st = state<FunctionsState>(module);
  return ctx.st != nullptr;
}

// --- failure delivery ----------------------------------------------------------

// `_deliver_error(on_error, InstrumentationError(message), exc)`. False only
// when something that is not an `Exception` (from the hook, say) must
// propagate.
bool deliver(const Ctx& ctx, PyObject* message, PyObject* exc) {
  Ref error_cls = global(ctx.module, kInstrumentationError);
  Ref error = error_cls ? call(error_cls.get(), {message}) : Ref();
  Ref deliver_fn = error ? global(ctx.module, kDeliverError) : Ref();
  Ref r = deliver_fn ? call(deliver_fn.get(), {ctx.setting(kOnError), error.get(), exc}) : Ref();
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

// `value` as a machine integer when it is a plain int (or bool) that fits.
bool machine_int(PyObject* value, Py_ssize_t& out) {
  if (!PyLong_CheckExact(value) && !PyBool_Check(value)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow || v < PY_SSIZE_T_MIN || v > PY_SSIZE_T_MAX) return false;
  out = static_cast<Py_ssize_t>(v);
  return true;
}

bool machine_limit(const Ctx& ctx, Py_ssize_t& out) {
  if (ctx.limit_read < 0) ctx.limit_read = machine_int(ctx.setting(kMaxLength), ctx.limit) ? 1 : 0;
  out = ctx.limit;
  return ctx.limit_read == 1;
}

// str(data), cut to max_length characters with "..." appended when longer.
// An exception whose chain reaches one whose text was withheld is captured by
// its type alone, as its span records it.
Ref trim_scalar(const Ctx& ctx, PyObject* data) {
  Ref s = Ref::steal(PyExceptionInstance_Check(data) && reaches_withheld(data)
                         ? PyType_GetFullyQualifiedName(Py_TYPE(data))
                         : PyObject_Str(data));
  if (!s) return s;
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  PyObject* max_length = ctx.setting(kMaxLength);
  Py_ssize_t limit = 0;
  if (machine_limit(ctx, limit)) {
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
  int longer = PyObject_RichCompareBool(length.get(), max_length, Py_GT);
  if (longer < 0) return {};
  if (!longer) return s;
  Ref slice = Ref::steal(PySlice_New(nullptr, max_length, nullptr));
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
int flag_truth(const Ctx& ctx, PyObject* flag, const char* key) {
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

inline int flag_on(const Ctx& ctx, PyObject* flag, const char* key) {
  if (flag == Py_True) return 1;
  if (flag == Py_False) return 0;
  return flag_truth(ctx, flag, key);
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
    Ref key, value;
    if (!unpack_pair(pair.get(), &key, &value) || !capture_kwarg(ctx, span, key.get(), value.get())) return false;
  }
  return !PyErr_Occurred();
}

// The input and output steps of a call with a span: each runs when its flag
// is on. False only when something that is not an `Exception` must propagate.
bool store_input(const Ctx& ctx, PyObject* span, PyObject* args, PyObject* kwargs) {
  int on = flag_on(ctx, ctx.setting(kCollectInput), "input");
  return on == 0 || (on > 0 && store_input_on_span(ctx, span, args, kwargs));
}

bool store_output(const Ctx& ctx, PyObject* span, PyObject* result) {
  int on = flag_on(ctx, ctx.setting(kCollectOutput), "output");
  return on == 0 || (on > 0 && capture(ctx, span, ctx.st->output_key.get(), result));
}

// --- span_scope ----------------------------------------------------------------

struct Scope {
  Ref manager;  // null before set-up and after a failed one
  Ref span;     // null when set-up failed
  // The manager was told not to record the exception nor set the status
  // (opened with the span options): only then is it handed the exception.
  bool told = false;
};

// Whether `start(name, record_exception=False, set_status_on_exception=False)`
// binds to the parameters of a tracer's start_as_current_span: 1 or 0, read
// from its signature once per method, or -1 when something that is not an
// `Exception` propagates. A method whose signature cannot be read gets the
// name alone.
int takes_span_options(FunctionsState& st, PyObject* start, PyObject* name) {
  PyObject* key = SpanOptions::key_of(start);
  if (int known = st.span_options.find(key); known >= 0) return known;
  Ref signature = call(st.inspect_signature.get(), {start});
  Ref bind = signature ? getattr(signature.get(), "bind_partial") : Ref();
  Ref bound;
  if (bind) {
    PyObject* argv[] = {nullptr, name, Py_False, Py_False};
    bound = Ref::steal(
        PyObject_Vectorcall(bind.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.span_kwnames.get()));
  }
  if (!bound && !catch_exception()) return -1;
  st.span_options.remember(key, bool(bound));
  return bound ? 1 : 0;
}

// start(name), with the two span options when `with_options`.
Ref start_span(const FunctionsState& st, PyObject* start, PyObject* name, bool with_options) {
  PyObject* argv[] = {nullptr, name, Py_False, Py_False};
  return Ref::steal(PyObject_Vectorcall(start, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        with_options ? st.span_kwnames.get() : nullptr));
}

// Whether the error just raised while opening with the options is their
// refusal: a TypeError (exactly) that names one of them, as the interpreter
// words a call that cannot bind a keyword (unexpected, given twice,
// positional-only), raised where they were bound or passed on, by the call or
// by entering what it returned. Cleared when it is; any other error stays
// set, so a tracer that fails for its own reasons is not asked twice.
bool options_refused(const FunctionsState& st) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  bool refused = false;
  if (Py_IS_TYPE(raised.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    Ref text = Ref::steal(PyObject_Str(raised.get()));
    if (!text) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(st.span_kwnames.get()) && !refused; i++) {
      Ref quoted = Ref::steal(PyUnicode_FromFormat("'%U'", PyTuple_GET_ITEM(st.span_kwnames.get(), i)));
      if (!quoted) return false;
      refused = PyUnicode_Find(text.get(), quoted.get(), 0, PY_SSIZE_T_MAX, 1) >= 0;
    }
  }
  if (!refused) PyErr_SetRaisedException(raised.release());
  return refused;
}

// One attempt at the opening: `start(name)`, with the two span options when
// `with_options`, and entering what it returned. False with the error set.
[[gnu::always_inline]] inline bool open_with(const FunctionsState& st, PyObject* start, PyObject* name,
                                             bool with_options, Scope& s) {
  Ref manager = start_span(st, start, name, with_options);
  Ref span = manager ? call_method(manager.get(), kEnter) : Ref();
  if (!span) return false;
  s.manager = std::move(manager);
  // A manager that yields None gives the call no span: nothing is captured
  // or recorded on it, and it is still exited.
  if (span.get() != Py_None) s.span = std::move(span);
  s.told = with_options;
  return true;
}

// Opening. False only when something that is not an `Exception` propagates;
// the callable is then not called.
bool scope_open(const Ctx& ctx, PyObject* wrapped, PyObject* instance, Scope& s) {
  // Inside a context that keeps instrumentation out (an exporter's export(),
  // say), the call runs as if it were not wrapped: no span, no capture.
  if (int out = ctx.st->suppression.active(); out != 0) {
    if (out > 0) return true;
    Ref exc = catch_exception();
    return exc && span_failure(ctx, exc.get());
  }
  {
    Ref trace = global(ctx.module, kTrace);
    Ref get_tracer = trace ? getattr(trace.get(), kGetTracer) : Ref();
    Ref tracer = get_tracer ? call(get_tracer.get(), {ctx.st->tracer_name.get()}) : Ref();
    Ref start = tracer ? getattr(tracer.get(), kStartAsCurrentSpan) : Ref();
    Ref name = start ? get_trace_name(instance, wrapped) : Ref();
    // The scope records the exception itself, once: a tracer whose method
    // takes the two options (the API's tracers, their subclasses, wrappers
    // that pass keyword arguments on) is told not to record it again on exit
    // nor replace the status; any other, or one known to refuse them, gets
    // the name alone.
    int takes = !name ? -1 : ctx.st->refusers.contains(tracer.get()) ? 0
                                                                      : takes_span_options(*ctx.st, start.get(), name.get());
    bool opened = takes >= 0 && open_with(*ctx.st, start.get(), name.get(), takes, s);
    // Options the method passes on to one that cannot take them (a
    // forwarding tracer over one that takes the name alone, or one that fans
    // out to such a tracer), refused when it is called or when what it
    // returned is entered: the call opens again with the name alone, and so
    // do the later calls on this tracer object.
    if (!opened && takes > 0 && options_refused(*ctx.st))
      opened = ctx.st->refusers.add(tracer.get()) && open_with(*ctx.st, start.get(), name.get(), false, s);
    if (opened) return true;
  }
  s = Scope();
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

// store_exception_on_span: 1 when recorded, 2 when recorded by its type alone
// (its text withheld), 0 when not, -1 when something that is not an
// `Exception` propagates.
int store_exception_on_span(const Ctx& ctx, PyObject* span, PyObject* exception) {
  if (!span) return 0;
  {
    // An exception raised from or inside one whose text was withheld (a
    // refused request carrying credentials) may repeat that text: only its
    // type is recorded, and it stays withheld wherever it goes next.
    bool withheld = reaches_withheld(exception);
    Ref description, attributes, recorded;
    if (withheld) {
      Ref empty = mark_chain_withheld(exception) == 0 ? str("") : Ref();
      attributes = empty ? Ref::steal(PyDict_New()) : Ref();
      if (attributes && PyDict_SetItemString(attributes.get(), "exception.message", empty.get()) == 0 &&
          PyDict_SetItemString(attributes.get(), "exception.stacktrace", empty.get()) == 0)
        recorded = call_method(span, kRecordException, {exception}, {{"attributes", attributes.get()}});
    } else {
      description = Ref::steal(PyObject_Str(exception));
      recorded = description ? call_method(span, kRecordException, {exception}) : Ref();
    }
    MethodCall set_status;
    Ref trace = recorded && set_status.lookup(span, kSetStatus) ? global(ctx.module, kTrace) : Ref();
    Ref status_cls = trace ? getattr(trace.get(), kStatus) : Ref();
    Ref code_cls = status_cls ? getattr(trace.get(), kStatusCode) : Ref();
    Ref error_code = code_cls ? getattr(code_cls.get(), kError) : Ref();
    Ref status = !error_code ? Ref()
                 : withheld  ? call(status_cls.get(), {error_code.get()})
                             : call(status_cls.get(), {error_code.get(), description.get()});
    Ref r = status ? set_status({status.get()}) : Ref();
    if (r) return withheld ? 2 : 1;
  }
  Ref exc = catch_exception();
  if (!exc) return -1;
  return exception_failure(ctx, exc.get()) ? 0 : -1;
}

// Closing after the body ended with `e`. True when `e` should propagate as it
// is; false when something that is not an `Exception`, raised by the
// telemetry or a hook meanwhile, takes its place (left set). The manager is
// handed the exception only when the scope recorded it and the manager was
// told not to record it again: a manager opened with the name alone may
// record it on exit (the SDK's does), so it is closed as after a normal end.
bool scope_close_with(const Ctx& ctx, Scope& s, PyObject* e) {
  ExceptBlock handling(e);
  bool recorded = false;
  if (PyErr_GivenExceptionMatches(e, PyExc_Exception)) {
    int r = store_exception_on_span(ctx, s.span.get(), e);
    if (r < 0) {
      // Something that is not an `Exception` takes the outcome's place; the
      // manager is still exited, so the span ends and its context is not
      // left attached to the thread.
      Ref pending = Ref::steal(PyErr_GetRaisedException());
      s.span = Ref();
      if (!scope_close(ctx, s)) return false;
      PyErr_SetRaisedException(pending.release());
      return false;
    }
    // A withheld exception is not handed on either: a manager that takes the
    // options by its signature may still drop them and record its text.
    recorded = r == 1 && s.told;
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
  if (PyDict_Check(kwargs))
    return Ref::steal(PyObject_Call(wrapped, pos.get(), PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));
  Ref kw = Ref::steal(PyDict_New());
  if (!kw || PyDict_Merge(kw.get(), kwargs, 1) < 0) return {};
  return Ref::steal(PyObject_Call(wrapped, pos.get(), kw.get()));
}

// --- trace_sync_method -----------------------------------------------------------

constexpr char kTraceSyncDoc[] = "Run one call of a synchronous callable inside a span.";

// One call of a synchronous callable in a span, with a pair's `settings`.
PyObject* trace_sync(PyObject* module, PyObject* settings, const Args& a) {
  PyObject *wrapped = a[0], *instance = a[1], *args = a[2], *kwargs = a[3];
  Ctx ctx;
  if (!make_ctx(module, settings, ctx)) return nullptr;
  Scope s;
  if (!scope_open(ctx, wrapped, instance, s)) return nullptr;
  if (s.span && !store_input(ctx, s.span.get(), args, kwargs)) return fail_body(ctx, s);
  Ref result = call_wrapped(wrapped, args, kwargs);
  if (!result) return fail_body(ctx, s);
  if (s.span && !store_output(ctx, s.span.get(), result.get())) return fail_body(ctx, s);
  if (!scope_close(ctx, s)) return nullptr;
  return result.release();
}

PyObject* trace_sync_method(PyObject* module, const Args& a) { return trace_sync(module, a.captured(), a); }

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
constexpr const char* kSyncQualname = "FunctionsInstrumentor._create_trace_wrapper_method.<locals>.trace_sync_method";

enum ScopeStage { kFresh, kOpen, kCalled, kClosed };

struct SpanScope {
  PyObject_HEAD
  PyObject* module;    // of the trace_async_method that made it
  PyObject* captured;  // and what that wrapper captured
  PyObject* wrapped;
  PyObject* instance;
  PyObject* args;
  PyObject* kwargs;
  PyObject* manager;
  PyObject* span;
  bool told;  // as Scope::told
  ScopeStage stage;
};

SpanScope* as_scope(PyObject* self) { return reinterpret_cast<SpanScope*>(self); }

int scope_traverse(PyObject* self, visitproc visit, void* arg) {
  SpanScope* sc = as_scope(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(sc->module);
  Py_VISIT(sc->captured);
  Py_VISIT(sc->wrapped);
  Py_VISIT(sc->instance);
  Py_VISIT(sc->args);
  Py_VISIT(sc->kwargs);
  Py_VISIT(sc->manager);
  Py_VISIT(sc->span);
  return 0;
}

// Drops what the call held; the module and settings stay.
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
  Py_CLEAR(sc->module);
  Py_CLEAR(sc->captured);
  return 0;
}

// Only the kernel drives a scope, once, in order.
bool in_stage(SpanScope* sc, ScopeStage a, ScopeStage b) {
  if (sc->module && (sc->stage == a || sc->stage == b)) return true;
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
  if (!make_ctx(sc->module, sc->captured, ctx) || !scope_open(ctx, sc->wrapped, sc->instance, s)) {
    scope_release(sc);
    return nullptr;
  }
  sc->manager = s.manager.release();
  sc->span = s.span.release();
  sc->told = s.told;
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
  if (!make_ctx(sc->module, sc->captured, ctx)) return nullptr;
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
    if (!make_ctx(sc->module, sc->captured, ctx) || !store_output(ctx, span.get(), result)) return nullptr;
  }
  return Py_NewRef(result);
}

// __exit__(type, value, traceback): close the scope with the outcome. Never
// suppresses; something that is not an `Exception`, raised by the telemetry
// or a hook meanwhile, takes the outcome's place.
PyObject* scope_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  SpanScope* sc = as_scope(self);
  if (!in_stage(sc, kOpen, kCalled)) return nullptr;
  if (nargs >= 2 && args[1] != Py_None && !PyExceptionInstance_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "span scope closed with a value that is not an exception");
    return nullptr;
  }
  sc->stage = kClosed;
  Scope s;
  s.manager = Ref::steal(std::exchange(sc->manager, nullptr));
  s.span = Ref::steal(std::exchange(sc->span, nullptr));
  s.told = sc->told;
  scope_release(sc);
  Ctx ctx;
  if (!make_ctx(sc->module, sc->captured, ctx)) return nullptr;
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

constexpr char kTraceAsyncDoc[] = "Return an awaitable that runs one call of an asynchronous callable inside a span.";

// The kernel's coroutine over a new scope for one call of an asynchronous
// callable, with a pair's `settings`; nothing runs until it is awaited.
PyObject* trace_async(PyObject* module, PyObject* settings, const Args& a) {
  PyObject *wrapped = a[0], *instance = a[1], *args = a[2], *kwargs = a[3];
  FunctionsState* checked = state<FunctionsState>(module);
  if (!checked) return nullptr;
  FunctionsState& st = *checked;
  if (!st.kernel || !st.scope_type) {
    PyErr_SetString(PyExc_SystemError, "functions module state is gone");
    return nullptr;
  }
  auto* sc = PyObject_GC_New(SpanScope, reinterpret_cast<PyTypeObject*>(st.scope_type.get()));
  if (!sc) return nullptr;
  sc->module = Py_NewRef(module);
  sc->captured = Py_NewRef(settings);
  sc->wrapped = Py_NewRef(wrapped);
  sc->instance = Py_NewRef(instance);
  sc->args = Py_NewRef(args);
  sc->kwargs = Py_NewRef(kwargs);
  sc->manager = sc->span = nullptr;
  sc->told = false;
  sc->stage = kFresh;
  PyObject_GC_Track(sc);
  Ref scope = Ref::steal(reinterpret_cast<PyObject*>(sc));
  PyObject* argv[] = {scope.get()};
  return PyObject_Vectorcall(st.kernel.get(), argv, 1, nullptr);
}

PyObject* trace_async_method(PyObject* module, const Args& a) { return trace_async(module, a.captured(), a); }

// --- the pair -----------------------------------------------------------------------

// `name(wrapped, instance, args, kwargs)`, as wrapt calls a wrapper.
consteval FunctionDef wrapper_def(const char* name, Impl impl, const char* doc, const char* qualname) {
  return {{name, {{"wrapped"}, {"instance"}, {"args"}, {"kwargs"}}}, impl, doc, qualname};
}

constexpr FunctionDef kTraceSyncMethod =
    wrapper_def("trace_sync_method", trace_sync_method, kTraceSyncDoc, kSyncQualname);
constexpr FunctionDef kTraceAsyncMethod =
    wrapper_def("trace_async_method", trace_async_method, kTraceAsyncDoc, kAsyncQualname);

// A wrapper of the pair: `def` closing over the factory's four settings.
Ref new_wrapper(PyObject* module, const FunctionsState& st, const FunctionDef& def, PyObject* const (&settings)[4]) {
  Ref w = make_closure(module, def, {settings[0], settings[1], settings[2], settings[3]});
  // Shown with the annotations its parameters would have in Python, and
  // iscoroutinefunction() true for trace_async_method.
  if (!w || setattr(w.get(), "__signature__", st.signature.get()) < 0) return {};
  if (def.impl == trace_async_method && !call(st.mark_coroutine.get(), {w.get()})) return {};
  return w;
}

// --- the layer and its switch ------------------------------------------------------
//
// instrument() puts a layer of its own on each callable: a function of this
// module closing over one cell, its switch, so that each installation is
// switched on and off by itself. The switch holds the wrapper the layer runs
// (one a factory made), or nothing when the layer is off: its instrumentor
// uninstrumented while something else still reaches it (another library's
// wrapper above it, say), and it calls straight through. A wrapper of this
// module's pair runs natively with the settings it captured; anything else is
// called as wrapt calls a wrapper. Only this section reads or writes a switch.

PyObject* run_layer(PyObject* module, const Args& a) {
  // Held for the call: an uninstrument() meanwhile switches later calls only.
  Ref wrapper = Ref::borrow(PyCell_GET(a.captured(0)));
  if (!wrapper) return call_wrapped(a[0], a[2], a[3]).release();
  Impl impl = nullptr;
  PyObject* settings = captured_values(module, wrapper.get(), &impl);
  if (impl == trace_sync_method) return trace_sync(module, settings, a);
  if (impl == trace_async_method) return trace_async(module, settings, a);
  RecursionLevel level(" in a function wrapper");
  if (!level) return nullptr;
  PyObject* argv[] = {a[0], a[1], a[2], a[3]};
  return PyObject_Vectorcall(wrapper.get(), argv, 4, nullptr);
}

// A layer reads as the pair's wrapper of its kind.
constexpr FunctionDef kSyncLayer = wrapper_def("trace_sync_method", run_layer, kTraceSyncDoc, kSyncQualname);
constexpr FunctionDef kAsyncLayer = wrapper_def("trace_async_method", run_layer, kTraceAsyncDoc, kAsyncQualname);

// A layer switched on to run `wrapper`.
Ref new_layer(PyObject* module, const FunctionsState& st, bool is_async, PyObject* wrapper) {
  Ref cell = Ref::steal(PyCell_New(wrapper));
  Ref layer = cell ? make_closure(module, is_async ? kAsyncLayer : kSyncLayer, {cell.get()}) : Ref();
  if (!layer || setattr(layer.get(), "__signature__", st.signature.get()) < 0) return {};
  if (is_async && !call(st.mark_coroutine.get(), {layer.get()})) return {};
  return layer;
}

// The switch of a layer of this module, or null for any other object.
PyObject* switch_of(PyObject* module, PyObject* obj) {
  PyObject* captured = captured_values(module, obj, run_layer);
  return captured ? PyTuple_GET_ITEM(captured, 0) : nullptr;
}

bool is_off(PyObject* cell) { return PyCell_GET(cell) == nullptr; }
int switch_on(PyObject* cell, PyObject* wrapper) { return PyCell_Set(cell, wrapper); }
int switch_off(PyObject* cell) { return PyCell_Set(cell, nullptr); }

// ---------------------------------------------------------------------------
// FunctionsInstrumentor

// `key in mapping` and `mapping[key]`, for the keyword dictionary the private
// methods receive.
int lookup(PyObject* mapping, const char* key, Ref& out) {
  PyObject* k = Name(key).get();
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
// holds the callable's attribute (or the one it switched back on) and its
// layer. uninstrument() knows what it put in place by that object's
// identity, whatever the factory made.
int remember_installed(PyObject* module, PyObject* registry, PyObject* installed, PyObject* layer) {
  FunctionsState* checked = state<FunctionsState>(module);
  if (!checked) return -1;
  Ref entry = Ref::steal(PyTuple_Pack(3, registry, installed, layer));
  return entry ? PyList_Append(checked->installed.get(), entry.get()) : -1;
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

// Forgets what instrument() put in place for `registry` and switches each of
// its layers off: one left in place under another library's wrapper, or held
// anywhere else, then calls straight through and makes no span.
int retire_installed(PyObject* module, PyObject* registry) {
  FunctionsState* checked = state<FunctionsState>(module);
  if (!checked) return -1;
  FunctionsState& st = *checked;
  Ref kept = Ref::steal(PyList_New(0));
  if (!kept) return -1;
  Ref installed = st.installed;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(installed.get()); i++) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(installed.get(), i));
    if (PyTuple_GET_ITEM(entry.get(), 0) != registry) {
      if (PyList_Append(kept.get(), entry.get()) < 0) return -1;
      continue;
    }
    PyObject* cell = switch_of(module, PyTuple_GET_ITEM(entry.get(), 2));
    if (cell && switch_off(cell) < 0) return -1;
  }
  st.installed = std::move(kept);
  return 0;
}

// A layer of this module switched off on the chain of wrappers that `obj`
// begins, each naming the next by `__wrapped__` as inspect.unwrap follows
// them: known by what it is, a wrapt FunctionWrapper whose wrapper this
// module made, whatever registry once listed it. 1 with `found` and its
// `layer` set, 0 when there is none, -1 on error.
int find_switched_off(PyObject* module, PyObject* obj, Ref& found, Ref& layer) {
  Ref wrapt = global(module, "wrapt");
  Ref function_wrapper = wrapt ? getattr(wrapt.get(), "FunctionWrapper") : Ref();
  if (!function_wrapper) return -1;
  if (!PyType_Check(function_wrapper.get())) {
    PyErr_SetString(PyExc_TypeError, "wrapt.FunctionWrapper must be a class");
    return -1;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(function_wrapper.get());
  Ref current = Ref::borrow(obj);
  // Bounded as inspect.unwrap bounds it: a chain that never ends is no chain.
  for (int left = Py_GetRecursionLimit(); current && left > 0; left--) {
    if (PyObject_TypeCheck(current.get(), type)) {
      Ref wrapper = getattr(current.get(), "_self_wrapper");
      if (!wrapper) return -1;
      PyObject* cell = switch_of(module, wrapper.get());
      if (cell && is_off(cell)) {
        found = std::move(current);
        layer = std::move(wrapper);
        return 1;
      }
    }
    PyObject* next = nullptr;
    if (PyObject_GetOptionalAttr(current.get(), Name("__wrapped__").get(), &next) < 0) return -1;
    current = Ref::steal(next);
  }
  return 0;
}

// Installs a layer that runs `chosen` on the attribute that `mod_name` and
// `qualname` designate, and notes it for `registry`. A layer of this module
// found switched off there (left under another library's wrapper by an
// earlier uninstrument(), that wrapper since taken off or not) is switched
// back on with `chosen` instead of wrapped again: one layer of ours per
// callable, whatever the order of wrapping and unwrapping.
int install(PyObject* module, PyObject* registry, PyObject* wrapt, PyObject* mod_name, PyObject* qualname,
            bool is_async, PyObject* chosen) {
  FunctionsState* checked = state<FunctionsState>(module);
  if (!checked) return -1;
  FunctionsState& st = *checked;
  // (parent, attribute name, the object in place): what wrapping would wrap.
  Ref path = call_method(wrapt, "resolve_path", {mod_name, qualname});
  Ref parent, attribute, original;
  if (!path || !unpack(path.get(), {&parent, &attribute, &original})) return -1;
  Ref found, layer;
  int switched_off = find_switched_off(module, original.get(), found, layer);
  if (switched_off < 0) return -1;
  if (switched_off) {
    if (switch_on(switch_of(module, layer.get()), chosen) < 0) return -1;
  } else {
    layer = new_layer(module, st, is_async, chosen);
    found = layer ? call_method(wrapt, "wrap_function_wrapper", {mod_name, qualname, layer.get()}) : Ref();
    if (!found) return -1;
  }
  return remember_installed(module, registry, found.get(), layer.get());
}

constexpr char kDependenciesDoc[] = "Return the instrumented packages this instrumentor depends on: none.";

PyObject* instrumentation_dependencies(PyObject*, const Args&) { return PyList_New(0); }

constexpr char kInstrumentDoc[] =
    "Wrap every callable of methods in a span.\n\n"
    "Keyword arguments: methods (the callables to wrap), max_length (cut length of captured values), collect_input "
    "and collect_output (capture arguments and return value), on_error (the hook that receives run-time failures, "
    "or None).";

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
  Ref held_sync, held_async;
  if (!unpack_pair(pair.get(), &held_sync, &held_async)) return nullptr;
  PyObject *sync_wrapper = held_sync.get(), *async_wrapper = held_async.get();

  Ref registry = getattr(self, "_instrumented_methods");
  Ref logger = registry ? global(module, "logger") : Ref();
  Ref inspect = logger ? global(module, "inspect") : Ref();
  Ref wrapt = inspect ? global(module, "wrapt") : Ref();
  Ref iscoro = wrapt ? getattr(inspect.get(), "iscoroutinefunction") : Ref();
  Ref it = iscoro ? Ref::steal(PyObject_GetIter(methods.get())) : Ref();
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
    if (install(module, registry.get(), wrapt.get(), mod_name.get(), qualname.get(), async_truth, chosen) < 0)
      return nullptr;
    if (!call_method(registry.get(), "add", {method.get()})) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kUninstrumentDoc[] = "Put every wrapped callable back.";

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

constexpr char kPrivateUninstrumentDoc[] = "Put every registered callable back, then empty the registry.";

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

constexpr char kParentDoc[] = "Return the module or class that holds the callable.";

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

constexpr char kValidateDoc[] = "Warn about unknown keyword arguments and reject flags that are not bool.";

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
    Ref message =
        cls ? Ref::steal(PyUnicode_FromFormat("%S must be a bool. Supply True or False.", name.get())) : Ref();
    if (!message) return nullptr;
    return raise_new(cls.get(), {message.get()});
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kGetMethodsDoc[] = "Return the callables to wrap, each tested callable.";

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
    return raise_new(cls.get(),
                     {str("methods must contain only callable objects. Replace the non-callable item.").get()});
  }
  return list.release();
}

constexpr char kMaxLengthDoc[] = "Return the cut length of captured values.";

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

constexpr char kCollectInputDoc[] = "Return whether arguments are captured.";

PyObject* get_collect_input(PyObject*, const Args& a) { return flag_or_false(a[1], "collect_input"); }

constexpr char kCollectOutputDoc[] = "Return whether the return value is captured.";

PyObject* get_collect_output(PyObject*, const Args& a) { return flag_or_false(a[1], "collect_output"); }

constexpr char kCreatePairDoc[] =
    "Build the pair (trace_sync_method, trace_async_method) for one set of settings.";

PyObject* create_trace_wrapper_method(PyObject* module, const Args& a) {
  FunctionsState* checked = state<FunctionsState>(module);
  if (!checked) return nullptr;
  FunctionsState& st = *checked;
  // The flags are kept as given and tested on each call: building the pair
  // never fails on its arguments.
  PyObject* const settings[4] = {a[1], a[2], a[3], a[4]};
  Ref sync_w = new_wrapper(module, st, kTraceSyncMethod, settings);
  Ref async_w = sync_w ? new_wrapper(module, st, kTraceAsyncMethod, settings) : Ref();
  if (!async_w) return nullptr;
  return PyTuple_Pack(2, sync_w.get(), async_w.get());
}

constexpr FunctionDef kInstrumentorMethods[] = {
    {{"instrumentation_dependencies", {{"self"}}}, instrumentation_dependencies, kDependenciesDoc},
    {{"instrument", {{"self"}, var_kw("kwargs")}}, instrument, kInstrumentDoc},
    {{"uninstrument", {{"self"}, var_kw("kwargs")}}, uninstrument, kUninstrumentDoc},
    {{"_uninstrument", {{"self"}, var_kw("kwargs")}}, private_uninstrument, kPrivateUninstrumentDoc},
    {{"_get_parent_object", {{"self"}, {"method"}}}, get_parent_object, kParentDoc},
    {{"_validate_kwargs", {{"self"}, {"kwargs"}}}, validate_kwargs, kValidateDoc},
    {{"_get_methods", {{"self"}, {"kwargs"}}}, get_methods, kGetMethodsDoc},
    {{"_get_max_length", {{"self"}, {"kwargs"}}}, get_max_length, kMaxLengthDoc},
    {{"_get_collect_input", {{"self"}, {"kwargs"}}}, get_collect_input, kCollectInputDoc},
    {{"_get_collect_output", {{"self"}, {"kwargs"}}}, get_collect_output, kCollectOutputDoc},
    {{"_create_trace_wrapper_method",
      {{"self"}, {"max_length"}, {"collect_input"}, {"collect_output"}, {"on_error"}}},
     create_trace_wrapper_method,
     kCreatePairDoc},
};

constexpr char kFunctionsInstrumentorDoc[] =
    "An instrumentor that wraps listed functions and methods in spans.\n\n"
    "Each listed callable is replaced in place, on its module or class, by a wrapper that runs every call inside a "
    "span named after the callable and can capture trimmed arguments and the return value. uninstrument() puts "
    "every wrapped callable back.";

int define_FunctionsInstrumentor(PyObject* m) {
  return ClassBuilder(m, "FunctionsInstrumentor")
      .base(global(m, "BaseInstrumentor"))
      .doc(kFunctionsInstrumentorDoc)
      .attr("__annotations__", evaluate(m, "{'DEFAULT_MAX_LENGTH': int, 'SUPPORTED_KWARGS': frozenset[str], "
                                           "'BOOLEAN_KWARGS': tuple[str, ...], '_instrumented_methods': set}"))
      .attr("DEFAULT_MAX_LENGTH", evaluate(m, "200"))
      .attr("SUPPORTED_KWARGS",
            evaluate(m, "frozenset({'methods', 'max_length', 'collect_input', 'collect_output', 'on_error'})"))
      .attr("BOOLEAN_KWARGS", evaluate(m, "('collect_input', 'collect_output')"))
      .attr("_instrumented_methods", evaluate(m, "set()"))
      .methods(kInstrumentorMethods)
      .define();
}

// --- module body -------------------------------------------------------------------

constexpr const char* kImports[] = {
    "import importlib",
    "import inspect",
    "import logging",
    "import wrapt",
    "from collections.abc import Callable, Collection",
    "from contextlib import contextmanager",
    "from typing import Any",
    "from opentelemetry import trace",
    "from opentelemetry.instrumentation.instrumentor import BaseInstrumentor",
    "from oxlo_observability.errors import InstrumentationError, OnErrorHook, _deliver_error, default_on_error",
};

constexpr Constant kConstants[] = {{"logger", "logging.getLogger(__name__)"}};

// (wrapped: Callable, instance: object | None, args: tuple[Any, ...],
//  kwargs: dict[str, Any]) -> Any
constexpr char kWrapperSignature[] =
    "inspect.Signature([inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=annotation) "
    "for name, annotation in (('wrapped', Callable), ('instance', object | None), ('args', tuple[Any, ...]), "
    "('kwargs', dict[str, Any]))], return_annotation=Any)";

// What the state holds that the module's imports give, read once.
constexpr struct {
  Ref FunctionsState::*member;
  const char* expression;
} kStateValues[] = {
    {&FunctionsState::signature, kWrapperSignature},
    {&FunctionsState::mark_coroutine, "inspect.markcoroutinefunction"},
    {&FunctionsState::installed, "[]"},
    {&FunctionsState::tracer_name, "__name__"},
    {&FunctionsState::inspect_signature, "inspect.signature"},
    {&FunctionsState::output_key, "'output'"},
    {&FunctionsState::kwargs_prefix, "'input.kwargs.'"},
    {&FunctionsState::kwargs_label, "'input.kwargs'"},
    {&FunctionsState::ellipsis, "'...'"},
};

// The rest: the async kernel and its scope's type, and names the tracer's
// method and the captures take.
int prepare_state(PyObject* m) {
  FunctionsState* st = state<FunctionsState>(m);
  if (!st) return -1;
  for (const auto& value : kStateValues)
    if (!(st->*value.member = evaluate(m, value.expression))) return -1;
  if (st->suppression.load() < 0) return -1;
  st->scope_type = Ref::steal(PyType_FromModuleAndSpec(m, &scope_spec, nullptr));
  st->kernel = compile_kernel(m, kKernelSource, "<function span scope>", "trace_async_method", kAsyncQualname);
  if (!st->scope_type || !st->kernel) return -1;
  // Interned, so the callee matches them to its parameters by identity.
  PyObject* record_name = Name("record_exception").get();
  PyObject* status_name = Name("set_status_on_exception").get();
  if (!record_name || !status_name) return -1;
  st->span_kwnames = Ref::steal(PyTuple_Pack(2, record_name, status_name));
  st->arg_keys = Ref::steal(PyTuple_New(kCachedArgKeys));
  if (!st->span_kwnames || !st->arg_keys) return -1;
  for (Py_ssize_t i = 0; i < kCachedArgKeys; i++) {
    PyObject* key = PyUnicode_FromFormat("input.args[%zd]", i);
    if (!key) return -1;
    PyTuple_SET_ITEM(st->arg_keys.get(), i, key);
  }
  return 0;
}

int exec_functions(PyObject* m) {
  if (bind_imports(m, kImports) < 0 || bind_constants(m, kConstants) < 0) return -1;
  if (prepare_state(m) < 0) return -1;
  return define_FunctionsInstrumentor(m);
}

}  // namespace

OXLO_MODULE_WITH_STATE(functions, "Function instrumentation: spans around listed functions and methods.",
                       exec_functions, FunctionsState)
