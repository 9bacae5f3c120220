/*
 * These tests check the PII finders and the masking cascade on a Text built one code point at a
 * time with class bits. run collects each found Span's code points. cascade gives a finder's spans
 * to replace_cascade, which keeps keep code points at each end of a value and puts mask between
 * them; for example, 0812345678 with keep 4 becomes 0812******5678. If no replacement happens, the
 * input is returned as it is.
 */
#include <string>
#include <vector>

#include "check.hpp"
#include "pii_scan.hpp"

using namespace oxlo::algo::pii;

namespace {

// Classes for the code points these tests use; the library takes them from
// the interpreter's Unicode database.
uint8_t classes(char32_t c) {
  if (c >= '0' && c <= '9') return kDecimal | kWord;
  if (c >= 0x660 && c <= 0x669) return kDecimal | kWord;  // Arabic-Indic digits
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == 0xE9) return kWord;
  if (c == 0xB2) return kWord;  // superscript two: a digit, not a decimal
  // The unit separator U+001F, no-break space and ideographic space count as spaces as well.
  if (c == ' ' || c == '\t' || c == 0xA0 || c == 0x1F || c == 0x3000) return kSpace;
  return 0;
}

Text text(const std::u32string& s) {
  Text t;
  // push stores each code point together with its class bits. The two sequences stay the same
  // length.
  for (char32_t c : s) t.push(c, classes(c));
  return t;
}

std::vector<std::u32string> found(const Text& t, const std::vector<Span>& spans) {
  std::vector<std::u32string> out;
  // Span offsets are in code points, with end exclusive.
  for (const Span& s : spans) out.push_back(t.cp.substr(s.begin, s.end - s.begin));
  return out;
}

using Finder = std::vector<Span> (*)(const Text&);
std::vector<std::u32string> run(Finder f, const std::u32string& s) {
  Text t = text(s);
  return found(t, f(t));
}

std::u32string cascade(const std::u32string& s, Finder f, size_t keep, const std::u32string& mask) {
  Text t = text(s), out;
  // The original text is returned when replace_cascade reports that it changed nothing.
  return replace_cascade(t, f(t), keep, mask, out) ? out.cp : t.cp;
}

using V = std::vector<std::u32string>;

}  // namespace

TEST_CASE("ktp: pair rule, trailing ASCII alnum, Unicode digits") {
  CHECK(run(find_ktp, U"id 3201010112345678 ok") == V{U"3201010112345678"});
  CHECK(run(find_ktp, U"3201010100345678").empty());  // pair 00
  // Pairs 00 and 32 are rejected here, and 71 is accepted in the next check.
  CHECK(run(find_ktp, U"3201010132345678").empty());  // pair 32
  CHECK(run(find_ktp, U"3201010171345678") == V{U"3201010171345678"});
  CHECK(run(find_ktp, U"3201010112345678a").empty());
  CHECK(run(find_ktp, U"x3201010112345678") == V{U"3201010112345678"});
  // No boundary is needed in front: the seventeen-digit run yields its last sixteen digits.
  CHECK(run(find_ktp, U"93201010112345678") == V{U"3201010112345678"});
  // (?![a-zA-Z0-9]) is ASCII: a following accented letter does not stop it.
  CHECK(run(find_ktp, U"3201010112345678\u00e9") == V{U"3201010112345678"});
  // Unicode decimals count for \d but not inside the ASCII pair.
  CHECK(run(find_ktp, U"\u0663\u06620101011234567\u0660") == V{U"\u0663\u06620101011234567\u0660"});
  CHECK(run(find_ktp, U"32010101\u06612345678").empty());
}

TEST_CASE("npwp: shape and word boundary") {
  CHECK(run(find_npwp, U"npwp 01.234.567.8-901.234.") == V{U"01.234.567.8-901.234"});
  CHECK(run(find_npwp, U"01.234.567.8-901.234_").empty());
  CHECK(run(find_npwp, U"01.234.567.8-901.234\u00e9").empty());
  CHECK(run(find_npwp, U"01.234.567.8-901.2345").empty());
  CHECK(run(find_npwp, U"x01.234.567.8-901.234") == V{U"01.234.567.8-901.234"});
}

TEST_CASE("phone, unbroken: prefixes, lookbehind, digit count") {
  CHECK(run(find_phone_unbroken, U"call +6281234567890 now") == V{U"+6281234567890"});
  CHECK(run(find_phone_unbroken, U"0812345678") == V{U"0812345678"});
  CHECK(run(find_phone_unbroken, U"62812345678") == V{U"62812345678"});
  // The letter before "+" blocks a match from the plus sign, so the match starts at the 6.
  CHECK(run(find_phone_unbroken, U"a+6281234567890") == V{U"6281234567890"});
  CHECK(run(find_phone_unbroken, U"x081234567").empty());
  CHECK(run(find_phone_unbroken, U"08123456789012").empty());  // 12 digits after the code
  CHECK(run(find_phone_unbroken, U"0812345678a").empty());
  CHECK(run(find_phone_unbroken, U"0812345678\u0663").empty());  // followed by a word char
  CHECK(run(find_phone_unbroken, U"08123456\u06638").empty());   // [0-9] is ASCII
  // Code 35 is rejected and 36 accepted. In the second check, the number with code 079 is not
  // found.
  CHECK(run(find_phone_unbroken, U"0351234567").empty());        // code 35
  CHECK(run(find_phone_unbroken, U"0361234567 0791234567") == V{U"0361234567"});
}

TEST_CASE("phone, grouped: optional space, separators, Unicode digits and spaces") {
  CHECK(run(find_phone_grouped, U"+62 812 3456 7890") == V{U"+62 812 3456 7890"});
  CHECK(run(find_phone_grouped, U"0812-3456-7890") == V{U"0812-3456-7890"});
  CHECK(run(find_phone_grouped, U"081-234-567") == V{U"081-234-567"});
  // This mixes no-break space, ideographic space and U+001F as separators, and Arabic-Indic digits
  // within groups.
  CHECK(run(find_phone_grouped, U"0\u00a081\u0663\u3000345\x1f\u0661\u0662\u0663") ==
        V{U"0\u00a081\u0663\u3000345\x1f\u0661\u0662\u0663"});
  // Group lengths outside the accepted shape, a doubled space, or a trailing superscript two,
  // which is a word character, all reject the match.
  CHECK(run(find_phone_grouped, U"0812 3456 78901").empty());
  CHECK(run(find_phone_grouped, U"081234 3456 789").empty());
  CHECK(run(find_phone_grouped, U"0812 34567 789").empty());
  CHECK(run(find_phone_grouped, U"0  812 345 789").empty());
  CHECK(run(find_phone_grouped, U"0812 345 789\u00b2").empty());
}

TEST_CASE("email: greedy back-off and linear scan of hostile runs") {
  CHECK(run(find_email, U"mail a.b@x.co.id now") == V{U"a.b@x.co.id"});
  // The local part cannot hold "@", so the match starts after the first one.
  CHECK(run(find_email, U"a@b@c.com") == V{U"b@c.com"});
  CHECK(run(find_email, U"a@b.c") .empty());
  CHECK(run(find_email, U"a@.co") .empty());
  // The greedy domain backs off to the last label that fits, which is "co".
  CHECK(run(find_email, U"a@x.co1.d") == V{U"a@x.co"});
  CHECK(run(find_email, U"a@x.co.d1") == V{U"a@x.co"});
  CHECK(run(find_email, U"x@a.bcx@a.bc") == V{U"x@a.bcx"});
  // 20000 letters on each side of "@" with no dot must give no match without quadratic
  // back-tracking. Adding ".cc" makes the whole run one address.
  std::u32string hostile(20000, U'a');
  hostile += U"@";
  hostile += std::u32string(20000, U'b');
  CHECK(run(find_email, hostile).empty());
  CHECK(run(find_email, hostile + U".cc") == V{hostile + U".cc"});
}

TEST_CASE("replace cascade: snapshots, duplicates, nested and self-overlapping texts") {
  std::u32string six = U"******";
  // Each occurrence of the found value is masked.
  CHECK(cascade(U"a 0812345678 b 0812345678", find_phone_unbroken, 4, six) == U"a 0812******5678 b 0812******5678");
  // The found value also sits inside a longer digit run.
  CHECK(cascade(U"3201010112345678 93201010112345678", find_ktp, 2, six) == U"32******78 932******78");
  // The later, longer address keeps its extra head in front of the earlier mask.
  CHECK(cascade(U"bc@x.com abc@x.com", find_email, 2, six) == U"bc******om abc******om");
  // After one replacement the text holds a fresh occurrence straddling the tail.
  CHECK(cascade(U"ab@cd.ab@cd.ab ab@cd.ab", find_email, 2, six) == U"ab******ab******ab ab******ab");
  // The mask can be any text. Here the kept ends "01" and "34" surround it.
  CHECK(cascade(U"01.234.567.8-901.234 01.234.567.8-901.234", find_npwp, 2, U".***.***.") ==
        U"01.***.***.34 01.***.***.34");
  CHECK(cascade(U"nothing here", find_email, 2, six) == U"nothing here");
}

TEST_CASE("replace cascade: one value, self-overlapping occurrences replaced left to right") {
  Text t = text(U"ab@c.ab@c.ab@c.ab"), out;
  // Occurrences at 0, 5 and 10 overlap; str.replace takes 0 and 10.
  CHECK(replace_cascade(t, {Span{0, 7}}, 2, U"******", out));
  CHECK(out.cp == U"ab******ab@c.ab******ab");
  // The output's class bits stay aligned with its rewritten code points.
  CHECK(out.cls.size() == out.cp.size());
}
