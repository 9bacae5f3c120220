/*
 * Implements the module layer's namespace lookups, its import and constant tables, and its part of
 * per-module state. Tables are bound entry by entry in order, so a constant's expression can read
 * names that earlier imports or constants bound. Lookups try the module dict, then the
 * interpreter's builtins, the same order `evaluate` gives compiled expressions. The state helpers
 * reach the ModuleBox inside the module object and report a missing state as SystemError naming
 * the module.
 */
#include "py_module.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace oxlo::py {

// ---------------------------------------------------------------------------
// Module namespace.

Ref global(PyObject* module, const Name& name) {
  PyObject* key = name.get();
  if (!key) return {};
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (!dict) {
    // A cleared module has no namespace left.
    detail::state_unavailable(module);
    return {};
  }
  PyObject* v = nullptr;
  // 1 hands back a strong reference, stolen below; 0 is a clean miss, so builtins are tried next.
  int found = PyDict_GetItemRef(dict, key, &v);
  if (found < 0) return {};
  if (found == 0) {
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins && PyDict_GetItemRef(builtins, key, &v) > 0) return Ref::steal(v);
    // An error from the builtins lookup stays set; only a clean miss in both becomes NameError.
    if (PyErr_Occurred()) return {};
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text());
    return {};
  }
  return Ref::steal(v);
}

Ref call_global(PyObject* module, const Name& name, std::initializer_list<PyObject*> args) {
  Ref f = global(module, name);
  if (!f) return f;
  return call(f.get(), args);
}

int bind(PyObject* module, const char* name, PyObject* value) {
  // A null value comes from a failed call whose error is already set, so it passes through as -1;
  // the module takes its own reference.
  if (!value) return -1;
  return PyModule_AddObjectRef(module, name, value);
}

// ---------------------------------------------------------------------------
// Body tables.

namespace {

// The words of an import statement: names, dots within them, and keywords;
// commas and spaces separate.
std::vector<std::string> words_of(std::string_view statement) {
  std::vector<std::string> words;
  std::string word;
  for (char c : statement) {
    // "from a.b import c, d as e" yields from, a.b, import, c, d, as, e: a comma followed by a
    // space leaves no empty word.
    if (c == ' ' || c == ',') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// `import dotted` binding the top-level package name, as the statement does.
int import_into(PyObject* module, const char* dotted) {
  if (!import(dotted)) return -1;
  // strcspn gives the length up to the first dot, so "a.b.c" binds `a`.
  std::string top(dotted, strcspn(dotted, "."));
  Ref topmod = import(top.c_str());
  return bind(module, top.c_str(), topmod);
}

int bind_import(PyObject* module, const char* statement) {
  std::vector<std::string> w = words_of(statement);
  size_t n = w.size();
  if (n == 2 && w[0] == "import") return import_into(module, w[1].c_str());
  if (n == 4 && w[0] == "import" && w[2] == "as") return bind(module, w[3].c_str(), import(w[1].c_str()));
  if (n >= 4 && w[0] == "from" && w[2] == "import") {
    for (size_t i = 3; i < n;) {
      const std::string& name = w[i];
      // An alias counts only when two more words follow: in "c, d as e", c binds as itself and d
      // as e.
      bool aliased = i + 2 < n && w[i + 1] == "as";
      const std::string& alias = aliased ? w[i + 2] : name;
      if (bind(module, alias.c_str(), import_from(w[1].c_str(), name.c_str())) < 0) return -1;
      i += aliased ? 3 : 1;
    }
    return 0;
  }
  // Any other shape, such as "import a as" with three words, ends here.
  PyErr_Format(PyExc_SystemError, "not an import statement: %s", statement);
  return -1;
}

}  // namespace

int bind_imports(PyObject* module, std::span<const char* const> statements) {
  // Building the word vectors can throw bad_alloc; it becomes MemoryError so the failure returns
  // -1 like the others.
  try {
    for (const char* statement : statements)
      if (bind_import(module, statement) < 0) return -1;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

Ref evaluate(PyObject* module, const char* expression) {
  PyObject* ns = PyModule_GetDict(module);  // borrowed
  const char* filename = ns ? PyModule_GetName(module) : nullptr;
  if (!filename) return {};
  Ref code = Ref::steal(Py_CompileString(expression, filename, Py_eval_input));
  // Evaluated without adding `__builtins__` to the namespace: the builtins
  // are the interpreter's.
  return code ? Ref::steal(PyEval_EvalCode(code.get(), ns, ns)) : Ref();
}

int bind_constants(PyObject* module, std::span<const Constant> constants) {
  for (const Constant& c : constants) {
    // A failed evaluation reaches bind as null and comes back as -1 with its error set.
    if (bind(module, c.name, evaluate(module, c.expression)) < 0) return -1;
    if (!c.annotation) continue;
    PyObject* ns = PyModule_GetDict(module);  // borrowed
    PyObject* found = nullptr;
    // Read again for each annotated constant, so the dict created for the first is reused by later
    // ones.
    if (PyDict_GetItemStringRef(ns, "__annotations__", &found) < 0) return -1;
    Ref annotations = Ref::steal(found);
    if (!annotations) {
      annotations = Ref::steal(PyDict_New());
      if (bind(module, "__annotations__", annotations) < 0) return -1;
    }
    Ref annotation = evaluate(module, c.annotation);
    // The key is the constant's name as an interned str, as Python stores `name: annotation`.
    if (!annotation || PyObject_SetItem(annotations.get(), Name(c.name).get(), annotation.get()) < 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// State.

namespace detail {

ModuleBox* module_box(PyObject* module) {
  if (!module || !PyModule_Check(module)) return nullptr;
  return static_cast<ModuleBox*>(PyModule_GetState(module));
}

int layer_traverse(ModuleBox& box, visitproc visit, void* arg) {
  // Only the layer's reference is visited here; state_traverse walks the module's own.
  Py_VISIT(box.function_type.get());
  return 0;
}

void layer_release(ModuleBox& box, RefVector<>& released) {
  try {
    // The reference moves into `released` so the caller drops it later; if growing fails, it is
    // dropped on the spot.
    released.push_back(std::move(box.function_type));
  } catch (const std::bad_alloc&) {
    box.function_type = Ref();
  }
}

void state_unavailable(PyObject* module, PyObject* name) {
  PyModuleDef* def = module && PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
  // A cleared module may have lost its `__name__`; its definition keeps one.
  Ref shown = def ? Ref::steal(PyModule_GetNameObject(module)) : Ref();
  if (!shown) {
    // A pending error that catch_exception declines to take stays set for the caller; a caught one
    // is dropped so SystemError replaces it.
    if (PyErr_Occurred() && !catch_exception()) return;
    if (name && PyUnicode_Check(name))
      shown = Ref::borrow(name);
    else
      shown = str(def && def->m_name ? def->m_name : "?");
    if (!shown) return;
  }
  PyErr_Format(PyExc_SystemError, "module state of %U is not available (module cleared)", shown.get());
}

}  // namespace detail

}  // namespace oxlo::py
