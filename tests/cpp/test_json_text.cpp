// JSON texts read as scalar tokens: validity as Python's json reads JSON
// (RFC 8259 and its non-finite numbers), token places and roles, string
// decoding as Python's json decodes, and quoting back.
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "json_text.hpp"

using namespace oxlo::algo::json;

namespace {

// The text is copied into uint8_t code units, so Scanner reads it as bytes.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

bool valid(std::string_view s) {
  Scanner sc;
  std::vector<uint8_t> b = bytes(s);
  return sc.scan(b.data(), b.size());
}

// "kind:text" per token, with n for a member's name and m for a member's
// value, e for an escaped string.
std::vector<std::string> tokens(std::string_view s) {
  // A fresh Scanner is used on each call, so no tokens from an earlier scan remain.
  Scanner sc;
  std::vector<uint8_t> b = bytes(s);
  std::vector<std::string> out;
  // An invalid text yields a single marker entry, so it can never equal an expected token list.
  if (!sc.scan(b.data(), b.size())) return {"<invalid>"};
  for (const Token& t : sc.tokens()) {
    // The kind letters are s for string, d for number, and l for the literals true, false and
    // null. For example, a 1 that follows a name prints as "dm:1".
    std::string one = t.kind == Kind::kString ? "s" : t.kind == Kind::kNumber ? "d" : "l";
    if (t.name) one += "n";
    if (t.member) one += "m";
    if (t.escaped) one += "e";
    // begin and end are code-unit offsets with end exclusive. Cutting the original view with them
    // gives the raw token, quotes and escapes included.
    out.push_back(one + ":" + std::string(s.substr(t.begin, t.end - t.begin)));
  }
  return out;
}

std::vector<uint32_t> decoded(std::string_view s) {
  Scanner sc;
  std::vector<uint8_t> b = bytes(s);
  std::vector<uint32_t> out;
  // The result must be exactly one scalar token. Otherwise the value 0xFFFFFFFF, which lies above
  // U+10FFFF, is returned and matches no real decoding.
  if (!sc.scan(b.data(), b.size()) || sc.tokens().size() != 1) return {0xFFFFFFFF};
  // decode reads the token's span of code units from b and appends the resulting code points to
  // out.
  decode(b.data(), sc.tokens()[0], out);
  return out;
}

std::vector<uint32_t> cps(std::u32string_view s) { return {s.begin(), s.end()}; }

std::u32string quoted(std::u32string_view s) {
  std::vector<uint32_t> in = cps(s), out;
  // quote appends the escaped text wrapped in its double quotes to out.
  quote(in.data(), in.size(), out);
  return {out.begin(), out.end()};
}

}  // namespace

TEST_CASE("json: documents of every shape are valid") {
  // Duplicate names and numbers beyond double range, such as 1e400, are still valid text.
  for (std::string_view s : {"0", "-0", "12", "-1.5e+10", "1E-2", "0.25", "true", "false", "null", "\"\"",
                             "\"a b\"", "[]", "{}", " [ ] ", "\t\n\r{\"a\":1}\r\n", "[1,[2,{}],{\"b\":[]}]",
                             "{\"a\":{\"b\":{\"c\":null}}}", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\ude00\"]",
                             "{\"a\":1,\"a\":2}", "[1e400, -123456789012345678901234567890]"})
    CHECK(valid(s));
}

TEST_CASE("json: NaN, Infinity and -Infinity stand wherever a value may") {
  for (std::string_view s : {"NaN", "Infinity", "-Infinity", " NaN\n", "[NaN]", "[NaN,Infinity,-Infinity]",
                             "{\"a\":NaN}", "{\"a\": [1, {\"b\": -Infinity}], \"c\": Infinity}",
                             "[[[-Infinity]],{\"x\":{\"y\":NaN}}]", "{\"NaN\": \"Infinity\"}"})
    CHECK(valid(s));
  // Never as a name, inside another token, or spelled otherwise.
  for (std::string_view s :
       {"nan", "NAN", "-NaN", "+NaN", "+Infinity", "infinity", "-infinity", "INFINITY", "Inf", "-Inf", "inf", "Na",
        "Infinit", "-", "--Infinity", "- Infinity", "-0Infinity", "NaNa", "NaN1", "NaN.5", "Infinityx", "Infinity1",
        "-Infinity.0", "Infinitye5", "1NaN", "-1Infinity", "1eNaN", "trueNaN", "nullInfinity", "NaNtrue",
        "\"a\"NaN", "[NaN NaN]", "[NaN,]", "[-NaN]", "[+Infinity]", "{NaN: 1}", "{\"a\": 1, Infinity: 2}",
        "{\"a\" NaN}", "{\"a\":NaN,}", "{-Infinity:1}", "[tNaN]", "NaN,"})
    CHECK(!valid(s));
  // The non-finite words are number tokens. -Infinity after a name is marked as a member value
  // (m); the bare NaN and Infinity in the array are not.
  CHECK((tokens("[NaN, {\"a\": -Infinity}, Infinity]") ==
         std::vector<std::string>{"d:NaN", "sn:\"a\"", "dm:-Infinity", "d:Infinity"}));
}

TEST_CASE("json: what Python's json does not read is not valid") {
  // Rejected cases include a byte-order mark, a leading zero, raw control characters in strings,
  // trailing content, and two top-level values.
  for (std::string_view s :
       {"", " ", "[", "]", "{", "}", "[1,]", "{\"a\":1,}", "[,1]", "01", "-", "+1", "1.", ".5", "1e", "1e+", "-a",
        "tru", "nul", "nulls", "True", "\"a", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"",
        "\"\\\"", "\"a\nb\"", "\"\t\"", "{1:2}", "{\"a\" 1}", "{\"a\":}", "{\"a\"}", "[1 2]", "1 2", "{}{}", "[]]",
        "[1]x", "'a'", "\xef\xbb\xbf[]", "[\"a\"\"b\"]", "{\"a\":1 \"b\":2}", "[1,,2]"})
    CHECK(!valid(s));
}

TEST_CASE("json: any depth is read without recursion") {
  // Two million nested arrays would exhaust the stack of a recursive reader. Dropping the final
  // "]" leaves one container open, so that text is invalid.
  const size_t depth = 2'000'000;
  std::string deep = std::string(depth, '[') + "\"x\"" + std::string(depth, ']');
  CHECK(valid(deep));
  CHECK(!valid(deep.substr(0, deep.size() - 1)));
  std::string objects;
  for (size_t k = 0; k < depth / 8; ++k) objects += "{\"a\":";
  objects += "1" + std::string(depth / 8, '}');
  // Containers give no tokens. With depth/8 = 250000 objects there are 250000 names plus the one
  // value 1, so depth/8 + 1 tokens.
  CHECK(tokens(objects).size() == depth / 8 + 1);
}

TEST_CASE("json: tokens in text order with their roles") {
  // The escaped name gets "sne", the null after "d" gets "lm", and the empty {} after "e" adds
  // nothing.
  CHECK((tokens("{\"a\": \"x\", \"b\\u0063\": [1, true, {\"d\": null}], \"e\": {}}") ==
         std::vector<std::string>{"sn:\"a\"", "sm:\"x\"", "sne:\"b\\u0063\"", "d:1", "l:true", "sn:\"d\"", "lm:null",
                                  "sn:\"e\""}));
  CHECK((tokens(" [-0.5e3 , \"k\" ] ") == std::vector<std::string>{"d:-0.5e3", "s:\"k\""}));
  CHECK((tokens("\"top\"") == std::vector<std::string>{"s:\"top\""}));
  // Repeated names are kept, each with its own value, in text order.
  CHECK((tokens("{\"a\":1,\"a\":2}") == std::vector<std::string>{"sn:\"a\"", "dm:1", "sn:\"a\"", "dm:2"}));
}

TEST_CASE("json: wide texts read alike") {
  // In UTF-16 the emoji is a surrogate pair inside the string. The object still gives just the
  // name and that string.
  std::u16string s16 = u"{\"\u00e9\u4e2d\": [\"\U0001F600\"]}";
  std::vector<uint16_t> w16(s16.begin(), s16.end());
  Scanner sc;
  CHECK(sc.scan(w16.data(), w16.size()) && sc.tokens().size() == 2);
  std::u32string s32 = U"[\"\U0001F600\", 1]";
  std::vector<uint32_t> w32 = cps(s32);
  // In UTF-32 each code point is one unit: [ at 0, " at 1, the emoji at 2, " at 3, the comma at 4
  // and the space at 5, so 1 begins at 6.
  CHECK(sc.scan(w32.data(), w32.size()) && sc.tokens().size() == 2 && sc.tokens()[1].begin == 6);
  std::vector<uint32_t> out;
  // A string with no escapes decodes to its code points unchanged.
  decode(w32.data(), sc.tokens()[0], out);
  CHECK(out == cps(U"\U0001F600"));
  // A code point above U+FFFF outside a string is no JSON.
  w32 = cps(U"[1]\U0001F600");
  CHECK(!sc.scan(w32.data(), w32.size()));
}

TEST_CASE("json: decoding resolves escapes as Python's json does") {
  CHECK(decoded("\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"") == cps(U"a\"b\\c/d\b\f\n\r\t"));
  CHECK(decoded("\"\\u0067hp_\\u00E9\"") == cps(U"ghp_\u00e9"));
  CHECK(decoded("\"\\ud83d\\ude00\"") == cps(U"\U0001F600"));
  // Lone surrogates stay code units of their own.
  CHECK(decoded("\"\\ud83d\"") == (std::vector<uint32_t>{0xD83D}));
  CHECK(decoded("\"\\ude00\\ud83d\"") == (std::vector<uint32_t>{0xDE00, 0xD83D}));
  CHECK(decoded("\"\\ud83dx\\ude00\"") == (std::vector<uint32_t>{0xD83D, 'x', 0xDE00}));
  // The first high surrogate has no low one after it, so it stays alone. The second joins the
  // following low surrogate into U+1F600.
  CHECK(decoded("\"\\ud83d\\ud83d\\ude00\"") == (std::vector<uint32_t>{0xD83D, 0x1F600}));
  CHECK(decoded("\"\\ud83d\\n\"") == (std::vector<uint32_t>{0xD83D, '\n'}));
}

TEST_CASE("json: quoting escapes only what it must") {
  CHECK(quoted(U"plain \u00e9\U0001F600") == U"\"plain \u00e9\U0001F600\"");
  // The solidus is left as it is, while the quote, backslash and five control characters get their
  // short escapes.
  CHECK(quoted(U"a\"b\\c\b\f\n\r\t/") == U"\"a\\\"b\\\\c\\b\\f\\n\\r\\t/\"");
  CHECK(quoted(std::u32string(1, U'\x01') + U"\x1f") == U"\"\\u0001\\u001f\"");
  std::u32string lone = {0xD800, 'x', 0xDFFF};
  CHECK(quoted(lone) == U"\"\\ud800x\\udfff\"");
  CHECK(quoted(U"") == U"\"\"");
}

TEST_CASE("json: a quoted text decodes back to itself") {
  std::vector<std::u32string> texts = {U"", U"a\"\\\n\x01", U"\U0001F600 \u00e9", {0xD83D, 0xDE00}, {0xDE00}};
  for (const std::u32string& s : texts) {
    std::u32string q = quoted(s);
    std::vector<uint32_t> text = cps(q), out;
    Scanner sc;
    CHECK(sc.scan(text.data(), text.size()) && sc.tokens().size() == 1);
    decode(text.data(), sc.tokens()[0], out);
    // A quoted surrogate pair reads back as the one code point it spells.
    std::vector<uint32_t> want = cps(s);
    // The two-unit surrogate input reads back as the single code point U+1F600, so the expected
    // value changes for that case only.
    if (s == std::u32string{0xD83D, 0xDE00}) want = {0x1F600};
    CHECK(out == want);
  }
}
