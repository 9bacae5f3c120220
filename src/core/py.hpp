// The one small layer over the CPython C API that every module of the package
// uses, and the one header a module includes. Errors flow as the C API's
// convention (null / -1 with an exception set); no C++ exception is thrown
// from it. By concern:
//
//   py_ref.hpp       owning references, the interned-name table, heap-type dealloc
//   py_call.hpp      calls, attributes, imports, exceptions
//   py_module.hpp    module namespace, module state, body tables, module definition
//   py_class.hpp     classes, data classes and enumerations built at import
//   py_function.hpp  signatures and the module's one function type
//   py_stack.hpp     recursion levels and stack bounds of native walks
//   py_otel.hpp      the OpenTelemetry context's flags that keep instrumentation out
//   py_withheld.hpp  exceptions whose text was withheld, marked on the exception
//
// A module, in the order its Python counterpart reads:
//
//   OXLO_STATE(State, STATE_LIST)               its references, listed once
//   constexpr const char* kImports[]            "from typing import Any", ...
//   constexpr Constant kConstants[]             {"logger", "logging.getLogger(__name__)"}, ...
//   constexpr char kFDoc[] + PyObject* f(...)   each function beside its docstring
//   int define_<Class>(PyObject* m)             one per class, its methods a FunctionDef table
//   constexpr FunctionDef kFunctions[]          {{"f", {{"x"}, kw("y", "None")}}, f, kFDoc}, ...
//   int exec_<module>(PyObject* m)              binds the tables in module order
//   OXLO_MODULE_WITH_STATE(name, doc, exec_<module>, State)
#pragma once

// Modules take std::memcpy and its kin from this header, as before the split.
#include <cstring>

#include "py_call.hpp"
#include "py_class.hpp"
#include "py_function.hpp"
#include "py_module.hpp"
#include "py_otel.hpp"
#include "py_ref.hpp"
#include "py_stack.hpp"
#include "py_withheld.hpp"
