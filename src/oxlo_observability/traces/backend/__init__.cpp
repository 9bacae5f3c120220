// Package module: export backends.
#include "py.hpp"

namespace {
int exec_package(PyObject*) { return 0; }
}  // namespace

OXLO_MODULE(backend, "Module for OpenTelemetry Backend Configuration.", exec_package)
