// Linear-time scanners for the personal-data patterns of the regex log
// handler, and the replace cascade that masks what they find.
//
// Each scanner returns exactly the spans that Python's `re.findall` returns
// for its pattern (leftmost, non-overlapping, the backtracking engine's
// choice of end), but visits every code point a bounded number of times, so
// a long message cannot stall a logging thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oxlo::algo::pii {

// Unicode classes of one code point, as `re` reads them for text patterns:
// `\d` is str.isdecimal(), `\w` is str.isalnum() or "_", `\s` is str.isspace().
enum : uint8_t { kDecimal = 1, kWord = 2, kSpace = 4 };

// A text as code points with each one's classes beside it.
struct Text {
  std::u32string cp;
  std::vector<uint8_t> cls;

  size_t size() const { return cp.size(); }
  void push(char32_t c, uint8_t k) {
    cp.push_back(c);
    cls.push_back(k);
  }
};

struct Span {
  size_t begin;
  size_t end;
};

// (\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])
std::vector<Span> find_ktp(const Text& t);
// ([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)
std::vector<Span> find_npwp(const Text& t);
// (?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b
std::vector<Span> find_phone_unbroken(const Text& t);
// (?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b
std::vector<Span> find_phone_grouped(const Text& t);
// ([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})
std::vector<Span> find_email(const Text& t);

// What a text holds that the patterns need: no pattern can match a text with
// fewer decimal digits than its minimum, and only the e-mail pattern needs an
// at sign. Masking never adds either, so one census of a message bounds every
// pass over it.
struct Census {
  size_t decimals = 0;
  bool at_sign = false;
};
Census census(const Text& t);
inline constexpr size_t kKtpMinDecimals = 16;
inline constexpr size_t kNpwpMinDecimals = 15;
inline constexpr size_t kPhoneUnbrokenMinDecimals = 10;
inline constexpr size_t kPhoneGroupedMinDecimals = 9;

// The cascade `for f in found: text = text.replace(f, f[:keep] + mask + f[-keep:])`
// where `found` are the texts of `spans` in `t`, taken before any replacement.
// Requires every found text to be longer than 2 * keep and no found text to be
// able to overlap an inserted mask (true of the patterns above: their texts
// never hold "*", and a "." of the tax-number mask always touches a "*").
// Writes the result to `out` and returns whether anything was replaced.
bool replace_cascade(const Text& t, const std::vector<Span>& spans, size_t keep, std::u32string_view mask,
                     Text& out);

}  // namespace oxlo::algo::pii
