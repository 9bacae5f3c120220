// Package module: the library root and its re-exported names.
#include "py.hpp"

using namespace oxlo::py;

namespace {

// Each entry is an import statement whose names bind_imports puts on the package module, so the
// public classes and constants can be reached from the package root.
constexpr const char* kImports[] = {
    "from oxlo_observability.initializer import TelemetryConfig, init_telemetry",
    "from oxlo_observability.traces.backend.opentelemetry import OpenTelemetryBackendConfig",
    "from oxlo_observability.traces.backend.sentry import SentryBackendConfig",
    "from oxlo_observability.traces.config import FastAPIConfig",
    "from oxlo_observability.traces.masking.config import DEFAULT_MASKING_CONFIG, DEFAULT_RULES, EMPTY_DENY_FIELDS, "
    "BuiltInMaskingRule, DenyFields, MaskingConfig, MaskingFailureGroup, MaskingMode, MaskingPatternSource, "
    "MaskingReport, MaskingRule, OnReportHook, masking_config_default_on_report",
};

// `__all__` is given as the text of a list literal; it names the same eighteen names the imports
// bind, so adding a public name means changing both tables.
constexpr Constant kConstants[] = {
    {"__all__",
     "['TelemetryConfig', 'init_telemetry', 'FastAPIConfig', 'OpenTelemetryBackendConfig', 'SentryBackendConfig', "
     "'MaskingConfig', 'MaskingRule', 'BuiltInMaskingRule', 'DenyFields', 'MaskingMode', 'MaskingReport', "
     "'MaskingFailureGroup', 'MaskingPatternSource', 'OnReportHook', 'masking_config_default_on_report', "
     "'DEFAULT_RULES', 'DEFAULT_MASKING_CONFIG', 'EMPTY_DENY_FIELDS']"},
};

// The imports run first and a failure stops there with -1; the constants are bound only after
// them.
int exec_package(PyObject* m) { return bind_imports(m, kImports) < 0 ? -1 : bind_constants(m, kConstants); }

}  // namespace

OXLO_MODULE(oxlo_observability, "Observability Modules.", exec_package)
