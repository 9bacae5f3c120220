// Many needles replaced in one pass: the header values a refused request's
// text may quote, taken out in time linear in the text and the needles
// together, however many there are, and held in a few bytes per needle byte.
#pragma once
#include <bit>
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

  // The needles are read while building only.
  explicit Replacer(const Pairs& pairs);
  explicit Replacer(const std::vector<std::pair<std::string, std::string>>& pairs);
  bool empty() const { return !too_large_ && lengths_.empty(); }
  std::string apply(std::string_view text) const;
  // The heap bytes the replacer holds once built.
  size_t memory_bytes() const;

 private:
  using Index = uint32_t;
  static constexpr Index kNone = UINT32_MAX;

  // Bits with the count of set bits before any of them in constant time.
  class RankedBits {
   public:
    void push_back(bool bit);
    bool operator[](size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
    // Set bits before bit i.
    size_t rank(size_t i) const {
      return before_[i / 64] + static_cast<size_t>(std::popcount(words_[i / 64] & ((uint64_t{1} << (i % 64)) - 1)));
    }
    void shrink_to_fit();
    size_t memory_bytes() const { return words_.capacity() * sizeof(uint64_t) + before_.capacity() * sizeof(Index); }

   private:
    std::vector<uint64_t> words_;
    std::vector<Index> before_;  // set bits in the words before each word
    size_t size_ = 0;
    Index ones_ = 0;
  };

  // Failure links in 16 bits where the node linked to is among the first
  // 2^16 - 1, as the short suffixes that most links spell are, else in 32.
  class Links {
   public:
    void reserve(size_t n) { narrow_.reserve(n); }
    void push_back(Index to);
    Index operator[](Index node) const {
      uint16_t to = narrow_[node];
      return to != kWide ? to : wide_[is_wide_.rank(node)];
    }
    void shrink_to_fit();
    size_t memory_bytes() const {
      return narrow_.capacity() * sizeof(uint16_t) + is_wide_.memory_bytes() + wide_.capacity() * sizeof(Index);
    }

   private:
    static constexpr uint16_t kWide = UINT16_MAX;
    std::vector<uint16_t> narrow_;
    RankedBits is_wide_;
    std::vector<Index> wide_;
  };

  Index first_child(Index node) const {
    return wide_first_child_.empty() ? node + first_child_[node] : wide_first_child_[node];
  }
  Index child(Index node, unsigned char byte) const;
  Index step(Index node, unsigned char byte) const;
  Index longest(Index node) const { return has_longest_[node] ? longest_[has_longest_.rank(node)] : kNone; }

  // A trie of the needles reversed, its nodes numbered breadth first, so the
  // children of node v are the nodes first_child(v) .. first_child(v + 1) - 1,
  // in increasing order of label_. With fewer than 2^15 needles a node's
  // first child is within 2^16 nodes of it (no level holds more nodes than
  // there are needles), so the distance is kept in 16 bits.
  std::vector<unsigned char> label_;  // the byte on the edge into each node
  std::vector<uint16_t> first_child_;  // first_child(v) - v, one more entry than nodes
  std::vector<Index> wide_first_child_;  // first_child(v) itself, with more needles
  Links fail_;  // Aho-Corasick failure links
  // The longest needle that is a suffix of what a node spells, for the few
  // nodes that have one.
  RankedBits has_longest_;
  std::vector<Index> longest_;
  std::vector<std::string> replacements_;
  std::vector<size_t> lengths_;
  bool too_large_ = false;
};

}  // namespace oxlo::algo::multi_replace
