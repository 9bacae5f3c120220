// Possible match starts of the built-in rules whose search walks the whole text.
#include <string>
#include <vector>

#include "check.hpp"
#include "match_starts.hpp"

using namespace oxlo::algo;
using match_starts::Finder;

namespace {

// Arabic-Indic digits U+0660 to U+0669 count as decimals alongside the ASCII ones.
bool t_decimal(char32_t c) { return (c >= '0' && c <= '9') || (c >= 0x660 && c <= 0x669); }
bool t_space(char32_t c) { return ascii_is_space(c) || c == 0x85 || c == 0xA0; }
// Any code point from U+00C0 below U+2000 counts as a word character, and so does every decimal.
bool t_word(char32_t c) { return ascii_is_word(c) || (c >= 0xC0 && c < 0x2000) || t_decimal(c); }
// Only ASCII letters are lowered.
char32_t t_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
// The four predicates go in the order decimal, space, word, lower.
const UnicodeProps props{t_decimal, t_space, t_word, t_lower};

std::vector<size_t> starts(Finder f, const std::u32string& text) {
  std::vector<uint32_t> s(text.begin(), text.end());
  // Starting with 99 in the vector shows whether find clears its output before filling it.
  std::vector<size_t> out{99};  // replaced, not appended to
  match_starts::find(f, s.data(), s.size(), props, out);
  return out;
}

// The std::string's bytes are passed as uint8_t code units.
std::vector<size_t> starts8(Finder f, const std::string& text) {
  std::vector<size_t> out;
  match_starts::find(f, reinterpret_cast<const uint8_t*>(text.data()), text.size(), props, out);
  return out;
}

using V = std::vector<size_t>;

}  // namespace

TEST_CASE("finders only for the exact built-in texts") {
  CHECK(match_starts::finder_for_pattern(match_starts::kIpv4Pattern) == Finder::kIpv4);
  CHECK(match_starts::finder_for_pattern(match_starts::kEmailPattern) == Finder::kEmail);
  // A pattern that differs from the built-in text gets no finder, even when it is similar.
  CHECK(match_starts::finder_for_pattern(R"(\b(?:\d{1,3}\.){3}\d{1,3})") == Finder::kNone);
  CHECK(match_starts::ignores_case(Finder::kNikContext));
  CHECK(!match_starts::ignores_case(Finder::kCard));
}

TEST_CASE("long runs: every run at least that long, read sparsely") {
  // With a minimum of 7, "aaa", "cc" and "e" are skipped. The runs are reported as half-open
  // ranges: exactly seven b's at 4 to 11, twelve d's at 15 to 27, and seven f's at 30 to 37.
  std::string s = "aaa bbbbbbb cc dddddddddddd e fffffff";
  std::vector<std::pair<size_t, size_t>> runs;
  size_t reads = 0;
  match_starts::long_runs(
      reinterpret_cast<const uint8_t*>(s.data()), s.size(), 7,
      [&](uint32_t c) {
        ++reads;
        return c != ' ';
      },
      [&](size_t a, size_t b) { runs.emplace_back(a, b); });
  CHECK((runs == std::vector<std::pair<size_t, size_t>>{{4, 11}, {15, 27}, {30, 37}}));
  std::string none(700, ' ');
  reads = 0;
  match_starts::long_runs(reinterpret_cast<const uint8_t*>(none.data()), none.size(), 7,
                          [&](uint32_t c) {
                            ++reads;
                            return c != ' ';
                          },
                          [&](size_t, size_t) { CHECK(false); });
  // 700 spaces read once every 7 positions gives 700 / 7 = 100 reads, not 700.
  CHECK(reads == 100);
}

TEST_CASE("email: the local run before an '@' followed by a domain character") {
  // "a.b+c" starts at 5 and "x" at 19. The comma is not a domain character and plays no part.
  CHECK(starts8(Finder::kEmail, "mail a.b+c@ex.com, x@y") == V({5, 19}));
  CHECK(starts8(Finder::kEmail, "@ex.com a@ @b") == V{});
  // Each "@" has a local run before it and a domain character after it, so both 0 and 2 start
  // matches.
  CHECK(starts8(Finder::kEmail, "a@b@c.de") == V({0, 2}));
  // é is not a local-run character, so the run begins at 1.
  CHECK(starts(Finder::kEmail, U"é_x@y.zz") == V({1}));
}

TEST_CASE("mobile: prefixes before 8 in runs of nine digits or plus signs") {
  // "+6281234567" yields the plus sign at 5 and the 6 at 6. "081234567" starts at 20.
  CHECK(starts8(Finder::kMobile, "call +6281234567 or 081234567 now") == V({5, 6, 20}));
  CHECK(starts8(Finder::kMobile, "08123456") == V{});  // too short for any match
}

TEST_CASE("card: decimals at a boundary with thirteen decimals ahead in the run") {
  CHECK(starts8(Finder::kCard, "pay 4111 1111 1111 1111 now") == V({4}));
  // The run after x has no boundary before it, and "12 34" is too short.
  CHECK(starts8(Finder::kCard, "x4111111111111111 12 34") == V{});
  CHECK(starts(Finder::kCard, U"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660 123") == V({0}));
  // A word character precedes each run, "_" or é, so neither has a boundary.
  CHECK(starts(Finder::kCard, U"_1234567890123 é1234567890123") == V{});
}

TEST_CASE("ipv4: a decimal at a boundary with a dot among the next three") {
  // In 1234 none of the three units after the first decimal is a dot, and its later decimals have
  // no boundary.
  CHECK(starts8(Finder::kIpv4, "from 10.0.0.1 and 1234.5.6.7") == V({5}));
  CHECK(starts8(Finder::kIpv4, "1.2.3.4.5.6") == V({0, 2, 4}));
  CHECK(starts8(Finder::kIpv4, "a10.0.0.1") == V{});
  CHECK(starts(Finder::kIpv4, U"\u0661.\u0662.\u0663.\u0664") == V({0}));
}

TEST_CASE("nik: a boundary n before i or o, up to sixteen before sixteen decimals") {
  // The case is ignored, so "N" at 0 qualifies.
  CHECK(starts8(Finder::kNikContext, "NIK: 1234567890123456") == V({0}));
  // "n" before "o" qualifies at 0. The later "nik" has only three decimals after it.
  CHECK(starts8(Finder::kNikContext, "no_ktp 1234567890123456 nik 123") == V({0}));
  // The dotless ı (U+0131) is taken after "n" in place of i.
  CHECK(starts(Finder::kNikContext, U"N\u0131k 1234567890123456") == V({0}));
  // The "n" in "unik" follows a word character, so it has no boundary.
  CHECK(starts8(Finder::kNikContext, "unik 1234567890123456") == V{});
  CHECK(starts8(Finder::kNikContext, "nik 123456789012345") == V{});
  // Thirteen dots and two spaces put more than sixteen characters between the word and the
  // decimals.
  CHECK(starts8(Finder::kNikContext, "nik ............. 1234567890123456") == V{});
}
