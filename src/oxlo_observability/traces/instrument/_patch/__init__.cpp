// Package module: run-time backports.
#include "py.hpp"

namespace {
int exec_package(PyObject*) { return 0; }
}  // namespace

OXLO_MODULE(_patch, nullptr, exec_package)
