// Functions: every native callable a module defines is an object of the
// module's one function type (kept in its state), carrying the C++
// implementation, the values it captured, its name, qualified name and
// inspect-readable signature. Part of the layer that modules reach through
// py.hpp.
//
// One type, three presentations, chosen when a function is made:
// - a module function reads as a builtin does ("<built-in function f>",
//   `__self__` its module);
// - a method (`ClassBuilder::method`) or a closure (`make_closure`) reads as
//   a function defined by `def` ("<function C.f at 0x...>"), nested ones as
//   "outer.<locals>.inner";
// - a method descriptor (`ClassBuilder::method_descriptor`) reads as a
//   method of a C type and applies only to instances of its class.
// All of them bind to instances as a Python function does, and the type is a
// method descriptor to the interpreter (`Py_TPFLAGS_METHOD_DESCRIPTOR`): a
// method call `obj.f(...)` calls the function with `obj` first, without a
// bound method object.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "py_class.hpp"
#include "py_module.hpp"

namespace oxlo::py {

// ---------------------------------------------------------------------------
// Signatures.

struct Param {
  // In the order a parameter list takes them.
  enum Kind { Positional, VarPositional, KeywordOnly, VarKeyword };
  const char* name;
  Kind kind = Positional;
  // Python text of the default as shown by inspect; null when required.
  const char* default_text = nullptr;
};

constexpr Param kw(const char* name, const char* default_text = nullptr) {
  return Param{name, Param::KeywordOnly, default_text};
}
constexpr Param opt(const char* name, const char* default_text) {
  return Param{name, Param::Positional, default_text};
}
constexpr Param var_args(const char* name) { return Param{name, Param::VarPositional, nullptr}; }
constexpr Param var_kw(const char* name) { return Param{name, Param::VarKeyword, nullptr}; }

namespace detail {
// Not constexpr: reaching it while a Signature is built is a compile error.
void signature_has_more_parameters_than_kMax();
void signature_lists_a_parameter_out_of_order();
}  // namespace detail

class Args;

// A Python-level parameter list, built at compile time: positional
// parameters, then `*args`, keyword-only ones and `**kwargs`, in that order.
// Parsing fills one borrowed slot per parameter (null where an optional
// argument was not given); `*args` gets a new tuple and `**kwargs` a new
// dict, owned by Args.
class Signature {
 public:
  static constexpr int kMax = 16;
  consteval Signature(const char* name, std::initializer_list<Param> params) : name_(name) {
    if (params.size() > kMax) detail::signature_has_more_parameters_than_kMax();
    Param::Kind last = Param::Positional;
    for (const Param& p : params) {
      bool repeated = p.kind == last && (p.kind == Param::VarPositional || p.kind == Param::VarKeyword);
      if (p.kind < last || repeated) detail::signature_lists_a_parameter_out_of_order();
      last = p.kind;
      if (p.kind == Param::Positional) n_positional_++;
      if (p.kind == Param::VarPositional) var_args_index_ = n_;
      if (p.kind == Param::VarKeyword) var_kw_index_ = n_;
      params_[n_++] = p;
    }
  }

  const char* name() const { return name_; }
  int size() const { return n_; }
  // "(a, b=1, *, c, **kw)", as inspect shows the parameters.
  std::string parameters() const;
  // `label` names the callable in argument errors (the signature's name when
  // null).
  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out, PyObject* label = nullptr) const;

 private:
  bool parse_into(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out, Ref* var_args,
                  Ref* var_kwargs, PyObject* label) const;

  const char* name_;
  std::array<Param, kMax> params_{};
  int n_ = 0;
  int n_positional_ = 0;
  int var_args_index_ = -1;
  int var_kw_index_ = -1;
};

// The arguments of one call, by parameter index, and the values the function
// captured.
class Args {
 public:
  Args() = default;
  explicit Args(PyObject* captured, PyObject* owner = nullptr) : captured_(captured), owner_(owner) {}
  PyObject* operator[](int i) const { return slots_[i]; }
  // Argument or the given default (borrowed).
  PyObject* get(int i, PyObject* dflt) const { return slots_[i] ? slots_[i] : dflt; }
  // `*args` (a tuple) and `**kwargs` (a dict), when the signature has them.
  PyObject* args() const { return var_args_.get(); }
  PyObject* kwargs() const { return var_kwargs_.get(); }
  // The function's captured values, by position (borrowed).
  PyObject* captured(Py_ssize_t i) const { return PyTuple_GET_ITEM(captured_, i); }
  PyObject* captured() const { return captured_; }
  // The class the running method was made for (borrowed), what Python's
  // `__class__` cell holds; null for a function of no class.
  PyObject* owner() const { return owner_; }

  PyObject* slots_[Signature::kMax] = {};
  Ref var_args_;
  Ref var_kwargs_;

 private:
  PyObject* captured_ = nullptr;
  PyObject* owner_ = nullptr;
};

// Implementation of a function: the module it belongs to (never null), and
// its arguments.
using Impl = PyObject* (*)(PyObject* module, const Args& args);

// A function as a module declares it, in a table beside the others: its
// signature, implementation and docstring; a nested function (a closure) also
// names its qualified name ("outer.<locals>.inner").
struct FunctionDef {
  Signature sig;
  Impl impl;
  const char* doc = nullptr;
  const char* qualname = nullptr;
};

// ---------------------------------------------------------------------------
// Making functions, each an object of the module's one function type.

// A module function (reads as a builtin); `bind_functions` binds a table of
// them into the module's namespace, in order.
Ref make_function(PyObject* module, const FunctionDef& def);
int bind_functions(PyObject* module, std::span<const FunctionDef> defs);
// A function for a class body (see ClassBuilder::method).
Ref make_method(PyObject* module, const FunctionDef& def);
// A function made at run time that closes over `captured`, as a nested `def`
// does; the implementation reads them with `Args::captured(i)`.
Ref make_closure(PyObject* module, const FunctionDef& def, std::initializer_list<PyObject*> captured);
// A method descriptor of `cls` (see ClassBuilder::method_descriptor).
Ref make_method_descriptor(PyObject* module, PyObject* cls, const FunctionDef& def);

// The values `fn` captured (a borrowed tuple) when it is a closure of
// `module`'s function type running `impl`; null, with no exception set, for
// anything else (a closure of another import of the module included): how a
// module knows by identity the closures it made.
PyObject* captured_values(PyObject* module, PyObject* fn, Impl impl);
// The same for a closure of `module` running any implementation, which
// `impl` receives: one test where a caller tells several apart.
PyObject* captured_values(PyObject* module, PyObject* fn, Impl* impl);

// Zero-argument `super()` in a method: `super(__class__, self)`, where
// `__class__` is the class the method was made for (kept when the class was
// built, as the interpreter fills the cell) and `self` the first argument.
// RuntimeError, as Python's, when the function belongs to no class or got no
// argument.
Ref zero_arg_super(const Args& a);

// Gives `fn` a `__signature__` in which each named default replaces its
// placeholder in the signature's text: for defaults a text signature cannot
// spell (a function object, say). The implementation applies them itself.
int set_signature_defaults(PyObject* fn, std::initializer_list<std::pair<const char*, PyObject*>> defaults);

// `@classmethod` and `@property` over a function of the module (a getter's
// signature is "(self)").
Ref make_classmethod(PyObject* module, const FunctionDef& def);
Ref make_property(PyObject* module, const FunctionDef& def);

// ---------------------------------------------------------------------------
// Kernels: a few lines of Python compiled at import so that the interpreter
// supplies a protocol itself (coroutines, async generators), each step of
// them a call back into C++.

// The function `name` defined by `source`, run in a namespace of its own
// whose `__name__` is the module's, renamed to `qualname`.
Ref compile_kernel(PyObject* module, const char* source, const char* filename, const char* name,
                   const char* qualname);

namespace detail {
// Names a method made by `make_method` "<owner>.<name>" unless it was named
// already; a no-op for any other object.
int name_method_in(PyObject* obj, const char* owner);
// Makes `cls` the class of every function of the module's type that the
// values of `ns` are or hold (a class or static method's function, a
// property's accessors) and that has none yet, as building a class fills
// the `__class__` cell of the functions its body defined.
int claim_methods(PyObject* ns, PyObject* cls);

// Makes the module's function type when the module executes, and registers
// with `atexit` what tells this module's copy of the layer that the
// interpreter begins to exit, before its daemon threads can be ended (see
// `interpreter_attached`).
int layer_exec(PyObject* module, ModuleBox& box);
}  // namespace detail

}  // namespace oxlo::py
