// Many needles replaced in one pass: the header values a refused request's
// text may quote, taken out in time linear in the text and the needles
// together, however many there are.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace oxlo::algo::multi_replace {

// Built once from (needle, replacement) pairs of bytes; an empty needle is
// ignored, and of equal needles the first pair counts. `apply` replaces,
// left to right, every non-overlapping occurrence, the longest needle where
// several start at one place; replaced bytes are not searched again.
class Replacer {
 public:
  explicit Replacer(const std::vector<std::pair<std::string, std::string>>& pairs);
  bool empty() const { return replacements_.empty(); }
  std::string apply(std::string_view text) const;

 private:
  struct Node {
    int fail = 0;
    int needle = -1;   // the needle this node spells, if any
    int longest = -1;  // the longest needle that is a suffix of what it spells, if any
  };
  int step(int node, unsigned char byte) const;

  std::vector<Node> nodes_;
  std::unordered_map<unsigned long long, int> edges_;  // (node << 8 | byte) -> node
  std::vector<std::string> replacements_;
  std::vector<size_t> lengths_;
};

}  // namespace oxlo::algo::multi_replace
