// Test-only module exercising the C API layer's constructs from Python.
#include <cstddef>
#include <cstdio>

#include "py.hpp"

using namespace oxlo::py;

namespace {

const Signature configure_sig("configure", {{"target"}, opt("level", "1"), kw("name"), kw("flag", "None"), var_kw("extra")});

// Returns (target, level, name, flag, extra) with defaults filled in.
PyObject* configure(PyObject*, const Args& a) {
  Ref level = Ref::steal(PyLong_FromLong(1));
  return Py_BuildValue("(OOOOO)", a[0], a.get(1, level.get()), a[2], a.get(3, Py_None), a.kwargs());
}

const Signature guarded_sig("guarded_call", {{"func"}});

// Calls func(); returns ("ok", result) or ("caught", exception). Anything that
// is not an Exception propagates.
PyObject* guarded_call(PyObject*, const Args& a) {
  if (Ref r = call(a[0])) return Py_BuildValue("(sO)", "ok", r.get());
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  return Py_BuildValue("(sO)", "caught", exc.get());
}

const Signature wrap_sig("wrap_failure", {{"func"}});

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

const Signature collaborator_sig("use_collaborator", {{"value"}});

// Calls whatever `collaborator` is bound to in this module at call time.
PyObject* use_collaborator(PyObject* m, const Args& a) {
  Ref f = global(m, "collaborator");
  if (!f) return nullptr;
  return call(f.get(), {a[0]}).release();
}

const Signature collaborator_default_sig("collaborator", {{"value"}});
PyObject* collaborator_default(PyObject*, const Args& a) { return Py_BuildValue("(sO)", "default", a[0]); }

const Signature describe_sig("describe", {{"self"}, kw("upper", "False")});

PyObject* describe(PyObject*, const Args& a) {
  Ref name = getattr(a[0], "name");
  if (!name) return nullptr;
  if (a.get(1, Py_False) == Py_True) return call_method(name.get(), "upper").release();
  return name.release();
}

// Module state: a counter object kept in the module, not in a C global.
struct LayerState {
  Ref counter;  // a list; each `remember(x)` appends to it
  Ref weak_types[2];  // weakly referenceable holders: managed, by offset
  template <class V>
  void visit(V&& v) {
    v(counter);
    for (Ref& t : weak_types) v(t);
  }
};

const Signature remember_sig("remember", {{"value"}});
PyObject* remember(PyObject* m, const Args& a) {
  LayerState* st = state<LayerState>(m);
  if (!st || PyList_Append(st->counter.get(), a[0]) < 0) return nullptr;
  return PyLong_FromSsize_t(PyList_GET_SIZE(st->counter.get()));
}

// A class whose `count` is a hot-path method descriptor: each call appends
// the value to the state of the module the descriptor was made for.
const Signature count_sig("count", {{"self"}, {"value"}, kw("times", "1")});

PyObject* counter_count(PyObject* m, const Args& a) {
  LayerState* st = state<LayerState>(m);
  if (!st) return nullptr;
  long times = a[2] ? PyLong_AsLong(a[2]) : 1;
  if (times == -1 && PyErr_Occurred()) return nullptr;
  for (long i = 0; i < times; i++)
    if (PyList_Append(st->counter.get(), a[1]) < 0) return nullptr;
  return PyLong_FromSsize_t(PyList_GET_SIZE(st->counter.get()));
}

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

const Signature holder_sig("holder", {{"value"}, kw("managed")});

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

const Signature new_method_sig("new_method", {});

// A fresh method made by the layer, as a class body would hold.
PyObject* new_method(PyObject* m, const Args&) {
  return method<describe_sig, describe>(m, "Describe the point.").release();
}

const Signature clear_state_sig("clear_module_state", {{"module"}});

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

const Signature null_sig("call_with_null", {{"func"}});

// Hands `func` a null argument, as an inline `str(...)` that failed would.
PyObject* call_with_null(PyObject*, const Args& a) { return call(a[0], {nullptr}).release(); }

const Signature names_sig("read_names", {{"obj"}, {"names"}});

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

int exec_layer(PyObject* m) {
  LayerState* st = state<LayerState>(m);
  if (!st) return -1;
  st->counter = Ref::steal(PyList_New(0));
  if (!st->counter) return -1;
  if (def<remember_sig, remember>(m, nullptr) < 0) return -1;
  if (def<configure_sig, configure>(m, "Configure a target.") < 0) return -1;
  if (def<guarded_sig, guarded_call>(m, nullptr) < 0) return -1;
  if (def<wrap_sig, wrap_failure>(m, nullptr) < 0) return -1;
  if (def<collaborator_sig, use_collaborator>(m, nullptr) < 0) return -1;
  if (def<collaborator_default_sig, collaborator_default>(m, nullptr) < 0) return -1;

  if (bind(m, "Color", make_enum(m, "Color", {{"RED", str("red").get()}, {"BLUE", str("blue").get()}}, "Two colours.")) < 0)
    return -1;

  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (DataclassBuilder(m, "Point")
          .field("name", "str")
          .field("x", "int", zero.get())
          .option("frozen", true)
          .option("kw_only", true)
          .doc("A named point.")
          .attr("describe", method<describe_sig, describe>(m, "Describe the point."))
          .define() < 0)
    return -1;

  Ref counter = ClassBuilder(m, "Counter").doc("Counts into its module.").build();
  if (!counter ||
      method_descriptor<count_sig, counter_count>(m, counter.get(), "Append the value to the module's list.") < 0 ||
      bind(m, "Counter", counter) < 0)
    return -1;
  if (def<null_sig, call_with_null>(m, nullptr) < 0) return -1;
  if (def<names_sig, read_names>(m, nullptr) < 0) return -1;
  for (int i = 0; i < 2; i++) {
    st->weak_types[i] = Ref::steal(PyType_FromModuleAndSpec(m, &holder_specs[i], nullptr));
    if (!st->weak_types[i]) return -1;
  }
  if (def<holder_sig, holder>(m, nullptr) < 0) return -1;
  if (def<new_method_sig, new_method>(m, nullptr) < 0) return -1;
  if (def<clear_state_sig, clear_module_state>(m, nullptr) < 0) return -1;

  // class Registry(collections.abc.Sized) with an ABCMeta keyword-free base
  // and a metaclass keyword on another class.
  Ref abc_meta = import_from("abc", "ABCMeta");
  Ref sized = import_from("collections.abc", "Sized");
  if (ClassBuilder(m, "Meta").base(sized).keyword("metaclass", abc_meta.get()).doc("Sized subclass.").define() < 0)
    return -1;
  return 0;
}

}  // namespace

OXLO_MODULE_WITH_STATE(_layer_testing, "Layer constructs for tests.", exec_layer, LayerState)
