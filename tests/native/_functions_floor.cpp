// Test-only module: the OpenTelemetry calls of one traced call, made from
// native code with nothing around them. Benchmarks time it as the floor under
// the native function wrapper, which pays the same cost of entering Python
// from C for each of these calls.
#include "py.hpp"

using namespace oxlo::py;

namespace {

// tracer = get_tracer(tracer_name)
// manager = tracer.start_as_current_span(span_name, record_exception=False, set_status_on_exception=False)
// span = manager.__enter__(); span.set_attribute(k, v) for (k, v) in attributes
// result = target(*args); manager.__exit__(None, None, None)
PyObject* floor_call(PyObject*, const Args& a) {
  Ref tracer = call(a[0], {a[1]});
  Ref start = tracer ? getattr(tracer.get(), "start_as_current_span") : Ref();
  Ref manager = start ? call(start.get(), {a[2]}, {{"record_exception", Py_False}, {"set_status_on_exception", Py_False}})
                      : Ref();
  Ref span = manager ? call_method(manager.get(), "__enter__") : Ref();
  if (!span) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a[5]); i++) {
    PyObject* kv = PyTuple_GET_ITEM(a[5], i);
    if (!call_method(span.get(), "set_attribute", {PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1)})) return nullptr;
  }
  Ref result = Ref::steal(PyObject_Call(a[3], a[4], nullptr));
  if (!result) return nullptr;
  if (!call_method(manager.get(), "__exit__", {Py_None, Py_None, Py_None})) return nullptr;
  return result.release();
}

constexpr FunctionDef kFunctions[] = {
    {{"floor_call", {{"get_tracer"}, {"tracer_name"}, {"span_name"}, {"target"}, {"args"}, {"attributes"}}},
     floor_call,
     "The OpenTelemetry calls of one traced call, alone."},
};

int exec_floor(PyObject* m) { return bind_functions(m, kFunctions); }

}  // namespace

OXLO_MODULE(_functions_floor, "Native floor for the function wrapper benchmark.", exec_floor)
