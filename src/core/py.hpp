// The one small layer over the CPython C API that every module of the package
// uses. Errors flow as the C API's convention (null / -1 with an exception
// set); no C++ exception is thrown from here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxlo::py {

// ---------------------------------------------------------------------------
// Owning reference.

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
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  // A new reference for APIs that steal one.
  PyObject* newref() const { return Py_XNewRef(p_); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref str(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size()));
}
// ---------------------------------------------------------------------------
// Interned names: one table for the library, as CPython keeps its identifiers.
// A `Name` constant finds its string by its slot in the table, filled on first
// use; `interned(text)` serves any other text through the same table. Borrowed
// references, valid for the life of the interpreter (interned strings are
// immortal). Null with an exception set when interning fails.

class Name {
 public:
  explicit constexpr Name(const char* text) : text_(text) {}
  const char* text() const { return text_; }
  PyObject* get() const;

 private:
  const char* text_;
  mutable int slot_ = -1;
};

namespace detail {
extern std::vector<PyObject*> name_table;
PyObject* name_slot(const char* text, int* slot);
}  // namespace detail

inline PyObject* Name::get() const {
  int s = slot_;
  return s >= 0 ? detail::name_table[s] : detail::name_slot(text_, &slot_);
}

PyObject* interned(const char* s);

// ---------------------------------------------------------------------------
// Calls.

struct Kw {
  const char* name;
  PyObject* value;
};

// callable(*args, **kwargs) through vectorcall.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {},
         std::initializer_list<Kw> kwargs = {});
// A null argument (an inline `str(...)` whose allocation failed, say) makes
// the call fail with the pending exception instead of reaching the callee.
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {},
                std::initializer_list<Kw> kwargs = {});
Ref call_method(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args = {},
                std::initializer_list<Kw> kwargs = {});
Ref getattr(PyObject* obj, const char* name);
Ref getattr(PyObject* obj, const Name& name);
int setattr(PyObject* obj, const char* name, PyObject* value);
int setattr(PyObject* obj, const Name& name, PyObject* value);

// `import a.b.c` returning the leaf module, and `from a.b import name`.
Ref import(const char* dotted);
Ref import_from(const char* dotted, const char* name);

// ---------------------------------------------------------------------------
// Module namespace: collaborators are looked up at call time, as Python does.

// The value bound to `name` in the module's namespace; NameError if unbound.
Ref global(PyObject* module, const char* name);
Ref global(PyObject* module, const Name& name);
int bind(PyObject* module, const char* name, PyObject* value);
inline int bind(PyObject* module, const char* name, const Ref& value) {
  return value ? bind(module, name, value.get()) : -1;
}
// `import dotted` binding the top-level package name, as the statement does.
int import_into(PyObject* module, const char* dotted);
// `from dotted import a, b, c`.
int import_from_into(PyObject* module, const char* dotted, std::initializer_list<const char*> names);
// `logger = logging.getLogger(__name__)`.
int bind_module_logger(PyObject* module, const char* attr = "logger");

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

// ---------------------------------------------------------------------------
// Functions and methods with inspect-readable signatures.

struct Param {
  enum Kind { Positional, KeywordOnly, VarKeyword };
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
constexpr Param var_kw(const char* name) { return Param{name, Param::VarKeyword, nullptr}; }

namespace detail {
// Not constexpr: reaching it while a Signature is built is a compile error.
void signature_has_more_parameters_than_kMax();
}  // namespace detail

// A Python-level parameter list, built at compile time. Parsing fills one
// borrowed slot per parameter (null where an optional argument was not
// given); a `**kwargs` parameter gets a new dict, owned by Args.
class Signature {
 public:
  static constexpr int kMax = 16;
  consteval Signature(const char* name, std::initializer_list<Param> params) : name_(name) {
    if (params.size() > kMax) detail::signature_has_more_parameters_than_kMax();
    for (const Param& p : params) {
      if (p.kind == Param::Positional) n_positional_++;
      if (p.kind == Param::VarKeyword) var_kw_index_ = n_;
      params_[n_++] = p;
    }
  }

  const char* name() const { return name_; }
  int size() const { return n_; }
  // The text signature line for the builtin's docstring.
  std::string text() const;
  // `qualname`, when given, names the callable in argument errors.
  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
             Ref* var_kwargs, PyObject* qualname = nullptr) const;

 private:
  const char* name_;
  std::array<Param, kMax> params_{};
  int n_ = 0;
  int n_positional_ = 0;
  int var_kw_index_ = -1;
};

class Args {
 public:
  PyObject* operator[](int i) const { return slots_[i]; }
  // Argument or the given default (borrowed).
  PyObject* get(int i, PyObject* dflt) const { return slots_[i] ? slots_[i] : dflt; }
  PyObject* kwargs() const { return var_kwargs_.get(); }
  PyObject* slots_[Signature::kMax] = {};
  Ref var_kwargs_;
};

// Implementation of a function: the module it belongs to, and its arguments.
using Impl = PyObject* (*)(PyObject* module, const Args& args);

namespace detail {
template <const Signature& S, Impl F>
PyObject* trampoline(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  if (!S.parse(args, nargs, kwnames, a.slots_, &a.var_kwargs_)) return nullptr;
  return F(module, a);
}
PyObject* make_builtin(PyObject* module, const Signature& sig, PyCFunctionFastWithKeywords fn, const char* doc);
}  // namespace detail

// A module-level builtin bound to `module`, with `__module__` set to it.
template <const Signature& S, Impl F>
Ref function(PyObject* module, const char* doc) {
  return Ref::steal(detail::make_builtin(module, S, &detail::trampoline<S, F>, doc));
}
// Same as `function`, bound into the module's namespace.
template <const Signature& S, Impl F>
int def(PyObject* module, const char* doc) {
  return bind(module, S.name(), function<S, F>(module, doc));
}
namespace detail {
// The call of a method made by `method<>`; `qualname` names it in argument errors.
using MethodCall = PyObject* (*)(PyObject* qualname, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
template <const Signature& S, Impl F>
PyObject* method_trampoline(PyObject* qualname, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  Args a;
  if (!S.parse(args, nargs, kwnames, a.slots_, &a.var_kwargs_, qualname)) return nullptr;
  return F(module, a);
}
Ref make_method(PyObject* module, const Signature& sig, MethodCall impl, const char* doc);
}  // namespace detail

// A plain method for a class namespace, behaving as a function defined in a
// class body: read through the class it is itself, through an instance a
// bound method. The signature names "self" first.
template <const Signature& S, Impl F>
Ref method(PyObject* module, const char* doc) {
  return detail::make_method(module, S, &detail::method_trampoline<S, F>, doc);
}

// ---------------------------------------------------------------------------
// Classes built at import, as a class statement would.

class ClassBuilder {
 public:
  ClassBuilder(PyObject* module, const char* name);
  ClassBuilder& base(PyObject* b);
  ClassBuilder& base(const Ref& b) { return base(b.get()); }
  ClassBuilder& keyword(const char* name, PyObject* value);
  ClassBuilder& doc(const char* text);
  ClassBuilder& attr(const char* name, PyObject* value);
  ClassBuilder& attr(const char* name, const Ref& value);
  ClassBuilder& attr(const char* name, const char* text);
  // Returns the class, or null with an exception set (also when any earlier
  // step failed).
  Ref build();
  // Build and bind under its name in the module.
  int define();

 private:
  PyObject* module_;
  const char* name_;
  Ref bases_;
  Ref kwds_;
  Ref ns_;
  bool failed_ = false;
};

// Dataclasses through the standard library's own machinery.
class DataclassBuilder {
 public:
  DataclassBuilder(PyObject* module, const char* name);
  // `annotation` is an expression evaluated in the module's namespace.
  DataclassBuilder& field(const char* name, const char* annotation, PyObject* dflt = nullptr);
  // A field whose default was just made: a null default fails the build.
  DataclassBuilder& field(const char* name, const char* annotation, const Ref& dflt);
  DataclassBuilder& doc(const char* text);
  DataclassBuilder& attr(const char* name, const Ref& value);
  DataclassBuilder& option(const char* name, bool value);  // frozen=, kw_only=, eq=, ...
  Ref build();
  int define();

 private:
  PyObject* module_;
  const char* name_;
  Ref fields_;
  Ref ns_;
  Ref options_;
  bool failed_ = false;
};

// `class Name(Enum)` with members in order; `base` defaults to enum.Enum.
Ref make_enum(PyObject* module, const char* name, std::initializer_list<std::pair<const char*, PyObject*>> members,
              const char* doc, PyObject* base = nullptr);

// ---------------------------------------------------------------------------
// Multi-phase module definition.

// Per-module state, as CPython's own modules keep it: a struct living in the
// module object, reached from the module every function receives. `State`
// holds its Python objects in `Ref`s and lists them in
//   template <class V> void visit(V&& v) { v(a); v(b); ... }
// so the module's traverse/clear/free see every one. Its other members must
// be valid when zero-filled until the module's exec constructs it.
namespace detail {
template <class State>
struct StateBox {
  bool live;
  // Set once the module was cleared: its objects are gone, though functions
  // and objects it made may still be called (at interpreter shutdown, or
  // from a collected earlier import).
  bool cleared;
  State state;
};
// Null for a null module: a cleared function or type has lost its module.
template <class State>
StateBox<State>* state_box(PyObject* module) {
  return module ? static_cast<StateBox<State>*>(PyModule_GetState(module)) : nullptr;
}
template <class State>
int state_traverse(PyObject* module, visitproc visit, void* arg) {
  auto* box = state_box<State>(module);
  if (!box || !box->live) return 0;
  int rc = 0;
  box->state.visit([&](Ref& r) {
    if (!rc && r) rc = visit(r.get(), arg);
  });
  return rc;
}
template <class State>
int state_clear(PyObject* module) {
  auto* box = state_box<State>(module);
  if (!box || !box->live) return 0;
  box->cleared = true;
  // Released after the walk: a release may run Python code that reaches the
  // state (and the containers being walked) again.
  std::vector<Ref> released;
  box->state.visit([&](Ref& r) {
    if (!r) return;
    try {
      released.push_back(std::move(r));
    } catch (...) {
      r = Ref();
    }
  });
  return 0;
}
template <class State>
void state_free(void* module) {
  auto* box = state_box<State>(static_cast<PyObject*>(module));
  if (box && box->live) {
    box->state.~State();
    box->live = false;
  }
}
template <class State, int (*Exec)(PyObject*)>
int state_exec(PyObject* module) {
  auto* box = state_box<State>(module);
  new (&box->state) State();
  box->live = true;
  box->cleared = false;
  return Exec(module);
}
}  // namespace detail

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

namespace detail {
// SystemError naming the module whose state is not available; for a null
// module (what a cleared function or type holds) "?" stands for its name.
// Replaces an `Exception` already set; any other stays set instead.
void state_unavailable(PyObject* module);
}  // namespace detail

// The state of a module defined with OXLO_MODULE_WITH_STATE; null with
// SystemError once the module was cleared or freed, or when `module` is null.
// Every entry point checks it: a function or object of a module may outlive
// the module's state.
template <class State>
State* state(PyObject* module) {
  auto* box = detail::state_box<State>(module);
  if (box && box->live && !box->cleared) [[likely]]
    return &box->state;
  detail::state_unavailable(module);
  return nullptr;
}

// Define PyInit_<short_name> for a module whose body runs `exec`.
#define OXLO_MODULE(short_name, doc_text, exec_fn)                                  \
  static PyModuleDef_Slot short_name##_slots[] = {                                  \
      {Py_mod_exec, reinterpret_cast<void*>(+exec_fn)},                             \
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},   \
      {Py_mod_gil, Py_MOD_GIL_USED},                                                \
      {0, nullptr}};                                                                \
  static PyModuleDef short_name##_def = {PyModuleDef_HEAD_INIT, #short_name, doc_text, \
                                         0, nullptr, short_name##_slots};           \
  PyMODINIT_FUNC PyInit_##short_name() { return PyModuleDef_Init(&short_name##_def); }

// Same, with a `State` in the module object (see `state<State>`). The module's
// definition is `<short_name>_def`; a heap type finds its module with
// `PyType_GetModuleByDef(type, &<short_name>_def)` after
// `OXLO_MODULE_DECLARE(<short_name>)` near the top of the file.
#define OXLO_MODULE_DECLARE(short_name) \
  namespace {                           \
  extern PyModuleDef short_name##_def;  \
  }
#define OXLO_MODULE_WITH_STATE(short_name, doc_text, exec_fn, State)                                          \
  namespace {                                                                                                 \
  PyModuleDef_Slot short_name##_slots[] = {                                                                   \
      {Py_mod_exec, reinterpret_cast<void*>(&::oxlo::py::detail::state_exec<State, exec_fn>)},                \
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},                             \
      {Py_mod_gil, Py_MOD_GIL_USED},                                                                          \
      {0, nullptr}};                                                                                          \
  PyModuleDef short_name##_def = {PyModuleDef_HEAD_INIT,                                                      \
                                  #short_name,                                                                \
                                  doc_text,                                                                   \
                                  sizeof(::oxlo::py::detail::StateBox<State>),                                \
                                  nullptr,                                                                    \
                                  short_name##_slots,                                                         \
                                  &::oxlo::py::detail::state_traverse<State>,                                 \
                                  &::oxlo::py::detail::state_clear<State>,                                    \
                                  &::oxlo::py::detail::state_free<State>};                                    \
  }                                                                                                           \
  PyMODINIT_FUNC PyInit_##short_name() { return PyModuleDef_Init(&short_name##_def); }

// ---------------------------------------------------------------------------
// Class-body decorators, hot-path method descriptors and the `except` block.

// `@classmethod` over a function whose signature names "cls" first.
template <const Signature& S, Impl F>
Ref classmethod(PyObject* module, const char* doc) {
  Ref f = function<S, F>(module, doc);
  if (!f) return f;
  return Ref::steal(PyClassMethod_New(f.get()));
}
// `@property` over a getter whose signature is "(self)".
template <const Signature& S, Impl F>
Ref property(PyObject* module, const char* doc) {
  Ref f = function<S, F>(module, doc);
  if (!f) return f;
  return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), f.get()));
}

// A method for a hot path, set on an already built class as a method
// descriptor (what `def` in a class body gives a C type): calls skip the bound
// method object. Called through the class, it applies only to instances of
// that class or its subclasses. The signature names "self" first; the
// implementation receives the module given here, which the descriptor reaches
// through its own type (made per module, so a second import of the module
// leaves the first one's methods with their own module).
namespace detail {
using DescriptorCall = PyObject* (*)(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
int add_method_descriptor(PyObject* module, PyObject* cls, const Signature& sig, DescriptorCall impl, const char* doc);
}  // namespace detail

template <const Signature& S, Impl F>
int method_descriptor(PyObject* module, PyObject* cls, const char* doc) {
  return detail::add_method_descriptor(module, cls, S, &detail::trampoline<S, F>, doc);
}

// The body of `except ... as exc:` for its lifetime: `sys.exception()` is
// `exc`, so logging's `exc_info=True` sees it and anything raised meanwhile
// gets it as `__context__`. Restores the previous handled exception.
class ExceptBlock {
 public:
  explicit ExceptBlock(PyObject* exc) : saved_(Ref::steal(PyErr_GetHandledException())) {
    PyErr_SetHandledException(exc);
  }
  ~ExceptBlock() { PyErr_SetHandledException(saved_.get()); }
  ExceptBlock(const ExceptBlock&) = delete;
  ExceptBlock& operator=(const ExceptBlock&) = delete;

 private:
  Ref saved_;
};

// ---------------------------------------------------------------------------
// The class a method's `__class__` cell would name, for constructors that
// call `super()`.

namespace detail {
Ref class_defining(PyObject* self, const char* name, MethodCall impl);
}  // namespace detail

// The first class of `type(self).__mro__` whose namespace binds the method
// built by `method<S, F>`; what zero-argument `super()` in that method uses,
// whatever the module's name for the class is bound to now. Null with
// TypeError when no class of the MRO defines it.
template <const Signature& S, Impl F>
Ref defining_class(PyObject* self) {
  return detail::class_defining(self, S.name(), &detail::method_trampoline<S, F>);
}

// ---------------------------------------------------------------------------
// Run-time patches: function objects made at call time that close
// over values, as a nested `def` does.

// The C++ body of a closure: the closure object, its captured values (a
// tuple) and the call's vectorcall arguments. Bound as a method, the instance
// arrives as the first argument.
using ClosureBody = PyObject* (*)(PyObject* closure, PyObject* captured, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

struct ClosureSpec {
  const char* name;
  const char* qualname;
  // What inspect reads: "(a, b=None, **kwargs)".
  const char* text_signature;
  const char* doc;  // null for no docstring
};

// The closure type for `module`: a GC heap type whose instances call like a
// function, bind as methods when set on a class, and keep a `__dict__` with
// `__name__`, `__qualname__`, `__module__`, `__doc__`, `__annotations__` and
// any attribute set later. Keep it in the module's state.
Ref closure_type(PyObject* module);
// A new closure of `type` running `body` over `captured`.
Ref make_closure(PyObject* type, const ClosureSpec& spec, ClosureBody body, std::initializer_list<PyObject*> captured);
// The captured values of a closure body, by position (borrowed).
inline PyObject* captured_at(PyObject* captured, Py_ssize_t i) { return PyTuple_GET_ITEM(captured, i); }

// Records whose annotations hold real objects, and for calling a
// module's own functions by their current binding.

struct TypedField {
  const char* name;
  const char* annotation;  // expression, evaluated in the module's namespace
  PyObject* default_value = nullptr;  // borrowed; null for a required field
};

// `@dataclass class Name: """doc"""; field: annotation [= default] ...`, with
// the dataclass decorator's default options and each annotation evaluated
// when the class is defined, as a class body evaluates it.
Ref make_dataclass(PyObject* module, const char* name, std::initializer_list<TypedField> fields, const char* doc);

// `name(*args)` for whatever `name` is bound to in the module right now.
inline Ref call_global(PyObject* module, const char* name, std::initializer_list<PyObject*> args) {
  Ref f = global(module, name);
  if (!f) return f;
  return call(f.get(), args);
}

// A method for a class namespace whose signature, as inspect reads it, has
// defaults that a text signature cannot spell (a function object, say): the
// method made by `method<>` carries a `__signature__` where each named default
// replaces its placeholder in the signature's text. The implementation
// applies those defaults itself.
namespace detail {
int set_signature_defaults(PyObject* fn, std::initializer_list<std::pair<const char*, PyObject*>> defaults);
}  // namespace detail

template <const Signature& S, Impl F>
Ref method_with_defaults(PyObject* module, const char* doc,
                         std::initializer_list<std::pair<const char*, PyObject*>> defaults) {
  Ref f = method<S, F>(module, doc);
  if (!f || detail::set_signature_defaults(f.get(), defaults) < 0) return {};
  return f;
}

// ---------------------------------------------------------------------------
// Methods made by `method<>`: recognising them.

namespace detail {
// True for a method made by `method<>`.
bool is_method(PyObject* obj);
// Names a method made by `method<>` "<owner>.<name>" unless it was named
// already; a no-op for any other object.
int name_method_in(PyObject* obj, const char* owner);
}  // namespace detail

// ---------------------------------------------------------------------------
// Method calls in two steps, in the order a call expression takes them:
// `obj.name` is read first, then the arguments are evaluated, then it is
// called.

class MethodCall {
 public:
  // False with an exception set when the lookup fails.
  bool lookup(PyObject* obj, PyObject* name);
  bool lookup(PyObject* obj, const Name& name) { return lookup(obj, name.get()); }
  // `obj.name(*args)` with what lookup found; with `kwnames`, its last items
  // are the values of those keywords.
  Ref operator()(std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) const;

 private:
  Ref fn_;
};

// ---------------------------------------------------------------------------
// Kernels: a few lines of Python compiled at import so that the interpreter
// supplies a protocol itself (coroutines, async generators), each step of
// them a call back into C++.

// The function `name` defined by `source`, run in a namespace of its own
// whose `__name__` is the module's, renamed to `qualname`.
Ref compile_kernel(PyObject* module, const char* source, const char* filename, const char* name,
                   const char* qualname);

// `first, second = pair`, as the interpreter unpacks: a list or tuple by its
// size, any other iterable one item at a time, so a pair that never ends
// fails at its third item. False with the interpreter's error set.
bool unpack_pair(PyObject* pair, Ref* first, Ref* second);

// ---------------------------------------------------------------------------
// Native recursion: one level of a walk that recurses on the C stack.

// Held for the life of one level of nesting. Entering fails with
// RecursionError ("maximum recursion depth exceeded" + `where`), as the
// interpreter's own limit does, when the thread's C stack has less than a
// safety margin left below the caller (whatever its size:
// `threading.stack_size` can make it small), when the native walks on this
// thread already nest as deep as the recursion limit, or at the
// interpreter's C recursion limit. A walk so stops where a Python walk would
// stop, or earlier, and never exhausts the stack. Every native walk that
// recurses takes one per level.
class RecursionLevel {
 public:
  explicit RecursionLevel(const char* where);
  ~RecursionLevel();
  RecursionLevel(const RecursionLevel&) = delete;
  RecursionLevel& operator=(const RecursionLevel&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
};

// Bytes of C stack left below the caller on this thread beyond the safety
// margin RecursionLevel keeps; SIZE_MAX when the stack is not known.
size_t stack_left();

// Whether json's C decoder and encoder, which recurse once per level of
// nesting, can take `text` (a str, bytes or bytearray; anything else passes)
// and its decoded value as deep as the text nests, with the stack this
// thread has left. False with RecursionError set
// (" while decoding a JSON document") when they cannot.
bool json_fits_stack(PyObject* text);

}  // namespace oxlo::py
