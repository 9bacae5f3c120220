// Modules: the namespace a module's code looks its collaborators up in, the
// state a module object carries, the tables a module body is declared in, and
// the multi-phase definition. Part of the layer that modules reach through
// py.hpp.
#pragma once

#include <array>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "py_call.hpp"

namespace oxlo::py {

// ---------------------------------------------------------------------------
// Module namespace: collaborators are looked up at call time, as Python does.

// The value bound to `name` in the module's namespace, else in builtins;
// NameError if unbound.
Ref global(PyObject* module, const Name& name);
// `name(*args)` for whatever `name` is bound to in the module right now.
Ref call_global(PyObject* module, const Name& name, std::initializer_list<PyObject*> args = {});
int bind(PyObject* module, const char* name, PyObject* value);
inline int bind(PyObject* module, const char* name, const Ref& value) {
  return value ? bind(module, name, value.get()) : -1;
}

// ---------------------------------------------------------------------------
// Module bodies as tables, as CPython's own modules declare their surface:
//
//   constexpr const char* kImports[] = {"import logging", "from typing import Any, Callable as C"};
//   constexpr Constant kConstants[] = {{"logger", "logging.getLogger(__name__)"}};
//   constexpr FunctionDef kFunctions[] = {{{"f", {{"x"}}}, f, kFDoc}};   (py_function.hpp)
//
//   int exec_m(PyObject* m) {
//     if (bind_imports(m, kImports) < 0 || bind_constants(m, kConstants) < 0) return -1;
//     if (define_Thing(m) < 0) return -1;
//     return bind_functions(m, kFunctions);
//   }

// The names a module imports, written as the statements that import them:
// "import a.b" (binds `a`, as the statement does) or
// "from a.b import c, d as e".
int bind_imports(PyObject* module, std::span<const char* const> statements);

// `name = expression` (or `name: annotation = expression`) at module level,
// both Python expressions evaluated in the module's namespace when the table
// is bound; an annotation is recorded in the module's `__annotations__`.
struct Constant {
  const char* name;
  const char* expression;
  const char* annotation = nullptr;
};
int bind_constants(PyObject* module, std::span<const Constant> constants);

// A Python expression evaluated in the module's namespace (the names it reads
// are the module's, then builtins').
Ref evaluate(PyObject* module, const char* expression);


// ---------------------------------------------------------------------------
// Per-module state, as CPython's own modules keep it: a struct living in the
// module object, reached from the module every function receives. A module
// lists its state's references once, and the members, the traversal and the
// clearing all come from that list:
//
//   #define SENTRY_STATE(X) X(Ref, default_on_error) X(Refs<2>, pair)
//   OXLO_STATE(SentryState, SENTRY_STATE)
//
// Each entry is `X(type, name)`: a `Ref`, a `Refs<N>`, any type with a
// `visit` of its own (a cache of compiled policies, say), or plain data (a
// flag, a count). A raw `PyObject*` has no place in the list: hold it in a
// `Ref`. Members must be valid when zero-filled until the module's exec
// constructs the state, which value-initializes them.

template <size_t N>
using Refs = std::array<Ref, N>;
// An aggregate's destructor takes its elements': an unwind through a
// release passes (see `interpreter_attached`).
static_assert(!std::is_nothrow_destructible_v<Refs<1>>);

namespace detail {
template <class V>
void visit_member(V& v, Ref& r) {
  v(r);
}
template <class V, size_t N>
void visit_member(V& v, Refs<N>& refs) {
  for (Ref& r : refs) v(r);
}
template <class V, class T>
  requires requires(T& t, V& v) { t.visit(v); }
void visit_member(V& v, T& member) {
  member.visit(v);
}
// Plain data (a flag, a count) holds no reference.
template <class V, class T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
void visit_member(V&, T&) {}
}  // namespace detail

#define OXLO_STATE_MEMBER_(type, name) type name;
#define OXLO_STATE_VISIT_(type, name) ::oxlo::py::detail::visit_member(v, name);
#define OXLO_STATE(State, LIST)              \
  struct State {                             \
    LIST(OXLO_STATE_MEMBER_)                 \
    template <class V>                       \
    void visit(V&& v) {                      \
      LIST(OXLO_STATE_VISIT_)                \
    }                                        \
  };

// What the layer itself keeps in every module object, ahead of the module's
// own state: whether that state lives, and the module's one function type.
struct ModuleBox {
  bool live;
  // Set once the module was cleared: its objects are gone, though functions
  // and objects it made may still be called (at interpreter shutdown, or
  // from a collected earlier import).
  bool cleared;
  Ref function_type;
};

namespace detail {

// A state with nothing in it, for a module that keeps none of its own.
struct NoState {
  template <class V>
  void visit(V&&) {}
};

// A `State` keeps the protocol every state follows (the one `OXLO_STATE`
// writes): `template <class V> void visit(V&& v)` calling `v(ref)` for each
// reference it holds.
template <class State>
struct StateBox {
  ModuleBox layer;
  State state;
};

// The layer's part of a module's state; null for a module the layer did not
// define (or none at all).
ModuleBox* module_box(PyObject* module);

template <class State>
StateBox<State>* state_box(PyObject* module) {
  return reinterpret_cast<StateBox<State>*>(module_box(module));
}

// Visits and clears what the layer keeps.
int layer_traverse(ModuleBox& box, visitproc visit, void* arg);
void layer_release(ModuleBox& box, RefVector<>& released);
// Makes what the layer keeps when the module executes.
int layer_exec(PyObject* module, ModuleBox& box);

template <class State>
int state_traverse(PyObject* module, visitproc visit, void* arg) {
  auto* box = state_box<State>(module);
  if (!box || !box->layer.live) return 0;
  int rc = layer_traverse(box->layer, visit, arg);
  box->state.visit([&](Ref& r) {
    if (!rc && r) rc = visit(r.get(), arg);
  });
  return rc;
}
template <class State>
int state_clear(PyObject* module) {
  auto* box = state_box<State>(module);
  if (!box || !box->layer.live) return 0;
  box->layer.cleared = true;
  // Released after the walk: a release may run Python code that reaches the
  // state (and the containers being walked) again.
  RefVector<> released;
  layer_release(box->layer, released);
  box->state.visit([&](Ref& r) {
    if (!r) return;
    try {
      released.push_back(std::move(r));
    } catch (const std::bad_alloc&) {
      r = Ref();
    }
  });
  return 0;
}
template <class State>
void state_free(void* module) {
  auto* box = state_box<State>(static_cast<PyObject*>(module));
  if (box && box->layer.live) {
    box->state.~State();
    box->layer.function_type = Ref();
    box->layer.live = false;
  }
}
template <class State, int (*Exec)(PyObject*)>
int state_exec(PyObject* module) {
  auto* box = state_box<State>(module);
  if (!box) return -1;
  new (&box->layer) ModuleBox{};
  new (&box->state) State();
  box->layer.live = true;
  box->layer.cleared = false;
  if (layer_exec(module, box->layer) < 0) return -1;
  return Exec(module);
}

// SystemError naming the module whose state is not available; `module` may
// be null (a cleared function) and `name` then names it.
void state_unavailable(PyObject* module, PyObject* name = nullptr);

}  // namespace detail

// The state of a module defined with OXLO_MODULE_WITH_STATE; null with
// SystemError once the module was cleared or freed. Every entry point checks
// it: a function or object of a module may outlive the module's state.
template <class State>
State* state(PyObject* module) {
  auto* box = detail::state_box<State>(module);
  if (box && box->layer.live && !box->layer.cleared) [[likely]]
    return &box->state;
  detail::state_unavailable(module);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Multi-phase module definition.

// Define PyInit_<short_name> for a module whose body runs `exec_fn`. The
// module's definition is `<short_name>_def`; a heap type finds its module
// with `PyType_GetModuleByDef(type, &<short_name>_def)` after
// `OXLO_MODULE_DECLARE(<short_name>)` near the top of the file.
#define OXLO_MODULE(short_name, doc_text, exec_fn) \
  OXLO_MODULE_WITH_STATE(short_name, doc_text, exec_fn, ::oxlo::py::detail::NoState)

#define OXLO_MODULE_DECLARE(short_name) \
  namespace {                           \
  extern PyModuleDef short_name##_def;  \
  }

// Same, with a `State` in the module object (see `state<State>`).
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

}  // namespace oxlo::py
