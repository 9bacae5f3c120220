// Calls, attributes, imports and exceptions. Part of the layer that modules
// reach through py.hpp. Errors flow as the C API's convention (null / -1 with
// an exception set); no C++ exception is thrown from here.
#pragma once

#include <initializer_list>

#include "py_ref.hpp"

namespace oxlo::py {

// ---------------------------------------------------------------------------
// Calls and attributes. A null argument (an inline `str(...)` whose
// allocation failed, say) makes the call fail with the pending exception
// instead of reaching the callee.

struct Kw {
  Name name;
  PyObject* value;
};

// callable(*args, **kwargs) through vectorcall.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {}, std::initializer_list<Kw> kwargs = {});
// obj.name(*args, **kwargs), without a bound method object where the
// interpreter allows.
Ref call_method(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args = {},
                std::initializer_list<Kw> kwargs = {});
Ref getattr(PyObject* obj, const Name& name);
int setattr(PyObject* obj, const Name& name, PyObject* value);

// A method call in two steps, in the order a call expression takes them:
// `obj.name` is read first, then the arguments are evaluated, then it is
// called.
class MethodCall {
 public:
  // False with an exception set when the lookup fails.
  bool lookup(PyObject* obj, const Name& name);
  // `obj.name(*args)` with what lookup found; with `kwnames`, its last items
  // are the values of those keywords.
  Ref operator()(std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) const;

 private:
  Ref fn_;
};

// `import a.b.c` returning the leaf module, and `from a.b import name`.
Ref import(const char* dotted);
Ref import_from(const char* dotted, const char* name);

// `a, b, ... = seq` into `slots`, as the interpreter unpacks: a list or tuple
// by its size, any other iterable one item at a time, so one that never ends
// fails at the item after the last slot. False with the interpreter's error
// set (TypeError for what cannot be iterated, ValueError for a wrong count)
// and every slot as it was; the slots are written only once every item is
// held. At most 8 slots. The one way the library reads a tuple or sequence it did not build itself.
bool unpack(PyObject* seq, std::initializer_list<Ref*> slots);
inline bool unpack_pair(PyObject* pair, Ref* first, Ref* second) { return unpack(pair, {first, second}); }

// ---------------------------------------------------------------------------
// Exceptions.

// Guard that catches `Exception` and never any other `BaseException`: after a
// failed call, returns the raised exception when it is an `Exception`
// (clearing the error indicator); otherwise returns null with the error left
// in place for the caller to propagate.
Ref catch_exception();
// Same, for one specific class (and its subclasses).
Ref catch_exception(PyObject* cls);
// `raise exc from cause` inside `except cause:` (sets __cause__ and __context__).
void raise_from(PyObject* exc, PyObject* cause);
// Build `cls(*args)` and raise it; returns null for convenience.
PyObject* raise_new(PyObject* cls, std::initializer_list<PyObject*> args);

// The body of `except ... as exc:` for its lifetime: `sys.exception()` is
// `exc`, so logging's `exc_info=True` sees it and anything raised meanwhile
// gets it as `__context__`. Restores the previous handled exception.
class ExceptBlock {
 public:
  explicit ExceptBlock(PyObject* exc) : saved_(Ref::steal(PyErr_GetHandledException())) {
    PyErr_SetHandledException(exc);
  }
  ~ExceptBlock() noexcept(false) {
    if (interpreter_attached()) PyErr_SetHandledException(saved_.get());
  }
  ExceptBlock(const ExceptBlock&) = delete;
  ExceptBlock& operator=(const ExceptBlock&) = delete;

 private:
  Ref saved_;
};

namespace detail {
// A helper handed a null object: the failure that produced it is pending.
Ref null_argument();
}  // namespace detail

}  // namespace oxlo::py
