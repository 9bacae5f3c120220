#include "multi_replace.hpp"

#include <algorithm>
#include <array>

namespace oxlo::algo::multi_replace {

namespace {

// Orders [first, last) by key(element), a byte: a counting sort where a
// range is long enough to pay for its 256 buckets, so that the whole build
// stays linear in the needle bytes.
template <class Key>
void sort_by_byte(uint32_t* first, uint32_t* last, Key key, std::vector<uint32_t>& scratch) {
  size_t n = static_cast<size_t>(last - first);
  if (n < 2) return;
  if (n <= 64) {
    std::sort(first, last, [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    return;
  }
  std::array<size_t, 257> start{};
  for (uint32_t* p = first; p != last; ++p) start[key(*p) + 1]++;
  for (size_t b = 0; b < 256; b++) start[b + 1] += start[b];
  scratch.resize(n);
  for (uint32_t* p = first; p != last; ++p) scratch[start[key(*p)]++] = *p;
  std::copy(scratch.begin(), scratch.end(), first);
}

}  // namespace

void Replacer::RankedBits::push_back(bool bit) {
  if (size_ % 64 == 0) {
    words_.push_back(0);
    before_.push_back(ones_);
  }
  if (bit) {
    words_.back() |= uint64_t{1} << (size_ % 64);
    ones_++;
  }
  size_++;
}

void Replacer::RankedBits::shrink_to_fit() {
  words_.shrink_to_fit();
  before_.shrink_to_fit();
}

void Replacer::Links::push_back(Index to) {
  bool wide = to >= kWide;
  narrow_.push_back(wide ? kWide : static_cast<uint16_t>(to));
  is_wide_.push_back(wide);
  if (wide) wide_.push_back(to);
}

void Replacer::Links::shrink_to_fit() {
  narrow_.shrink_to_fit();
  is_wide_.shrink_to_fit();
  wide_.shrink_to_fit();
}

Replacer::Replacer(const std::vector<std::pair<std::string, std::string>>& pairs)
    : Replacer([&] {
        Pairs views;
        views.reserve(pairs.size());
        for (const auto& [needle, replacement] : pairs) views.emplace_back(needle, replacement);
        return views;
      }()) {}

// Run over the text from its end, the trie of the reversed needles tells at
// each position the longest needle ending there in reverse, that is the
// longest one starting there.
//
// The trie is built a level at a time: each node stands for the range of
// needles (in `order`) that share what it spells; a range is split into
// its children by the next byte. Every node costs a few fixed-size entries
// and no map, and the failure links follow in node order, parents first.
Replacer::Replacer(const Pairs& pairs) {
  std::vector<Index> order;
  size_t total = 0;
  too_large_ = pairs.size() > kMaxNeedleBytes;
  for (size_t i = 0; i < pairs.size() && !too_large_; i++) {
    if (pairs[i].first.empty()) continue;
    total += pairs[i].first.size();
    too_large_ = total > kMaxNeedleBytes;
    order.push_back(static_cast<Index>(i));
  }
  if (too_large_ || order.empty()) return;
  bool narrow = order.size() < (1 << 15);

  struct Range {
    Index first, last;  // in `order`
  };
  std::vector<Range> level{{0, static_cast<Index>(order.size())}}, next;
  std::vector<std::pair<Index, Index>> terminals;  // (node, needle), increasing nodes
  std::vector<Index> scratch;
  auto add_first_child = [&](Index node) {
    auto at = static_cast<Index>(label_.size());
    if (narrow) {
      first_child_.push_back(static_cast<uint16_t>(at - node));
    } else {
      wide_first_child_.push_back(at);
    }
  };
  label_.push_back(0);
  Index node = 0;
  for (size_t depth = 0; !level.empty(); depth++) {
    next.clear();
    auto byte_at = [&](Index i) {
      std::string_view needle = pairs[i].first;
      return static_cast<unsigned char>(needle[needle.size() - 1 - depth]);
    };
    for (const Range& range : level) {
      add_first_child(node);
      Index* first = order.data() + range.first;
      Index* last = order.data() + range.last;
      Index* rest = std::partition(first, last, [&](Index i) { return pairs[i].first.size() == depth; });
      if (rest != first) {
        Index pair = *std::min_element(first, rest);  // of equal needles, the first
        terminals.emplace_back(node, static_cast<Index>(lengths_.size()));
        lengths_.push_back(depth);
        replacements_.emplace_back(pairs[pair].second);
      }
      sort_by_byte(rest, last, byte_at, scratch);
      for (Index* group = rest; group != last;) {
        unsigned char byte = byte_at(*group);
        Index* end = group + 1;
        while (end != last && byte_at(*end) == byte) ++end;
        label_.push_back(byte);
        next.push_back({static_cast<Index>(group - order.data()), static_cast<Index>(end - order.data())});
        group = end;
      }
      node++;
    }
    std::swap(level, next);
  }
  add_first_child(node);
  label_.shrink_to_fit();
  first_child_.shrink_to_fit();
  wide_first_child_.shrink_to_fit();

  // A node's failure link spells a shorter suffix of what it spells, so it
  // comes earlier in breadth-first order and is complete when needed. The
  // children of the nodes taken in order are themselves in order, so each
  // link is made just after the one before it.
  fail_.reserve(label_.size());
  fail_.push_back(0);
  size_t t = 0;
  for (Index v = 0; v < label_.size(); v++) {
    Index best = kNone;
    if (t < terminals.size() && terminals[t].first == v) {
      best = terminals[t++].second;
    } else if (v != 0) {
      best = longest(fail_[v]);
    }
    has_longest_.push_back(best != kNone);
    if (best != kNone) longest_.push_back(best);
    for (Index c = first_child(v); c < first_child(v + 1); c++) fail_.push_back(v == 0 ? 0 : step(fail_[v], label_[c]));
  }
  fail_.shrink_to_fit();
  has_longest_.shrink_to_fit();
  longest_.shrink_to_fit();
}

Replacer::Index Replacer::child(Index node, unsigned char byte) const {
  auto first = label_.begin() + first_child(node);
  auto last = label_.begin() + first_child(node + 1);
  auto it = std::lower_bound(first, last, byte);
  return it != last && *it == byte ? static_cast<Index>(it - label_.begin()) : kNone;
}

Replacer::Index Replacer::step(Index node, unsigned char byte) const {
  for (;;) {
    if (Index to = child(node, byte); to != kNone) return to;
    if (node == 0) return 0;
    node = fail_[node];
  }
}

std::string Replacer::apply(std::string_view text) const {
  if (too_large_) return {};
  if (empty()) return std::string(text);
  // Where the longest needle starting at each position is, found from the
  // end: a bit per position, and the needles of the set bits in decreasing
  // order of position.
  std::vector<uint64_t> starts((text.size() + 63) / 64);
  std::vector<Index> needles;
  auto starts_at = [&](size_t i) { return (starts[i / 64] >> (i % 64)) & 1; };
  Index node = 0;
  for (size_t i = text.size(); i-- > 0;) {
    node = step(node, static_cast<unsigned char>(text[i]));
    if (Index needle = longest(node); needle != kNone) {
      starts[i / 64] |= uint64_t{1} << (i % 64);
      needles.push_back(needle);
    }
  }
  std::string out;
  out.reserve(text.size());
  size_t k = needles.size();
  for (size_t i = 0; i < text.size();) {
    if (!starts_at(i)) {
      out.push_back(text[i++]);
      continue;
    }
    Index needle = needles[--k];
    out += replacements_[needle];
    size_t end = i + lengths_[needle];
    for (i++; i < end; i++) k -= starts_at(i);
  }
  return out;
}

size_t Replacer::memory_bytes() const {
  size_t bytes = label_.capacity() * sizeof(unsigned char) + first_child_.capacity() * sizeof(uint16_t) +
                 wide_first_child_.capacity() * sizeof(Index) + fail_.memory_bytes() +
                 has_longest_.memory_bytes() + longest_.capacity() * sizeof(Index) +
                 replacements_.capacity() * sizeof(std::string) + lengths_.capacity() * sizeof(size_t);
  for (const std::string& r : replacements_)
    if (r.capacity() > std::string().capacity()) bytes += r.capacity() + 1;
  return bytes;
}

}  // namespace oxlo::algo::multi_replace
