// Package module: client-side masking.
#include "py.hpp"

namespace {
int exec_package(PyObject*) { return 0; }
}  // namespace

OXLO_MODULE(masking, "Client-side masking for sensitive data in traces.", exec_package)
