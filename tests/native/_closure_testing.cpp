// Test-only module exercising the layer's closures from Python.
#include "py.hpp"

using namespace oxlo::py;

namespace {

struct ClosureState {
  Ref closure_type;
  template <class V>
  void visit(V&& v) {
    v(closure_type);
  }
};

const Signature adder_sig("add", {{"value"}, kw("twice", "False")});

// add(value, *, twice=False): value + n (or + 2n), n captured.
PyObject* adder_body(PyObject*, PyObject* captured, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  if (!adder_sig.parse(args, nargs, kwnames, a.slots_, &a.var_kwargs_)) return nullptr;
  Ref sum = Ref::steal(PyNumber_Add(a[0], captured_at(captured, 0)));
  if (sum && a.get(1, Py_False) == Py_True) sum = Ref::steal(PyNumber_Add(sum.get(), captured_at(captured, 0)));
  return sum.release();
}

const ClosureSpec adder_spec{"add", "make_adder.<locals>.add", "(value, *, twice=False)", "Add the captured n."};

const Signature make_adder_sig("make_adder", {{"n"}});

PyObject* make_adder(PyObject* m, const Args& a) {
  ClosureState* st = state<ClosureState>(m);
  return st ? make_closure(st->closure_type.get(), adder_spec, &adder_body, {a[0]}).release() : nullptr;
}

int exec_closures(PyObject* m) {
  ClosureState* st = state<ClosureState>(m);
  if (!st) return -1;
  st->closure_type = closure_type(m);
  if (!st->closure_type) return -1;
  return def<make_adder_sig, make_adder>(m, nullptr);
}

}  // namespace

OXLO_MODULE_WITH_STATE(_closure_testing, "Layer closures for tests.", exec_closures, ClosureState)
