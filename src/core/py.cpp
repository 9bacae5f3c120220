/*
 * Supplies the Python C-API helpers the rest of the extension is built on. It covers a
 * process-wide table of interned names, vectorcall wrappers for calls and method calls, attribute,
 * import and module-global access, and argument parsing against a Signature. It has builders that
 * make classes, dataclasses and enums through the same library calls a class statement or the
 * functional APIs use. It defines three garbage-collected native callable types (hot-path method
 * descriptors, closures and class-body methods), each type made per module so that a call can
 * reach its module through its own type. It also has native recursion guards that measure the
 * calling thread's real stack. The name table, the address cache and the method-definition map are
 * shared by the whole process and never freed; the stack bounds and native recursion count are per
 * thread.
 */
#include "py.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "nesting.hpp"

namespace oxlo::py {

namespace detail {

// Holds one reference per distinct name text for the life of the process, taken from
// PyUnicode_InternFromString. Entries are only ever appended, so a slot handed out earlier keeps
// indexing the same name.
std::vector<PyObject*> name_table;

namespace {
// Slot of each text in the table, so equal texts share one slot.
std::unordered_map<std::string, int>& slots_by_text() {
  // Allocated on first use and never destroyed, so the map is still usable after static
  // destructors have run.
  static auto* slots = new std::unordered_map<std::string, int>();
  return *slots;
}
}  // namespace

// Returns a borrowed reference owned by the table and writes its slot. On a hit the stored slot is
// reused; on a miss the text is interned, appended and recorded under its text, so the next name
// gets slot size()-1 (e.g. the fourth distinct text gets slot 3). Null with an exception set when
// interning or allocation fails.
PyObject* name_slot(const char* text, int* slot) {
  auto& by_text = slots_by_text();
  auto it = by_text.find(text);
  if (it != by_text.end()) {
    *slot = it->second;
    return name_table[it->second];
  }
  PyObject* name = PyUnicode_InternFromString(text);
  if (!name) return nullptr;
  try {
    name_table.push_back(name);
    by_text.emplace(text, (int)name_table.size() - 1);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  *slot = (int)name_table.size() - 1;
  return name;
}

}  // namespace detail

// Two-level cache: the text's address maps to a slot, confirmed by comparing contents. On a miss
// or a mismatch the lookup goes by text through name_slot, and the address is then (re)pointed at
// that slot. The result is borrowed from the name table; null with an exception set on failure.
PyObject* interned(const char* s) {
  // Names are mostly string literals: a hit costs a pointer lookup and a
  // compare. The content check keeps a reused address (a temporary buffer)
  // from aliasing another name.
  static auto* by_address = new std::unordered_map<const char*, int>();
  auto it = by_address->find(s);
  // An address hit whose contents differ falls through, and the assignment below overwrites the
  // stale address entry with the right slot.
  if (it != by_address->end() && PyUnicode_CompareWithASCIIString(detail::name_table[it->second], s) == 0)
    return detail::name_table[it->second];
  // name_slot writes the slot only on success; the -1 is never stored because a null name returns
  // first.
  int slot = -1;
  PyObject* name = detail::name_slot(s, &slot);
  if (!name) return nullptr;
  try {
    (*by_address)[s] = slot;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return name;
}

namespace {

// A helper handed a null object: the failure that produced it is pending.
Ref null_argument() {
  // A pending exception from whatever produced the null is kept as the reported error; SystemError
  // is raised only when a null arrived with nothing pending.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "null object passed to a call");
  return {};
}

// kwnames tuple + flat argument vector for one vectorcall.
Ref vcall(PyObject* callable, PyObject* self_or_null, std::initializer_list<PyObject*> args,
          std::initializer_list<Kw> kwargs) {
  if (!callable) return null_argument();
  // Slot 0 is kept free for the instance (method calls) or for the callee's use under
  // PY_VECTORCALL_ARGUMENTS_OFFSET, so n counts it. Example: two positionals and one keyword give
  // n = 4, well within the 12 stack slots; more than 11 arguments switch to the heap vector.
  constexpr size_t kStack = 12;
  size_t n = 1 + args.size() + kwargs.size();
  PyObject* stack_buf[kStack];
  std::vector<PyObject*> heap_buf;
  PyObject** buf = stack_buf;
  if (n > kStack) {
    heap_buf.resize(n);
    buf = heap_buf.data();
  }
  // For a plain call this is null and is never passed to the callee as an argument; vectorcall
  // starts at buf + 1.
  buf[0] = self_or_null;
  size_t i = 1;
  for (PyObject* a : args) {
    if (!a) return null_argument();
    buf[i++] = a;
  }
  // Keyword values follow the positionals in buf, in the same order as their names in the kwnames
  // tuple, as vectorcall requires.
  Ref kwnames;
  if (kwargs.size()) {
    kwnames = Ref::steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    if (!kwnames) return {};
    Py_ssize_t k = 0;
    for (const Kw& kv : kwargs) {
      PyObject* name = interned(kv.name);
      // An interning failure leaves its exception pending; the partly filled tuple is released by
      // the Ref, and unfilled tuple items stay null.
      if (!name) return {};
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(name));
      // The name is already stored in the tuple, so returning here still releases everything
      // through the Ref.
      if (!kv.value) return null_argument();
      buf[i++] = kv.value;
    }
  }
  // PyObject_VectorcallMethod takes the interned method name as `callable` and the receiver in
  // buf[0]; the receiver counts as a positional, hence args.size() + 1.
  if (self_or_null) {
    return Ref::steal(PyObject_VectorcallMethod(callable, buf, args.size() + 1, kwnames.get()));
  }
  // The offset flag lets the callee temporarily overwrite buf[0], for example to prepend a bound
  // method's instance without copying the arguments.
  return Ref::steal(
      PyObject_Vectorcall(callable, buf + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
  return vcall(callable, nullptr, args, kwargs);
}

Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args,
                std::initializer_list<Kw> kwargs) {
  // An interning failure returns here with its own exception, rather than reaching vcall, which
  // would report it as a null object.
  PyObject* n = interned(name);
  if (!n) return {};
  return vcall(n, obj, args, kwargs);
}

// A Name whose object is null has already failed to intern, so its exception is pending.
Ref call_method(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args,
                std::initializer_list<Kw> kwargs) {
  PyObject* n = name.get();
  if (!n) return {};
  return vcall(n, obj, args, kwargs);
}

namespace {
Ref getattr_name(PyObject* obj, PyObject* name) {
  // The name is checked first so an interning failure keeps its own exception rather than being
  // reported as a null object.
  if (!name) return {};
  if (!obj) return null_argument();
  return Ref::steal(PyObject_GetAttr(obj, name));
}
int setattr_name(PyObject* obj, PyObject* name, PyObject* value) {
  if (!name) return -1;
  // The comma expression sets or keeps the error and then yields -1.
  if (!obj || !value) return null_argument(), -1;
  return PyObject_SetAttr(obj, name, value);
}
}  // namespace

// The const char* forms intern the name on each call through the address cache; the Name forms use
// the object the Name already holds.
Ref getattr(PyObject* obj, const char* name) { return getattr_name(obj, interned(name)); }
Ref getattr(PyObject* obj, const Name& name) { return getattr_name(obj, name.get()); }
int setattr(PyObject* obj, const char* name, PyObject* value) { return setattr_name(obj, interned(name), value); }
int setattr(PyObject* obj, const Name& name, PyObject* value) { return setattr_name(obj, name.get(), value); }

// PyImport_ImportModule returns the leaf module of a dotted name.
Ref import(const char* dotted) { return Ref::steal(PyImport_ImportModule(dotted)); }

// Behaves as `from dotted import name`: the attribute is tried first, and only an AttributeError
// falls back to importing "dotted.name" as a submodule; any other error propagates. Example: for
// ("pkg", "sub") with pkg not having imported sub yet, "pkg.sub" is imported and returned.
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

namespace {
// Resolves a name as Python code in the module would: the module's dict first, then the builtins
// of the running frame, with the interpreter's NameError text when neither has it.
Ref global_name(PyObject* module, PyObject* key, const char* name) {
  if (!key) return {};
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (!dict) {
    // A cleared module has no namespace left.
    detail::state_unavailable(module);
    return {};
  }
  PyObject* v = nullptr;
  // PyDict_GetItemRef gives 1 with a new reference, 0 when absent and -1 with an exception.
  int found = PyDict_GetItemRef(dict, key, &v);
  if (found < 0) return {};
  if (found == 0) {
    PyObject* builtins = PyEval_GetBuiltins();
    // A negative result from the builtins lookup leaves its error pending, which the check below
    // returns; only a clean miss becomes NameError.
    if (builtins && PyDict_GetItemRef(builtins, key, &v) > 0) return Ref::steal(v);
    if (PyErr_Occurred()) return {};
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return {};
  }
  return Ref::steal(v);
}
}  // namespace

Ref global(PyObject* module, const char* name) { return global_name(module, interned(name), name); }
Ref global(PyObject* module, const Name& name) { return global_name(module, name.get(), name.text()); }

// A null value means the call that produced it failed with its exception pending, so this only
// returns -1. PyModule_AddObjectRef takes its own reference, so a temporary Ref passed in still
// drops its own.
int bind(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  return PyModule_AddObjectRef(module, name, value);
}

// Imports the full dotted name so that submodules are loaded, then binds the top-level package, as
// `import a.b` binds `a`. strcspn gives the length up to the first dot, so "os.path" binds "os".
int import_into(PyObject* module, const char* dotted) {
  if (!import(dotted)) return -1;
  std::string top(dotted, strcspn(dotted, "."));
  Ref topmod = import(top.c_str());
  return bind(module, top.c_str(), topmod);
}

int import_from_into(PyObject* module, const char* dotted, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // Stops at the first failure; names bound before it stay bound.
    if (bind(module, name, import_from(dotted, name)) < 0) return -1;
  }
  return 0;
}

// Binds logging.getLogger(module.__name__) under `attr`, the usual module-level logger.
int bind_module_logger(PyObject* module, const char* attr) {
  Ref get_logger = import_from("logging", "getLogger");
  if (!get_logger) return -1;
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  return bind(module, attr, call(get_logger.get(), {name.get()}));
}

Ref catch_exception() { return catch_exception(PyExc_Exception); }

// Takes the pending exception only when it is an instance of `cls`. Otherwise it returns empty and
// leaves any exception pending, so a caller tells "caught" from "must propagate" by testing the
// result. With nothing pending the result is also empty.
Ref catch_exception(PyObject* cls) {
  if (!PyErr_ExceptionMatches(cls)) return {};
  return Ref::steal(PyErr_GetRaisedException());
}

// Builds cls(*args) and raises it; if construction itself fails, that failure stays pending
// instead. It always returns null, so a caller can return its result directly.
PyObject* raise_new(PyObject* cls, std::initializer_list<PyObject*> args) {
  Ref exc = call(cls, args);
  if (exc) PyErr_SetObject(cls, exc.get());
  return nullptr;
}

// Behaves as `raise exc from cause`. Each setter steals a reference, hence the new references, and
// PyException_SetCause also sets __suppress_context__. A null cause is allowed. The caller keeps
// its own reference to exc.
void raise_from(PyObject* exc, PyObject* cause) {
  PyException_SetContext(exc, Py_XNewRef(cause));
  PyException_SetCause(exc, Py_XNewRef(cause));
  PyErr_SetRaisedException(Py_NewRef(exc));
}

namespace detail {

void state_unavailable(PyObject* module) {
  // A null or non-module argument skips the name lookup and ends with "?".
  PyModuleDef* def = module && PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
  // A cleared module may have lost its `__name__`; its definition keeps one.
  Ref name = def ? Ref::steal(PyModule_GetNameObject(module)) : Ref();
  if (!name) {
    // catch_exception leaves a non-Exception error (such as KeyboardInterrupt) pending and returns
    // empty, so that error is kept rather than replaced by the SystemError.
    if (PyErr_Occurred() && !catch_exception()) return;
    name = str(def && def->m_name ? def->m_name : "?");
    if (!name) return;
  }
  PyErr_Format(PyExc_SystemError, "module state of %U is not available (module cleared)", name.get());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Signatures.

std::string Signature::text() const {
  // Builds the __text_signature__ form of a builtin's docstring. Example: a positional `a` and a
  // keyword-only `b` defaulting to "None" give "f($module, a, *, b=None)\n--\n\n"; the "--" line
  // ends the signature part that inspect reads.
  std::string s = name_;
  s += "($module";
  bool star = false;
  for (int i = 0; i < n_; i++) {
    const Param& p = params_[i];
    // The bare "*" is written once, before the first keyword-only parameter.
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

// Fills out[0..n_) with borrowed pointers, first the positionals in order, then the keywords by
// name. Keywords that match no parameter go into a new *var_kwargs dict when a ** parameter
// exists. A parameter left without a value stays null even when it has a default, so callers apply
// defaults themselves. Errors use the interpreter's TypeError wording; false means an exception is
// set.
bool Signature::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                      Ref* var_kwargs, PyObject* qualname) const {
  // What argument errors call the callable; only built on an error.
  auto label = [&]() { return qualname ? Ref::borrow(qualname) : str(name_); };
  // nargs may carry PY_VECTORCALL_ARGUMENTS_OFFSET; PyVectorcall_NARGS strips the flag.
  nargs = PyVectorcall_NARGS(nargs);
  // Python counts the bound instance among positional arguments; so do we.
  if (nargs > n_positional_) {
    // Example: with n_positional_ 2 and three positionals the message is "f() takes 2 positional
    // arguments but 3 were given".
    Ref l = label();
    if (!l) return false;
    PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given", l.get(), n_positional_,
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
      // Vectorcall places the keyword values right after the positionals, in kwnames order.
      PyObject* value = args[nargs + k];
      int idx = -1;
      for (int i = 0; i < n_; i++) {
        // The ** parameter is never matched by name, so a keyword spelled like it falls through to
        // var_kwargs (or to "unexpected keyword" without one).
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
        Ref l = label();
        if (l) PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", l.get(), key);
        return false;
      }
      // A slot already filled, positionally or by an earlier keyword, means the same parameter was
      // given twice.
      if (out[idx]) {
        Ref l = label();
        if (l) PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%s'", l.get(), params_[idx].name);
        return false;
      }
      out[idx] = value;
    }
  }
  // Only the first missing required parameter is reported, in declaration order.
  for (int i = 0; i < n_; i++) {
    const Param& p = params_[i];
    if (out[i] || p.default_text || p.kind == Param::VarKeyword) continue;
    Ref l = label();
    if (!l) return false;
    PyErr_Format(PyExc_TypeError, "%U() missing 1 required %sargument: '%s'", l.get(),
                 p.kind == Param::KeywordOnly ? "keyword-only " : "positional ", p.name);
    return false;
  }
  return true;
}

namespace detail {

// Builds a fastcall-with-keywords builtin whose self is the module and whose docstring is the
// signature text followed by `doc`. Each definition is keyed by function pointer and full text, so
// loading a module again reuses the same PyMethodDef.
PyObject* make_builtin(PyObject* module, const Signature& sig, PyCFunctionFastWithKeywords fn, const char* doc) {
  // Method definitions must outlive their function objects, which may outlive
  // their module; they hold no Python object, so they are kept for the
  // process, one per function and docstring however often a module loads.
  struct Def {
    std::string doc;
    PyMethodDef def;
  };
  // Never freed: a PyMethodDef must stay valid for as long as any function object made from it
  // exists.
  static auto* defs = new std::map<std::pair<void*, std::string>, Def>();
  std::string text = sig.text();
  if (doc) text += doc;
  PyMethodDef* def;
  try {
    auto key = std::make_pair(reinterpret_cast<void*>(fn), text);
    auto it = defs->find(key);
    if (it == defs->end()) {
      // The definition is filled in after insertion so its docstring pointer refers to the string
      // inside the map node, which std::map never moves.
      it = defs->emplace(std::move(key), Def{std::move(text), {}}).first;
      // The flags tell the interpreter the function's real calling convention; the double cast
      // only lets the fastcall pointer sit in the PyCFunction field.
      it->second.def = PyMethodDef{sig.name(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                                   METH_FASTCALL | METH_KEYWORDS, it->second.doc.c_str()};
    }
    def = &it->second.def;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return nullptr;
  // The module is passed both as the function's self and, by its name, as __module__.
  return PyCFunction_NewEx(def, module, modname.get());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Classes.

ClassBuilder::ClassBuilder(PyObject* module, const char* name) : module_(module), name_(name) {
  // Every failure here or in the chained setters only sets failed_; the error is reported by
  // build(), so a chain of calls needs no checks in between.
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
  if (!b || PyList_Append(bases_.get(), b) < 0) failed_ = true;
  return *this;
}

ClassBuilder& ClassBuilder::keyword(const char* name, PyObject* value) {
  if (!value || PyDict_SetItemString(kwds_.get(), name, value) < 0) failed_ = true;
  return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) { return attr("__doc__", str(text)); }

ClassBuilder& ClassBuilder::attr(const char* name, PyObject* value) {
  // A method<> object is given its "Class.name" qualname before it enters the namespace, as a
  // class body would name it.
  if (!value || detail::name_method_in(value, name_) < 0 || PyDict_SetItemString(ns_.get(), name, value) < 0)
    failed_ = true;
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, const Ref& value) { return attr(name, value.get()); }

ClassBuilder& ClassBuilder::attr(const char* name, const char* text) { return attr(name, str(text)); }

// Follows a class statement: resolve_bases applies __mro_entries__, prepare_class picks the
// metaclass and its namespace, the collected attributes are copied in, and the metaclass is called
// with (name, bases, namespace) and the remaining class keywords.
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
  // prepare_class returns a (metaclass, namespace, keywords) tuple, whose items are borrowed here.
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
  // __orig_bases__ records the bases as written only when resolution replaced them; the identity
  // test avoids a comparison in the common unchanged case.
  if (resolved.get() != bases.get() && PyObject_RichCompareBool(resolved.get(), bases.get(), Py_NE) == 1) {
    if (PyObject_SetItem(ns, interned("__orig_bases__"), bases.get()) < 0) return {};
  }
  Ref name = str(name_);
  Ref args = name ? Ref::steal(PyTuple_Pack(3, name.get(), resolved.get(), ns)) : Ref();
  if (!args) return {};
  // Empty class keywords are passed as no keywords at all.
  return Ref::steal(PyObject_Call(meta, args.get(), PyDict_GET_SIZE(kwds) ? kwds : nullptr));
}

// A failed build yields null, which bind turns into -1 with the build's exception still set.
int ClassBuilder::define() { return bind(module_, name_, build()); }

DataclassBuilder::DataclassBuilder(PyObject* module, const char* name) : module_(module), name_(name) {
  // Collects (name, type[, field]) tuples and keyword options for dataclasses.make_dataclass;
  // "module" is preset to the owning module's name.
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
  PyObject* ns = PyModule_GetDict(module_);  // borrowed
  Ref field_name = str(name);
  // The annotation text is evaluated with the module's dict as both globals and locals, so every
  // name it uses must already be bound in the module when the field is added; for example "int |
  // None" yields the union object.
  Ref field_annotation = Ref::steal(PyRun_String(annotation, Py_eval_input, ns, ns));
  // The empty branch leaves item null, so failed_ is set below with the evaluation or allocation
  // error pending.
  if (!field_name || !field_annotation) {
  } else if (dflt) {
    Ref field = import_from("dataclasses", "field");
    // The default is wrapped as dataclasses.field(default=...) and given as the tuple's third
    // element.
    Ref spec = field ? call(field.get(), {}, {{"default", dflt}}) : Ref();
    if (spec) item = Ref::steal(PyTuple_Pack(3, field_name.get(), field_annotation.get(), spec.get()));
  } else {
    item = Ref::steal(PyTuple_Pack(2, field_name.get(), field_annotation.get()));
  }
  if (!item || PyList_Append(fields_.get(), item.get()) < 0) failed_ = true;
  return *this;
}

DataclassBuilder& DataclassBuilder::field(const char* name, const char* annotation, const Ref& dflt) {
  // A null Ref here means the default's producer failed with its exception pending.
  if (!dflt) {
    failed_ = true;
    return *this;
  }
  return field(name, annotation, dflt.get());
}

DataclassBuilder& DataclassBuilder::doc(const char* text) { return attr("__doc__", str(text)); }

DataclassBuilder& DataclassBuilder::attr(const char* name, const Ref& value) {
  if (!value || detail::name_method_in(value.get(), name_) < 0 ||
      PyDict_SetItemString(ns_.get(), name, value.get()) < 0)
    failed_ = true;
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
  Ref name = str(name_);
  Ref args = name ? Ref::steal(PyTuple_Pack(2, name.get(), fields_.get())) : Ref();
  // The namespace goes in as make_dataclass's `namespace` keyword, carrying the attributes and
  // docstring added by attr().
  if (!args || PyDict_SetItemString(options_.get(), "namespace", ns_.get()) < 0) return {};
  Ref cls = Ref::steal(PyObject_Call(make.get(), args.get(), options_.get()));
  if (!cls) return cls;
  // make_dataclass writes its own docstring when the namespace has none.
  PyObject* doc = PyDict_GetItemString(ns_.get(), "__doc__");
  if (doc && setattr(cls.get(), "__doc__", doc) < 0) return {};
  return cls;
}

int DataclassBuilder::define() { return bind(module_, name_, build()); }

// Uses the functional Enum API, Enum(name, [(key, value), ...], module=..., qualname=...), with
// `base` standing in for Enum when given. The module and qualname make the class report the owning
// module as its home, which lets pickle find the members.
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
    // A null member value means its producer failed with an exception pending.
    if (!v) return {};
    Ref key = str(k);
    Ref pair = key ? Ref::steal(PyTuple_Pack(2, key.get(), v)) : Ref();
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
// Hot-path method descriptors.

namespace detail {

namespace {

// The vectorcall pointer sits at a fixed offset exported through __vectorcalloffset__, so the
// interpreter calls descriptor_call directly without going through tp_call.
struct MethodDescriptorObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Receives the module, the arguments with the instance first, their count and the keyword names.
  DescriptorCall impl;
  PyObject* cls;  // the instance must be one of this class
  PyObject* name;
  PyObject* qualname;
  PyObject* doc;
  PyObject* text_signature;
};

// Checks, in order, that the descriptor has not been cleared, that an instance was passed, and
// that it belongs to the owning class. The module is then found through the descriptor's own type,
// made per module, before impl runs.
PyObject* descriptor_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* d = reinterpret_cast<MethodDescriptorObject*>(callable);
  Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  // Cleared by the collector while something still calls it: its class and
  // module are gone.
  if (!d->cls) {
    state_unavailable(nullptr);
    return nullptr;
  }
  auto* cls = reinterpret_cast<PyTypeObject*>(d->cls);
  // Reached by calling the descriptor through the class with no arguments, e.g. Cls.meth().
  if (n < 1) {
    PyErr_Format(PyExc_TypeError, "descriptor '%U' of '%s' object needs an argument", d->name, cls->tp_name);
    return nullptr;
  }
  if (!PyObject_TypeCheck(args[0], cls)) {
    PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%s' objects doesn't apply to a '%s' object", d->name,
                 cls->tp_name, Py_TYPE(args[0])->tp_name);
    return nullptr;
  }
  // Null once the type has been cleared, since each descriptor type is made with
  // PyType_FromModuleAndSpec for one module.
  PyObject* module = PyType_GetModule(Py_TYPE(callable));
  if (!module) {
    state_unavailable(nullptr);  // its type was cleared
    return nullptr;
  }
  return d->impl(module, args, n, kwnames);
}

PyObject* descriptor_get(PyObject* self, PyObject* obj, PyObject*) {
  // Access through the class returns the descriptor itself.
  if (!obj || obj == Py_None) return Py_NewRef(self);
  auto* d = reinterpret_cast<MethodDescriptorObject*>(self);
  // After a clear cls is null and the check is skipped; a later call still fails in
  // descriptor_call.
  if (d->cls && !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(d->cls))) {
    PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%s' objects doesn't apply to a '%s' object", d->name,
                 reinterpret_cast<PyTypeObject*>(d->cls)->tp_name, Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  // The bound method prepends obj on call, so descriptor_call sees it as args[0].
  return PyMethod_New(self, obj);
}

PyObject* descriptor_repr(PyObject* self) {
  auto* d = reinterpret_cast<MethodDescriptorObject*>(self);
  const char* owner = d->cls ? reinterpret_cast<PyTypeObject*>(d->cls)->tp_name : "?";
  return PyUnicode_FromFormat("<method '%U' of '%s' objects>", d->name, owner);
}

int descriptor_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* d = reinterpret_cast<MethodDescriptorObject*>(self);
  // Instances of a heap type hold a reference to their type, so the collector must see it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(d->cls);
  Py_VISIT(d->name);
  Py_VISIT(d->qualname);
  Py_VISIT(d->doc);
  Py_VISIT(d->text_signature);
  return 0;
}

int descriptor_clear(PyObject* self) {
  auto* d = reinterpret_cast<MethodDescriptorObject*>(self);
  // name is kept on purpose (see descriptor_release); descriptor_call's null-cls test is what
  // guards calls made after this clear.
  Py_CLEAR(d->cls);
  Py_CLEAR(d->qualname);
  Py_CLEAR(d->doc);
  Py_CLEAR(d->text_signature);
  return 0;
}

// Its name outlives a clear: the repr of a cleared descriptor still names it.
int descriptor_release(PyObject* self) {
  descriptor_clear(self);
  Py_CLEAR(reinterpret_cast<MethodDescriptorObject*>(self)->name);
  return 0;
}

// All read-only. Py_T_OBJECT_EX raises AttributeError for a null field, so __objclass__ of a
// cleared descriptor reads as missing rather than None.
PyMemberDef descriptor_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MethodDescriptorObject, vectorcall), Py_READONLY, nullptr},
    {"__objclass__", Py_T_OBJECT_EX, offsetof(MethodDescriptorObject, cls), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(MethodDescriptorObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(MethodDescriptorObject, qualname), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(MethodDescriptorObject, doc), Py_READONLY, nullptr},
    {"__text_signature__", Py_T_OBJECT_EX, offsetof(MethodDescriptorObject, text_signature), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// tp_call goes through PyVectorcall_Call so callers that do not use vectorcall still reach
// descriptor_call.
PyType_Slot descriptor_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descriptor_get)},
    {Py_tp_repr, reinterpret_cast<void*>(descriptor_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(descriptor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(descriptor_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<descriptor_release>)},
    {Py_tp_members, descriptor_members},
    {0, nullptr}};

// The METHOD_DESCRIPTOR flag lets `obj.meth(...)` call the descriptor with obj as the first
// argument without building a bound method. DISALLOW_INSTANTIATION keeps Python code from creating
// one.
PyType_Spec descriptor_spec = {"oxlo_observability.method_descriptor", sizeof(MethodDescriptorObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               descriptor_slots};

}  // namespace

// Installs a hot-path descriptor named sig.name() on `cls`. Each descriptor gets its own type made
// for the module. The text signature is cut from Signature::text: "get($module, self,
// key)\n--\n\n" gives open = 3 and close at ")\n--", hence "($module, self, key)", rewritten to
// "($self, key)" so that inspect treats self as bound.
int add_method_descriptor(PyObject* module, PyObject* cls, const Signature& sig, DescriptorCall impl,
                          const char* doc) {
  if (!PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "method descriptors belong to a class");
    return -1;
  }
  // "name($module, self, ...)\n--\n\n" gives "($self, ...)".
  std::string text = sig.text();
  size_t open = std::strlen(sig.name()), close = text.find(")\n--");
  std::string signature = text.substr(open, close + 1 - open);
  const std::string from = "($module, self", to = "($self";
  // Only a signature that starts with "($module, self" is rewritten; any other is kept as cut.
  if (signature.compare(0, from.size(), from) == 0) signature.replace(0, from.size(), to);
  // One type per descriptor, made for the module: the descriptor reaches its
  // module through it.
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &descriptor_spec, nullptr));
  if (!type) return -1;
  Ref name = str(sig.name());
  Ref cls_qualname = getattr(cls, "__qualname__");
  Ref qualname = cls_qualname ? Ref::steal(PyUnicode_FromFormat("%U.%s", cls_qualname.get(), sig.name())) : Ref();
  Ref docstring = doc ? str(doc) : none();
  Ref text_signature = str(signature);
  if (!name || !qualname || !docstring || !text_signature) return -1;
  // PyObject_GC_New leaves the fields unset; all of them are filled before tracking so the
  // collector never traverses garbage.
  auto* d = PyObject_GC_New(MethodDescriptorObject, reinterpret_cast<PyTypeObject*>(type.get()));
  if (!d) return -1;
  d->vectorcall = descriptor_call;
  d->impl = impl;
  d->cls = Py_NewRef(cls);
  d->name = name.release();
  d->qualname = qualname.release();
  d->doc = docstring.release();
  d->text_signature = text_signature.release();
  PyObject_GC_Track(d);
  // The Ref drops its reference after setattr, leaving the class as the descriptor's owner.
  Ref descr = Ref::steal(reinterpret_cast<PyObject*>(d));
  return PyObject_SetAttrString(cls, sig.name(), descr.get());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The class a method's `__class__` cell would name.

namespace detail {

// The call of a method made by `method<>`; null for any other object.
MethodCall method_impl(PyObject* obj);

// Finds the class that a method's __class__ cell would name: it walks the instance type's MRO and
// returns the first class whose own dict holds `name` as a method<> object with the same impl. A
// class whose dict cannot be had is skipped. The result is borrowed from the MRO tuple.
Ref class_defining(PyObject* self, const char* name, MethodCall impl) {
  PyObject* mro = Py_TYPE(self)->tp_mro;
  Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject* cls = PyTuple_GET_ITEM(mro, i);
    Ref ns = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    if (!ns) continue;
    PyObject* raw = nullptr;
    // PyDict_GetItemStringRef gives -1 with an error, 0 with raw left null, and 1 with a new
    // reference.
    if (PyDict_GetItemStringRef(ns.get(), name, &raw) < 0) return {};
    Ref bound = Ref::steal(raw);
    if (bound && method_impl(bound.get()) == impl) return Ref::borrow(cls);
  }
  PyErr_Format(PyExc_TypeError, "%s(): no class of the MRO defines it", name);
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Run-time patches: closures.

namespace {

struct ClosureObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  ClosureBody body;
  // A tuple of the values given to make_closure; null after a clear.
  PyObject* captured;  // tuple
};

PyObject* closure_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* c = reinterpret_cast<ClosureObject*>(self);
  // Cleared by the collector while something still calls it.
  if (!c->captured) {
    detail::state_unavailable(nullptr);
    return nullptr;
  }
  // The body receives the closure itself, its captured tuple and the plain argument count.
  return c->body(self, c->captured, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// As a function does: through a class the closure itself, through an
// instance a bound method.
PyObject* closure_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int closure_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<ClosureObject*>(self)->captured);
  // Attributes such as __name__ and __qualname__ live in the managed dict, which must be visited
  // too.
  return PyObject_VisitManagedDict(self, visit, arg);
}

int closure_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<ClosureObject*>(self)->captured);
  PyObject_ClearManagedDict(self);
  return 0;
}

PyObject* closure_repr(PyObject* self) {
  // __qualname__ comes from the managed dict; an Exception from the lookup gives "?", while any
  // other error propagates.
  Ref qualname = getattr(self, "__qualname__");
  if (!qualname) {
    Ref caught = catch_exception();
    if (!caught) return nullptr;
    qualname = str("?");
  }
  return PyUnicode_FromFormat("<function %S at %p>", qualname.get(), self);
}

PyMemberDef closure_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(ClosureObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot closure_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&closure_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(&closure_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&closure_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<closure_clear>)},
    {Py_tp_repr, reinterpret_cast<void*>(&closure_repr)},
    {Py_tp_members, closure_members},
    {0, nullptr}};

PyType_Spec closure_spec = {
    "oxlo_observability.function", sizeof(ClosureObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    closure_slots};

}  // namespace

// One closure type per module, made with the module so a closure can reach it through
// PyType_GetModule; make_closure builds instances of it.
Ref closure_type(PyObject* module) {
  return Ref::steal(PyType_FromModuleAndSpec(module, &closure_spec, nullptr));
}

// Copies the captured values into a new tuple with new references, tracks the object, then sets
// its function-like attributes in its managed dict. A null type raises SystemError unless an error
// is already pending.
Ref make_closure(PyObject* type, const ClosureSpec& spec, ClosureBody body, std::initializer_list<PyObject*> captured) {
  if (!type) {
    // Its module's state may have said why already.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "closure type is gone");
    return {};
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  Ref values = Ref::steal(PyTuple_New((Py_ssize_t)captured.size()));
  if (!values) return {};
  Py_ssize_t i = 0;
  for (PyObject* v : captured) {
    // A null value means its producer failed; the partly filled tuple, whose unfilled items are
    // null, is released by its Ref.
    if (!v) return {};
    PyTuple_SET_ITEM(values.get(), i++, Py_NewRef(v));
  }
  auto* c = PyObject_GC_New(ClosureObject, tp);
  if (!c) return {};
  c->vectorcall = &closure_vectorcall;
  c->body = body;
  c->captured = values.release();
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(c));
  // Tracked before the attributes are set, so a failed setattr below releases a fully initialised,
  // tracked object.
  PyObject_GC_Track(self.get());
  Ref module = Ref::borrow(PyType_GetModule(tp));
  Ref modname = module ? Ref::steal(PyModule_GetNameObject(module.get())) : Ref();
  Ref annotations = Ref::steal(PyDict_New());
  if (!modname || !annotations) return {};
  if (setattr(self.get(), "__name__", str(spec.name).get()) < 0 ||
      setattr(self.get(), "__qualname__", str(spec.qualname).get()) < 0 ||
      setattr(self.get(), "__module__", modname.get()) < 0 ||
      setattr(self.get(), "__doc__", spec.doc ? str(spec.doc).get() : Py_None) < 0 ||
      setattr(self.get(), "__annotations__", annotations.get()) < 0 ||
      setattr(self.get(), "__text_signature__", str(spec.text_signature).get()) < 0)
    return {};
  return self;
}

// Records whose annotations hold real objects.

Ref make_dataclass(PyObject* module, const char* name, std::initializer_list<TypedField> fields, const char* doc) {
  PyObject* ns = PyModule_GetDict(module);  // borrowed
  Ref list = Ref::steal(PyList_New(0));
  if (!ns || !list) return {};
  for (const TypedField& f : fields) {
    // Annotations are evaluated in the module's namespace, as in DataclassBuilder::field.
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

// Gets inspect.signature(fn), replaces the default of each parameter named in `defaults`, and
// stores the result as fn.__signature__, which inspect.signature returns for fn from then on.
// Names that match no parameter are ignored.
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
      // PyList_SetItem steals the replacement and drops the old parameter.
      if (!replaced || PyList_SetItem(list.get(), i, replaced.release()) < 0) return -1;
      break;
    }
  }
  Ref new_sig = call_method(sig.get(), "replace", {}, {{"parameters", list.get()}});
  if (!new_sig) return -1;
  return setattr(fn, "__signature__", new_sig.get());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Methods made by `method<>`: function objects for class namespaces.

namespace detail {

namespace {

struct MethodObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  MethodCall impl;
  // A strong reference to the owning module, cleared by the collector; calls test it for null.
  PyObject* module;
  PyObject* name;
  // Starts equal to name; name_method_in turns it into "Class.name" the first time the method is
  // put in a class.
  PyObject* qualname;
};

MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  MethodObject* m = as_method(self);
  // Cleared by the collector while something still calls it (a weak
  // reference's callback in the same collection): its module is gone.
  if (!m->module) {
    state_unavailable(nullptr);
    return nullptr;
  }
  // As builtins do: a native call recursing without end raises RecursionError.
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  // impl gets the qualname for its error messages and the module for its state.
  PyObject* out = m->impl(m->qualname, m->module, args, PyVectorcall_NARGS(nargsf), kwnames);
  Py_LeaveRecursiveCall();
  return out;
}

// As a function does: through a class the method itself, through an
// instance a bound method.
PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_method(self)->module);
  return PyObject_VisitManagedDict(self, visit, arg);
}

int method_clear(PyObject* self) {
  // Only the module is dropped; name and qualname are kept for repr and released in
  // method_release.
  Py_CLEAR(as_method(self)->module);
  PyObject_ClearManagedDict(self);
  return 0;
}

// Its name outlives a clear: the repr of a cleared method still names it.
int method_release(PyObject* self) {
  method_clear(self);
  Py_CLEAR(as_method(self)->name);
  Py_CLEAR(as_method(self)->qualname);
  return 0;
}

PyObject* method_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_method(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_method(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_method(self)->qualname); }

int set_text(PyObject** slot, PyObject* value, const char* what) {
  // Deleting the attribute arrives as a null value and is refused with the same TypeError as a
  // non-str.
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(*slot, Py_NewRef(value));
  return 0;
}
int set_name(PyObject* self, PyObject* value, void*) { return set_text(&as_method(self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&as_method(self)->qualname, value, "__qualname__");
}

// Copied and pickled by reference, as functions are: "module.qualname".
PyObject* method_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_method(self)->qualname); }

PyMethodDef method_methods[] = {{"__reduce__", method_reduce, METH_NOARGS, nullptr},
                                {nullptr, nullptr, 0, nullptr}};

PyGetSetDef method_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MethodObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot method_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&method_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(&method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&method_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<method_release>)},
    {Py_tp_repr, reinterpret_cast<void*>(&method_repr)},
    {Py_tp_getset, method_getset},
    {Py_tp_members, method_members},
    {Py_tp_methods, method_methods},
    {0, nullptr}};

PyType_Spec method_spec = {
    "oxlo_observability.function", sizeof(MethodObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    method_slots};

}  // namespace

// Every method<> type is made from method_spec and so shares method_get, which is how one is
// recognised; closures use closure_get and are not matched.
bool is_method(PyObject* obj) { return obj && Py_TYPE(obj)->tp_descr_get == &method_get; }

MethodCall method_impl(PyObject* obj) { return is_method(obj) ? as_method(obj)->impl : nullptr; }

// Sets the qualname only while it still equals the bare name, so the first class a method is set
// on names it. Example: "emit" set on "Handler" becomes "Handler.emit" and keeps that name when
// set on another class later. A comparison error returns -1.
int name_method_in(PyObject* obj, const char* owner) {
  if (!is_method(obj)) return 0;
  MethodObject* m = as_method(obj);
  // Named once, by the class it was first set on, as a class body names it.
  if (PyUnicode_Compare(m->qualname, m->name) != 0) return PyErr_Occurred() ? -1 : 0;
  PyObject* qualname = PyUnicode_FromFormat("%s.%U", owner, m->name);
  if (!qualname) return -1;
  Py_SETREF(m->qualname, qualname);
  return 0;
}

Ref make_method(PyObject* module, const Signature& sig, MethodCall impl, const char* doc) {
  // "name($module, self, ...)\n--\n\n" gives "(self, ...)", what inspect shows
  // for a function defined in a class body.
  std::string text = sig.text();
  // Signature::text starts with the name, so `open` points at "(" and `close` at the ")" before
  // "\n--".
  size_t open = std::strlen(sig.name()), close = text.find(")\n--");
  std::string_view params = std::string_view(text).substr(open, close + 1 - open);
  std::string signature;
  // The longer prefix is tried first, so "($module, self, x)" becomes "(self, x)" and "($module)"
  // becomes "()".
  for (std::string_view prefix : {"($module, ", "($module"}) {
    if (params.starts_with(prefix)) {
      signature.push_back('(');
      params.remove_prefix(prefix.size());
      break;
    }
  }
  signature.append(params);
  // Its own type, made for the module, as each hot-path descriptor has.
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &method_spec, nullptr));
  if (!type) return {};
  Ref name = str(sig.name());
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  Ref docstring = doc ? str(doc) : none();
  Ref text_signature = str(signature);
  Ref annotations = Ref::steal(PyDict_New());
  if (!name || !modname || !docstring || !text_signature || !annotations) return {};
  auto* m = PyObject_GC_New(MethodObject, reinterpret_cast<PyTypeObject*>(type.get()));
  if (!m) return {};
  m->vectorcall = &method_vectorcall;
  m->impl = impl;
  m->module = Py_NewRef(module);
  // name gets a new reference and qualname takes over the Ref's, so both start as the same object.
  m->name = Py_NewRef(name.get());
  m->qualname = name.release();
  PyObject_GC_Track(m);
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(m));
  if (setattr(self.get(), "__module__", modname.get()) < 0 || setattr(self.get(), "__doc__", docstring.get()) < 0 ||
      setattr(self.get(), "__annotations__", annotations.get()) < 0 ||
      setattr(self.get(), "__text_signature__", text_signature.get()) < 0)
    return {};
  return self;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Method calls in two steps.

bool MethodCall::lookup(PyObject* obj, PyObject* name) {
  // fn_ is reset first so a failed lookup leaves no stale function; calling it then reports a null
  // object.
  fn_ = Ref();
  if (!name) return false;
  if (!obj) return null_argument(), false;
  fn_ = Ref::steal(PyObject_GetAttr(obj, name));
  return bool(fn_);
}

// Calls the looked-up function with up to 8 arguments; the last len(kwnames) of them are keyword
// values. Example: args {a, b, c} with kwnames ("x",) pass a and b positionally and c as x, since
// n - 1 - nkw = 2.
Ref MethodCall::operator()(std::initializer_list<PyObject*> args, PyObject* kwnames) const {
  if (!fn_) return null_argument();
  constexpr size_t kStack = 8;
  // The slot before the arguments lets a bound method put its instance there
  // instead of copying them.
  PyObject* buf[kStack + 1];
  // Checked before copying, so the fixed buffer is never written past its 9 slots.
  if (args.size() > kStack) {
    PyErr_SetString(PyExc_SystemError, "too many arguments for a method call");
    return {};
  }
  size_t n = 0;
  // The free slot before the arguments, used by a bound method under
  // PY_VECTORCALL_ARGUMENTS_OFFSET.
  buf[n++] = nullptr;
  for (PyObject* a : args) {
    if (!a) return null_argument();
    buf[n++] = a;
  }
  size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  if (nkw > args.size()) {
    PyErr_SetString(PyExc_SystemError, "more keyword names than arguments");
    return {};
  }
  return Ref::steal(
      PyObject_Vectorcall(fn_.get(), buf + 1, (n - 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// ---------------------------------------------------------------------------
// Kernels.

Ref compile_kernel(PyObject* module, const char* source, const char* filename, const char* name,
                   const char* qualname) {
  // Runs `source` in a fresh namespace whose __name__ is the module's name, so functions defined
  // there report that module as __module__. It then returns the function bound as `name`, renamed
  // to `qualname`.
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return {};
  Ref ns = Ref::steal(PyDict_New());
  if (!ns || PyDict_SetItemString(ns.get(), "__name__", modname.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
    return {};
  Ref code = Ref::steal(Py_CompileString(source, filename, Py_file_input));
  // An exception raised while compiling or running the source propagates as is.
  if (!code || !Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()))) return {};
  PyObject* fn;
  if (PyDict_GetItemStringRef(ns.get(), name, &fn) < 0) return {};
  Ref kernel = Ref::steal(fn);
  if (!kernel) {
    PyErr_Format(PyExc_SystemError, "kernel %s missing from %s", name, filename);
    return {};
  }
  if (setattr(kernel.get(), "__qualname__", str(qualname).get()) < 0) return {};
  return kernel;
}

// ---------------------------------------------------------------------------
// Unpacking.

bool unpack_pair(PyObject* pair, Ref* first, Ref* second) {
  // Exact tuples and lists are read in place with borrowed items; any other object is iterated and
  // yields new references. The errors use the interpreter's wording for `a, b = x`.
  if (PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(pair);
    if (n == 2) {
      *first = Ref::borrow(PySequence_Fast_GET_ITEM(pair, 0));
      *second = Ref::borrow(PySequence_Fast_GET_ITEM(pair, 1));
      return true;
    }
    if (n > 2)
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    else
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    return false;
  }
  Ref it = Ref::steal(PyObject_GetIter(pair));
  if (!it) {
    // As the interpreter words it: only an object with no way to iterate at
    // all is "non-iterable"; a TypeError from its own __iter__ goes on.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(pair)->tp_iter && !PySequence_Check(pair)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair)->tp_name);
    }
    return false;
  }
  Ref* slots[2] = {first, second};
  for (int i = 0; i < 2; i++) {
    *slots[i] = Ref::steal(PyIter_Next(it.get()));
    if (!*slots[i]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      return false;
    }
  }
  // A third item means too many values; a null leaves either exhaustion or an iterator error,
  // which the final check tells apart.
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
  }
  return !PyErr_Occurred();
}

// ---------------------------------------------------------------------------
// Native recursion.

namespace {

// The calling thread's stack, read once per thread.
struct StackBounds {
  bool read = false;
  uintptr_t low = 0;   // lowest usable address (the stack grows down)
  uintptr_t high = 0;  // one past the highest
  // Bytes kept free below the deepest native level; zero until the bounds are read.
  uintptr_t margin = 0;
};
thread_local StackBounds tl_stack;
// Levels entered through RecursionLevel on this thread and not yet left.
thread_local int tl_levels = 0;

// Room kept below the deepest level for the Python code that level calls:
// a quarter of the stack, at most 16 KiB.
constexpr uintptr_t kMaxStackMargin = 16 * 1024;

const StackBounds& stack_bounds() {
  if (!tl_stack.read) {
    // Marked read before the query, so a failed query is not retried and leaves low at 0, which
    // the checks read as "bounds unknown".
    tl_stack.read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        tl_stack.low = reinterpret_cast<uintptr_t>(addr);
        tl_stack.high = tl_stack.low + size;
        // Example: an 8 MiB stack gives min(16 KiB, 2 MiB) = 16 KiB; a 32 KiB stack gives 8 KiB.
        tl_stack.margin = std::min<uintptr_t>(kMaxStackMargin, size / 4);
      }
      pthread_attr_destroy(&attr);
    }
  }
  return tl_stack;
}

// Whether the stack below the caller is shorter than the margin. A frame
// outside the thread's known stack (another stack switched in) is not judged.
bool stack_short() {
  const StackBounds& b = stack_bounds();
  // The current frame's address approximates how far the stack has grown down.
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (!b.low || here < b.low || here >= b.high) return false;
  return here - b.low < b.margin;
}

}  // namespace

RecursionLevel::RecursionLevel(const char* where) {
  // Refuses a level when the stack is within the margin or this thread's native levels reach
  // Python's recursion limit. Py_EnterRecursiveCall then also counts the level against the
  // interpreter's own depth. On any refusal an exception is set and entered_ stays false, so the
  // destructor does nothing.
  if (stack_short() || tl_levels >= Py_GetRecursionLimit()) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return;
  }
  if (Py_EnterRecursiveCall(where)) return;
  ++tl_levels;
  entered_ = true;
}

RecursionLevel::~RecursionLevel() {
  // Only a level that was entered is undone, keeping tl_levels and the interpreter's depth
  // balanced.
  if (!entered_) return;
  --tl_levels;
  Py_LeaveRecursiveCall();
}

// Stack that one level of json's C decoder or encoder takes, with room to
// spare (measured at about 250 bytes for an encoded object).
constexpr uintptr_t kJsonLevelStack = 512;

// Bytes of stack left above the margin. Example: 100 KiB above the low end with a 16 KiB margin
// leaves 84 KiB. It is SIZE_MAX when the bounds are unknown or the frame lies outside them, and 0
// once inside the margin.
size_t stack_left() {
  const StackBounds& b = stack_bounds();
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (!b.low || here < b.low || here >= b.high) return SIZE_MAX;
  return here - b.low > b.margin ? here - b.low - b.margin : 0;
}

bool json_fits_stack(PyObject* text) {
  size_t left = stack_left();
  if (left == SIZE_MAX) return true;
  // Example: 84 KiB left gives 86016 / 512 = 168 levels.
  uintptr_t levels = left / kJsonLevelStack;
  size_t depth = 0;
  if (PyUnicode_Check(text)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // Each nesting level needs at least one opening bracket, so a text shorter than `levels`
    // characters cannot nest that deep and needs no scan.
    if (static_cast<uintptr_t>(n) < levels) return true;  // cannot nest that deep
    const void* data = PyUnicode_DATA(text);
    // The scan reads the str in its stored width, so no copy or conversion is made.
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND:
        depth = algo::json_nesting_depth(static_cast<const Py_UCS1*>(data), n);
        break;
      case PyUnicode_2BYTE_KIND:
        depth = algo::json_nesting_depth(static_cast<const Py_UCS2*>(data), n);
        break;
      default:
        depth = algo::json_nesting_depth(static_cast<const Py_UCS4*>(data), n);
    }
  } else if (PyBytes_Check(text)) {
    depth = algo::json_nesting_depth(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(text)),
                                     PyBytes_GET_SIZE(text));
  } else if (PyByteArray_Check(text)) {
    depth = algo::json_nesting_depth(reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(text)),
                                     PyByteArray_GET_SIZE(text));
  }
  // The document passes when the depth json_nesting_depth reports is below the levels the stack
  // holds. A type other than str, bytes or bytearray leaves depth 0 and so always passes.
  if (depth < levels) return true;
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while decoding a JSON document");
  return false;
}

}  // namespace oxlo::py
