// Package module: the library root.
#include "py.hpp"

namespace {
int exec_package(PyObject*) { return 0; }
}  // namespace

OXLO_MODULE(oxlo_observability, "Observability Modules.", exec_package)
