// Many needles replaced in one pass: the header values a refused request's
// text may quote, taken out in time linear in the text and the needles
// together, however many there are, and held in a few bytes per needle byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxlo::algo::multi_replace {

// Built once from (needle, replacement) pairs of bytes; an empty needle is
// ignored, and of equal needles the first pair counts. `apply` replaces,
// left to right, every non-overlapping occurrence, the longest needle where
// several start at one place; replaced bytes are not searched again.
class Replacer {
 public:
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
  // Needle bytes beyond this do not fit the 32-bit node numbers: such a
  // replacer holds nothing and `apply` gives an empty text, never the text
  // with a needle left in it.
  static constexpr size_t kMaxNeedleBytes = UINT32_MAX - 1;

  explicit Replacer(const Pairs& pairs);
  explicit Replacer(const std::vector<std::pair<std::string, std::string>>& pairs);
  bool empty() const { return !too_large_ && lengths_.empty(); }
  std::string apply(std::string_view text) const;
  // The heap bytes the replacer holds once built.
  size_t memory_bytes() const;

 private:
  using Index = uint32_t;
  static constexpr Index kNone = UINT32_MAX;

  Index child(Index node, unsigned char byte) const;
  Index step(Index node, unsigned char byte) const;

  // A trie of the needles reversed, its nodes numbered breadth first, so the
  // children of node v are the nodes first_child_[v] .. first_child_[v + 1] - 1,
  // in increasing order of label_.
  std::vector<unsigned char> label_;  // the byte on the edge into each node
  std::vector<Index> first_child_;    // one more entry than nodes
  std::vector<Index> fail_;           // Aho-Corasick failure links
  std::vector<Index> longest_;        // the longest needle that is a suffix of what a node spells, or kNone
  std::vector<std::string> replacements_;
  std::vector<size_t> lengths_;
  bool too_large_ = false;
};

}  // namespace oxlo::algo::multi_replace
