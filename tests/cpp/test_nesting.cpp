// Nesting depth of JSON texts and regular expressions, as a recursive reader enters it.
#include <string>
#include <string_view>

#include "check.hpp"
#include "nesting.hpp"

using namespace oxlo::algo;

namespace {

// This check repeats the JSON depth cases through nesting.hpp.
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

// verbose stands for a verbose mode set from outside the pattern.
std::size_t groups(std::string_view s, bool verbose = false) { return regex_nesting_depth(s.data(), s.size(), verbose); }

}  // namespace

TEST_CASE("regex depth: groups, escapes and classes") {
  CHECK(groups("abc") == 0);
  CHECK(groups("(a)(b)") == 1);
  // A non-capturing group counts as a level, just like a capturing one.
  CHECK(groups("(?:a|(b(c)))") == 3);
  CHECK(groups("\\(\\(a") == 0);
  CHECK(groups("[(((]") == 0);
  // A "]" right after "[" is a member of the class, so the class closes at the second "]".
  CHECK(groups("[]((]") == 0);
  // The same holds right after "[^". The later (x) then counts as one level.
  CHECK(groups("[^]((](x)") == 1);
  // An escaped "]" does not close the class.
  CHECK(groups("[\\]((]") == 0);
}

TEST_CASE("regex depth: unclosed groups count, stray closers stop at zero") {
  CHECK(groups(std::string(300, '(')) == 300);
  // Two stray ")" leave the count at zero, so the final "(" gives 1.
  CHECK(groups("))(") == 1);
}

TEST_CASE("regex depth: comments do not count, and hide nothing after them") {
  // The comment ends at its first ")". The "[" inside it opens no class.
  CHECK(groups("(?#[)((a))") == 2);
  CHECK(groups("(?#a\\)[)((a))") == 2);  // an escaped ) does not end the comment
  // "(?#((()" ends at its first ")", and only (a) counts.
  CHECK(groups("(?#((()(a)") == 1);
  CHECK(groups("#[\n((a))", true) == 2);
  CHECK(groups("#))\n((a))", true) == 2);
  CHECK(groups("#a\\\n[\n((a))", true) == 2);  // an escaped newline does not end it
  // In "[#]" the # is a class member, so the "(" after it opens a group, and the # after that
  // starts a comment.
  CHECK(groups("[#](#[\n(a))", true) == 2);      // a # in a class is a member
}

TEST_CASE("regex depth: without the verbose flag a # is a character") {
  // Without verbose, the "[" after # opens a class that holds everything up to the final "]".
  CHECK(groups("#[\n((a))]") == 0);
  CHECK(groups("#(\n((a))") == 3);
}

TEST_CASE("regex depth: inline verbose flags, global and scoped") {
  CHECK(groups("(?x)#[\n((a))") == 2);
  CHECK(groups("(?ix)#)\n((a))") == 2);
  CHECK(groups("(?x:#[\n(a))") == 2);
  // The depth of 2 comes from (?x:(b)). After it, # is literal, and "[" opens a class that runs to
  // the end.
  CHECK(groups("(?x:(b))#[\n((a))") == 2);      // verbose ends with its group
  // With -x, the # is literal and "[" opens a class through "]", so only the outer group counts.
  CHECK(groups("(?-x:#[\n(a)])", true) == 1);   // and is turned off within one
  CHECK(groups("(?i-x:(#)(a))", true) == 2);
}

TEST_CASE("regex depth: a conditional counts its group reference") {
  // The (1) reference counts as one level inside the conditional, giving 2.
  CHECK(groups("(a)(?(1)b|c)") == 2);
}
