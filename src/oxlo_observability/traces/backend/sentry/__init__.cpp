// Package module: the Sentry backend.
#include "py.hpp"

namespace {
int exec_package(PyObject*) { return 0; }
}  // namespace

OXLO_MODULE(sentry, "Sentry export backend.", exec_package)
