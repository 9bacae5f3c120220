// The directives of plain printf-style formats.
#include <string>
#include <string_view>

#include "check.hpp"
#include "percent_format.hpp"

using namespace oxlo::algo::percent_format;

namespace {

// "kind@at" for each directive, or "not plain".
std::string read(std::u32string_view s) {
  Directives d;
  if (!plain_directives(s.data(), s.size(), d)) return "not plain";
  std::string out;
  // Each directive is shown as its kind and code-point offset. The number in parentheses counts
  // conversions, and %% is not one.
  for (int i = 0; i < d.count; i++) out += std::string(1, d.items[i].kind) + "@" + std::to_string(d.items[i].at) + " ";
  return out + "(" + std::to_string(d.conversions) + ")";
}

}  // namespace

TEST_CASE("percent format: plain directives in order") {
  CHECK(read(U"") == "(0)");
  CHECK(read(U"no directives") == "(0)");
  CHECK(read(U"order %s done in %d ms") == "s@6 d@17 (2)");
  // %i is reported with kind d, and %% is a directive with kind %.
  CHECK(read(U"%i%%%s") == "d@0 %@2 s@4 (2)");
  CHECK(read(U"100%% sure") == "%@3 (0)");
  // Offsets are in code points, so é and the emoji take one place each and %s is at 3.
  CHECK(read(U"\u00e9\U0001F600 %s") == "s@3 (1)");
}

TEST_CASE("percent format: anything else is not plain") {
  for (std::u32string_view s : {U"%", U"end %", U"%(key)s", U"%5s", U"%-d", U"%.2f", U"%r", U"%x", U"%ld", U"% d",
                                U"%%%", U"%\u0073\u0301 %z"})
    CHECK(read(s) == "not plain");
}

TEST_CASE("percent format: at most kMaxDirectives") {
  std::u32string s;
  for (int i = 0; i < kMaxDirectives; i++) s += U"%s";
  CHECK(read(s) != "not plain");
  // %% takes a slot of its own, so one more than kMaxDirectives directives makes the text not
  // plain.
  CHECK(read(s + U"%%") == "not plain");
}
