#include "py_stack.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

#include "nesting.hpp"

namespace oxlo::py {

// ---------------------------------------------------------------------------
// Native recursion.

namespace {

// The calling thread's stack, read once per thread.
struct StackBounds {
  bool read = false;
  uintptr_t low = 0;   // lowest usable address (the stack grows down)
  uintptr_t high = 0;  // one past the highest
  uintptr_t margin = 0;
};
thread_local StackBounds tl_stack;
thread_local int tl_levels = 0;

// Room kept below the deepest level for the Python code that level calls:
// a quarter of the stack, at most 16 KiB.
constexpr uintptr_t kMaxStackMargin = 16 * 1024;

const StackBounds& stack_bounds() {
  if (!tl_stack.read) {
    tl_stack.read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        tl_stack.low = reinterpret_cast<uintptr_t>(addr);
        tl_stack.high = tl_stack.low + size;
        tl_stack.margin = std::min<uintptr_t>(kMaxStackMargin, size / 4);
      }
      pthread_attr_destroy(&attr);
    }
  }
  return tl_stack;
}

// Whether the stack below the caller is shorter than the margin. A frame
// outside the thread's known stack (another stack switched in) is not judged.
bool stack_short() {
  const StackBounds& b = stack_bounds();
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (!b.low || here < b.low || here >= b.high) return false;
  return here - b.low < b.margin;
}

}  // namespace

RecursionLevel::RecursionLevel(const char* where) {
  if (stack_short() || tl_levels >= Py_GetRecursionLimit()) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return;
  }
  if (Py_EnterRecursiveCall(where)) return;
  ++tl_levels;
  entered_ = true;
}

RecursionLevel::~RecursionLevel() {
  if (!entered_ || !interpreter_attached()) return;
  --tl_levels;
  Py_LeaveRecursiveCall();
}

// Stack that one level of json's C decoder or encoder takes, with room to
// spare (measured at about 250 bytes for an encoded object).
constexpr uintptr_t kJsonLevelStack = 512;

size_t stack_left() {
  const StackBounds& b = stack_bounds();
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (!b.low || here < b.low || here >= b.high) return SIZE_MAX;
  return here - b.low > b.margin ? here - b.low - b.margin : 0;
}

bool json_fits_stack(PyObject* text) {
  size_t left = stack_left();
  if (left == SIZE_MAX) return true;
  uintptr_t levels = left / kJsonLevelStack;
  size_t depth = 0;
  if (PyUnicode_Check(text)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (static_cast<uintptr_t>(n) < levels) return true;  // cannot nest that deep
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND:
        depth = algo::json_nesting_depth(static_cast<const Py_UCS1*>(data), n);
        break;
      case PyUnicode_2BYTE_KIND:
        depth = algo::json_nesting_depth(static_cast<const Py_UCS2*>(data), n);
        break;
      default:
        depth = algo::json_nesting_depth(static_cast<const Py_UCS4*>(data), n);
    }
  } else if (PyBytes_Check(text)) {
    depth = algo::json_nesting_depth(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(text)),
                                     PyBytes_GET_SIZE(text));
  } else if (PyByteArray_Check(text)) {
    depth = algo::json_nesting_depth(reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(text)),
                                     PyByteArray_GET_SIZE(text));
  }
  if (depth < levels) return true;
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while decoding a JSON document");
  return false;
}

}  // namespace oxlo::py
