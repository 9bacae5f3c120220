// Test-only access to the masking routines of the core library.
#include "py.hpp"
#include "value_rules.hpp"

using namespace oxlo::py;
using oxlo::masking::PolicyCache;

namespace {

struct TestingState {
  PolicyCache policies;
  template <class V>
  void visit(V&& v) {
    policies.visit(v);
  }
};

PolicyCache* policies(PyObject* m) {
  TestingState* s = state<TestingState>(m);
  return s ? &s->policies : nullptr;
}

const Signature apply_sig("apply_value_rules", {{"compiled_config"}, {"text"}});

PyObject* apply(PyObject* m, const Args& a) {
  PolicyCache* p = policies(m);
  return p ? oxlo::masking::apply_value_rules(*p, a[0], a[1]).release() : nullptr;
}

const Signature deny_sig("deny_match", {{"compiled_config"}, {"key"}});

// The deny mask when a deny pattern matches the key, else None.
PyObject* deny(PyObject* m, const Args& a) {
  Ref mask;
  PolicyCache* p = policies(m);
  int hit = p ? oxlo::masking::match_deny_fields(*p, a[0], a[1], &mask) : -1;
  if (hit < 0) return nullptr;
  if (!hit) Py_RETURN_NONE;
  return mask.release();
}

const Signature cached_sig("cached_policies", {});

PyObject* cached(PyObject* m, const Args&) {
  PolicyCache* p = policies(m);
  return p ? PyLong_FromSsize_t(p->live()) : nullptr;
}

const Signature recognised_sig("re_internals_recognised", {});

// (True, None) when the prefilter reads this interpreter's re, else (False, why).
PyObject* recognised(PyObject*, const Args&) {
  oxlo::masking::ReInternals re;
  if (re.load() < 0) return nullptr;
  Ref why;
  int ok = oxlo::masking::re_internals_recognised(re, &why);
  if (ok < 0) return nullptr;
  return Py_BuildValue("(OO)", ok ? Py_True : Py_False, why ? why.get() : Py_None);
}

const Signature depth_sig("group_depth", {{"source"}, {"verbose"}});

// The nesting estimate read before a rule's tree is parsed.
PyObject* depth(PyObject*, const Args& a) {
  if (!PyUnicode_Check(a[0])) {
    PyErr_SetString(PyExc_TypeError, "source must be a str");
    return nullptr;
  }
  int verbose = PyObject_IsTrue(a[1]);
  if (verbose < 0) return nullptr;
  return PyLong_FromSize_t(oxlo::masking::group_depth(a[0], verbose));
}

int exec_testing(PyObject* m) {
  PolicyCache* p = policies(m);
  if (!p || p->init(m) < 0) return -1;
  if (def<apply_sig, apply>(m, "The text after the compiled config's value rules.") < 0) return -1;
  if (def<deny_sig, deny>(m, "The deny mask when a deny pattern matches the key, else None.") < 0) return -1;
  if (def<cached_sig, cached>(m, "Compiled configs cached by this module.") < 0) return -1;
  if (def<recognised_sig, recognised>(m, "Whether the prefilter reads this interpreter's re internals.") < 0)
    return -1;
  if (def<depth_sig, depth>(m, "How deep re's parser nests the source's groups, or deeper.") < 0) return -1;
  return 0;
}

}  // namespace

OXLO_MODULE_WITH_STATE(_masking_testing, "Test access to the masking routines.", exec_testing, TestingState)
