// Test-only module exercising the layer's closures from Python.
#include "py.hpp"

using namespace oxlo::py;

namespace {

// add(value, *, twice=False): value + n (or + 2n), n captured.
constexpr char kAddDoc[] = "Add the captured n.";

PyObject* add(PyObject*, const Args& a) {
  Ref sum = Ref::steal(PyNumber_Add(a[0], a.captured(0)));
  if (sum && a.get(1, Py_False) == Py_True) sum = Ref::steal(PyNumber_Add(sum.get(), a.captured(0)));
  return sum.release();
}

constexpr FunctionDef kAdd{{"add", {{"value"}, kw("twice", "False")}}, add, kAddDoc, "make_adder.<locals>.add"};

PyObject* make_adder(PyObject* m, const Args& a) { return make_closure(m, kAdd, {a[0]}).release(); }

// What an adder of this module captured, or None for anything else.
PyObject* adder_captured(PyObject* m, const Args& a) {
  PyObject* captured = captured_values(m, a[0], add);
  return Py_NewRef(captured ? captured : Py_None);
}

constexpr FunctionDef kFunctions[] = {{{"make_adder", {{"n"}}}, make_adder},
                                      {{"adder_captured", {{"fn"}}}, adder_captured}};

int exec_closures(PyObject* m) { return bind_functions(m, kFunctions); }

}  // namespace

OXLO_MODULE(_closure_testing, "Layer closures for tests.", exec_closures)
