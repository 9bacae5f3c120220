// Package module: custom instrumentors.
#include "py.hpp"

namespace {
int exec_package(PyObject*) { return 0; }
}  // namespace

OXLO_MODULE(instrument, "Oxlo Observability Custom OpenTelemetry Instrumentations.", exec_package)
