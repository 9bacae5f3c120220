#include "py_ref.hpp"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

namespace oxlo::py::detail {

std::vector<PyObject*> name_table;
std::atomic<bool> exiting{false};

namespace {

// Slot of each text, so equal texts share one slot.
std::unordered_map<std::string, int>& slots_by_text() {
  static auto* slots = new std::unordered_map<std::string, int>();
  return *slots;
}

// Slot last found for each address: names are mostly string literals, so a
// hit costs a pointer lookup and a compare.
std::unordered_map<const char*, int>& slots_by_address() {
  static auto* slots = new std::unordered_map<const char*, int>();
  return *slots;
}

}  // namespace

int name_slot(const char* text) {
  auto& by_address = slots_by_address();
  auto hit = by_address.find(text);
  // The compare keeps a reused address (a temporary buffer) from aliasing
  // another name.
  if (hit != by_address.end() && PyUnicode_CompareWithASCIIString(name_table[hit->second], text) == 0)
    return hit->second;
  int slot;
  auto& by_text = slots_by_text();
  try {
    auto it = by_text.find(text);
    if (it != by_text.end()) {
      slot = it->second;
    } else {
      PyObject* name = PyUnicode_InternFromString(text);
      if (!name) return -1;
      name_table.push_back(name);
      slot = (int)name_table.size() - 1;
      by_text.emplace(text, slot);
    }
    by_address[text] = slot;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  return slot;
}

}  // namespace oxlo::py::detail

namespace oxlo::py {

void copy_chars(PyObject* dst, Py_ssize_t at, PyObject* src, Py_ssize_t from, Py_ssize_t n) {
  const int dk = PyUnicode_KIND(dst), sk = PyUnicode_KIND(src);
  void* d = PyUnicode_DATA(dst);
  const void* s = PyUnicode_DATA(src);
  if (dk == sk) {
    std::memcpy(static_cast<char*>(d) + at * dk, static_cast<const char*>(s) + from * sk, (size_t)(n * sk));
    return;
  }
  for (Py_ssize_t i = 0; i < n; i++) PyUnicode_WRITE(dk, d, at + i, PyUnicode_READ(sk, s, from + i));
}

const char* utf8_of(PyObject* text, Py_ssize_t* size, Ref& holder) {
  if (const char* data = PyUnicode_AsUTF8AndSize(text, size)) return data;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
  PyErr_Clear();
  holder = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!holder) return nullptr;
  *size = PyBytes_GET_SIZE(holder.get());
  return PyBytes_AS_STRING(holder.get());
}

}  // namespace oxlo::py
