// Unicode properties the pure algorithms need, supplied by the caller (the
// interpreter's own tables in the library, small stand-ins in unit tests),
// with the meaning Python's `re` gives them on `str`.
#pragma once
#include <cstdint>

namespace oxlo::algo {

struct UnicodeProps {
  bool (*is_decimal)(char32_t);  // \d: str.isdecimal
  bool (*is_space)(char32_t);    // \s: str.isspace
  bool (*is_word)(char32_t);     // \w: str.isalnum() or "_"
  char32_t (*lower)(char32_t);   // simple lower-case mapping, as re folds case
};

// The ASCII answers, shared by every implementation.
constexpr bool ascii_is_space(uint32_t c) { return (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x20); }
constexpr bool ascii_is_digit(uint32_t c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_is_word(uint32_t c) {
  return ascii_is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace oxlo::algo
