// Package module: the library root and its re-exported names.
#include "py.hpp"

using namespace oxlo::py;

namespace {

// The root's public names, in the order of `__all__`.
const char* const kAll[] = {
    "TelemetryConfig",
    "init_telemetry",
    "FastAPIConfig",
    "OpenTelemetryBackendConfig",
    "SentryBackendConfig",
    "MaskingConfig",
    "MaskingRule",
    "BuiltInMaskingRule",
    "DenyFields",
    "MaskingMode",
    "MaskingReport",
    "MaskingFailureGroup",
    "MaskingPatternSource",
    "OnReportHook",
    "masking_config_default_on_report",
    "DEFAULT_RULES",
    "DEFAULT_MASKING_CONFIG",
    "EMPTY_DENY_FIELDS",
};

int exec_package(PyObject* m) {
  if (import_from_into(m, "oxlo_observability.initializer", {"TelemetryConfig", "init_telemetry"}) < 0) return -1;
  if (import_from_into(m, "oxlo_observability.traces.backend.opentelemetry", {"OpenTelemetryBackendConfig"}) < 0)
    return -1;
  if (import_from_into(m, "oxlo_observability.traces.backend.sentry", {"SentryBackendConfig"}) < 0) return -1;
  if (import_from_into(m, "oxlo_observability.traces.config", {"FastAPIConfig"}) < 0) return -1;
  if (import_from_into(m, "oxlo_observability.traces.masking.config",
                       {"DEFAULT_MASKING_CONFIG", "DEFAULT_RULES", "EMPTY_DENY_FIELDS", "BuiltInMaskingRule",
                        "DenyFields", "MaskingConfig", "MaskingFailureGroup", "MaskingMode", "MaskingPatternSource",
                        "MaskingReport", "MaskingRule", "OnReportHook", "masking_config_default_on_report"}) < 0)
    return -1;

  Ref all = Ref::steal(PyList_New(0));
  if (!all) return -1;
  for (const char* name : kAll)
    if (Ref text = str(name); !text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return bind(m, "__all__", all);
}

}  // namespace

OXLO_MODULE(oxlo_observability, "Observability Modules.", exec_package)
