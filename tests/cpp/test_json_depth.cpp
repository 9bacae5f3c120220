// Nesting depth of JSON texts, as a recursive decoder would enter it.
#include <string>
#include <string_view>

#include "check.hpp"
#include "json_depth.hpp"

using namespace oxlo::algo;

namespace {

// The helper hands a narrow view's data and length to the templated depth function.
std::size_t depth(std::string_view s) { return json_nesting_depth(s.data(), s.size()); }

}  // namespace

TEST_CASE("json depth: scalars, flat and nested containers") {
  CHECK(depth("") == 0);
  CHECK(depth("\"a\"") == 0);
  CHECK(depth("[]") == 1);
  CHECK(depth("[1, {\"a\": [2]}, []]") == 3);
  // The result is the maximum over the whole text, not a sum: the second top-level value reaches
  // three levels.
  CHECK(depth("[[]] [[[]]]") == 3);
}

TEST_CASE("json depth: brackets in strings, escaped quotes included, do not count") {
  CHECK(depth("[\"[[[{{{\"]") == 1);
  CHECK(depth("[\"\\\"[[[\", \"\\\\\", [0]]") == 2);
}

TEST_CASE("json depth: unclosed openers count, stray closers stop at zero") {
  CHECK(depth(std::string(5000, '[')) == 5000);
  // Closers never push the count below zero, so after "]]]}}" the final "[" still reaches 1.
  CHECK(depth("]]]}}[") == 1);
  CHECK(depth("{\"a\": [") == 2);
}

TEST_CASE("json depth: wide code units") {
  // This uses 32-bit code units. The é and the "[" both sit inside the name string, so only [, {
  // and [ count.
  std::u32string s = U"[{\"\u00e9[\": [1]}]";
  CHECK(json_nesting_depth(s.data(), s.size()) == 3);
}
