// References and names: the owning reference every object of the library is
// held in, and the one table of interned names. Part of the layer that
// modules reach through py.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace oxlo::py {

// ---------------------------------------------------------------------------
// Owning reference.

namespace detail {
// Set once an interpreter that executed this module begins to exit (see
// `layer_exec`); each extension module has its own copy.
extern std::atomic<bool> exiting;
}  // namespace detail

// Whether this thread may use the interpreter now. It may not while the
// interpreter's exit ends a daemon thread that woke up: this is Python 3.13's
// way of ending such a thread. One that tries to take the GIL once
// finalization began is ended with pthread_exit from inside `take_gil`, which
// glibc implements as a forced unwind (`abi::__forced_unwind`): the cleanups
// of the native frames above it run, without a thread state. They then let go
// of nothing, and no frame on such a path may stop the unwind: a destructor
// that may release a reference or call into Python is `noexcept(false)`, no
// function that calls into Python is `noexcept`, and no `catch (...)` keeps
// the unwind. Until an exit begins, the answer costs one relaxed load.
inline bool interpreter_attached() {
  if (!detail::exiting.load(std::memory_order_relaxed)) [[likely]]
    return true;
  return PyThreadState_GetUnchecked() != nullptr;
}

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // Not noexcept: the reference let go of may be the last (see ~Ref).
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  // The release may run a finaliser that lets the GIL go (a log line, a
  // flush), and the interpreter's exit may end the thread right there: the
  // unwind must pass through. A thread that no longer holds the interpreter
  // leaks the reference instead of touching its count.
  ~Ref() noexcept(false) {
    if (p_ && interpreter_attached()) Py_DECREF(p_);
  }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  // A new reference for APIs that steal one.
  PyObject* newref() const { return Py_XNewRef(p_); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// A std::vector of references, or of what holds them. The standard
// containers' destructors, `clear()` and `pop_back()` are noexcept, so an
// exit that ends the thread in a release they make (see
// `interpreter_attached`) would stop there; this one releases its elements
// one at a time in frames of its own that let the unwind pass.
template <class T = Ref>
class RefVector : public std::vector<T> {
  using Base = std::vector<T>;

 public:
  using Base::Base;
  RefVector() = default;
  RefVector(const RefVector&) = default;
  RefVector(RefVector&&) noexcept = default;
  RefVector& operator=(const RefVector&) = delete;
  RefVector& operator=(RefVector&& o) {
    clear();
    Base::operator=(std::move(o));
    return *this;
  }
  ~RefVector() noexcept(false) { clear(); }

  void clear() {
    while (!this->empty()) pop_back();
  }
  void pop_back() {
    T last = std::move(this->back());
    Base::pop_back();
  }
  void resize(size_t n) {
    while (this->size() > n) pop_back();
    Base::resize(n);
  }
};

// What holds references lets an unwind through its release.
static_assert(!std::is_nothrow_destructible_v<Ref> && !std::is_nothrow_destructible_v<RefVector<>>);

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref str(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size()));
}

// ---------------------------------------------------------------------------
// Interned names: one table for the library, as CPython keeps its identifiers
// (`_Py_ID`). Every attribute, method, keyword and global name the layer takes
// is a `Name`. A constant (`const Name kExport{"export"}`) finds its string by
// its slot in the table, filled on first use, and is what hot paths use; text
// given where a name is taken (a literal, or text held elsewhere) becomes a
// `Name` that finds its slot by the text's address, checked against the text,
// so a reused buffer never aliases another name.
//
// `get()` returns a borrowed reference, or null with an exception set when
// interning fails. The table keeps the strong reference that interning
// returned and never releases it: that reference, not immortality (which
// 3.13 does not promise for strings interned at run time), keeps each name
// alive for the life of the process.

class Name {
 public:
  // Implicit: text stands for the name it spells wherever a name is taken.
  constexpr Name(const char* text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  const char* text() const { return text_; }
  PyObject* get() const;

 private:
  const char* text_;
  mutable int slot_ = -1;
};

namespace detail {
extern std::vector<PyObject*> name_table;
// The slot of `text`, interned on first use; -1 with an exception set.
int name_slot(const char* text);
}  // namespace detail

inline PyObject* Name::get() const {
  int s = slot_;
  if (s < 0 && (s = slot_ = detail::name_slot(text_)) < 0) return nullptr;
  return detail::name_table[s];
}

// Characters [from, from + n) of the str `src` into the new str `dst` at `at`,
// every one of them within `dst`'s width. PyUnicode_CopyCharacters checks the
// wrong range when copying Latin-1 into an ASCII string, so copy here.
void copy_chars(PyObject* dst, Py_ssize_t at, PyObject* src, Py_ssize_t from, Py_ssize_t n);

// The UTF-8 bytes of the str `text`, a lone surrogate written as its three
// bytes ("surrogatepass"), so that any str Python holds can be read as bytes
// and decoded back with "surrogatepass". `holder` keeps the bytes alive when
// the str has no UTF-8 form of its own. Null with an exception on failure.
const char* utf8_of(PyObject* text, Py_ssize_t* size, Ref& holder);

// ---------------------------------------------------------------------------
// Native heap types.

// `tp_dealloc` of a GC heap type, `Release` dropping every reference an
// instance holds: as the interpreter's own heap types do, run the type's
// finalizer (an instance it resurrects lives on), untrack, clear the weak
// references to it (their callbacks run), release, drop a managed `__dict__`,
// free, and release the instance's reference to its type.
template <int (*Release)(PyObject*)>
void gc_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  if (tp->tp_finalize && PyObject_CallFinalizerFromDealloc(self) < 0) return;
  PyObject_GC_UnTrack(self);
  if (tp->tp_weaklistoffset != 0 || PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_WEAKREF)) PyObject_ClearWeakRefs(self);
  Release(self);
  if (PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) PyObject_ClearManagedDict(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

}  // namespace oxlo::py
