#include "pii_scan.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>
#include <utility>

namespace oxlo::algo::pii {

namespace {

bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char32_t c) { return ascii_digit(c) || ascii_letter(c); }
// [a-zA-Z0-9._%+-]
bool local_char(char32_t c) {
  return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
// [a-zA-Z0-9.-]
bool domain_char(char32_t c) { return ascii_alnum(c) || c == '.' || c == '-'; }

struct Cursor {
  const Text& t;
  size_t n;
  explicit Cursor(const Text& text) : t(text), n(text.size()) {}
  bool dec(size_t i) const { return i < n && (t.cls[i] & kDecimal); }
  bool word(size_t i) const { return i < n && (t.cls[i] & kWord); }
  bool space(size_t i) const { return i < n && (t.cls[i] & kSpace); }
  bool is(size_t i, char32_t c) const { return i < n && t.cp[i] == c; }
  // \b after a word character at i - 1.
  bool boundary_after_word(size_t i) const { return !word(i); }
  // Decimal digits from i, counting no further than cap.
  size_t decimals(size_t i, size_t cap) const {
    size_t k = 0;
    while (k < cap && dec(i + k)) k++;
    return k;
  }
  size_t ascii_digits(size_t i, size_t cap) const {
    size_t k = 0;
    while (k < cap && i + k < n && ascii_digit(t.cp[i + k])) k++;
    return k;
  }
  // (?<!\w)(?:\+62|0|62): the position after the prefix, or npos. The three
  // alternatives start with different characters, so at most one applies.
  size_t phone_prefix(size_t s) const {
    if (s > 0 && word(s - 1)) return npos;
    if (is(s, '+')) return is(s + 1, '6') && is(s + 2, '2') ? s + 3 : npos;
    if (is(s, '0')) return s + 1;
    if (is(s, '6') && is(s + 1, '2')) return s + 2;
    return npos;
  }
  // (?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])
  bool area_code(size_t p) const {
    if (p + 1 >= n) return false;
    char32_t a = t.cp[p], b = t.cp[p + 1];
    switch (a) {
      case '8':
      case '2':
      case '5':
        return b >= '1' && b <= '9';
      case '3':
        return b == '1' || b == '2' || b == '3' || b == '4' || b == '6' || b == '8';
      case '7':
      case '9':
        return b >= '0' && b <= '8';
      default:
        return false;
    }
  }
  // [-\s]
  bool separator(size_t i) const { return is(i, '-') || space(i); }

  static constexpr size_t npos = static_cast<size_t>(-1);
};

bool ktp_at(const Cursor& c, size_t s) {
  if (s + 16 > c.n) return false;
  for (size_t i = 0; i < 8; i++)
    if (!c.dec(s + i)) return false;
  char32_t a = c.t.cp[s + 8], b = c.t.cp[s + 9];
  bool pair = ((a == '0' || a == '4') && b >= '1' && b <= '9') ||
              ((a == '1' || a == '2' || a == '5' || a == '6') && ascii_digit(b)) ||
              ((a == '3' || a == '7') && (b == '0' || b == '1'));
  if (!pair) return false;
  for (size_t i = 10; i < 16; i++)
    if (!c.dec(s + i)) return false;
  return !(s + 16 < c.n && ascii_alnum(c.t.cp[s + 16]));
}

bool npwp_at(const Cursor& c, size_t s) {
  static constexpr char kShape[] = "dd.ddd.ddd.d-ddd.ddd";
  if (s + 20 > c.n) return false;
  for (size_t i = 0; i < 20; i++) {
    if (kShape[i] == 'd') {
      if (!c.dec(s + i)) return false;
    } else if (c.t.cp[s + i] != static_cast<char32_t>(kShape[i])) {
      return false;
    }
  }
  return c.boundary_after_word(s + 20);
}

// End of the unbroken phone match starting at s, or npos. Greedy [0-9]{7,10}
// backs off one digit at a time, but a shorter run is always followed by a
// digit, which is no word boundary: only the full run (7 to 10) can match.
size_t phone_unbroken_at(const Cursor& c, size_t s) {
  size_t p = c.phone_prefix(s);
  if (p == Cursor::npos || !c.area_code(p)) return Cursor::npos;
  p += 2;
  size_t r = c.ascii_digits(p, 11);
  if (r < 7 || r > 10 || !c.boundary_after_word(p + r)) return Cursor::npos;
  return p + r;
}

// End of the grouped phone match starting at s, or npos. Every backtracking
// choice of the pattern is forced: \s? is followed by a digit, and each digit
// run by a separator or a boundary that a digit cannot satisfy.
size_t phone_grouped_at(const Cursor& c, size_t s) {
  size_t p = c.phone_prefix(s);
  if (p == Cursor::npos) return Cursor::npos;
  if (c.space(p)) p++;
  if (!c.area_code(p)) return Cursor::npos;
  p += 2;
  size_t r = c.decimals(p, 3);
  if (r > 2) return Cursor::npos;
  p += r;
  if (!c.separator(p)) return Cursor::npos;
  p++;
  r = c.decimals(p, 5);
  if (r < 3 || r > 4) return Cursor::npos;
  p += r;
  if (!c.separator(p)) return Cursor::npos;
  p++;
  r = c.decimals(p, 5);
  if (r < 3 || r > 4 || !c.boundary_after_word(p + r)) return Cursor::npos;
  return p + r;
}

template <class At>
std::vector<Span> find_fixed(const Text& t, size_t len, At at) {
  Cursor c(t);
  std::vector<Span> out;
  for (size_t s = 0; s + len <= c.n;) {
    if (at(c, s)) {
      out.push_back({s, s + len});
      s += len;
    } else {
      s++;
    }
  }
  return out;
}

template <class At>
std::vector<Span> find_variable(const Text& t, At at) {
  Cursor c(t);
  std::vector<Span> out;
  for (size_t s = 0; s < c.n;) {
    size_t e = at(c, s);
    if (e != Cursor::npos) {
      out.push_back({s, e});
      s = e;
    } else {
      s++;
    }
  }
  return out;
}

// --- Aho-Corasick over the found texts ------------------------------------

class Automaton {
 public:
  Automaton() { std::fill(std::begin(root_ascii_), std::end(root_ascii_), -1); }

  // Adds a pattern; equal texts share one id.
  int add(const char32_t* p, size_t len) {
    int node = 0;
    for (size_t i = 0; i < len; i++) {
      int next = child(node, p[i]);
      if (next < 0) {
        next = static_cast<int>(term_.size());
        term_.push_back(-1);
        kids_.emplace_back();
        if (node == 0 && p[i] < 128)
          root_ascii_[p[i]] = next;
        else
          goto_.emplace(key(node, p[i]), next);
        kids_[node].emplace_back(p[i], next);
      }
      node = next;
    }
    if (term_[node] < 0) {
      term_[node] = static_cast<int>(lengths_.size());
      lengths_.push_back(len);
    }
    return term_[node];
  }

  size_t patterns() const { return lengths_.size(); }
  size_t length(int id) const { return lengths_[id]; }

  void finish() {
    size_t nodes = term_.size();
    fail_.assign(nodes, 0);
    dict_.assign(nodes, -1);
    std::vector<int> queue;
    queue.reserve(nodes);
    for (auto& [c, v] : kids_[0]) queue.push_back(v);
    for (size_t qi = 0; qi < queue.size(); qi++) {
      int u = queue[qi];
      for (auto& [c, v] : kids_[u]) {
        int f = fail_[u];
        int g;
        while ((g = child(f, c)) < 0 && f != 0) f = fail_[f];
        fail_[v] = g >= 0 ? g : 0;
        dict_[v] = term_[fail_[v]] >= 0 ? fail_[v] : dict_[fail_[v]];
        queue.push_back(v);
      }
    }
  }

  // Calls hit(id, start) for every occurrence of every pattern, by end.
  template <class Hit>
  void scan(const std::u32string& text, Hit hit) const {
    int node = 0;
    for (size_t j = 0; j < text.size(); j++) {
      char32_t c = text[j];
      int g;
      while ((g = child(node, c)) < 0 && node != 0) node = fail_[node];
      node = g >= 0 ? g : 0;
      for (int x = term_[node] >= 0 ? node : dict_[node]; x >= 0; x = dict_[x])
        hit(term_[x], j + 1 - lengths_[term_[x]]);
    }
  }

 private:
  static uint64_t key(int node, char32_t c) { return (static_cast<uint64_t>(node) << 21) | c; }
  int child(int node, char32_t c) const {
    // Most of a scan stands at the root, on plain text.
    if (node == 0 && c < 128) return root_ascii_[c];
    if (goto_.empty()) return -1;
    auto it = goto_.find(key(node, c));
    return it == goto_.end() ? -1 : it->second;
  }

  int root_ascii_[128];
  std::vector<int> term_{-1};
  std::vector<std::vector<std::pair<char32_t, int>>> kids_{1};
  std::unordered_map<uint64_t, int> goto_;
  std::vector<int> fail_, dict_;
  std::vector<size_t> lengths_;
};

// Start of every occurrence of p in text, overlapping ones included (KMP).
void occurrences(const std::u32string& text, std::u32string_view p, std::vector<size_t>& out) {
  size_t m = p.size();
  std::vector<size_t> border(m, 0);
  for (size_t i = 1, k = 0; i < m; i++) {
    while (k > 0 && p[i] != p[k]) k = border[k - 1];
    if (p[i] == p[k]) k++;
    border[i] = k;
  }
  for (size_t j = 0, k = 0; j < text.size(); j++) {
    while (k > 0 && text[j] != p[k]) k = border[k - 1];
    if (text[j] == p[k]) k++;
    if (k == m) {
      out.push_back(j + 1 - m);
      k = border[k - 1];
    }
  }
}

}  // namespace

std::vector<Span> find_ktp(const Text& t) { return find_fixed(t, 16, ktp_at); }
std::vector<Span> find_npwp(const Text& t) { return find_fixed(t, 20, npwp_at); }
std::vector<Span> find_phone_unbroken(const Text& t) { return find_variable(t, phone_unbroken_at); }
std::vector<Span> find_phone_grouped(const Text& t) { return find_variable(t, phone_grouped_at); }

std::vector<Span> find_email(const Text& t) {
  // The local part runs greedily to the end of its run of local characters,
  // and "@" is not one of them, so every start inside one run gives the same
  // verdict: each run and each "@" is examined once.
  Cursor c(t);
  std::vector<Span> out;
  size_t pos = 0;
  while (pos < c.n) {
    if (!local_char(t.cp[pos])) {
      pos++;
      continue;
    }
    size_t a = pos;
    while (a < c.n && local_char(t.cp[a])) a++;
    if (a >= c.n || t.cp[a] != '@') {
      pos = a + 1;
      continue;
    }
    size_t b = a + 1;
    while (b < c.n && domain_char(t.cp[b])) b++;
    // [a-zA-Z0-9.-]+ backs off from the end of the run: the last "." with at
    // least one domain character before it and two letters after it wins.
    size_t end = Cursor::npos;
    for (size_t q = b; q-- > a + 2;) {
      if (t.cp[q] == '.' && q + 2 < b && ascii_letter(t.cp[q + 1]) && ascii_letter(t.cp[q + 2])) {
        end = q + 1;
        while (end < c.n && ascii_letter(t.cp[end])) end++;
        break;
      }
    }
    if (end == Cursor::npos) {
      pos = a + 1;
      continue;
    }
    out.push_back({pos, end});
    pos = end;
  }
  return out;
}

Census census(const Text& t) {
  Census c;
  for (size_t i = 0; i < t.size(); i++) {
    c.decimals += t.cls[i] & kDecimal;
    c.at_sign |= t.cp[i] == '@';
  }
  return c;
}

namespace {

// One value found once: a single str.replace, left to right, no overlaps.
bool replace_one(const Text& t, std::u32string_view p, size_t keep, std::u32string_view mask, Text& out) {
  size_t m = p.size();
  size_t stack_border[64];
  std::vector<size_t> heap_border;
  size_t* border = stack_border;
  if (m > 64) {
    heap_border.resize(m);
    border = heap_border.data();
  }
  border[0] = 0;
  for (size_t i = 1, k = 0; i < m; i++) {
    while (k > 0 && p[i] != p[k]) k = border[k - 1];
    if (p[i] == p[k]) k++;
    border[i] = k;
  }
  size_t at = 0;
  bool any = false;
  for (size_t j = 0, k = 0; j < t.size(); j++) {
    while (k > 0 && t.cp[j] != p[k]) k = border[k - 1];
    if (t.cp[j] == p[k]) k++;
    if (k < m) continue;
    size_t start = j + 1 - m;
    if (!any) {
      out.cp.clear();
      out.cls.clear();
      out.cp.reserve(t.size());
      out.cls.reserve(t.size());
      any = true;
    }
    out.cp.append(t.cp, at, start + keep - at);
    out.cls.insert(out.cls.end(), t.cls.begin() + at, t.cls.begin() + start + keep);
    for (char32_t c : mask) out.push(c, 0);
    at = j + 1 - keep;
    k = 0;  // the next occurrence starts after this one
  }
  if (!any) return false;
  out.cp.append(t.cp, at, t.size() - at);
  out.cls.insert(out.cls.end(), t.cls.begin() + at, t.cls.end());
  return true;
}

}  // namespace

bool replace_cascade(const Text& t, const std::vector<Span>& spans, size_t keep, std::u32string_view mask,
                     Text& out) {
  if (spans.empty()) return false;
  if (spans.size() == 1)
    return replace_one(t, std::u32string_view(t.cp).substr(spans[0].begin, spans[0].end - spans[0].begin), keep,
                       mask, out);
  // Every text replaced so far keeps its head and tail in place and loses
  // its middle to the mask; a found text never overlaps a mask, so at any
  // point the current text is the original with some middles masked, and an
  // occurrence in it is an occurrence in the original that touches no
  // masked middle. Replacing then only marks middles.
  std::u32string_view whole(t.cp);
  auto text_of = [&](const Span& sp) { return whole.substr(sp.begin, sp.end - sp.begin); };
  std::vector<int> ids;
  std::vector<size_t> lengths;
  std::vector<std::vector<size_t>> live;
  bool one_value = std::all_of(spans.begin(), spans.end(),
                               [&](const Span& sp) { return text_of(sp) == text_of(spans[0]); });
  if (one_value) {
    // The usual case, one value found once or more: no automaton to build.
    ids.assign(spans.size(), 0);
    lengths.push_back(spans[0].end - spans[0].begin);
    live.resize(1);
    occurrences(t.cp, text_of(spans[0]), live[0]);
  } else {
    Automaton ac;
    ids.reserve(spans.size());
    for (const Span& sp : spans) ids.push_back(ac.add(t.cp.data() + sp.begin, sp.end - sp.begin));
    ac.finish();
    live.resize(ac.patterns());
    for (size_t id = 0; id < ac.patterns(); id++) lengths.push_back(ac.length((int)id));
    ac.scan(t.cp, [&](int id, size_t start) { live[id].push_back(start); });
  }

  std::map<size_t, size_t> middles;  // end -> begin, disjoint
  auto touches_middle = [&](size_t b, size_t e) {
    auto it = middles.upper_bound(b);
    return it != middles.end() && it->second < e;
  };
  for (int id : ids) {
    std::vector<size_t>& occ = live[id];
    if (occ.empty()) continue;
    size_t len = lengths[id];
    size_t scan_from = 0;
    size_t kept = 0;
    for (size_t start : occ) {
      if (touches_middle(start, start + len)) continue;  // gone for good
      if (start < scan_from) {
        occ[kept++] = start;  // hidden by this pass's replacement only
        continue;
      }
      middles.emplace(start + len - keep, start + keep);
      scan_from = start + len;
    }
    occ.resize(kept);
  }
  if (middles.empty()) return false;

  out.cp.clear();
  out.cls.clear();
  out.cp.reserve(t.size());
  out.cls.reserve(t.size());
  size_t at = 0;
  for (auto& [end, begin] : middles) {
    out.cp.append(t.cp, at, begin - at);
    out.cls.insert(out.cls.end(), t.cls.begin() + at, t.cls.begin() + begin);
    for (char32_t m : mask) out.push(m, 0);
    at = end;
  }
  out.cp.append(t.cp, at, t.size() - at);
  out.cls.insert(out.cls.end(), t.cls.begin() + at, t.cls.end());
  return true;
}

}  // namespace oxlo::algo::pii
