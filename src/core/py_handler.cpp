/*
 * Routes a failed emit to the handler's handleError, with the caught exception made the handled
 * one, and attaches a handler to a logger found through the module's `logging`.
 */
#include "py_handler.hpp"

#include <frameobject.h>

namespace oxlo::py {

int handle_emit_error(PyObject* self, PyObject* record) {
  Ref exc = catch_exception();
  if (!exc) return -1;
  if (PyObject* tb = PyException_GetTraceback(exc.get())) {
    Py_DECREF(tb);
  } else if (PyFrameObject* frame = PyEval_GetFrame()) {
    // C code may raise without a traceback, so the exception is raised again and PyTraceBack_Here
    // records the calling frame before it is taken back.
    PyErr_SetRaisedException(exc.release());
    PyTraceBack_Here(frame);
    exc = Ref::steal(PyErr_GetRaisedException());
  }
  Ref saved = Ref::steal(PyErr_GetHandledException());
  PyErr_SetHandledException(exc.get());
  Ref r = call_method(self, "handleError", {record});
  PyErr_SetHandledException(saved.get());
  return r ? 0 : -1;
}

PyObject* add_handler_to_logger(PyObject* module, PyObject* logger_name, const Ref& handler) {
  if (!handler) return nullptr;
  Ref logging = global(module, "logging");
  if (!logging) return nullptr;
  Ref logger = call_method(logging.get(), "getLogger", {logger_name});
  if (!logger || !call_method(logger.get(), "addHandler", {handler.get()})) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace oxlo::py
