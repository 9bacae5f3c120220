/*
 * Implements the call, attribute, import, unpack and exception helpers on top of vectorcall and
 * the C API's error convention. Both call and call_method go through vcall, which lays the
 * arguments out in a buffer whose first slot holds the receiver or null. MethodCall splits the
 * attribute lookup from the call, so the lookup happens before the arguments are built. A null
 * object handed to any helper becomes a failure through null_argument, which keeps an exception
 * that is already pending and sets SystemError only when none is.
 */
#include "py_call.hpp"

#include <string>
#include <vector>

namespace oxlo::py {

namespace detail {

Ref null_argument() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "null object passed to a call");
  return {};
}

}  // namespace detail

using detail::null_argument;

namespace {

// kwnames tuple + flat argument vector for one vectorcall.
Ref vcall(PyObject* callable, PyObject* self_or_null, std::initializer_list<PyObject*> args,
          std::initializer_list<Kw> kwargs) {
  if (!callable) return null_argument();
  // Twelve pointers cover the receiver slot plus eleven values; any larger call uses heap_buf
  // instead.
  constexpr size_t kStack = 12;
  // Positional arguments only, the common call: no keyword names to build.
  if (kwargs.size() == 0 && args.size() < kStack) {
    PyObject* buf[kStack];
    // args.size() is below 12 on this path, so the receiver and every argument fit in buf.
    buf[0] = self_or_null;
    size_t n = 1;
    for (PyObject* a : args) {
      if (!a) return null_argument();
      buf[n++] = a;
    }
    // With a receiver, callable is the method name and buf[0] the object, and n counts that
    // object: obj.f(a, b) passes n = 3.
    if (self_or_null) return Ref::steal(PyObject_VectorcallMethod(callable, buf, n, nullptr));
    // Without a receiver, the arguments start at buf + 1, and the offset flag lets the callee
    // borrow buf[0] as scratch: callable(a, b) passes 2.
    return Ref::steal(PyObject_Vectorcall(callable, buf + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  // Keyword values follow the positionals in the same buffer, in kwnames order: one positional and
  // two keywords need 1 + 1 + 2 = 4 slots.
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
  for (PyObject* a : args) {
    if (!a) return null_argument();
    buf[i++] = a;
  }
  Ref kwnames;
  if (kwargs.size()) {
    kwnames = Ref::steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    if (!kwnames) return {};
    Py_ssize_t k = 0;
    for (const Kw& kv : kwargs) {
      PyObject* name = kv.name.get();
      // A null name fails the call directly, without the SystemError fallback.
      if (!name) return {};
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(name));
      if (!kv.value) return null_argument();
      buf[i++] = kv.value;
    }
  }
  if (self_or_null) {
    // Vectorcall's count covers only the positionals; the callee takes the number of keyword
    // values from the size of kwnames.
    return Ref::steal(PyObject_VectorcallMethod(callable, buf, args.size() + 1, kwnames.get()));
  }
  return Ref::steal(
      PyObject_Vectorcall(callable, buf + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
  return vcall(callable, nullptr, args, kwargs);
}

Ref call_method(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args,
                std::initializer_list<Kw> kwargs) {
  PyObject* n = name.get();
  if (!n) return {};
  // The name stands in as the callable and obj as the receiver, which is the form
  // PyObject_VectorcallMethod takes.
  return vcall(n, obj, args, kwargs);
}

Ref getattr(PyObject* obj, const Name& name) {
  PyObject* n = name.get();
  if (!n) return {};
  if (!obj) return null_argument();
  return Ref::steal(PyObject_GetAttr(obj, n));
}

int setattr(PyObject* obj, const Name& name, PyObject* value) {
  PyObject* n = name.get();
  if (!n) return -1;
  // The comma expression sets or keeps the pending error, then yields -1.
  if (!obj || !value) return null_argument(), -1;
  return PyObject_SetAttr(obj, n, value);
}

bool MethodCall::lookup(PyObject* obj, const Name& name) {
  // Replaces any earlier lookup; on failure fn_ is null, so a later call fails through
  // null_argument.
  fn_ = getattr(obj, name);
  return bool(fn_);
}

Ref MethodCall::operator()(std::initializer_list<PyObject*> args, PyObject* kwnames) const {
  if (!fn_) return null_argument();
  constexpr size_t kStack = 8;
  // The slot before the arguments lets a bound method put its instance there
  // instead of copying them.
  PyObject* buf[kStack + 1];
  // Eight values plus the receiver slot fill buf's nine entries.
  if (args.size() > kStack) {
    PyErr_SetString(PyExc_SystemError, "too many arguments for a method call");
    return {};
  }
  size_t n = 0;
  buf[n++] = nullptr;
  for (PyObject* a : args) {
    if (!a) return null_argument();
    buf[n++] = a;
  }
  // The last nkw values are the keyword values: args {a, b, c} with kwnames ("k",) gives two
  // positionals and k = c.
  size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  // Keeps the positional count n - 1 - nkw from going negative.
  if (nkw > args.size()) {
    PyErr_SetString(PyExc_SystemError, "more keyword names than arguments");
    return {};
  }
  return Ref::steal(
      PyObject_Vectorcall(fn_.get(), buf + 1, (n - 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// PyImport_ImportModule returns the leaf module of a dotted name.
Ref import(const char* dotted) { return Ref::steal(PyImport_ImportModule(dotted)); }

Ref import_from(const char* dotted, const char* name) {
  Ref mod = import(dotted);
  if (!mod) return mod;
  Ref v = getattr(mod.get(), name);
  // Only an AttributeError triggers the retry; any other failure of the lookup is returned as it
  // is.
  if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    // The submodule form of `from pkg import sub`.
    PyErr_Clear();
    std::string full = std::string(dotted) + "." + name;
    return import(full.c_str());
  }
  return v;
}

bool unpack(PyObject* seq, std::initializer_list<Ref*> slots) {
  // Every item is read and held before any slot is written: a slot's old
  // object released mid-read could run a finaliser that changes `seq`.
  constexpr size_t kMaxSlots = 8;
  const Py_ssize_t expected = (Py_ssize_t)slots.size();
  if (slots.size() > kMaxSlots) {
    PyErr_SetString(PyExc_SystemError, "unpack into too many slots");
    return false;
  }
  Ref items[kMaxSlots];
  // Only exact lists and tuples are read by size; their subclasses go through the iterator
  // protocol.
  if (PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n != expected) {
      if (n > expected)
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
      else
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", expected, n);
      return false;
    }
    for (Py_ssize_t i = 0; i < n; i++) items[i] = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
  } else {
    Ref it = Ref::steal(PyObject_GetIter(seq));
    if (!it) {
      // As the interpreter words it: only an object with no way to iterate at
      // all is "non-iterable"; a TypeError from its own __iter__ goes on.
      if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(seq)->tp_iter && !PySequence_Check(seq)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(seq)->tp_name);
      }
      return false;
    }
    // With expected 2 and an iterator that yields one item, got is 1 when the iterator ends,
    // giving "expected 2, got 1".
    for (Py_ssize_t got = 0; got < expected; got++) {
      items[got] = Ref::steal(PyIter_Next(it.get()));
      if (!items[got]) {
        if (!PyErr_Occurred())
          PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", expected, got);
        return false;
      }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
      return false;
    }
    // A null extra item with an error set means the iterator raised while being probed for one
    // more item.
    if (PyErr_Occurred()) return false;
  }
  size_t i = 0;
  // The slots are written only here, after every item is held.
  for (Ref* slot : slots) *slot = std::move(items[i++]);
  return true;
}

Ref catch_exception() { return catch_exception(PyExc_Exception); }

Ref catch_exception(PyObject* cls) {
  // With no error pending, this also returns null.
  if (!PyErr_ExceptionMatches(cls)) return {};
  // Clears the error indicator and hands the caller the exception's reference.
  return Ref::steal(PyErr_GetRaisedException());
}

PyObject* raise_new(PyObject* cls, std::initializer_list<PyObject*> args) {
  // If building the exception fails, that failure is left as the pending error; the function
  // returns null either way.
  Ref exc = call(cls, args);
  if (exc) PyErr_SetObject(cls, exc.get());
  return nullptr;
}

void raise_from(PyObject* exc, PyObject* cause) {
  // Each setter takes over a reference, so new ones are passed. exc also gets a new one, so the
  // caller's own reference stays valid.
  PyException_SetContext(exc, Py_XNewRef(cause));
  PyException_SetCause(exc, Py_XNewRef(cause));
  PyErr_SetRaisedException(Py_NewRef(exc));
}

}  // namespace oxlo::py
