// Recursion and stack bounds: native walks that recurse on the C stack stop
// where a Python walk would, or earlier, and never exhaust the stack. Part of
// the layer that modules reach through py.hpp.
#pragma once

#include <cstddef>

#include "py_ref.hpp"

namespace oxlo::py {

// Held for the life of one level of nesting. Entering fails with
// RecursionError ("maximum recursion depth exceeded" + `where`), as the
// interpreter's own limit does, when the thread's C stack has less than a
// safety margin left below the caller (whatever its size:
// `threading.stack_size` can make it small), when the native walks on this
// thread already nest as deep as the recursion limit, or at the
// interpreter's C recursion limit. A walk so stops where a Python walk would
// stop, or earlier, and never exhausts the stack. Every native walk that
// recurses takes one per level.
class RecursionLevel {
 public:
  explicit RecursionLevel(const char* where);
  ~RecursionLevel();
  RecursionLevel(const RecursionLevel&) = delete;
  RecursionLevel& operator=(const RecursionLevel&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
};

// Bytes of C stack left below the caller on this thread beyond the safety
// margin RecursionLevel keeps; SIZE_MAX when the stack is not known.
size_t stack_left();

// Whether json's C decoder and encoder, which recurse once per level of
// nesting, can take `text` (a str, bytes or bytearray; anything else passes)
// and its decoded value as deep as the text nests, with the stack this
// thread has left. False with RecursionError set
// (" while decoding a JSON document") when they cannot.
bool json_fits_stack(PyObject* text);

}  // namespace oxlo::py
