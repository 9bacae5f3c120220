// How deep a text's brackets nest, as a recursive reader reaches them.
#pragma once

#include <cstddef>

namespace oxlo::algo {

// The deepest nesting of arrays and objects that a recursive decoder reading
// `text` left to right enters before it stops: brackets inside strings do not
// count, an opener that is never closed counts, and a stray closer never
// takes the depth below zero. The text need not be valid JSON.
template <class Ch>
std::size_t json_nesting_depth(const Ch* text, std::size_t n) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < n; i++) {
    auto c = text[i];
    if (in_string) {
      if (c == '\\')
        i++;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth) {
      depth--;
    }
  }
  return deepest;
}

// The deepest nesting of groups in a regular expression's source: escaped
// characters and characters of a class do not count, a group that is never
// closed counts, and a stray closer never takes the depth below zero.
template <class Ch>
std::size_t regex_nesting_depth(const Ch* text, std::size_t n) {
  std::size_t depth = 0, deepest = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < n; i++) {
    auto c = text[i];
    if (c == '\\') {
      i++;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < n && text[i + 1] == '^') i++;
      if (i + 1 < n && text[i + 1] == ']') i++;  // a leading ] is a member
    } else if (c == '(') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ')' && depth) {
      depth--;
    }
  }
  return deepest;
}

}  // namespace oxlo::algo
