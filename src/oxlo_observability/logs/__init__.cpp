// Package module: logging handlers.
#include "py.hpp"

namespace {
int exec_package(PyObject*) { return 0; }
}  // namespace

OXLO_MODULE(logs, "Logger Modules.", exec_package)
