// Nesting depth of JSON texts and regular expressions, as a recursive reader enters it.
#include <string>
#include <string_view>

#include "check.hpp"
#include "nesting.hpp"

using namespace oxlo::algo;

namespace {

std::size_t depth(std::string_view s) { return json_nesting_depth(s.data(), s.size()); }

}  // namespace

TEST_CASE("json depth: scalars, flat and nested containers") {
  CHECK(depth("") == 0);
  CHECK(depth("\"a\"") == 0);
  CHECK(depth("[]") == 1);
  CHECK(depth("[1, {\"a\": [2]}, []]") == 3);
  CHECK(depth("[[]] [[[]]]") == 3);
}

TEST_CASE("json depth: brackets in strings, escaped quotes included, do not count") {
  CHECK(depth("[\"[[[{{{\"]") == 1);
  CHECK(depth("[\"\\\"[[[\", \"\\\\\", [0]]") == 2);
}

TEST_CASE("json depth: unclosed openers count, stray closers stop at zero") {
  CHECK(depth(std::string(5000, '[')) == 5000);
  CHECK(depth("]]]}}[") == 1);
  CHECK(depth("{\"a\": [") == 2);
}

TEST_CASE("json depth: wide code units") {
  std::u32string s = U"[{\"\u00e9[\": [1]}]";
  CHECK(json_nesting_depth(s.data(), s.size()) == 3);
}

namespace {

std::size_t groups(std::string_view s) { return regex_nesting_depth(s.data(), s.size()); }

}  // namespace

TEST_CASE("regex depth: groups, escapes and classes") {
  CHECK(groups("abc") == 0);
  CHECK(groups("(a)(b)") == 1);
  CHECK(groups("(?:a|(b(c)))") == 3);
  CHECK(groups("\\(\\(a") == 0);
  CHECK(groups("[(((]") == 0);
  CHECK(groups("[]((]") == 0);
  CHECK(groups("[^]((](x)") == 1);
  CHECK(groups("[\\]((]") == 0);
}

TEST_CASE("regex depth: unclosed groups count, stray closers stop at zero") {
  CHECK(groups(std::string(300, '(')) == 300);
  CHECK(groups("))(") == 1);
}
