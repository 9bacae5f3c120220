/*
 * Makes every native callable of a module an object of one garbage-collected function type, and
 * parses Python call arguments for them against a compile-time Signature. A call enters through
 * the vectorcall pointer stored in the object: `function_vectorcall` or `descriptor_vectorcall`
 * checks that the module is still held, then `run` parses the arguments into an Args and calls the
 * Impl with the module. The factories below all go through `new_function`, which reads the type
 * from the module box, so `layer_exec` must have made it first. Class building comes back
 * afterwards through `name_method_in` and `claim_methods` to set qualified names and `__class__`
 * owners.
 */
#include "py_function.hpp"

#include <cstddef>
#include <new>
#include <string>

namespace oxlo::py {

// ---------------------------------------------------------------------------
// Signatures.

std::string Signature::parameters() const {
  // A worked case: `a`, `opt("b", "1")`, `kw("c")`, `var_kw("kw")` gives "(a, b=1, *, c, **kw)";
  // with `var_args("args")` before `c` it gives "(*args, c)", because the star flag stops a second
  // marker.
  std::string s = "(";
  bool star = false;
  for (int i = 0; i < n_; i++) {
    const Param& p = params_[i];
    if (i) s += ", ";
    if (p.kind == Param::KeywordOnly && !star) {
      s += "*, ";
      star = true;
    }
    if (p.kind == Param::VarPositional) {
      s += "*";
      star = true;
    }
    if (p.kind == Param::VarKeyword) s += "**";
    s += p.name;
    if (p.default_text) {
      s += "=";
      s += p.default_text;
    }
  }
  s += ")";
  return s;
}

bool Signature::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out, PyObject* label) const {
  return parse_into(args, nargs, kwnames, out.slots_, &out.var_args_, &out.var_kwargs_, label);
}

bool Signature::parse_into(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out, Ref* var_args,
                           Ref* var_kwargs, PyObject* label) const {
  // What argument errors call the callable; only built on an error.
  auto shown = [&]() { return label ? Ref::borrow(label) : str(name_); };
  // The offset flag a vectorcall caller may set in `nargs` is masked off, so the count below is
  // the plain number of positional arguments.
  nargs = PyVectorcall_NARGS(nargs);
  // Every parameter given by position, the common call of a hot function:
  // nothing to match or check.
  if (!kwnames && nargs == n_ && n_ == n_positional_) {
    for (Py_ssize_t i = 0; i < nargs; i++) out[i] = args[i];
    return true;
  }
  // Python counts the bound instance among positional arguments; so do we.
  if (nargs > n_positional_ && var_args_index_ < 0) {
    Ref l = shown();
    if (!l) return false;
    PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given", l.get(), n_positional_,
                 n_positional_ == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // A null slot means "not given", which both the duplicate test for keywords and the
  // missing-argument check below depend on.
  for (int i = 0; i < n_; i++) out[i] = nullptr;
  // `given` caps the positional slots: one positional parameter and three arguments fill one slot
  // and leave a tuple of two for `*args`.
  Py_ssize_t given = nargs < n_positional_ ? nargs : n_positional_;
  for (Py_ssize_t i = 0; i < given; i++) out[i] = args[i];
  if (var_args_index_ >= 0) {
    // Only `parse` guarantees room for the tuple; a direct caller that passes no Ref gets a
    // SystemError.
    if (!var_args) {
      PyErr_SetString(PyExc_SystemError, "a signature with *args parsed without room for them");
      return false;
    }
    *var_args = Ref::steal(PyTuple_New(nargs - given));
    if (!*var_args) return false;
    for (Py_ssize_t i = given; i < nargs; i++) PyTuple_SET_ITEM(var_args->get(), i - given, Py_NewRef(args[i]));
  }
  // The dict is made even when no keyword arrives, so `Args::kwargs()` is set whenever the
  // signature has `**kwargs`.
  if (var_kw_index_ >= 0) {
    *var_kwargs = Ref::steal(PyDict_New());
    if (!*var_kwargs) return false;
  }
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; k++) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // In a vectorcall, keyword values follow the positional ones in the same array, in the order
      // of `kwnames`.
      PyObject* value = args[nargs + k];
      int idx = -1;
      for (int i = 0; i < n_; i++) {
        // The names of `*args` and `**kwargs` cannot be passed by keyword; such a key goes to
        // `**kwargs` or is reported as unexpected.
        if (params_[i].kind == Param::VarKeyword || params_[i].kind == Param::VarPositional) continue;
        if (PyUnicode_CompareWithASCIIString(key, params_[i].name) == 0) {
          idx = i;
          break;
        }
      }
      if (idx < 0) {
        if (var_kw_index_ >= 0) {
          if (PyDict_SetItem(var_kwargs->get(), key, value) < 0) return false;
          continue;
        }
        Ref l = shown();
        if (l) PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", l.get(), key);
        return false;
      }
      // A slot already filled by position or by an earlier keyword is a second value: `def f(a)`
      // called as `f(1, a=2)` fails here.
      if (out[idx]) {
        Ref l = shown();
        if (l) PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%s'", l.get(), params_[idx].name);
        return false;
      }
      out[idx] = value;
    }
  }
  // Only the first missing parameter is reported. A parameter with `default_text` stays null when
  // omitted, and the implementation supplies the default itself, for example through `Args::get`.
  for (int i = 0; i < n_; i++) {
    const Param& p = params_[i];
    if (out[i] || p.default_text || p.kind == Param::VarKeyword || p.kind == Param::VarPositional) continue;
    Ref l = shown();
    if (!l) return false;
    PyErr_Format(PyExc_TypeError, "%U() missing 1 required %sargument: '%s'", l.get(),
                 p.kind == Param::KeywordOnly ? "keyword-only " : "positional ", p.name);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The function type.

namespace {

// The kind decides the repr, the error label, `__self__`, the `__text_signature__` prefix and
// which vectorcall entry the object gets.
enum class Kind : unsigned char { Builtin, Function, Descriptor };

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Points at the Signature inside the FunctionDef the function was made from; it is not copied,
  // so that definition must outlive the function.
  const Signature* sig;
  Impl impl;
  Kind kind;
  PyObject* module;       // the module it belongs to; null once cleared
  PyObject* captured;     // a tuple, or null when nothing is captured
  PyObject* objclass;     // a method descriptor's class
  PyObject* owner;        // the class it was made for (`__class__`), or null
  PyObject* name;         // __name__
  PyObject* qualname;     // __qualname__
  PyObject* module_name;  // the module's name when the function was made
  PyObject* annotations;  // __annotations__, made when first read
  // `__module__`, `__doc__` and any other attribute live in the instance's
  // dictionary, as for a function: the type's own stay the type's.
};

// The cast holds because `PyObject_HEAD` is the struct's first member.
FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// A cleared function (its module reference dropped by the collector) is
// still safe to call: it fails as a function of a cleared module does.
PyObject* cleared(FunctionObject* f) {
  detail::state_unavailable(nullptr, f->module_name);
  return nullptr;
}

// Args borrows the captured tuple and the owner from `f` for the call; the `*args` tuple and
// `**kwargs` dict it owns are released once the implementation returns.
PyObject* run(FunctionObject* f, PyObject* label, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Args a(f->captured, f->owner);
  if (!f->sig->parse(args, PyVectorcall_NARGS(nargsf), kwnames, a, label)) return nullptr;
  return f->impl(f->module, a);
}

// Builtins and functions; argument errors name a builtin by its name and a
// function by its qualified name, as the interpreter does.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // A null module means `function_clear` has already run.
  FunctionObject* f = as_function(self);
  if (!f->module) [[unlikely]]
    return cleared(f);
  // A native call recursing without end raises RecursionError, as for
  // builtins and Python functions.
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  // A builtin is labelled by its name and any other function by its qualified name, so errors read
  // "f()" or "Cls.f()".
  PyObject* out = run(f, f->kind == Kind::Builtin ? f->name : f->qualname, args, nargsf, kwnames);
  Py_LeaveRecursiveCall();
  return out;
}

PyObject* wrong_instance(FunctionObject* f, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%s' objects doesn't apply to a '%s' object", f->name,
               reinterpret_cast<PyTypeObject*>(f->objclass)->tp_name, Py_TYPE(obj)->tp_name);
  return nullptr;
}

// Method descriptors: the first argument must be an instance of the class.
PyObject* descriptor_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = as_function(self);
  // `function_clear` drops `objclass` as well, so a descriptor without it is treated as cleared.
  if (!f->module || !f->objclass) [[unlikely]]
    return cleared(f);
  auto* cls = reinterpret_cast<PyTypeObject*>(f->objclass);
  // The instance is the first positional argument, so a call with none cannot be checked.
  if (PyVectorcall_NARGS(nargsf) < 1) {
    PyErr_Format(PyExc_TypeError, "descriptor '%U' of '%s' object needs an argument", f->name, cls->tp_name);
    return nullptr;
  }
  if (!PyObject_TypeCheck(args[0], cls)) return wrong_instance(f, args[0]);
  return run(f, f->name, args, nargsf, kwnames);
}

// As a function does: through a class the function itself, through an
// instance a bound method.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
  // Access through the class (no instance) returns the function itself, as a Python function's
  // `__get__` does.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  FunctionObject* f = as_function(self);
  // A descriptor reached through an instance of a foreign class fails already when it is bound,
  // not only when it is called.
  if (f->kind == Kind::Descriptor && f->objclass &&
      !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(f->objclass)))
    return wrong_instance(f, obj);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  FunctionObject* f = as_function(self);
  // A name that was a str subclass is dropped on clear, so the repr then shows None in its place.
  PyObject* name = f->name ? f->name : Py_None;
  switch (f->kind) {
    case Kind::Builtin:
      return PyUnicode_FromFormat("<built-in function %S>", name);
    case Kind::Descriptor:
      return PyUnicode_FromFormat("<method '%S' of '%s' objects>", name,
                                  f->objclass ? reinterpret_cast<PyTypeObject*>(f->objclass)->tp_name : "?");
    case Kind::Function:
      break;
  }
  return PyUnicode_FromFormat("<function %S at %p>", f->qualname ? f->qualname : Py_None, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  // Heap type instances visit their type so that the collector sees the reference each instance
  // holds.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->module);
  Py_VISIT(f->captured);
  Py_VISIT(f->objclass);
  Py_VISIT(f->owner);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->annotations);
  return PyObject_VisitManagedDict(self, visit, arg);
}

// Drops every reference that can be part of a cycle. Exact strings cannot,
// so the names stay for the repr and the error of a call after the clear.
int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->captured);
  Py_CLEAR(f->objclass);
  Py_CLEAR(f->owner);
  Py_CLEAR(f->annotations);
  // Exact strings hold no references and so cannot close a cycle; keeping them leaves the repr and
  // the post-clear error readable.
  for (PyObject** text : {&f->name, &f->qualname})
    if (*text && !PyUnicode_CheckExact(*text)) Py_CLEAR(*text);
  PyObject_ClearManagedDict(self);
  return 0;
}

// Dealloc runs the clear first, then drops the strings the clear deliberately kept.
int function_release(PyObject* self) {
  function_clear(self);
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module_name);
  return 0;
}

// A null slot here is a name that `function_clear` dropped because it was not an exact string.
PyObject* read(PyObject* value) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "attribute was cleared");
    return nullptr;
  }
  return Py_NewRef(value);
}

// Deleting (a null value) is refused, as it is for a Python function's `__name__`; str subclasses
// are accepted.
int set_text(PyObject** slot, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return read(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) { return set_text(&as_function(self)->name, value, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return read(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&as_function(self)->qualname, value, "__qualname__");
}

// What inspect reads: a builtin's "$module" and a method descriptor's
// "$self" are supplied by the binding.
PyObject* get_text_signature(PyObject* self, void*) {
  // Worked cases: a builtin with "(x, y)" gives "($module, x, y)", and with no parameters
  // "($module)"; a descriptor with "(self, x)" gives "($self, x)"; a function keeps its text
  // unchanged.
  FunctionObject* f = as_function(self);
  try {
    std::string params = f->sig->parameters();
    std::string text = params;
    if (f->kind == Kind::Builtin)
      text = f->sig->size() ? "($module, " + params.substr(1) : "($module)";
    else if (f->kind == Kind::Descriptor)
      text = "($" + params.substr(1);
    return PyUnicode_FromStringAndSize(text.data(), (Py_ssize_t)text.size());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* get_annotations(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  // The dict is made lazily on first read, so functions that never expose annotations never
  // allocate one.
  if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
  return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  // Deleting is allowed: the slot becomes null, and the next read makes a fresh empty dict.
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
  return 0;
}

// A builtin's `__self__` is its module, as for the interpreter's own.
PyObject* get_self(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  // Only a builtin has `__self__`; methods and descriptors raise AttributeError, as the
  // interpreter's own functions do.
  if (f->kind != Kind::Builtin) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '__self__'", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return Py_NewRef(f->module ? f->module : Py_None);
}

// Copied and pickled by reference, as functions are: "module.qualname".
PyObject* function_reduce(PyObject* self, PyObject*) { return read(as_function(self)->qualname); }

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__self__", get_self, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// `Py_T_OBJECT_EX` makes `__objclass__` raise AttributeError where the slot is null, which is the
// case for every function that is not a descriptor.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__objclass__", Py_T_OBJECT_EX, offsetof(FunctionObject, objclass), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// `PyVectorcall_Call` sends ordinary calls through the stored vectorcall pointer, so both call
// paths reach the same code.
PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&function_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(&function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<function_release>)},
    {Py_tp_repr, reinterpret_cast<void*>(&function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr}};

// No instantiation from Python, so only `new_function` makes these objects; the managed dict is
// what holds `__module__` and `__doc__`.
PyType_Spec function_spec = {
    "oxlo_observability.function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots};

// Each module makes its own type object from the same spec, but all of them share `function_get`,
// so this test recognizes a function of any import.
bool is_function(PyObject* obj) { return obj && Py_TYPE(obj)->tp_descr_get == &function_get; }

// The parameters of `new_function`; the references it holds are borrowed and taken as new
// references there.
struct Made {
  const Signature& sig;
  Impl impl;
  const char* doc;
  Kind kind;
  PyObject* qualname;  // null: the name
  PyObject* captured = nullptr;
  PyObject* objclass = nullptr;
};

Ref new_function(PyObject* module, const Made& made) {
  ModuleBox* box = detail::module_box(module);
  // The module's state must be live, not cleared, and must hold the function type made by
  // `layer_exec`.
  if (!box || !box->live || box->cleared || !box->function_type) {
    detail::state_unavailable(module);
    return {};
  }
  Ref name = Ref::borrow(Name(made.sig.name()).get());
  // Without a qualified name the function's qualname is its plain name, which `name_method_in`
  // later takes as "not yet named".
  Ref qualname = made.qualname ? Ref::borrow(made.qualname) : name;
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  Ref doc = made.doc ? str(made.doc) : none();
  if (!name || !module_name || !doc) return {};
  auto* f = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(box->function_type.get()));
  if (!f) return {};
  f->vectorcall = made.kind == Kind::Descriptor ? &descriptor_vectorcall : &function_vectorcall;
  f->sig = &made.sig;
  f->impl = made.impl;
  f->kind = made.kind;
  f->module = Py_NewRef(module);
  f->captured = Py_XNewRef(made.captured);
  f->objclass = Py_XNewRef(made.objclass);
  // A descriptor's owner is its class from the start; a method gets its owner later from
  // `claim_methods`, and a builtin keeps none.
  f->owner = Py_XNewRef(made.objclass);
  f->name = name.release();
  f->qualname = qualname.release();
  // Kept apart from `module` so that a cleared function can still name its module in the error it
  // raises.
  f->module_name = Py_NewRef(module_name.get());
  f->annotations = nullptr;
  // Tracking starts only after every field is set, because traverse reads all of them.
  PyObject_GC_Track(f);
  // From here on, a failure releases the half-made function through its own dealloc.
  Ref made_function = Ref::steal(reinterpret_cast<PyObject*>(f));
  if (setattr(made_function.get(), "__module__", module_name.get()) < 0 ||
      setattr(made_function.get(), "__doc__", doc.get()) < 0)
    return {};
  return made_function;
}

Ref qualname_of(const FunctionDef& def) { return def.qualname ? str(def.qualname) : Ref(); }

}  // namespace

// ---------------------------------------------------------------------------
// Making functions.

Ref make_function(PyObject* module, const FunctionDef& def) {
  return new_function(module, {def.sig, def.impl, def.doc, Kind::Builtin, nullptr});
}

// Stops at the first failure; functions bound before it stay bound in the module.
int bind_functions(PyObject* module, std::span<const FunctionDef> defs) {
  for (const FunctionDef& def : defs)
    if (bind(module, def.sig.name(), make_function(module, def)) < 0) return -1;
  return 0;
}

Ref make_method(PyObject* module, const FunctionDef& def) {
  Ref qualname = qualname_of(def);
  // A qualified name was asked for, but making its string failed.
  if (def.qualname && !qualname) return {};
  return new_function(module, {def.sig, def.impl, def.doc, Kind::Function, qualname.get()});
}

Ref make_closure(PyObject* module, const FunctionDef& def, std::initializer_list<PyObject*> captured) {
  Ref values = Ref::steal(PyTuple_New((Py_ssize_t)captured.size()));
  if (!values) return {};
  Py_ssize_t i = 0;
  for (PyObject* v : captured) {
    // A null captured value fails the call; the partly filled tuple is released with `values`.
    if (!v) return detail::null_argument();
    PyTuple_SET_ITEM(values.get(), i++, Py_NewRef(v));
  }
  Ref qualname = qualname_of(def);
  if (def.qualname && !qualname) return {};
  return new_function(module, {def.sig, def.impl, def.doc, Kind::Function, qualname.get(), values.get()});
}

Ref make_method_descriptor(PyObject* module, PyObject* cls, const FunctionDef& def) {
  if (!PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "method descriptors belong to a class");
    return {};
  }
  // The descriptor is named "<class qualname>.<name>", as a method of a C type is.
  Ref cls_qualname = getattr(cls, "__qualname__");
  Ref qualname =
      cls_qualname ? Ref::steal(PyUnicode_FromFormat("%U.%s", cls_qualname.get(), def.sig.name())) : Ref();
  if (!qualname) return {};
  return new_function(module, {def.sig, def.impl, def.doc, Kind::Descriptor, qualname.get(), nullptr, cls});
}

// Returns null for anything but a function of this exact module object; a cleared function has a
// null module, so it never matches. `*impl` is written only on a match.
PyObject* captured_values(PyObject* module, PyObject* fn, Impl* impl) {
  // A function of the layer's type made by this module object, not cleared.
  if (!module || !is_function(fn)) return nullptr;
  FunctionObject* f = as_function(fn);
  if (f->module != module) return nullptr;
  *impl = f->impl;
  return f->captured;
}

PyObject* captured_values(PyObject* module, PyObject* fn, Impl impl) {
  Impl made = nullptr;
  PyObject* captured = captured_values(module, fn, &made);
  // `made` stays null when nothing matched, so a mismatch also returns null.
  return made == impl ? captured : nullptr;
}

Ref make_classmethod(PyObject* module, const FunctionDef& def) {
  Ref f = make_function(module, def);
  // The wrapped function is the builtin kind, so its text signature carries "$module".
  return f ? Ref::steal(PyClassMethod_New(f.get())) : f;
}

Ref make_property(PyObject* module, const FunctionDef& def) {
  Ref f = make_function(module, def);
  // Equivalent to `property(f)`: the function becomes the getter.
  return f ? Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), f.get())) : f;
}

Ref zero_arg_super(const Args& a) {
  // Module functions and closures have no owner, so for them this mirrors Python's missing
  // `__class__` cell.
  if (!a.owner()) {
    PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
    return {};
  }
  if (!a[0]) {
    PyErr_SetString(PyExc_RuntimeError, "super(): no arguments");
    return {};
  }
  // Equivalent to `super(owner, self)`, with `self` the first argument.
  return call(reinterpret_cast<PyObject*>(&PySuper_Type), {a.owner(), a[0]});
}

// Parameters not named in `defaults` keep their own default, and names that match no parameter are
// ignored.
int set_signature_defaults(PyObject* fn, std::initializer_list<std::pair<const char*, PyObject*>> defaults) {
  Ref signature = import_from("inspect", "signature");
  if (!signature) return -1;
  Ref sig = call(signature.get(), {fn});
  if (!sig) return -1;
  Ref params = getattr(sig.get(), "parameters");
  Ref values = params ? call_method(params.get(), "values") : Ref();
  Ref list = values ? Ref::steal(PySequence_List(values.get())) : Ref();
  if (!list) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); i++) {
    PyObject* p = PyList_GET_ITEM(list.get(), i);
    Ref pname = getattr(p, "name");
    if (!pname) return -1;
    for (auto& [dname, value] : defaults) {
      if (PyUnicode_CompareWithASCIIString(pname.get(), dname) != 0) continue;
      Ref replaced = call_method(p, "replace", {}, {{"default", value}});
      // `PyList_SetItem` steals the replaced parameter, so it is released from the Ref before the
      // call.
      if (!replaced || PyList_SetItem(list.get(), i, replaced.release()) < 0) return -1;
      break;
    }
  }
  Ref new_sig = call_method(sig.get(), "replace", {}, {{"parameters", list.get()}});
  if (!new_sig) return -1;
  return setattr(fn, "__signature__", new_sig.get());
}

namespace {

// Held by `atexit`, so it holds no module: a builtin of this copy of the
// layer, not a function of the module's type.
PyObject* note_exit(PyObject*, PyObject*) {
  // Only the flag matters and nothing else is published with it, so a relaxed store is enough.
  detail::exiting.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

// A plain builtin with no self, so the `atexit` registry keeps no module alive.
PyMethodDef note_exit_def = {"_note_exit", note_exit, METH_NOARGS, "Note that the interpreter begins to exit."};

}  // namespace

namespace detail {

// Example: a method with name and qualname both "run", set on "Session", becomes "Session.run";
// one already named "Other.run" is left unchanged.
int name_method_in(PyObject* obj, const char* owner) {
  if (!is_function(obj)) return 0;
  FunctionObject* f = as_function(obj);
  if (f->kind != Kind::Function || !f->name || !f->qualname) return 0;
  // Named once, by the class it was first set on, as a class body names it.
  if (PyUnicode_Compare(f->qualname, f->name) != 0) return PyErr_Occurred() ? -1 : 0;
  PyObject* qualname = PyUnicode_FromFormat("%s.%U", owner, f->name);
  if (!qualname) return -1;
  Py_SETREF(f->qualname, qualname);
  return 0;
}

namespace {

void claim(PyObject* fn, PyObject* cls) {
  if (!is_function(fn)) return;
  FunctionObject* f = as_function(fn);
  // The first owner stays: a function set in a second class keeps `super()` pointing at the first.
  if (!f->owner) f->owner = Py_NewRef(cls);
}

// What the builders wrap a function in: a class or static method holds it as
// `__func__`, a property as its accessors.
constexpr const char* kWrappedFunction[] = {"__func__", nullptr};
constexpr const char* kAccessors[] = {"fget", "fset", "fdel", nullptr};

}  // namespace

int claim_methods(PyObject* ns, PyObject* cls) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(ns, &pos, &key, &value)) {
    claim(value, cls);
    const char* const* held = nullptr;
    // Exact types only; values of subclasses of these wrappers are not looked into.
    if (Py_IS_TYPE(value, &PyClassMethod_Type) || Py_IS_TYPE(value, &PyStaticMethod_Type)) held = kWrappedFunction;
    else if (Py_IS_TYPE(value, &PyProperty_Type)) held = kAccessors;
    for (; held && *held; held++) {
      PyObject* fn = nullptr;
      // A missing attribute is not an error here: `fn` stays null and `claim` ignores it.
      if (PyObject_GetOptionalAttrString(value, *held, &fn) < 0) return -1;
      claim(fn, cls);
      Py_XDECREF(fn);
    }
  }
  return 0;
}

int layer_exec(PyObject* module, ModuleBox& box) {
  // The type is tied to this module object, so each import has its own type.
  box.function_type = Ref::steal(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
  if (!box.function_type) return -1;
  Ref atexit = import("atexit");
  Ref note = atexit ? Ref::steal(PyCFunction_New(&note_exit_def, nullptr)) : Ref();
  // Registration happens on every module execution; any failing step makes the exec fail with the
  // exception already set.
  return note && call_method(atexit.get(), "register", {note.get()}) ? 0 : -1;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Kernels.

Ref compile_kernel(PyObject* module, const char* source, const char* filename, const char* name,
                   const char* qualname) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return {};
  Ref ns = Ref::steal(PyDict_New());
  // Setting `__name__` makes functions defined by the source take the module's name as their
  // `__module__`.
  if (!ns || PyDict_SetItemString(ns.get(), "__name__", modname.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
    return {};
  Ref code = Ref::steal(Py_CompileString(source, filename, Py_file_input));
  // The result of executing the source is discarded; only the namespace it filled is used.
  if (!code || !Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()))) return {};
  PyObject* fn;
  if (PyDict_GetItemStringRef(ns.get(), name, &fn) < 0) return {};
  Ref kernel = Ref::steal(fn);
  // A source that runs without defining `name` is reported as a SystemError naming the file.
  if (!kernel) {
    PyErr_Format(PyExc_SystemError, "kernel %s missing from %s", name, filename);
    return {};
  }
  // Renamed so that the repr and error messages show the qualified name the caller chose, not the
  // one in the source.
  if (setattr(kernel.get(), "__qualname__", str(qualname).get()) < 0) return {};
  return kernel;
}

}  // namespace oxlo::py
