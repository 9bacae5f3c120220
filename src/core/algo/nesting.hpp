// How deep a text's brackets nest, as a recursive reader reaches them.
#pragma once

#include <cstddef>
#include <vector>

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

namespace detail {
// re's inline flag letters.
template <class Ch>
bool regex_flag_letter(Ch c) {
  return c == 'a' || c == 'i' || c == 'L' || c == 'm' || c == 's' || c == 'u' || c == 'x';
}
}  // namespace detail

// The deepest nesting of groups in a regular expression's source as re's
// parser enters them, or more, never fewer: escaped characters, the
// characters of a class and comments ("(?#...)", and "#" to the end of the
// line where the verbose flag is on) do not count; a group that is never
// closed counts, and a stray closer never takes the depth below zero.
// `verbose` is the pattern's VERBOSE flag; as re reads them, a "(?x)" among
// the global flags turns it on, and a "(?x:...)" or "(?-x:...)" group turns
// it on or off within the group. A conditional "(?(1)...)" counts one level
// more while its group reference is read.
template <class Ch>
std::size_t regex_nesting_depth(const Ch* text, std::size_t n, bool verbose) {
  std::size_t depth = 0, deepest = 0, i = 0;
  std::vector<bool> outer;  // the verbose flag outside each open group
  // Past the first `end` from i on; a backslash escapes the character after
  // it, as re's tokenizer pairs them.
  auto skip_past = [&](Ch end) {
    while (i < n) {
      Ch c = text[i++];
      if (c == '\\')
        i++;
      else if (c == end)
        return;
    }
  };
  while (i < n) {
    Ch c = text[i];
    if (c == '\\') {
      i += 2;
    } else if (verbose && c == '#') {
      i++;
      skip_past('\n');
    } else if (c == '[') {
      i++;
      if (i < n && text[i] == '^') i++;
      if (i < n && text[i] == ']') i++;  // a leading ] is a member
      skip_past(']');
    } else if (c == '(' && i + 2 < n && text[i + 1] == '?' && text[i + 2] == '#') {
      i += 3;
      skip_past(')');
    } else if (c == '(') {
      bool inner = verbose;
      if (i + 1 < n && text[i + 1] == '?') {
        // "(?flags)", global; "(?flags-flags:...)", a group with its own.
        std::size_t j = i + 2;
        bool on = false, off = false, minus = false;
        for (; j < n && (detail::regex_flag_letter(text[j]) || (text[j] == '-' && !minus)); j++) {
          if (text[j] == '-')
            minus = true;
          else if (text[j] == 'x')
            (minus ? off : on) = true;
        }
        if (j > i + 2 && j < n && text[j] == ')') {
          verbose = verbose || on;
          i = j + 1;
          continue;
        }
        if (j > i + 2 && j < n && text[j] == ':') inner = (verbose || on) && !off;
      }
      outer.push_back(verbose);
      verbose = inner;
      if (++depth > deepest) deepest = depth;
      i++;
    } else if (c == ')' && depth) {
      depth--;
      verbose = outer.back();
      outer.pop_back();
      i++;
    } else {
      i++;
    }
  }
  return deepest;
}

}  // namespace oxlo::algo
