// One-pass replacement of many needles.
#include <string>

#include "check.hpp"
#include "multi_replace.hpp"

using oxlo::algo::multi_replace::Replacer;

namespace {

std::string replaced(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view text) {
  return Replacer(pairs).apply(text);
}

}  // namespace

TEST_CASE("multi_replace: every occurrence, left to right, not searched again") {
  CHECK(replaced({{"'s3cret'", "'[R]'"}}, "Invalid 's3cret' and 's3cret'") == "Invalid '[R]' and '[R]'");
  CHECK(replaced({{"aa", "a"}}, "aaaaa") == "aaa");
  CHECK(replaced({{"ab", "abab"}}, "abab") == "abababab");
  CHECK(replaced({{"x", "y"}}, "") == "");
  CHECK(replaced({}, "text") == "text");
  CHECK(replaced({{"", "never"}}, "text") == "text");
}

TEST_CASE("multi_replace: the longest needle where several start, leftmost first") {
  CHECK(replaced({{"ab", "1"}, {"abc", "2"}}, "abcab") == "21");
  CHECK(replaced({{"bc", "1"}, {"abc", "2"}}, "abc") == "2");
  // An earlier start wins over a longer needle starting inside it.
  CHECK(replaced({{"ab", "1"}, {"bcde", "2"}}, "abcde") == "1cde");
  // A needle that is a suffix of another still matches on its own.
  CHECK(replaced({{"hello", "H"}, {"llo", "L"}}, "hello yello") == "H yeL");
  // Of equal needles the first pair counts.
  CHECK(replaced({{"k", "1"}, {"k", "2"}}, "kk") == "11");
}

TEST_CASE("multi_replace: bytes of any value, failure links across shared prefixes") {
  CHECK(replaced({{std::string("\xff\x00", 2), "_"}}, std::string("a\xff\x00" "b", 4)) == "a_b");
  CHECK(replaced({{"abab", "X"}, {"bac", "Y"}}, "ababac") == "Xac");
  CHECK(replaced({{"abab", "X"}, {"bac", "Y"}}, "abac") == "aY");
  CHECK(replaced({{"aab", "X"}}, "aaab") == "aX");
}

TEST_CASE("multi_replace: many needles over a long text, one pass") {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 20000; i++) pairs.push_back({"'v" + std::to_string(i) + "'", "'[R]'"});
  std::string text;
  for (int i = 0; i < 20000; i += 997) text += "x 'v" + std::to_string(i) + "' ";
  std::string expected;
  for (int i = 0; i < 20000; i += 997) expected += "x '[R]' ";
  CHECK(Replacer(pairs).apply(text) == expected);
}
