// Test-only access to the masking routines of the core library.
#include "py.hpp"
#include "value_rules.hpp"

using namespace oxlo::py;

namespace {

const Signature apply_sig("apply_value_rules", {{"compiled_config"}, {"text"}});

PyObject* apply(PyObject*, const Args& a) { return oxlo::masking::apply_value_rules(a[0], a[1]).release(); }

const Signature deny_sig("deny_match", {{"compiled_config"}, {"key"}});

// The deny mask when a deny pattern matches the key, else None.
PyObject* deny(PyObject*, const Args& a) {
  Ref mask;
  int hit = oxlo::masking::match_deny_fields(a[0], a[1], &mask);
  if (hit < 0) return nullptr;
  if (!hit) Py_RETURN_NONE;
  return mask.release();
}

const Signature cached_sig("cached_policies", {});

PyObject* cached(PyObject*, const Args&) { return PyLong_FromSsize_t(oxlo::masking::cached_policies()); }

int exec_testing(PyObject* m) {
  if (def<apply_sig, apply>(m, "The text after the compiled config's value rules.") < 0) return -1;
  if (def<deny_sig, deny>(m, "The deny mask when a deny pattern matches the key, else None.") < 0) return -1;
  if (def<cached_sig, cached>(m, "Compiled configs cached by this module.") < 0) return -1;
  return 0;
}

}  // namespace

OXLO_MODULE(_masking_testing, "Test access to the masking routines.", exec_testing)
