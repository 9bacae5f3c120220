#include "multi_replace.hpp"

#include <deque>

namespace oxlo::algo::multi_replace {

namespace {

unsigned long long edge_key(int node, unsigned char byte) {
  return (static_cast<unsigned long long>(node) << 8) | byte;
}

}  // namespace

// A trie of the needles reversed, with Aho-Corasick failure links: run over
// the text from its end, the longest needle ending at a position there is
// the longest one starting at it.
Replacer::Replacer(const std::vector<std::pair<std::string, std::string>>& pairs) {
  nodes_.emplace_back();
  for (const auto& [needle, replacement] : pairs) {
    if (needle.empty()) continue;
    int node = 0;
    for (auto it = needle.rbegin(); it != needle.rend(); ++it) {
      auto [pos, added] = edges_.try_emplace(edge_key(node, static_cast<unsigned char>(*it)), 0);
      if (added) {
        pos->second = static_cast<int>(nodes_.size());
        nodes_.emplace_back();
      }
      node = pos->second;
    }
    if (nodes_[node].needle >= 0) continue;
    nodes_[node].needle = static_cast<int>(replacements_.size());
    replacements_.push_back(replacement);
    lengths_.push_back(needle.size());
  }
  // Failure links and the longest needle at each node, parents first.
  std::vector<std::vector<std::pair<unsigned char, int>>> children(nodes_.size());
  for (const auto& [key, to] : edges_) children[key >> 8].push_back({static_cast<unsigned char>(key & 0xff), to});
  std::deque<int> queue(1, 0);
  while (!queue.empty()) {
    int node = queue.front();
    queue.pop_front();
    Node& n = nodes_[node];
    n.longest = n.needle >= 0 ? n.needle : (node == 0 ? -1 : nodes_[n.fail].longest);
    for (const auto& [byte, to] : children[node]) {
      nodes_[to].fail = node == 0 ? 0 : step(n.fail, byte);
      queue.push_back(to);
    }
  }
}

int Replacer::step(int node, unsigned char byte) const {
  for (;;) {
    auto it = edges_.find(edge_key(node, byte));
    if (it != edges_.end()) return it->second;
    if (node == 0) return 0;
    node = nodes_[node].fail;
  }
}

std::string Replacer::apply(std::string_view text) const {
  if (empty()) return std::string(text);
  // starts[i]: the longest needle that starts at text[i], or -1.
  std::vector<int> starts(text.size(), -1);
  int node = 0;
  for (size_t i = text.size(); i-- > 0;) {
    node = step(node, static_cast<unsigned char>(text[i]));
    starts[i] = nodes_[node].longest;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (int needle = starts[i]; needle >= 0) {
      out += replacements_[needle];
      i += lengths_[needle];
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace oxlo::algo::multi_replace
