// Exceptions whose text was withheld from telemetry. Once a module decides an
// exception's text may carry a secret (a refused request whose target holds
// user information), the exception itself carries that fact for as long as it
// lives, wherever it goes next: any module that records or delivers an
// exception whose chain reaches a marked one withholds it the same way. Part
// of the layer that modules reach through py.hpp.
//
// The mark is an entry of the exception's own `__dict__` (every exception has
// one; builtin exceptions take no weak reference) under a key that is no
// identifier, so no attribute of the application's spells it. Everything here
// reads and writes the exception's fields directly and runs no Python code.
#pragma once

#include <algorithm>
#include <vector>

#include "py_ref.hpp"

namespace oxlo::py {

namespace detail {
inline const Name withheld_key{"<oxlo_observability: text withheld>"};
// How many exceptions a walk of one chain visits at most; a longer chain is
// treated as reaching a withheld exception.
inline constexpr size_t kMaxChain = 1000;
}  // namespace detail

// Marks `exc` as withheld. -1 with an exception set when memory runs out.
inline int mark_withheld(PyObject* exc) {
  if (!PyExceptionInstance_Check(exc)) return 0;
  auto* base = reinterpret_cast<PyBaseExceptionObject*>(exc);
  PyObject* key = detail::withheld_key.get();
  if (!key) return -1;
  if (!base->dict && !(base->dict = PyDict_New())) return -1;
  return PyDict_SetItem(base->dict, key, Py_True);
}

// Whether `exc` carries the mark. A mark that cannot be read counts as there.
// Call with no exception set.
inline bool is_withheld(PyObject* exc) {
  if (!PyExceptionInstance_Check(exc)) return false;
  PyObject* dict = reinterpret_cast<PyBaseExceptionObject*>(exc)->dict;
  if (!dict) return false;
  PyObject* key = detail::withheld_key.get();
  int found = key ? PyDict_Contains(dict, key) : -1;
  if (found < 0) PyErr_Clear();
  return found != 0;
}

// Calls `visit(exc, cause, context)` (borrowed) once for each exception
// reachable from `start` through causes, contexts and the members of an
// exception group, never through `stop`; `visit` returns false to end the
// walk. A visit may cut links: the walk follows those it leaves. Every
// visited exception is held until the walk ends. False when the walk ended at
// its bound, a chain too long to walk completely; true when it was complete or
// `visit` ended it.
template <class Visit>
bool walk_chain(PyObject* start, PyObject* stop, Visit&& visit) {
  RefVector<> seen;
  RefVector<> todo{Ref::borrow(start)};
  while (!todo.empty()) {
    Ref node = std::move(todo.back());
    todo.pop_back();
    if (!node || node.get() == stop || !PyExceptionInstance_Check(node.get())) continue;
    if (std::any_of(seen.begin(), seen.end(), [&](const Ref& r) { return r.get() == node.get(); })) continue;
    if (seen.size() >= detail::kMaxChain) return false;
    {
      Ref cause = Ref::steal(PyException_GetCause(node.get()));
      Ref context = Ref::steal(PyException_GetContext(node.get()));
      if (!visit(node.get(), cause.get(), context.get())) return true;
    }
    if (PyObject_TypeCheck(node.get(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup))) {
      PyObject* members = reinterpret_cast<PyBaseExceptionGroupObject*>(node.get())->excs;
      if (members && PyTuple_Check(members))
        for (Py_ssize_t i = PyTuple_GET_SIZE(members); i-- > 0;) todo.push_back(Ref::borrow(PyTuple_GET_ITEM(members, i)));
    }
    todo.push_back(Ref::steal(PyException_GetContext(node.get())));
    todo.push_back(Ref::steal(PyException_GetCause(node.get())));
    seen.push_back(std::move(node));
  }
  return true;
}

// Whether the chain of `exc` (up to `stop`, not included) reaches a withheld
// exception; a chain too long to walk completely counts as reaching one.
// Call with no exception set.
inline bool reaches_withheld(PyObject* exc, PyObject* stop = nullptr) {
  bool found = false;
  bool complete = walk_chain(exc, stop, [&](PyObject* node, PyObject*, PyObject*) {
    found = is_withheld(node);
    return !found;
  });
  return found || !complete;
}

// Marks `exc` and everything its chain reaches up to `stop`, not included: a
// text withheld is withheld with all that it was raised from or inside. -1
// with an exception set on failure.
inline int mark_chain_withheld(PyObject* exc, PyObject* stop = nullptr) {
  RefVector<> nodes;
  walk_chain(exc, stop, [&](PyObject* node, PyObject*, PyObject*) {
    nodes.push_back(Ref::borrow(node));
    return true;
  });
  for (const Ref& node : nodes)
    if (mark_withheld(node.get()) < 0) return -1;
  return 0;
}

}  // namespace oxlo::py
