// oxlo_observability.traces.backend.sentry.postprocess.masking: applies the
// compiled masking policy to the span, request and user regions of one Sentry
// transaction event, in place, inside one MaskingSession.
//
// The walk runs natively while the module's own functions, `partial` and
// `MaskingSession` are the ones it was built with; once any of them is
// rebound, every step goes through the module's namespace as Python would.
#include "py.hpp"

#include <cstddef>
#include "value_rules.hpp"

#include <iterator>

using namespace oxlo::py;

OXLO_MODULE_DECLARE(masking)

namespace {

// The module's own functions, in the order they are defined; a walk runs
// natively only while each name is still bound to its original.
enum Fn {
  kTransactionName,
  kFreeRegion,
  kOtelContext,
  kSpan,
  kMapping,
  kEntry,
  kValue,
  kText,
  kIsDenied,
  kFnCount
};
const char* const kFnNames[kFnCount] = {"_mask_transaction_name", "_mask_free_region", "_mask_otel_context",
                                        "_mask_span",             "_mask_mapping",     "_mask_entry",
                                        "_mask_value",            "_mask_text",        "_is_denied"};

struct MaskingState {
  Ref mapping_abc;   // collections.abc.Mapping
  Ref sequence_abc;  // collections.abc.Sequence
  Ref partial;       // functools.partial as imported
  Ref session_type;  // MaskingSession as imported
  Ref masker_type;   // _Masker
  Ref own[kFnCount];
  oxlo::masking::PolicyCache policies;  // compiled policies seen by this module
  template <class V>
  void visit(V&& v) {
    policies.visit(v);
    v(mapping_abc);
    v(sequence_abc);
    v(partial);
    v(session_type);
    v(masker_type);
    for (Ref& r : own) v(r);
  }
};

MaskingState* st(PyObject* module) { return state<MaskingState>(module); }

// --- depth -----------------------------------------------------------------------

// Levels of nesting entered by the walks on this thread. Bounded by the
// interpreter's recursion limit and by a fixed cap, so a value that contains
// itself ends in RecursionError long before the stack runs out, also on a
// thread with a small stack and under a raised recursion limit.
thread_local int tl_depth = 0;
constexpr int kMaxDepth = 1000;

class Level {
 public:
  Level() {
    if (tl_depth >= kMaxDepth || tl_depth >= Py_GetRecursionLimit()) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while masking a transaction event");
      return;
    }
    if (Py_EnterRecursiveCall(" while masking a transaction event")) return;
    ++tl_depth;
    ok_ = true;
  }
  ~Level() {
    if (ok_) {
      --tl_depth;
      Py_LeaveRecursiveCall();
    }
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  bool ok_ = false;
};

// --- reading containers, as the Python statements do ----------------------------

// `obj.get(key)`: a plain dict is read directly.
Ref get(PyObject* obj, const char* key) {
  PyObject* k = interned(key);
  if (!k) return {};
  if (PyDict_CheckExact(obj)) {
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(obj, k, &v) < 0) return {};
    return v ? Ref::steal(v) : none();
  }
  return call_method(obj, "get", {k});
}

int set(PyObject* obj, const char* key, PyObject* value) {
  PyObject* k = interned(key);
  return k ? PyObject_SetItem(obj, k, value) : -1;
}

// A snapshot of `obj`'s items as a list of pairs: masking may run code that
// changes the container being walked.
Ref items_of(PyObject* obj) {
  if (PyDict_CheckExact(obj)) return Ref::steal(PyDict_Items(obj));
  Ref items = call_method(obj, "items");
  return items ? Ref::steal(PySequence_List(items.get())) : Ref();
}

// `key, value = pair`.
bool unpack_pair(PyObject* pair, Ref* key, Ref* value) {
  Ref t;
  if (PyTuple_CheckExact(pair)) {
    t = Ref::borrow(pair);
  } else {
    t = Ref::steal(PySequence_Tuple(pair));
    if (!t) return false;
  }
  Py_ssize_t n = PyTuple_GET_SIZE(t.get());
  if (n != 2) {
    if (n > 2)
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    else
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    return false;
  }
  *key = Ref::borrow(PyTuple_GET_ITEM(t.get(), 0));
  *value = Ref::borrow(PyTuple_GET_ITEM(t.get(), 1));
  return true;
}

// A list to iterate over: a snapshot of a list, the tuple itself, or the
// items an iterator yields.
Ref sequence_items(PyObject* seq) {
  if (PyList_CheckExact(seq)) return Ref::steal(PyList_GetSlice(seq, 0, PyList_GET_SIZE(seq)));
  if (PyTuple_CheckExact(seq)) return Ref::borrow(seq);
  return Ref::steal(PySequence_List(seq));
}

inline bool plain_scalar(PyObject* v) {
  return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v);
}

// --- value masking (inside one guarded call) ---------------------------------------

Ref mask_text(MaskingState& s, PyObject* config, PyObject* text) {
  return oxlo::masking::apply_value_rules(s.policies, config, text);
}

int is_denied(MaskingState& s, PyObject* config, PyObject* key, Ref* mask) {
  return oxlo::masking::match_deny_fields(s.policies, config, key, mask);
}

// `_mask_value`: strings by the value rules, sequences to new lists, the rest as is.
Ref mask_value(MaskingState& s, PyObject* config, PyObject* value) {
  if (PyUnicode_Check(value)) return mask_text(s, config, value);
  if (plain_scalar(value) || PyBytes_Check(value) || PyByteArray_Check(value) || PyDict_CheckExact(value))
    return Ref::borrow(value);
  if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) {
    int seq = PyObject_IsInstance(value, s.sequence_abc.get());
    if (seq < 0) return {};
    if (!seq) return Ref::borrow(value);
  }
  Level level;
  if (!level) return {};
  Ref items = sequence_items(value);
  if (!items) return {};
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  Ref out = Ref::steal(PyList_New(n));
  if (!out) return {};
  for (Py_ssize_t i = 0; i < n; i++) {
    Ref masked = mask_value(s, config, PySequence_Fast_GET_ITEM(items.get(), i));
    if (!masked) return {};
    PyList_SET_ITEM(out.get(), i, masked.release());
  }
  return out;
}

// `_mask_entry`: the deny mask for a denied text key, else `_mask_value`.
Ref mask_entry(MaskingState& s, PyObject* config, PyObject* key, PyObject* value) {
  if (PyUnicode_Check(key)) {
    Ref mask;
    int denied = is_denied(s, config, key, &mask);
    if (denied < 0) return {};
    if (denied) return mask;
  }
  return mask_value(s, config, value);
}

// --- the native masker handed to the session ---------------------------------------

// One-argument masker: the value rules (no key), or one bag entry (its key
// set before each call while the session is the module's own, which keeps no
// masker past its call).
struct Masker {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* module;
  PyObject* config;
  PyObject* key;  // null: text masker
};

PyObject* masker_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<Masker*>(callable);
  if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
    PyErr_SetString(PyExc_TypeError, "masker takes exactly one argument");
    return nullptr;
  }
  MaskingState* s = st(self->module);
  if (!s) return nullptr;
  if (!self->key) return mask_text(*s, self->config, args[0]).release();
  return mask_entry(*s, self->config, self->key, args[0]).release();
}

int masker_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<Masker*>(obj);
  Py_VISIT(Py_TYPE(obj));
  Py_VISIT(self->module);
  Py_VISIT(self->config);
  Py_VISIT(self->key);
  return 0;
}

int masker_clear(PyObject* obj) {
  auto* self = reinterpret_cast<Masker*>(obj);
  Py_CLEAR(self->module);
  Py_CLEAR(self->config);
  Py_CLEAR(self->key);
  return 0;
}

PyMemberDef masker_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Masker, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot masker_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<masker_clear>)},
                              {Py_tp_traverse, reinterpret_cast<void*>(masker_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(masker_clear)},
                              {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                              {Py_tp_members, masker_members},
                              {0, nullptr}};

PyType_Spec masker_spec = {"oxlo_observability.traces.backend.sentry.postprocess.masking._Masker", sizeof(Masker), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                               Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           masker_slots};

Ref new_masker(PyObject* module, PyObject* config, PyObject* key) {
  MaskingState* s = st(module);
  if (!s) return {};
  auto* type = reinterpret_cast<PyTypeObject*>(s->masker_type.get());
  auto* self = PyObject_GC_New(Masker, type);
  if (!self) return {};
  self->vectorcall = masker_call;
  self->module = Py_NewRef(module);
  self->config = Py_NewRef(config);
  self->key = Py_XNewRef(key);
  PyObject_GC_Track(self);
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

// --- the walk ---------------------------------------------------------------------------

// One walk over (part of) an event with its policy and session. `native`
// while every collaborator is the module's own.
struct Walk {
  PyObject* module;
  PyObject* config;
  PyObject* session;
  bool native = false;
  Ref text_masker;
  Ref entry_masker;

  Walk(PyObject* m, PyObject* c, PyObject* s) : module(m), config(c), session(s) {}

  // Whether the module's namespace still holds its own collaborators.
  int decide() {
    MaskingState* checked = st(module);
    if (!checked) return -1;
    MaskingState& s = *checked;
    PyObject* ns = PyModule_GetDict(module);
    for (int i = 0; i < kFnCount; i++) {
      PyObject* v = PyDict_GetItemWithError(ns, interned(kFnNames[i]));
      if (!v && PyErr_Occurred()) return -1;
      if (v != s.own[i].get()) return 0;
    }
    PyObject* partial = PyDict_GetItemWithError(ns, interned("partial"));
    if (!partial && PyErr_Occurred()) return -1;
    if (partial != s.partial.get()) return 0;
    // Native maskers go only to the module's own session, which keeps none
    // past its call.
    native = !session || reinterpret_cast<PyObject*>(Py_TYPE(session)) == s.session_type.get();
    return 1;
  }

  Ref call_fn(Fn fn, std::initializer_list<PyObject*> args) {
    Ref f = global(module, kFnNames[fn]);
    return f ? call(f.get(), args) : Ref();
  }

  // `session.mask(text, <masker applying _mask_text with the policy>)`.
  Ref mask_name(PyObject* text) {
    if (!text_masker) {
      if (native) {
        text_masker = new_masker(module, config, nullptr);
      } else {
        Ref partial = global(module, "partial");
        Ref fn = partial ? global(module, kFnNames[kText]) : Ref();
        if (fn) text_masker = call(partial.get(), {fn.get()}, {{"masking_config", config}});
      }
      if (!text_masker) return {};
    }
    return call_method(session, "mask", {text, text_masker.get()});
  }

  // `session.mask(value, partial(_mask_entry, key, masking_config=masking_config))`.
  Ref mask_bag_entry(PyObject* key, PyObject* value) {
    Ref masker;
    if (native) {
      if (!entry_masker && !(entry_masker = new_masker(module, config, key))) return {};
      Py_XSETREF(reinterpret_cast<Masker*>(entry_masker.get())->key, Py_NewRef(key));
      masker = entry_masker;
    } else {
      Ref partial = global(module, "partial");
      Ref fn = partial ? global(module, kFnNames[kEntry]) : Ref();
      if (fn) masker = call(partial.get(), {fn.get(), key}, {{"masking_config", config}});
    }
    if (!masker) return {};
    return call_method(session, "mask", {value, masker.get()});
  }

  int transaction_name(PyObject* context) {
    if (!native) return call_fn(kTransactionName, {context, config, session}) ? 0 : -1;
    if (!PyDict_Check(context)) return 0;
    Ref name = get(context, "transaction");
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) return 0;
    Ref masked = mask_name(name.get());
    return masked ? set(context, "transaction", masked.get()) : -1;
  }

  int span(PyObject* span) {
    if (!native) return call_fn(kSpan, {span, config, session}) ? 0 : -1;
    if (!PyDict_Check(span)) return 0;
    Ref data = get(span, "data");
    if (!data) return -1;
    if (PyDict_Check(data.get())) {
      Ref masked = mapping(data.get());
      if (!masked || set(span, "data", masked.get()) < 0) return -1;
    }
    for (const char* key : {"op", "description"}) {
      Ref text = get(span, key);
      if (!text) return -1;
      if (!PyUnicode_Check(text.get())) continue;
      Ref masked = mask_name(text.get());
      if (!masked || set(span, key, masked.get()) < 0) return -1;
    }
    return 0;
  }

  int otel_context(PyObject* context) {
    if (!native) return call_fn(kOtelContext, {context, config, session}) ? 0 : -1;
    if (!PyDict_Check(context)) return 0;
    Ref attributes = get(context, "attributes");
    if (!attributes) return -1;
    if (!PyDict_Check(attributes.get())) return 0;
    Ref masked = mapping(attributes.get());
    return masked ? set(context, "attributes", masked.get()) : -1;
  }

  Ref mapping(PyObject* mapping) {
    if (!native) return call_fn(kMapping, {mapping, config, session});
    Ref items = items_of(mapping);
    Ref out = items ? Ref::steal(PyDict_New()) : Ref();
    if (!out) return {};
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; i++) {
      Ref key, value;
      if (!unpack_pair(PyList_GET_ITEM(items.get(), i), &key, &value)) return {};
      Ref masked = mask_bag_entry(key.get(), value.get());
      if (!masked || PyDict_SetItem(out.get(), key.get(), masked.get()) < 0) return {};
    }
    return out;
  }

  // `_mask_free_region`: the descent runs outside the guarded calls; only
  // each string leaf is guarded.
  Ref free_region(PyObject* value) {
    if (!native) return call_fn(kFreeRegion, {value, config, session});
    if (PyUnicode_Check(value)) return mask_name(value);
    if (plain_scalar(value) || PyBytes_Check(value) || PyByteArray_Check(value)) return Ref::borrow(value);
    bool is_mapping = PyDict_CheckExact(value);
    bool is_sequence = !is_mapping && (PyList_CheckExact(value) || PyTuple_CheckExact(value));
    if (!is_mapping && !is_sequence) {
      MaskingState* checked = st(module);
      if (!checked) return {};
      MaskingState& s = *checked;
      int r = PyObject_IsInstance(value, s.mapping_abc.get());
      if (r < 0) return {};
      is_mapping = r;
      if (!is_mapping) {
        r = PyObject_IsInstance(value, s.sequence_abc.get());
        if (r < 0) return {};
        is_sequence = r;
      }
    }
    if (!is_mapping && !is_sequence) return Ref::borrow(value);
    Level level;
    if (!level) return {};
    if (is_mapping) {
      Ref items = items_of(value);
      Ref out = items ? Ref::steal(PyDict_New()) : Ref();
      if (!out) return {};
      Py_ssize_t n = PyList_GET_SIZE(items.get());
      for (Py_ssize_t i = 0; i < n; i++) {
        Ref key, item;
        if (!unpack_pair(PyList_GET_ITEM(items.get(), i), &key, &item)) return {};
        Ref masked = free_region(item.get());
        if (!masked || PyDict_SetItem(out.get(), key.get(), masked.get()) < 0) return {};
      }
      return out;
    }
    Ref items = sequence_items(value);
    if (!items) return {};
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    Ref out = Ref::steal(PyList_New(n));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < n; i++) {
      Ref masked = free_region(PySequence_Fast_GET_ITEM(items.get(), i));
      if (!masked) return {};
      PyList_SET_ITEM(out.get(), i, masked.release());
    }
    return out;
  }

  // Steps 2 to 5 of the event's walk, inside the session.
  int event(PyObject* event) {
    if (transaction_name(event) < 0) return -1;
    Ref contexts = get(event, "contexts");
    if (!contexts) return -1;
    if (PyDict_Check(contexts.get())) {
      Ref trace = get(contexts.get(), "trace");
      if (!trace || span(trace.get()) < 0) return -1;
      if (PyDict_Check(trace.get())) {
        Ref dsc = get(trace.get(), "dynamic_sampling_context");
        if (!dsc || transaction_name(dsc.get()) < 0) return -1;
      }
      Ref otel = get(contexts.get(), "otel");
      if (!otel || otel_context(otel.get()) < 0) return -1;
    }
    Ref spans = get(event, "spans");
    if (!spans) return -1;
    int truthy = PyObject_IsTrue(spans.get());
    if (truthy < 0) return -1;
    if (truthy) {
      Ref iter = Ref::steal(PyList_CheckExact(spans.get()) ? PyObject_GetIter(sequence_items(spans.get()).get())
                                                           : PyObject_GetIter(spans.get()));
      if (!iter) return -1;
      while (Ref item = Ref::steal(PyIter_Next(iter.get())))
        if (span(item.get()) < 0) return -1;
      if (PyErr_Occurred()) return -1;
    }
    Ref regions = global(module, "_FREE_REGIONS");
    Ref iter = regions ? Ref::steal(PyObject_GetIter(regions.get())) : Ref();
    if (!iter) return -1;
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
      int present = PySequence_Contains(event, name.get());
      if (present < 0) return -1;
      if (!present) continue;
      Ref value = Ref::steal(PyObject_GetItem(event, name.get()));
      Ref masked = value ? free_region(value.get()) : Ref();
      if (!masked || PyObject_SetItem(event, name.get(), masked.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
  }
};

// --- the functions ------------------------------------------------------------------------

const Signature mask_event_sig("mask_transaction_event", {{"event"}, {"masking_config"}});

PyObject* mask_transaction_event(PyObject* m, const Args& a) {
  PyObject* event = a[0];
  PyObject* config = a[1];
  Ref session_cls = global(m, "MaskingSession");
  Ref manager = session_cls ? call(session_cls.get(), {config}) : Ref();
  if (!manager) return nullptr;
  // The with statement: __exit__ looked up before __enter__ runs, both on the type.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager.get()));
  Ref exit = getattr(type, "__exit__");
  Ref enter = exit ? getattr(type, "__enter__") : Ref();
  Ref session = enter ? call(enter.get(), {manager.get()}) : Ref();
  if (!session) return nullptr;
  Walk w(m, config, session.get());
  int rc = w.decide();
  if (rc >= 0) rc = w.event(event);
  // The reused masker holds nothing past the walk.
  w.text_masker = Ref();
  w.entry_masker = Ref();
  if (rc == 0) {
    if (!call(exit.get(), {manager.get(), Py_None, Py_None, Py_None})) return nullptr;
    return Py_NewRef(event);
  }
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref exc_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
  Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
  Ref suppress;
  {
    // __exit__ runs inside the except block, as the statement runs it.
    ExceptBlock handling(exc.get());
    suppress = call(exit.get(), {manager.get(), exc_type.get(), exc.get(), tb ? tb.get() : Py_None});
  }
  if (!suppress) return nullptr;
  int truth = PyObject_IsTrue(suppress.get());
  if (truth < 0) return nullptr;
  if (truth) return Py_NewRef(event);
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

const Signature transaction_name_sig("_mask_transaction_name", {{"context"}, {"masking_config"}, {"session"}});

PyObject* mask_transaction_name_fn(PyObject* m, const Args& a) {
  Walk w(m, a[1], a[2]);
  if (w.decide() < 0) return nullptr;
  if (!PyDict_Check(a[0])) Py_RETURN_NONE;
  Ref name = get(a[0], "transaction");
  if (!name) return nullptr;
  if (!PyUnicode_Check(name.get())) Py_RETURN_NONE;
  Ref masked = w.mask_name(name.get());
  if (!masked || set(a[0], "transaction", masked.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

const Signature free_region_sig("_mask_free_region", {{"value"}, {"masking_config"}, {"session"}});

PyObject* mask_free_region_fn(PyObject* m, const Args& a) {
  Walk w(m, a[1], a[2]);
  if (w.decide() < 0) return nullptr;
  if (w.native) return w.free_region(a[0]).release();
  // One level, recursing through the module's namespace.
  PyObject* value = a[0];
  if (PyUnicode_Check(value)) return w.mask_name(value).release();
  MaskingState* checked = st(m);
  if (!checked) return nullptr;
  MaskingState& s = *checked;
  int is_mapping = PyObject_IsInstance(value, s.mapping_abc.get());
  if (is_mapping < 0) return nullptr;
  int is_sequence = 0;
  if (!is_mapping && !PyBytes_Check(value) && !PyByteArray_Check(value)) {
    is_sequence = PyObject_IsInstance(value, s.sequence_abc.get());
    if (is_sequence < 0) return nullptr;
  }
  if (!is_mapping && !is_sequence) return Py_NewRef(value);
  Level level;
  if (!level) return nullptr;
  if (is_mapping) {
    Ref items = items_of(value);
    Ref out = items ? Ref::steal(PyDict_New()) : Ref();
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
      Ref key, item;
      if (!unpack_pair(PyList_GET_ITEM(items.get(), i), &key, &item)) return nullptr;
      Ref masked = w.free_region(item.get());
      if (!masked || PyDict_SetItem(out.get(), key.get(), masked.get()) < 0) return nullptr;
    }
    return out.release();
  }
  Ref items = sequence_items(value);
  Ref out = items ? Ref::steal(PyList_New(0)) : Ref();
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); i++) {
    Ref masked = w.free_region(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!masked || PyList_Append(out.get(), masked.get()) < 0) return nullptr;
  }
  return out.release();
}

const Signature otel_context_sig("_mask_otel_context", {{"otel_context"}, {"masking_config"}, {"session"}});

PyObject* mask_otel_context_fn(PyObject* m, const Args& a) {
  Walk w(m, a[1], a[2]);
  if (w.decide() < 0) return nullptr;
  if (!PyDict_Check(a[0])) Py_RETURN_NONE;
  Ref attributes = get(a[0], "attributes");
  if (!attributes) return nullptr;
  if (!PyDict_Check(attributes.get())) Py_RETURN_NONE;
  Ref masked = w.native ? w.mapping(attributes.get()) : w.call_fn(kMapping, {attributes.get(), a[1], a[2]});
  if (!masked || set(a[0], "attributes", masked.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

const Signature span_sig("_mask_span", {{"span"}, {"masking_config"}, {"session"}});

PyObject* mask_span_fn(PyObject* m, const Args& a) {
  Walk w(m, a[1], a[2]);
  if (w.decide() < 0) return nullptr;
  PyObject* span = a[0];
  if (!PyDict_Check(span)) Py_RETURN_NONE;
  Ref data = get(span, "data");
  if (!data) return nullptr;
  if (PyDict_Check(data.get())) {
    Ref masked = w.native ? w.mapping(data.get()) : w.call_fn(kMapping, {data.get(), a[1], a[2]});
    if (!masked || set(span, "data", masked.get()) < 0) return nullptr;
  }
  for (const char* key : {"op", "description"}) {
    Ref text = get(span, key);
    if (!text) return nullptr;
    if (!PyUnicode_Check(text.get())) continue;
    Ref masked = w.mask_name(text.get());
    if (!masked || set(span, key, masked.get()) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

const Signature mapping_sig("_mask_mapping", {{"mapping"}, {"masking_config"}, {"session"}});

PyObject* mask_mapping_fn(PyObject* m, const Args& a) {
  Walk w(m, a[1], a[2]);
  if (w.decide() < 0) return nullptr;
  Ref items = items_of(a[0]);
  Ref out = items ? Ref::steal(PyDict_New()) : Ref();
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
    Ref key, value;
    if (!unpack_pair(PyList_GET_ITEM(items.get(), i), &key, &value)) return nullptr;
    Ref masked = w.mask_bag_entry(key.get(), value.get());
    if (!masked || PyDict_SetItem(out.get(), key.get(), masked.get()) < 0) return nullptr;
  }
  return out.release();
}

const Signature entry_sig("_mask_entry", {{"key"}, {"value"}, {"masking_config"}});

PyObject* mask_entry_fn(PyObject* m, const Args& a) {
  Walk w(m, a[2], nullptr);
  if (w.decide() < 0) return nullptr;
  if (w.native) {
    MaskingState* s = st(m);
    return s ? mask_entry(*s, a[2], a[0], a[1]).release() : nullptr;
  }
  if (PyUnicode_Check(a[0])) {
    Ref denied = w.call_fn(kIsDenied, {a[0], a[2]});
    if (!denied) return nullptr;
    int truth = PyObject_IsTrue(denied.get());
    if (truth < 0) return nullptr;
    if (truth) {
      Ref deny = getattr(a[2], "deny_fields");
      return deny ? getattr(deny.get(), "mask").release() : nullptr;
    }
  }
  return w.call_fn(kValue, {a[1], a[2]}).release();
}

const Signature value_sig("_mask_value", {{"value"}, {"masking_config"}});

PyObject* mask_value_fn(PyObject* m, const Args& a) {
  Walk w(m, a[1], nullptr);
  if (w.decide() < 0) return nullptr;
  MaskingState* checked = st(m);
  if (!checked) return nullptr;
  MaskingState& s = *checked;
  if (w.native) return mask_value(s, a[1], a[0]).release();
  PyObject* value = a[0];
  if (PyUnicode_Check(value)) return w.call_fn(kText, {value, a[1]}).release();
  if (PyBytes_Check(value) || PyByteArray_Check(value)) return Py_NewRef(value);
  int seq = PyObject_IsInstance(value, s.sequence_abc.get());
  if (seq < 0) return nullptr;
  if (!seq) return Py_NewRef(value);
  Level level;
  if (!level) return nullptr;
  Ref items = sequence_items(value);
  Ref out = items ? Ref::steal(PyList_New(0)) : Ref();
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); i++) {
    Ref masked = w.call_fn(kValue, {PySequence_Fast_GET_ITEM(items.get(), i), a[1]});
    if (!masked || PyList_Append(out.get(), masked.get()) < 0) return nullptr;
  }
  return out.release();
}

const Signature text_sig("_mask_text", {{"text"}, {"masking_config"}});

PyObject* mask_text_fn(PyObject* m, const Args& a) {
  MaskingState* s = st(m);
  return s ? mask_text(*s, a[1], a[0]).release() : nullptr;
}

const Signature is_denied_sig("_is_denied", {{"key"}, {"masking_config"}});

PyObject* is_denied_fn(PyObject* m, const Args& a) {
  Ref mask;
  MaskingState* s = st(m);
  int denied = s ? is_denied(*s, a[1], a[0], &mask) : -1;
  if (denied < 0) return nullptr;
  return PyBool_FromLong(denied);
}

// --- module body ----------------------------------------------------------------------------

int exec_masking(PyObject* m) {
  MaskingState* checked = st(m);
  if (!checked) return -1;
  MaskingState& s = *checked;
  if (s.policies.init(m) < 0) return -1;
  if (import_from_into(m, "collections.abc", {"Mapping", "Sequence"}) < 0) return -1;
  if (import_from_into(m, "functools", {"partial"}) < 0) return -1;
  if (import_from_into(m, "typing", {"Any", "cast"}) < 0) return -1;
  if (import_from_into(m, "sentry_sdk.types", {"Event"}) < 0) return -1;
  if (import_from_into(m, "oxlo_observability.traces.masking.config", {"CompiledMaskingConfig"}) < 0) return -1;
  if (import_from_into(m, "oxlo_observability.traces.masking.session", {"MaskingPatternError", "MaskingSession"}) < 0)
    return -1;
  s.mapping_abc = global(m, "Mapping");
  s.sequence_abc = global(m, "Sequence");
  s.partial = global(m, "partial");
  s.session_type = global(m, "MaskingSession");
  s.masker_type = Ref::steal(PyType_FromModuleAndSpec(m, &masker_spec, nullptr));
  if (!s.mapping_abc || !s.sequence_abc || !s.partial || !s.session_type || !s.masker_type) return -1;

  Ref regions = Ref::steal(PyTuple_Pack(2, interned("request"), interned("user")));
  if (bind(m, "_FREE_REGIONS", regions) < 0) return -1;

  if (def<mask_event_sig, mask_transaction_event>(
          m, "Mask a Sentry transaction event in place with the compiled masking policy.\n\n"
             "Masks the transaction name and its copy, the root span's and every child span's\n"
             "attributes, operation and description, and the request and user regions, inside\n"
             "one MaskingSession.\n\nArgs:\n    event: The transaction event the Sentry SDK hands to "
             "before_send_transaction.\n    masking_config: The compiled masking policy.\n\nReturns:\n    "
             "The same event object, masked in place.") < 0)
    return -1;

  struct Def {
    Fn fn;
    Ref f;
  };
  Def defs[] = {
      {kTransactionName, function<transaction_name_sig, mask_transaction_name_fn>(
                             m, "Mask the \"transaction\" of a dict context by the value rules.")},
      {kFreeRegion, function<free_region_sig, mask_free_region_fn>(
                        m, "Return a masked copy of a \"request\" or \"user\" value, to full depth.")},
      {kOtelContext, function<otel_context_sig, mask_otel_context_fn>(
                         m, "Mask the \"attributes\" bag of a dict OpenTelemetry context.")},
      {kSpan, function<span_sig, mask_span_fn>(m, "Mask a dict span's \"data\" bag, \"op\" and \"description\".")},
      {kMapping, function<mapping_sig, mask_mapping_fn>(
                     m, "Return a masked copy of one attribute bag, one guarded call per entry.")},
      {kEntry, function<entry_sig, mask_entry_fn>(
                   m, "Mask one bag entry: the deny mask for a denied key, else the value rules.")},
      {kValue, function<value_sig, mask_value_fn>(
                   m, "Mask one attribute value: strings by the value rules, sequences to lists.")},
      {kText, function<text_sig, mask_text_fn>(m, "Apply the value rules in policy order.")},
      {kIsDenied, function<is_denied_sig, is_denied_fn>(
                      m, "Whether a deny pattern matches at the start of the key.")},
  };
  for (Def& d : defs) {
    if (!d.f || bind(m, kFnNames[d.fn], d.f) < 0) return -1;
    s.own[d.fn] = d.f;
  }
  return 0;
}

}  // namespace

OXLO_MODULE_WITH_STATE(masking, "Masking of Sentry transaction events before they are sent.", exec_masking,
                       MaskingState)
