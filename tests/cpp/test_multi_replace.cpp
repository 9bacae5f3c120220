// One-pass replacement of many needles.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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
  // Of five a's, "aa" is taken twice and the last "a" is left, so the result has three.
  CHECK(replaced({{"aa", "a"}}, "aaaaa") == "aaa");
  // The inserted "abab" is not scanned again, so it cannot produce more matches.
  CHECK(replaced({{"ab", "abab"}}, "abab") == "abababab");
  CHECK(replaced({{"x", "y"}}, "") == "");
  CHECK(replaced({}, "text") == "text");
  // An empty needle never matches, so it cannot loop or insert anything.
  CHECK(replaced({{"", "never"}}, "text") == "text");
}

TEST_CASE("multi_replace: the longest needle where several start, leftmost first") {
  // At 0 the longer "abc" wins and becomes 2. At 3, "ab" becomes 1.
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
  // "abab" matches at 0 before "bac" could start at 1, leaving "ac".
  CHECK(replaced({{"abab", "X"}, {"bac", "Y"}}, "ababac") == "Xac");
  // "abab" fails at the third byte. Falling back to the shared "ba" lets "bac" match from 1.
  CHECK(replaced({{"abab", "X"}, {"bac", "Y"}}, "abac") == "aY");
  // After "aa" meets a third "a", the walk falls back one byte and then finds "aab" starting at 1.
  CHECK(replaced({{"aab", "X"}}, "aaab") == "aX");
}

TEST_CASE("multi_replace: many needles over a long text, one pass") {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Only every 997th needle appears in the text, each set off by spaces and quotes.
  for (int i = 0; i < 20000; i++) pairs.push_back({"'v" + std::to_string(i) + "'", "'[R]'"});
  std::string text;
  for (int i = 0; i < 20000; i += 997) text += "x 'v" + std::to_string(i) + "' ";
  std::string expected;
  for (int i = 0; i < 20000; i += 997) expected += "x '[R]' ";
  CHECK(Replacer(pairs).apply(text) == expected);
}

namespace {

// The plain definition: at each place, the longest needle starting there
// (its first pair), else the byte itself.
std::string replaced_naively(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view text) {
  // The loop tries every pair at every place, so it costs text length times needle bytes and
  // serves only as the reference.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& pair : pairs)
      if (!pair.first.empty() && text.substr(i).starts_with(pair.first) &&
          (!best || pair.first.size() > best->first.size()))
        best = &pair;
    if (best) {
      out += best->second;
      i += best->first.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// A deterministic stream of pseudo-random numbers.
struct Random {
  unsigned long long state;
  // The state advances as a 64-bit linear congruential step that wraps on overflow. Its top 31
  // bits, reduced modulo bound, are returned, so bound must not be zero.
  unsigned next(unsigned bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>((state >> 33) % bound);
  }
  std::string text(size_t size, const char* alphabet, unsigned letters) {
    // Only the first letters characters of alphabet are drawn.
    std::string s;
    for (size_t i = 0; i < size; i++) s.push_back(alphabet[next(letters)]);
    return s;
  }
};

}  // namespace

TEST_CASE("multi_replace: random needle sets over few letters agree with the plain definition") {
  // Few letters make needles overlap, nest and share prefixes and suffixes,
  // so every failure link and tie is exercised.
  Random random{42};
  for (int round = 0; round < 3000; round++) {
    // One to three letters from "a", "b" and the byte 0xFF.
    unsigned letters = 1 + random.next(3);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (unsigned n = random.next(8); n-- > 0;)
      pairs.push_back({random.text(random.next(7), "ab\xff", letters), std::to_string(pairs.size())});
    std::string text = random.text(random.next(60), "ab\xff", letters);
    Replacer replacer(pairs);
    CHECK(replacer.apply(text) == replaced_naively(pairs, text));
    // empty() is true exactly when every needle is empty, including when there are no pairs.
    CHECK(replacer.empty() == std::all_of(pairs.begin(), pairs.end(), [](auto& p) { return p.first.empty(); }));
  }
}

TEST_CASE("multi_replace: a megabyte of needles is held in a few bytes per needle byte") {
  Random random{7};
  std::string value = random.text(1 << 20, "abcdefghijklmnopqrstuvwxyz0123456789+/", 38);
  std::vector<std::string> shared;  // many needles with one long common part
  // 4096 needles share a 200-byte head and differ only in their decimal tail.
  for (int i = 0; i < 4096; i++) shared.push_back(value.substr(0, 200) + std::to_string(i));
  struct Shape {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  std::vector<Shape> shapes = {
      {"one value", {{value, "[R]"}}},
      {"a value in its two quoted forms", {{"'" + value + "'", "'[R]'"}, {"b'" + value + "'", "b'[R]'"}}},
      {"two unrelated values", {{value, "[R]"}, {random.text(1 << 20, "xyz", 3), "[S]"}}},
      {"many values sharing a prefix", {}},
      {"more values than 16-bit node distances allow", {}},
  };
  for (const std::string& needle : shared) shapes[3].pairs.push_back({needle, "[R]"});
  // 40000 random needles of 24 bytes drawn from six letters.
  for (int i = 0; i < 40000; i++) shapes[4].pairs.push_back({random.text(24, "abcdef", 6), "[R]"});
  for (const Shape& shape : shapes) {
    size_t needle_bytes = 0;
    for (const auto& pair : shape.pairs) needle_bytes += pair.first.size();
    Replacer replacer(shape.pairs);
    // For example, a single one-megabyte needle must fit in under 20 MiB.
    CHECK(replacer.memory_bytes() < 20 * needle_bytes);
    const std::string& needle = shape.pairs.back().first;
    // The needle, and then all of it but its ends.
    std::string inner = needle.substr(1, needle.size() - 2);
    CHECK(replacer.apply("x" + needle + "y" + inner) == "x" + shape.pairs.back().second + "y" + inner);
  }
}

TEST_CASE("multi_replace: more needles than 16-bit node distances allow agree with the plain definition") {
  Random random{3};
  std::vector<std::pair<std::string, std::string>> pairs;
  // The text also contains d, which no needle holds, so the walk restarts from the root at each d.
  for (int i = 0; i < 40000; i++) pairs.push_back({random.text(1 + random.next(6), "abc", 3), std::to_string(i)});
  std::string text = random.text(400, "abcd", 4);
  CHECK(Replacer(pairs).apply(text) == replaced_naively(pairs, text));
}

TEST_CASE("multi_replace: failure links to nodes past the first 2^16") {
  // Periodic needles link each deep node to the one a period shallower.
  std::string a(70000, 'a'), xyz;
  for (int i = 0; i < 25000; i++) xyz += "xyz";
  // The text has 70001 a's, then b, then 69999 a's. The run at 0 is replaced, and the 69999 a's
  // after b are too few to match.
  CHECK(replaced({{a, "[A]"}}, a + "a" + "b" + a.substr(1)) == "[A]ab" + a.substr(1));
  CHECK(replaced({{a, "[A]"}, {"ab", "[B]"}}, "a" + a + "b") == "[A][B]");
  CHECK(replaced({{xyz, "[X]"}}, xyz + "xyz") == "[X]xyz");
  // No xyz run starts at 0 or 1, because of the leading "xy". The run starting at 2 becomes [X],
  // and "zxy" follows as [Z].
  CHECK(replaced({{xyz, "[X]"}, {"zxy", "[Z]"}}, "xy" + xyz + "zxy") == "xy[X][Z]");
}
