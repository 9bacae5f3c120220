// Shared pieces of the package's logging handlers, kept apart from py.hpp so
// the layer's own helpers stay untouched.
#pragma once

#include "py.hpp"

namespace oxlo::py {

// `except Exception: self.handleError(record)` after a failed call inside a
// handler's emit. handleError reads sys.exception() and walks its traceback's
// frames, so the caught exception becomes the handled one for the call and,
// when C code raised it without a traceback, gets one for the calling Python
// frame. Returns 0 once handled; -1 with the error set when the failure is
// not an Exception or handleError itself raised.
int handle_emit_error(PyObject* self, PyObject* record);

// `logging.getLogger(logger_name).addHandler(handler)`, with `logging` looked
// up in the module's namespace. Returns None, or null with the error set.
PyObject* add_handler_to_logger(PyObject* module, PyObject* logger_name, const Ref& handler);

}  // namespace oxlo::py
