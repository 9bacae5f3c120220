// Test-only module exercising the C API layer's constructs from Python.
#include <cstddef>
#include <cstdio>

#include "py.hpp"

using namespace oxlo::py;

namespace {

// Returns (target, level, name, flag, extra) with defaults filled in.
PyObject* configure(PyObject*, const Args& a) {
  Ref level = Ref::steal(PyLong_FromLong(1));
  return Py_BuildValue("(OOOOO)", a[0], a.get(1, level.get()), a[2], a.get(3, Py_None), a.kwargs());
}

// Calls func(); returns ("ok", result) or ("caught", exception). Anything that
// is not an Exception propagates.
PyObject* guarded_call(PyObject*, const Args& a) {
  if (Ref r = call(a[0])) return Py_BuildValue("(sO)", "ok", r.get());
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  return Py_BuildValue("(sO)", "caught", exc.get());
}

// Calls func(); on an Exception raises RuntimeError("wrapped") from it.
PyObject* wrap_failure(PyObject*, const Args& a) {
  if (Ref r = call(a[0])) return r.release();
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  Ref wrapped = call(PyExc_RuntimeError, {str("wrapped").get()});
  if (!wrapped) return nullptr;
  raise_from(wrapped.get(), exc.get());
  return nullptr;
}

// Calls whatever `collaborator` is bound to in this module at call time.
PyObject* use_collaborator(PyObject* m, const Args& a) {
  Ref f = global(m, "collaborator");
  if (!f) return nullptr;
  return call(f.get(), {a[0]}).release();
}

PyObject* collaborator_default(PyObject*, const Args& a) { return Py_BuildValue("(sO)", "default", a[0]); }

PyObject* describe(PyObject*, const Args& a) {
  Ref name = getattr(a[0], "name");
  if (!name) return nullptr;
  if (a.get(1, Py_False) == Py_True) return call_method(name.get(), "upper").release();
  return name.release();
}

constexpr FunctionDef kDescribe{{"describe", {{"self"}, kw("upper", "False")}}, describe, "Describe the point."};

// Module state: a counter object kept in the module, not in a C global, and
// weakly referenceable holders: managed, by offset.
#define LAYER_STATE(X) \
  X(Ref, counter)      \
  X(Refs<2>, weak_types)
OXLO_STATE(LayerState, LAYER_STATE)

PyObject* remember(PyObject* m, const Args& a) {
  LayerState* st = state<LayerState>(m);
  if (!st || PyList_Append(st->counter.get(), a[0]) < 0) return nullptr;
  return PyLong_FromSsize_t(PyList_GET_SIZE(st->counter.get()));
}

// A class whose `count` is a hot-path method descriptor: each call appends
// the value to the state of the module the descriptor was made for.
PyObject* counter_count(PyObject* m, const Args& a) {
  LayerState* st = state<LayerState>(m);
  if (!st) return nullptr;
  long times = a[2] ? PyLong_AsLong(a[2]) : 1;
  if (times == -1 && PyErr_Occurred()) return nullptr;
  for (long i = 0; i < times; i++)
    if (PyList_Append(st->counter.get(), a[1]) < 0) return nullptr;
  return PyLong_FromSsize_t(PyList_GET_SIZE(st->counter.get()));
}

constexpr FunctionDef kCount{
    {"count", {{"self"}, {"value"}, kw("times", "1")}}, counter_count, "Append the value to the module's list."};

// Holders of one value, weakly referenceable, released by the layer's shared
// dealloc: one with the interpreter-managed weak reference list, one with its
// own list at an offset.
struct Holder {
  PyObject_HEAD
  PyObject* value;
  PyObject* weaklist;  // used by the offset flavour only
};

int holder_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<Holder*>(self)->value);
  return 0;
}

int holder_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<Holder*>(self)->value);
  return 0;
}

PyMemberDef holder_members[] = {
    {"value", Py_T_OBJECT_EX, offsetof(Holder, value), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Holder, weaklist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot holder_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(holder_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(holder_clear)},
                              {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<holder_clear>)},
                              {Py_tp_members, holder_members},
                              {0, nullptr}};

constexpr unsigned kHolderFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
// The managed flavour must not name an offset: its members stop before it.
PyMemberDef managed_holder_members[] = {{"value", Py_T_OBJECT_EX, offsetof(Holder, value), Py_READONLY, nullptr},
                                        {nullptr, 0, 0, 0, nullptr}};
PyType_Slot managed_holder_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(holder_traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(holder_clear)},
                                      {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<holder_clear>)},
                                      {Py_tp_members, managed_holder_members},
                                      {0, nullptr}};
PyType_Spec holder_specs[2] = {
    {"_layer_testing.ManagedHolder", sizeof(Holder), 0, kHolderFlags | Py_TPFLAGS_MANAGED_WEAKREF,
     managed_holder_slots},
    {"_layer_testing.OffsetHolder", sizeof(Holder), 0, kHolderFlags, holder_slots}};

// A holder of `value` whose weak references the interpreter manages (managed
// true) or the type keeps itself.
PyObject* holder(PyObject* m, const Args& a) {
  LayerState* st = state<LayerState>(m);
  int managed = st ? PyObject_IsTrue(a[1]) : -1;
  if (managed < 0) return nullptr;
  auto* h = PyObject_GC_New(Holder, reinterpret_cast<PyTypeObject*>(st->weak_types[managed ? 0 : 1].get()));
  if (!h) return nullptr;
  h->value = Py_NewRef(a[0]);
  h->weaklist = nullptr;
  PyObject_GC_Track(h);
  return reinterpret_cast<PyObject*>(h);
}

// A fresh method made by the layer, as a class body would hold.
PyObject* new_method(PyObject* m, const Args&) {
  return make_method(m, kDescribe).release();
}

// Clears `module`'s state as the collector does when it breaks a cycle
// through the module: what a function or object of the module still reachable
// then (at interpreter shutdown, or from a collected earlier import) meets.
PyObject* clear_module_state(PyObject*, const Args& a) {
  PyModuleDef* def = PyModule_Check(a[0]) ? PyModule_GetDef(a[0]) : nullptr;
  if (!def || !def->m_clear || def->m_size <= 0) {
    PyErr_SetString(PyExc_TypeError, "a module with state is needed");
    return nullptr;
  }
  if (def->m_clear(a[0]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Clears `obj` as the collector does when it breaks a cycle through it: what
// a callback that still reaches the object then meets.
PyObject* clear_object(PyObject*, const Args& a) {
  inquiry clear = Py_TYPE(a[0])->tp_clear;
  if (!clear) {
    PyErr_SetString(PyExc_TypeError, "an object the collector can clear is needed");
    return nullptr;
  }
  if (clear(a[0]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Hands `func` a null argument, as an inline `str(...)` that failed would.
PyObject* call_with_null(PyObject*, const Args& a) { return call(a[0], {nullptr}).release(); }

// getattr(obj, name) for each name, every name written into one reused buffer.
PyObject* read_names(PyObject*, const Args& a) {
  Ref out = Ref::steal(PyList_New(0));
  Ref iter = out ? Ref::steal(PyObject_GetIter(a[1])) : Ref();
  if (!iter) return nullptr;
  char buffer[64];
  while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
    const char* text = PyUnicode_AsUTF8(name.get());
    if (!text) return nullptr;
    std::snprintf(buffer, sizeof buffer, "%s", text);
    Ref v = getattr(a[0], buffer);
    if (!v || PyList_Append(out.get(), v.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// `first, second = seq` into slots that held the only references to two
// objects made by `make_old()`; returns (first, second).
PyObject* unpack_over(PyObject*, const Args& a) {
  Ref first = call(a[1]);
  Ref second = first ? call(a[1]) : Ref();
  if (!second || !unpack(a[0], {&first, &second})) return nullptr;
  return PyTuple_Pack(2, first.get(), second.get());
}

// super() as a method of each kind sees it: (__thisclass__, __self__).
PyObject* super_seen(PyObject*, const Args& a) {
  Ref super = zero_arg_super(a);
  Ref cls = super ? getattr(super.get(), "__thisclass__") : Ref();
  Ref self = cls ? getattr(super.get(), "__self__") : Ref();
  return self ? PyTuple_Pack(2, cls.get(), self.get()) : nullptr;
}

constexpr FunctionDef kSuperSeenByClassmethod{{"seen_by_classmethod", {{"cls"}}}, super_seen};
constexpr FunctionDef kSuperSeenByProperty{{"seen_by_property", {{"self"}}}, super_seen};

int define_Supered(PyObject* m) {
  return ClassBuilder(m, "Supered")
      .doc("A class whose class method and property call super().")
      .attr("seen_by_classmethod", make_classmethod(m, kSuperSeenByClassmethod))
      .attr("seen_by_property", make_property(m, kSuperSeenByProperty))
      .define();
}

// Releases, as a thread that the interpreter's exit ends does on its way out
// (this copy of the layer told that the exit began, no thread state), four
// native references to `value` (in a Ref, a Refs<2> and a RefVector) and the
// only one to what `make()` returned.
PyObject* release_detached(PyObject*, const Args& a) {
  struct Held {
    Ref one;
    Refs<2> two;
    RefVector<> many;
    Ref made;
  };
  Ref made = call(a[1]);
  if (!made) return nullptr;
  auto* held = new Held{Ref::borrow(a[0]), {Ref::borrow(a[0]), Ref::borrow(a[0])}, {}, std::move(made)};
  held->many.push_back(Ref::borrow(a[0]));
  detail::exiting.store(true, std::memory_order_relaxed);
  PyThreadState* ts = PyEval_SaveThread();
  delete held;
  PyEval_RestoreThread(ts);
  detail::exiting.store(false, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

constexpr FunctionDef kFunctions[] = {
    {{"unpack_over", {{"seq"}, {"make_old"}}}, unpack_over},
    {{"remember", {{"value"}}}, remember},
    {{"configure", {{"target"}, opt("level", "1"), kw("name"), kw("flag", "None"), var_kw("extra")}},
     configure,
     "Configure a target."},
    {{"guarded_call", {{"func"}}}, guarded_call},
    {{"wrap_failure", {{"func"}}}, wrap_failure},
    {{"use_collaborator", {{"value"}}}, use_collaborator},
    {{"collaborator", {{"value"}}}, collaborator_default},
    {{"call_with_null", {{"func"}}}, call_with_null},
    {{"read_names", {{"obj"}, {"names"}}}, read_names},
    {{"holder", {{"value"}, kw("managed")}}, holder},
    {{"new_method", {}}, new_method},
    {{"clear_module_state", {{"module"}}}, clear_module_state},
    {{"clear_object", {{"obj"}}}, clear_object},
    {{"release_detached", {{"value"}, {"make"}}}, release_detached},
};

int define_Point(PyObject* m) {
  Ref zero = Ref::steal(PyLong_FromLong(0));
  return DataclassBuilder(m, "Point")
      .field("name", "str")
      .field("x", "int", zero.get())
      .option("frozen", true)
      .option("kw_only", true)
      .doc("A named point.")
      .method(kDescribe)
      .define();
}

int define_Counter(PyObject* m) {
  return ClassBuilder(m, "Counter").doc("Counts into its module.").method_descriptor(kCount).define();
}

// class Meta(collections.abc.Sized, metaclass=abc.ABCMeta)
int define_Meta(PyObject* m) {
  Ref abc_meta = import_from("abc", "ABCMeta");
  Ref sized = import_from("collections.abc", "Sized");
  return ClassBuilder(m, "Meta").base(sized).keyword("metaclass", abc_meta.get()).doc("Sized subclass.").define();
}

int exec_layer(PyObject* m) {
  LayerState* st = state<LayerState>(m);
  if (!st) return -1;
  st->counter = Ref::steal(PyList_New(0));
  if (!st->counter) return -1;
  for (int i = 0; i < 2; i++) {
    st->weak_types[i] = Ref::steal(PyType_FromModuleAndSpec(m, &holder_specs[i], nullptr));
    if (!st->weak_types[i]) return -1;
  }
  if (bind_functions(m, kFunctions) < 0) return -1;
  if (bind(m, "Color", make_enum(m, "Color", {{"RED", str("red").get()}, {"BLUE", str("blue").get()}}, "Two colours.")) < 0)
    return -1;
  return define_Point(m) < 0 || define_Counter(m) < 0 || define_Meta(m) < 0 || define_Supered(m) < 0 ? -1 : 0;
}

}  // namespace

OXLO_MODULE_WITH_STATE(_layer_testing, "Layer constructs for tests.", exec_layer, LayerState)
