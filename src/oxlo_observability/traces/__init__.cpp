// Package module: tracing.
#include "py.hpp"

namespace {
int exec_package(PyObject*) { return 0; }
}  // namespace

OXLO_MODULE(traces, "Tracing Modules.", exec_package)
