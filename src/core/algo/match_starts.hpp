// Where a built-in masking rule can start a match: for the rules whose `re`
// search walks the whole text even when a match is rare, a linear pass that
// lists, in increasing order, every position where the rule's pattern could
// start a match (and usually few others). The caller tries the pattern at
// those positions only, which is exactly what `re`'s search would find: a
// search tries every position in turn, and a match attempt at a position
// sees the text before it (lookbehind, \b) the same way.
//
// Each finder is derived from its pattern text below and is used only for
// that exact text compiled with no flags beyond those the text sets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "unicode_props.hpp"

namespace oxlo::algo::match_starts {

enum class Finder : uint8_t { kNone, kNikContext, kEmail, kMobile, kCard, kIpv4 };

inline constexpr std::string_view kNikContextPattern = R"((?i)\b(?:nik|no_?ktp)\b\D{0,10}\d{16})";
inline constexpr std::string_view kEmailPattern =
    R"((?<![A-Za-z0-9._%+-])(?:[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})+)";
inline constexpr std::string_view kMobilePattern = R"((?:\+62|62|0)8[1-9][0-9]{6,10})";
inline constexpr std::string_view kCardPattern = R"(\b(?:\d[ -]*?){13,19}\b)";
inline constexpr std::string_view kIpv4Pattern = R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)";

// The finder for a pattern's exact source text, or kNone.
Finder finder_for_pattern(std::string_view text);

// Whether the pattern text turns case-insensitive matching on by itself.
bool ignores_case(Finder finder);

// Replaces `out` with the possible match starts in `s[0, n)`, increasing.
template <class T>
void find(Finder finder, const T* s, size_t n, const UnicodeProps& u, std::vector<size_t>& out);

extern template void find<uint8_t>(Finder, const uint8_t*, size_t, const UnicodeProps&, std::vector<size_t>&);
extern template void find<uint16_t>(Finder, const uint16_t*, size_t, const UnicodeProps&, std::vector<size_t>&);
extern template void find<uint32_t>(Finder, const uint32_t*, size_t, const UnicodeProps&, std::vector<size_t>&);

// Calls on_run(a, b) for every maximal run [a, b) of members of `in` at least
// `least` long, in order. Reads one character in `least` outside such runs:
// a run that long must cover one of the positions it reads.
template <class T, class In, class OnRun>
void long_runs(const T* s, size_t n, size_t least, In in, OnRun on_run) {
  if (least == 0) least = 1;
  size_t i = least - 1;
  while (i < n) {
    if (!in(s[i])) {
      i += least;
      continue;
    }
    size_t a = i;
    while (a > 0 && in(s[a - 1])) --a;
    size_t b = i + 1;
    while (b < n && in(s[b])) ++b;
    if (b - a >= least) on_run(a, b);
    // s[b] is not a member: the next long run starts past it.
    i = b + least;
  }
}

}  // namespace oxlo::algo::match_starts
