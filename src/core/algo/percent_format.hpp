// The directives of a printf-style format, as `str % tuple` reads them, for
// the plainest formats only: those whose every directive is "%s", "%d", "%i"
// or "%%".
#pragma once

#include <cstddef>

namespace oxlo::algo::percent_format {

struct Directive {
  std::size_t at;  // index of its "%"; every directive is two code units long
  char kind;       // 's' (text), 'd' (integer: "%d" and "%i") or '%' (a percent sign)
};

// At most this many directives; a format with more is not plain.
constexpr int kMaxDirectives = 16;

struct Directives {
  Directive items[kMaxDirectives];
  int count = 0;
  int conversions = 0;  // the directives that take an argument
};

// Fills `out` with the directives of `text` in order. False when any "%"
// starts something else (a mapping key, a flag, a width or precision, another
// conversion, nothing at the end) or there are more than kMaxDirectives.
template <class Ch>
bool plain_directives(const Ch* text, std::size_t n, Directives& out) {
  out.count = out.conversions = 0;
  for (std::size_t i = 0; i < n; i++) {
    if (text[i] != '%') continue;
    if (i + 1 == n || out.count == kMaxDirectives) return false;
    char kind;
    switch (text[i + 1]) {
      case 's': kind = 's'; break;
      case 'd':
      case 'i': kind = 'd'; break;
      case '%': kind = '%'; break;
      default: return false;
    }
    out.items[out.count++] = Directive{i, kind};
    if (kind != '%') out.conversions++;
    i++;
  }
  return true;
}

}  // namespace oxlo::algo::percent_format
