/*
 * Builds classes, data classes and enumerations at module import through the same Python machinery
 * that source code would use. ClassBuilder and DataclassBuilder gather bases, keywords, namespace
 * entries, fields and options through chained calls. Any failure sets failed_, which attr, method
 * and field check before doing more work; build then reports the pending error, or a SystemError
 * if none is pending. After creating the class, build lets detail::claim_methods link the gathered
 * functions to it, and define binds the result, or the failure, under its name in the module.
 * make_enum calls an Enum-like class with the name and member pairs.
 */
#include "py_class.hpp"

#include "py_function.hpp"

namespace oxlo::py {

// ---------------------------------------------------------------------------
// Classes.

ClassBuilder::ClassBuilder(PyObject* module, const char* name) : module_(module), name_(name) {
  // The namespace starts with __module__ and __qualname__, so the class reports the module's name
  // and its bare name, as a top-level class statement would.
  bases_ = Ref::steal(PyList_New(0));
  kwds_ = Ref::steal(PyDict_New());
  ns_ = Ref::steal(PyDict_New());
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  Ref qualname = str(name);
  failed_ = !bases_ || !kwds_ || !ns_ || !modname || !qualname ||
            PyDict_SetItemString(ns_.get(), "__module__", modname.get()) < 0 ||
            PyDict_SetItemString(ns_.get(), "__qualname__", qualname.get()) < 0;
}

ClassBuilder& ClassBuilder::base(PyObject* b) {
  // Runs even after an earlier failure; a null base marks the build failed.
  if (!b || PyList_Append(bases_.get(), b) < 0) failed_ = true;
  return *this;
}

ClassBuilder& ClassBuilder::keyword(const char* name, PyObject* value) {
  if (!value || PyDict_SetItemString(kwds_.get(), name, value) < 0) failed_ = true;
  return *this;
}

// A failed str leaves a null value, which attr turns into failed_.
ClassBuilder& ClassBuilder::doc(const char* text) { return attr("__doc__", str(text)); }

ClassBuilder& ClassBuilder::attr(const char* name, PyObject* value) {
  if (failed_) return *this;
  // Each value is passed to detail::name_method_in with the class name before it enters the
  // namespace; a negative result fails the build.
  if (!value || detail::name_method_in(value, name_) < 0 || PyDict_SetItemString(ns_.get(), name, value) < 0)
    failed_ = true;
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, const Ref& value) { return attr(name, value.get()); }

ClassBuilder& ClassBuilder::attr(const char* name, const char* text) { return attr(name, str(text)); }

ClassBuilder& ClassBuilder::method(const FunctionDef& def) {
  if (failed_) return *this;
  return attr(def.sig.name(), make_method(module_, def));
}

ClassBuilder& ClassBuilder::methods(std::span<const FunctionDef> defs) {
  for (const FunctionDef& def : defs) method(def);
  return *this;
}

ClassBuilder& ClassBuilder::method_descriptor(const FunctionDef& def) {
  if (failed_) return *this;
  try {
    // Only a pointer to def is stored, so the definition must outlive build().
    descriptors_.push_back(&def);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    failed_ = true;
    return *this;
  }
  // Keeps its place in the class body until the class exists.
  return attr(def.sig.name(), Py_None);
}

Ref ClassBuilder::build() {
  if (failed_) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "class construction failed");
    return {};
  }
  // types.prepare_class + metaclass call: exactly what a class statement does.
  Ref types = import("types");
  if (!types) return {};
  // resolve_bases replaces a base that defines __mro_entries__ with that method's result, such as
  // Generic[T] with Generic.
  Ref bases = Ref::steal(PyList_AsTuple(bases_.get()));
  if (!bases) return {};
  Ref resolved = call_method(types.get(), "resolve_bases", {bases.get()});
  if (!resolved) return {};
  // prepare_class returns the metaclass, the namespace from its __prepare__, and the keywords with
  // "metaclass" removed.
  Ref prepared = call_method(types.get(), "prepare_class", {str(name_).get(), resolved.get(), kwds_.get()});
  if (!prepared) return {};
  Ref held_meta, held_ns, held_kwds;
  if (!unpack(prepared.get(), {&held_meta, &held_ns, &held_kwds})) return {};
  PyObject *meta = held_meta.get(), *ns = held_ns.get(), *kwds = held_kwds.get();
  // A __prepare__ may return a mapping that is not a dict, so that case is filled item by item.
  if (PyDict_Check(ns)) {
    if (PyDict_Update(ns, ns_.get()) < 0) return {};
  } else {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(ns_.get(), &pos, &k, &v))
      if (PyObject_SetItem(ns, k, v) < 0) return {};
  }
  // __orig_bases__ is recorded only when resolution changed the bases; the identity check avoids a
  // comparison when nothing changed.
  if (resolved.get() != bases.get() && PyObject_RichCompareBool(resolved.get(), bases.get(), Py_NE) == 1) {
    if (PyObject_SetItem(ns, Name("__orig_bases__").get(), bases.get()) < 0) return {};
  }
  Ref name = str(name_);
  Ref args = name ? Ref::steal(PyTuple_Pack(3, name.get(), resolved.get(), ns)) : Ref();
  if (!args) return {};
  // Keywords are passed only when prepare_class left some, and null otherwise.
  Ref cls = Ref::steal(PyObject_Call(meta, args.get(), PyDict_GET_SIZE(kwds) ? kwds : nullptr));
  if (!cls) return cls;
  if (detail::claim_methods(ns_.get(), cls.get()) < 0) return {};
  // Each descriptor replaces the None placeholder that method_descriptor put in the namespace, now
  // that the class exists to be passed to it.
  for (const FunctionDef* def : descriptors_) {
    Ref descriptor = make_method_descriptor(module_, cls.get(), *def);
    if (!descriptor || setattr(cls.get(), def->sig.name(), descriptor.get()) < 0) return {};
  }
  return cls;
}

// build's result, a class or null, goes to bind either way.
int ClassBuilder::define() { return bind(module_, name_, build()); }

// ---------------------------------------------------------------------------
// Data classes.

DataclassBuilder::DataclassBuilder(PyObject* module, const char* name) : module_(module), name_(name) {
  fields_ = Ref::steal(PyList_New(0));
  ns_ = Ref::steal(PyDict_New());
  options_ = Ref::steal(PyDict_New());
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  failed_ = !fields_ || !ns_ || !options_ || !modname ||
            PyDict_SetItemString(options_.get(), "module", modname.get()) < 0;
}

DataclassBuilder& DataclassBuilder::field(const char* name, const char* annotation, PyObject* dflt) {
  if (failed_) return *this;
  Ref item;
  // The annotation is evaluated in the module's namespace now, as a class
  // body evaluates it, so a field's type is the object itself.
  Ref field_name = str(name);
  Ref field_annotation = evaluate(module_, annotation);
  // A failure here falls through with item null, so the check after the branches marks the builder
  // failed.
  if (!field_name || !field_annotation) {
  } else if (dflt) {
    Ref field = import_from("dataclasses", "field");
    // The default is wrapped as dataclasses.field(default=dflt), the optional third element of a
    // make_dataclass field spec.
    Ref spec = field ? call(field.get(), {}, {{"default", dflt}}) : Ref();
    if (spec) item = Ref::steal(PyTuple_Pack(3, field_name.get(), field_annotation.get(), spec.get()));
  } else {
    item = Ref::steal(PyTuple_Pack(2, field_name.get(), field_annotation.get()));
  }
  if (!item || PyList_Append(fields_.get(), item.get()) < 0) failed_ = true;
  return *this;
}

DataclassBuilder& DataclassBuilder::field(const char* name, const char* annotation, const Ref& dflt) {
  // A null Ref means creating the default failed, so it is treated as a failure, whereas a null
  // pointer in the other overload means the field has no default.
  if (!dflt) {
    failed_ = true;
    return *this;
  }
  return field(name, annotation, dflt.get());
}

DataclassBuilder& DataclassBuilder::doc(const char* text) { return attr("__doc__", str(text)); }

DataclassBuilder& DataclassBuilder::attr(const char* name, const Ref& value) {
  if (failed_) return *this;
  if (!value || detail::name_method_in(value.get(), name_) < 0 ||
      PyDict_SetItemString(ns_.get(), name, value.get()) < 0)
    failed_ = true;
  return *this;
}

DataclassBuilder& DataclassBuilder::method(const FunctionDef& def) {
  if (failed_) return *this;
  return attr(def.sig.name(), make_method(module_, def));
}

DataclassBuilder& DataclassBuilder::option(const char* name, bool value) {
  // Options become keywords to make_dataclass: option("frozen", true) passes frozen=True.
  if (PyDict_SetItemString(options_.get(), name, value ? Py_True : Py_False) < 0) failed_ = true;
  return *this;
}

Ref DataclassBuilder::build() {
  if (failed_) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "dataclass construction failed");
    return {};
  }
  Ref make = import_from("dataclasses", "make_dataclass");
  if (!make) return {};
  Ref name = str(name_);
  Ref args = name ? Ref::steal(PyTuple_Pack(2, name.get(), fields_.get())) : Ref();
  // The namespace goes in as the namespace keyword, beside the module keyword set by the
  // constructor.
  if (!args || PyDict_SetItemString(options_.get(), "namespace", ns_.get()) < 0) return {};
  Ref cls = Ref::steal(PyObject_Call(make.get(), args.get(), options_.get()));
  if (!cls) return cls;
  if (detail::claim_methods(ns_.get(), cls.get()) < 0) return {};
  // make_dataclass writes its own docstring when the namespace has none.
  PyObject* doc = PyDict_GetItemString(ns_.get(), "__doc__");
  if (doc && setattr(cls.get(), "__doc__", doc) < 0) return {};
  return cls;
}

int DataclassBuilder::define() { return bind(module_, name_, build()); }

// ---------------------------------------------------------------------------
// Enumerations.

Ref make_enum(PyObject* module, const char* name, std::initializer_list<std::pair<const char*, PyObject*>> members,
              const char* doc, PyObject* base) {
  Ref enum_cls;
  if (base) {
    // A caller-supplied base such as IntEnum replaces enum.Enum.
    enum_cls = Ref::borrow(base);
  } else {
    enum_cls = import_from("enum", "Enum");
    if (!enum_cls) return {};
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  // Members keep their listed order; a null value fails the whole enumeration.
  for (auto& [k, v] : members) {
    if (!v) return {};
    Ref key = str(k);
    Ref pair = key ? Ref::steal(PyTuple_Pack(2, key.get(), v)) : Ref();
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return {};
  }
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return {};
  // For name "Color" and member ("RED", 1), this calls Enum("Color", [("RED", 1)], module=...,
  // qualname="Color").
  Ref cls = call(enum_cls.get(), {str(name).get(), list.get()},
                 {{"module", modname.get()}, {"qualname", str(name).get()}});
  if (!cls) return cls;
  if (doc && setattr(cls.get(), "__doc__", str(doc).get()) < 0) return {};
  return cls;
}

}  // namespace oxlo::py
