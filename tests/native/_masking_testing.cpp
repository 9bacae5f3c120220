// Test-only access to the masking routines of the core library.
#include "py.hpp"
#include "value_rules.hpp"

using namespace oxlo::py;
using oxlo::masking::PolicyCache;

namespace {

// The module's state holds one PolicyCache, so each module object keeps its own cache of compiled
// configs.
#define TESTING_STATE(X) X(PolicyCache, policies)
OXLO_STATE(TestingState, TESTING_STATE)

PolicyCache* policies(PyObject* m) {
  TestingState* s = state<TestingState>(m);
  // A null result means the state lookup failed; every caller below then returns nullptr.
  return s ? &s->policies : nullptr;
}

PyObject* apply(PyObject* m, const Args& a) {
  PolicyCache* p = policies(m);
  return p ? oxlo::masking::apply_value_rules(*p, a[0], a[1]).release() : nullptr;
}

// The deny mask when a deny pattern matches the key, else None.
PyObject* deny(PyObject* m, const Args& a) {
  Ref mask;
  PolicyCache* p = policies(m);
  // Three outcomes: negative is an error, zero means no deny pattern matched the key, and nonzero
  // means the mask came back through the out-parameter.
  int hit = p ? oxlo::masking::match_deny_fields(*p, a[0], a[1], &mask) : -1;
  if (hit < 0) return nullptr;
  if (!hit) Py_RETURN_NONE;
  return mask.release();
}

PyObject* cached(PyObject* m, const Args&) {
  PolicyCache* p = policies(m);
  // The number of cache entries reported by live(), as a Python int.
  return p ? PyLong_FromSsize_t(p->live()) : nullptr;
}

// (True, None) when the prefilter reads this interpreter's re, else (False, why).
PyObject* recognised(PyObject*, const Args&) {
  oxlo::masking::ReInternals re;
  // The internals are loaded fresh on each call rather than taken from the module's cache.
  if (re.load() < 0) return nullptr;
  Ref why;
  int ok = oxlo::masking::re_internals_recognised(re, &why);
  if (ok < 0) return nullptr;
  // why may stay empty when the internals are recognised, so None stands in; "O" takes its own
  // references, so the singletons need no increment.
  return Py_BuildValue("(OO)", ok ? Py_True : Py_False, why ? why.get() : Py_None);
}

// The nesting estimate read before a rule's tree is parsed.
PyObject* depth(PyObject*, const Args& a) {
  if (!PyUnicode_Check(a[0])) {
    PyErr_SetString(PyExc_TypeError, "source must be a str");
    return nullptr;
  }
  // Any truthy object counts as verbose, and -1 from PyObject_IsTrue means the truth test raised.
  int verbose = PyObject_IsTrue(a[1]);
  if (verbose < 0) return nullptr;
  return PyLong_FromSize_t(oxlo::masking::group_depth(a[0], verbose));
}

constexpr FunctionDef kFunctions[] = {
    {{"apply_value_rules", {{"compiled_config"}, {"text"}}}, apply, "The text after the compiled config's value rules."},
    {{"deny_match", {{"compiled_config"}, {"key"}}}, deny, "The deny mask when a deny pattern matches the key, else None."},
    {{"cached_policies", {}}, cached, "Compiled configs cached by this module."},
    {{"re_internals_recognised", {}}, recognised, "Whether the prefilter reads this interpreter's re internals."},
    {{"group_depth", {{"source"}, {"verbose"}}}, depth, "How deep re's parser nests the source's groups, or deeper."},
};

int exec_testing(PyObject* m) {
  PolicyCache* p = policies(m);
  // The cache is initialised before any function is bound, so each bound function finds it ready.
  if (!p || p->init(m) < 0) return -1;
  return bind_functions(m, kFunctions);
}

}  // namespace

OXLO_MODULE_WITH_STATE(_masking_testing, "Test access to the masking routines.", exec_testing, TestingState)
