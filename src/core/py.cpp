#include "py.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace oxlo::py {

PyObject* interned(const char* s) {
  // Names are mostly string literals: a hit costs a pointer lookup and a
  // compare, where interning costs a hash and a dict probe. The content check
  // keeps a reused address (a temporary buffer) from aliasing another name.
  // Entries live as long as the process, like the interned strings.
  static std::unordered_map<const char*, PyObject*> cache;
  auto it = cache.find(s);
  if (it != cache.end() && PyUnicode_CompareWithASCIIString(it->second, s) == 0) return it->second;
  PyObject* name = PyUnicode_InternFromString(s);
  if (!name) return nullptr;
  if (it != cache.end()) {
    it->second = name;  // the old name stays referenced by the interpreter's table
  } else {
    cache.emplace(s, name);
  }
  return name;
}

namespace {

// kwnames tuple + flat argument vector for one vectorcall.
Ref vcall(PyObject* callable, PyObject* self_or_null, std::initializer_list<PyObject*> args,
          std::initializer_list<Kw> kwargs) {
  constexpr size_t kStack = 12;
  size_t n = 1 + args.size() + kwargs.size();
  PyObject* stack_buf[kStack];
  std::vector<PyObject*> heap_buf;
  PyObject** buf = stack_buf;
  if (n > kStack) {
    heap_buf.resize(n);
    buf = heap_buf.data();
  }
  buf[0] = self_or_null;
  size_t i = 1;
  for (PyObject* a : args) buf[i++] = a;
  Ref kwnames;
  if (kwargs.size()) {
    kwnames = Ref::steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    if (!kwnames) return {};
    Py_ssize_t k = 0;
    for (const Kw& kv : kwargs) {
      PyObject* name = interned(kv.name);
      if (!name) return {};
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(name));
      buf[i++] = kv.value;
    }
  }
  if (self_or_null) {
    return Ref::steal(PyObject_VectorcallMethod(callable, buf, args.size() + 1, kwnames.get()));
  }
  return Ref::steal(
      PyObject_Vectorcall(callable, buf + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
  return vcall(callable, nullptr, args, kwargs);
}

Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args,
                std::initializer_list<Kw> kwargs) {
  PyObject* n = interned(name);
  if (!n) return {};
  return vcall(n, obj, args, kwargs);
}

Ref getattr(PyObject* obj, const char* name) {
  PyObject* n = interned(name);
  if (!n) return {};
  return Ref::steal(PyObject_GetAttr(obj, n));
}

int setattr(PyObject* obj, const char* name, PyObject* value) {
  PyObject* n = interned(name);
  if (!n) return -1;
  return PyObject_SetAttr(obj, n, value);
}

Ref import(const char* dotted) {
  Ref top = Ref::steal(PyImport_ImportModule(dotted));
  if (!top) return top;
  // PyImport_ImportModule returns the leaf module already.
  return top;
}

Ref import_from(const char* dotted, const char* name) {
  Ref mod = import(dotted);
  if (!mod) return mod;
  Ref v = getattr(mod.get(), name);
  if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    // The submodule form of `from pkg import sub`.
    PyErr_Clear();
    std::string full = std::string(dotted) + "." + name;
    return import(full.c_str());
  }
  return v;
}

Ref global(PyObject* module, const char* name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* key = interned(name);
  if (!dict || !key) return {};
  PyObject* v = nullptr;
  int found = PyDict_GetItemRef(dict, key, &v);
  if (found < 0) return {};
  if (found == 0) {
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins && PyDict_GetItemRef(builtins, key, &v) > 0) return Ref::steal(v);
    if (PyErr_Occurred()) return {};
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return {};
  }
  return Ref::steal(v);
}

int bind(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  return PyModule_AddObjectRef(module, name, value);
}

int import_into(PyObject* module, const char* dotted) {
  if (!import(dotted)) return -1;
  std::string top(dotted, strcspn(dotted, "."));
  Ref topmod = import(top.c_str());
  return bind(module, top.c_str(), topmod);
}

int import_from_into(PyObject* module, const char* dotted, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (bind(module, name, import_from(dotted, name)) < 0) return -1;
  }
  return 0;
}

int bind_module_logger(PyObject* module, const char* attr) {
  Ref get_logger = import_from("logging", "getLogger");
  if (!get_logger) return -1;
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  return bind(module, attr, call(get_logger.get(), {name.get()}));
}

Ref catch_exception() { return catch_exception(PyExc_Exception); }

Ref catch_exception(PyObject* cls) {
  if (!PyErr_ExceptionMatches(cls)) return {};
  return Ref::steal(PyErr_GetRaisedException());
}

void raise_from(PyObject* exc, PyObject* cause) {
  PyException_SetContext(exc, Py_XNewRef(cause));
  PyException_SetCause(exc, Py_XNewRef(cause));
  PyErr_SetRaisedException(Py_NewRef(exc));
}

PyObject* raise_new(PyObject* cls, std::initializer_list<PyObject*> args) {
  Ref exc = call(cls, args);
  if (exc) PyErr_SetObject(cls, exc.get());
  return nullptr;
}

// ---------------------------------------------------------------------------
// Signatures.

Signature::Signature(const char* name, std::initializer_list<Param> params) : name_(name) {
  for (const Param& p : params) {
    if (n_ == kMax) break;
    if (p.kind == Param::Positional) n_positional_++;
    if (p.kind == Param::VarKeyword) var_kw_index_ = n_;
    params_[n_++] = p;
  }
}

std::string Signature::text() const {
  std::string s = name_;
  s += "($module";
  bool star = false;
  for (int i = 0; i < n_; i++) {
    const Param& p = params_[i];
    if (p.kind == Param::KeywordOnly && !star) {
      s += ", *";
      star = true;
    }
    s += ", ";
    if (p.kind == Param::VarKeyword) s += "**";
    s += p.name;
    if (p.default_text) {
      s += "=";
      s += p.default_text;
    }
  }
  s += ")\n--\n\n";
  return s;
}

bool Signature::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                      Ref* var_kwargs) const {
  nargs = PyVectorcall_NARGS(nargs);
  // Python counts the bound instance among positional arguments; so do we.
  if (nargs > n_positional_) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", name_, n_positional_,
                 n_positional_ == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  for (int i = 0; i < n_; i++) out[i] = nullptr;
  for (Py_ssize_t i = 0; i < nargs; i++) out[i] = args[i];
  if (var_kw_index_ >= 0) {
    *var_kwargs = Ref::steal(PyDict_New());
    if (!*var_kwargs) return false;
  }
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; k++) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      int idx = -1;
      for (int i = 0; i < n_; i++) {
        if (params_[i].kind == Param::VarKeyword) continue;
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
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_, key);
        return false;
      }
      if (out[idx]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name_, params_[idx].name);
        return false;
      }
      out[idx] = value;
    }
  }
  for (int i = 0; i < n_; i++) {
    const Param& p = params_[i];
    if (out[i] || p.default_text || p.kind == Param::VarKeyword) continue;
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required %sargument: '%s'", name_,
                 p.kind == Param::KeywordOnly ? "keyword-only " : "positional ", p.name);
    return false;
  }
  return true;
}

namespace detail {

PyObject* make_builtin(PyObject* module, const Signature& sig, PyCFunctionFastWithKeywords fn, const char* doc) {
  // Method definitions must outlive their function objects; a module's
  // functions live as long as the process, so these are never freed.
  static std::deque<PyMethodDef> defs;
  static std::deque<std::string> docs;
  std::string text = sig.text();
  if (doc) text += doc;
  docs.push_back(std::move(text));
  defs.push_back(PyMethodDef{sig.name(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                             METH_FASTCALL | METH_KEYWORDS, docs.back().c_str()});
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return nullptr;
  return PyCFunction_NewEx(&defs.back(), module, modname.get());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Classes.

ClassBuilder::ClassBuilder(PyObject* module, const char* name) : module_(module), name_(name) {
  bases_ = Ref::steal(PyList_New(0));
  kwds_ = Ref::steal(PyDict_New());
  ns_ = Ref::steal(PyDict_New());
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  failed_ = !bases_ || !kwds_ || !ns_ || !modname ||
            PyDict_SetItemString(ns_.get(), "__module__", modname.get()) < 0 ||
            PyDict_SetItemString(ns_.get(), "__qualname__", str(name).get()) < 0;
}

ClassBuilder& ClassBuilder::base(PyObject* b) {
  if (!b || PyList_Append(bases_.get(), b) < 0) failed_ = true;
  return *this;
}

ClassBuilder& ClassBuilder::keyword(const char* name, PyObject* value) {
  if (!value || PyDict_SetItemString(kwds_.get(), name, value) < 0) failed_ = true;
  return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) { return attr("__doc__", str(text)); }

ClassBuilder& ClassBuilder::attr(const char* name, PyObject* value) {
  if (!value || PyDict_SetItemString(ns_.get(), name, value) < 0) failed_ = true;
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, const Ref& value) { return attr(name, value.get()); }

ClassBuilder& ClassBuilder::attr(const char* name, const char* text) { return attr(name, str(text)); }

Ref ClassBuilder::build() {
  if (failed_) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "class construction failed");
    return {};
  }
  // types.prepare_class + metaclass call: exactly what a class statement does.
  Ref types = import("types");
  if (!types) return {};
  Ref bases = Ref::steal(PyList_AsTuple(bases_.get()));
  if (!bases) return {};
  Ref resolved = call_method(types.get(), "resolve_bases", {bases.get()});
  if (!resolved) return {};
  Ref prepared = call_method(types.get(), "prepare_class", {str(name_).get(), resolved.get(), kwds_.get()});
  if (!prepared) return {};
  PyObject* meta = PyTuple_GET_ITEM(prepared.get(), 0);
  PyObject* ns = PyTuple_GET_ITEM(prepared.get(), 1);
  PyObject* kwds = PyTuple_GET_ITEM(prepared.get(), 2);
  if (PyDict_Check(ns)) {
    if (PyDict_Update(ns, ns_.get()) < 0) return {};
  } else {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(ns_.get(), &pos, &k, &v))
      if (PyObject_SetItem(ns, k, v) < 0) return {};
  }
  if (resolved.get() != bases.get() && PyObject_RichCompareBool(resolved.get(), bases.get(), Py_NE) == 1) {
    if (PyObject_SetItem(ns, interned("__orig_bases__"), bases.get()) < 0) return {};
  }
  Ref args = Ref::steal(PyTuple_Pack(3, str(name_).get(), resolved.get(), ns));
  if (!args) return {};
  return Ref::steal(PyObject_Call(meta, args.get(), PyDict_GET_SIZE(kwds) ? kwds : nullptr));
}

int ClassBuilder::define() { return bind(module_, name_, build()); }

DataclassBuilder::DataclassBuilder(PyObject* module, const char* name) : module_(module), name_(name) {
  fields_ = Ref::steal(PyList_New(0));
  ns_ = Ref::steal(PyDict_New());
  options_ = Ref::steal(PyDict_New());
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  failed_ = !fields_ || !ns_ || !options_ || !modname ||
            PyDict_SetItemString(options_.get(), "module", modname.get()) < 0;
}

DataclassBuilder& DataclassBuilder::field(const char* name, const char* annotation, PyObject* dflt) {
  Ref item;
  if (dflt) {
    Ref field = import_from("dataclasses", "field");
    if (field) item = Ref::steal(PyTuple_Pack(3, str(name).get(), str(annotation).get(),
                                              call(field.get(), {}, {{"default", dflt}}).get()));
  } else {
    item = Ref::steal(PyTuple_Pack(2, str(name).get(), str(annotation).get()));
  }
  if (!item || PyList_Append(fields_.get(), item.get()) < 0) failed_ = true;
  return *this;
}

DataclassBuilder& DataclassBuilder::doc(const char* text) { return attr("__doc__", str(text)); }

DataclassBuilder& DataclassBuilder::attr(const char* name, const Ref& value) {
  if (!value || PyDict_SetItemString(ns_.get(), name, value.get()) < 0) failed_ = true;
  return *this;
}

DataclassBuilder& DataclassBuilder::option(const char* name, bool value) {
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
  Ref args = Ref::steal(PyTuple_Pack(2, str(name_).get(), fields_.get()));
  if (!args || PyDict_SetItemString(options_.get(), "namespace", ns_.get()) < 0) return {};
  Ref cls = Ref::steal(PyObject_Call(make.get(), args.get(), options_.get()));
  if (!cls) return cls;
  // make_dataclass writes its own docstring when the namespace has none.
  PyObject* doc = PyDict_GetItemString(ns_.get(), "__doc__");
  if (doc && setattr(cls.get(), "__doc__", doc) < 0) return {};
  return cls;
}

int DataclassBuilder::define() { return bind(module_, name_, build()); }

Ref make_enum(PyObject* module, const char* name, std::initializer_list<std::pair<const char*, PyObject*>> members,
              const char* doc, PyObject* base) {
  Ref enum_cls;
  if (base) {
    enum_cls = Ref::borrow(base);
  } else {
    enum_cls = import_from("enum", "Enum");
    if (!enum_cls) return {};
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (auto& [k, v] : members) {
    if (!v) return {};
    Ref pair = Ref::steal(PyTuple_Pack(2, str(k).get(), v));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return {};
  }
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return {};
  Ref cls = call(enum_cls.get(), {str(name).get(), list.get()},
                 {{"module", modname.get()}, {"qualname", str(name).get()}});
  if (!cls) return cls;
  if (doc && setattr(cls.get(), "__doc__", str(doc).get()) < 0) return {};
  return cls;
}

// ---------------------------------------------------------------------------
// Added for constructors that call `super()`.

namespace detail {

Ref class_defining(PyObject* self, const char* name, PyCFunction impl) {
  PyObject* mro = Py_TYPE(self)->tp_mro;
  Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject* cls = PyTuple_GET_ITEM(mro, i);
    Ref ns = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    if (!ns) continue;
    PyObject* raw = nullptr;
    if (PyDict_GetItemStringRef(ns.get(), name, &raw) < 0) return {};
    Ref bound = Ref::steal(raw);
    if (!bound || !PyInstanceMethod_Check(bound.get())) continue;
    PyObject* fn = PyInstanceMethod_GET_FUNCTION(bound.get());
    if (PyCFunction_Check(fn) && PyCFunction_GET_FUNCTION(fn) == impl) return Ref::borrow(cls);
  }
  PyErr_Format(PyExc_TypeError, "%s(): no class of the MRO defines it", name);
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Added for records whose annotations hold real objects.

Ref make_dataclass(PyObject* module, const char* name, std::initializer_list<TypedField> fields, const char* doc) {
  PyObject* ns = PyModule_GetDict(module);  // borrowed
  Ref list = Ref::steal(PyList_New(0));
  if (!ns || !list) return {};
  for (const TypedField& f : fields) {
    Ref type = Ref::steal(PyRun_String(f.annotation, Py_eval_input, ns, ns));
    if (!type) return {};
    Ref item = f.default_value ? Ref::steal(PyTuple_Pack(3, str(f.name).get(), type.get(), f.default_value))
                               : Ref::steal(PyTuple_Pack(2, str(f.name).get(), type.get()));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  Ref make = import_from("dataclasses", "make_dataclass");
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  Ref body = Ref::steal(PyDict_New());
  if (!make || !modname || !body) return {};
  if (doc && PyDict_SetItemString(body.get(), "__doc__", str(doc).get()) < 0) return {};
  return call(make.get(), {str(name).get(), list.get()}, {{"namespace", body.get()}, {"module", modname.get()}});
}

namespace detail {

Ref with_signature_defaults(Ref fn, const char* name, std::initializer_list<std::pair<const char*, PyObject*>> defaults) {
  Ref signature = import_from("inspect", "signature");
  Ref partial = import_from("functools", "partial");
  if (!signature || !partial) return {};
  Ref sig = call(signature.get(), {fn.get()});
  if (!sig) return {};
  Ref params = getattr(sig.get(), "parameters");
  Ref values = params ? call_method(params.get(), "values") : Ref();
  Ref list = values ? Ref::steal(PySequence_List(values.get())) : Ref();
  if (!list) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); i++) {
    PyObject* p = PyList_GET_ITEM(list.get(), i);
    Ref pname = getattr(p, "name");
    if (!pname) return {};
    for (auto& [dname, value] : defaults) {
      if (PyUnicode_CompareWithASCIIString(pname.get(), dname) != 0) continue;
      Ref replaced = call_method(p, "replace", {}, {{"default", value}});
      if (!replaced || PyList_SetItem(list.get(), i, replaced.release()) < 0) return {};
      break;
    }
  }
  Ref new_sig = call_method(sig.get(), "replace", {}, {{"parameters", list.get()}});
  if (!new_sig) return {};
  Ref out = call(partial.get(), {fn.get()});
  if (!out) return {};
  Ref doc = getattr(fn.get(), "__doc__");
  if (!doc || setattr(out.get(), "__signature__", new_sig.get()) < 0 ||
      setattr(out.get(), "__doc__", doc.get()) < 0 || setattr(out.get(), "__name__", str(name).get()) < 0)
    return {};
  return out;
}

}  // namespace detail

}  // namespace oxlo::py
