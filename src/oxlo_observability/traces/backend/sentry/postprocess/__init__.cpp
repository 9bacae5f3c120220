// Package module: Sentry event post-processing.
#include "py.hpp"

namespace {
int exec_package(PyObject*) { return 0; }
}  // namespace

OXLO_MODULE(postprocess, "Post-processing stages for Sentry transaction events.", exec_package)
