/*
 * Derives, for each parsed regular expression, a condition that any text it matches must satisfy,
 * and evaluates those conditions cheaply against a text before the real match runs. An Analyzer
 * walks one pattern, summarising each piece as a condition tree plus lower bounds on length and on
 * how many characters fall in certain character classes. It registers literals and classes with
 * the Builder, which deduplicates them by index. Builder::finish then compiles the used literals
 * into two trie automata with failure links: one for exact literals and one whose symbols merge
 * alternative characters. Prefilter::scan reads a text once to fill Features, and eval answers
 * conditions from them; glance and eval_glance form a lighter pass whose answer holds wherever the
 * scan's does.
 */
#include "prefilter.hpp"

#include <algorithm>
#include <bit>
#include <deque>
#include <numeric>
#include <unordered_map>

namespace oxlo::algo::prefilter {

using regex::ClassItem;
using regex::Node;
using regex::Sequence;

// ---------------------------------------------------------------------------
// Character classes.

CharClass CharClass::all() {
  CharClass c;
  // Every ASCII bit is set; the non-ASCII part is the empty list inverted, so it covers every code
  // point above 127.
  c.ascii = {~0ull, ~0ull};
  c.high_invert = true;
  return c;
}

// Members are added one by one and then normalized, so the non-ASCII ranges end sorted and merged
// and two classes with the same members compare equal in Builder::char_class.
CharClass CharClass::of(const std::vector<char32_t>& members) {
  CharClass c;
  for (char32_t m : members) c.add(m);
  c.normalize();
  return c;
}

void CharClass::add(char32_t c) { add_range(c, c); }

void CharClass::add_range(char32_t lo, char32_t hi) {
  // The ASCII part is two 64-bit words: c >> 6 picks the word and c & 63 the bit, so 'a' (97) sets
  // bit 33 of word 1. The loop stops at 127 even when hi is larger.
  for (char32_t c = lo; c <= hi && c < 128; ++c) ascii[c >> 6] |= 1ull << (c & 63);
  // The non-ASCII part starts at 128: a range 100..200 gives ASCII bits 100..127 and the pair
  // (128, 200). Pairs are appended unsorted, so normalize must run before contains relies on their
  // order.
  if (hi >= 128) high_ranges.emplace_back(std::max<char32_t>(lo, 128), hi);
}

// The range list and category flags are kept; with high_invert toggled they now describe the
// excluded non-ASCII characters instead of the included ones.
void CharClass::invert() {
  ascii = {~ascii[0], ~ascii[1]};
  high_invert = !high_invert;
}

void CharClass::merge(const CharClass& o) {
  ascii[0] |= o.ascii[0];
  ascii[1] |= o.ascii[1];
  // The other side has no non-ASCII members, so the ASCII union is the whole result.
  if (o.high_empty()) return;
  if (high_empty()) {
    high_invert = o.high_invert;
    high_categories = o.high_categories;
    high_ranges = o.high_ranges;
    return;
  }
  // Both non-ASCII parts list included characters, so their lists and category flags simply unite.
  if (!high_invert && !o.high_invert) {
    high_categories |= o.high_categories;
    high_ranges.insert(high_ranges.end(), o.high_ranges.begin(), o.high_ranges.end());
    normalize();
    return;
  }
  // When either side is inverted the exact union is not tracked; the part widens to every
  // non-ASCII character, a superset of the true union, which only makes counts and runs over this
  // class easier to satisfy.
  high_invert = true;
  high_categories = 0;
  high_ranges.clear();
}

void CharClass::normalize() {
  // Sorting by start lets one pass join ranges that overlap or touch: (128,199), (200,300) and
  // (250,400) become the single range (128,400).
  std::sort(high_ranges.begin(), high_ranges.end());
  std::vector<std::pair<char32_t, char32_t>> merged;
  for (auto r : high_ranges) {
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  high_ranges = std::move(merged);
  // A positive part covering every non-ASCII character is the inverted empty part.
  if (!high_invert && high_ranges.size() == 1 && high_ranges[0] == std::pair<char32_t, char32_t>{128, 0x10FFFF}) {
    high_ranges.clear();
    high_categories = 0;
    high_invert = true;
  }
}

// The flags in cats are a union: the character qualifies when any one flag holds, so kDigit
// together with kNotSpace accepts a decimal digit and also any non-space.
static bool category_holds(uint8_t cats, char32_t c, const UnicodeProps& u) {
  using namespace regex;
  if (cats & (kDigit | kNotDigit)) {
    bool d = u.is_decimal(c);
    if (((cats & kDigit) && d) || ((cats & kNotDigit) && !d)) return true;
  }
  if (cats & (kSpace | kNotSpace)) {
    bool s = u.is_space(c);
    if (((cats & kSpace) && s) || ((cats & kNotSpace) && !s)) return true;
  }
  if (cats & (kWord | kNotWord)) {
    bool w = u.is_word(c);
    if (((cats & kWord) && w) || ((cats & kNotWord) && !w)) return true;
  }
  return false;
}

// For c above 127 the sorted ranges are searched with an early stop, then the category flags are
// tried, and high_invert flips the outcome. With the inverted range (0x400,0x4FF), c = 0x410 hits
// the range and is reported outside the class.
bool CharClass::contains(char32_t c, const UnicodeProps& u) const {
  if (c < 128) return has_ascii(c);
  bool m = false;
  for (auto r : high_ranges) {
    if (c < r.first) break;
    if (c <= r.second) {
      m = true;
      break;
    }
  }
  if (!m && high_categories) m = category_holds(high_categories, c, u);
  return m != high_invert;
}

// Each range of a must fit wholly inside a single range of b; a range straddling two ranges of b
// counts as not within, which keeps the answer on the false side.
static bool ranges_within(const std::vector<std::pair<char32_t, char32_t>>& a,
                          const std::vector<std::pair<char32_t, char32_t>>& b) {
  for (auto r : a) {
    bool in = false;
    for (auto s : b) in = in || (s.first <= r.first && r.second <= s.second);
    if (!in) return false;
  }
  return true;
}

// Compares every pair of ranges, so the cost is the product of the two list sizes.
static bool ranges_disjoint(const std::vector<std::pair<char32_t, char32_t>>& a,
                            const std::vector<std::pair<char32_t, char32_t>>& b) {
  for (auto r : a)
    for (auto s : b)
      if (r.first <= s.second && s.first <= r.second) return false;
  return true;
}

// Conservative: false whenever inclusion is not evident.
bool CharClass::subset_of(const CharClass& k) const {
  // The ASCII test is exact: any bit of this class missing from k settles the answer.
  if ((ascii[0] & ~k.ascii[0]) || (ascii[1] & ~k.ascii[1])) return false;
  if (high_empty() || k.high_all()) return true;
  // Identical non-ASCII parts are trivially included, whatever their form.
  if (high_invert == k.high_invert && high_categories == k.high_categories && high_ranges == k.high_ranges) return true;
  // Both parts list included characters: each category flag and each range of this class must
  // appear in k.
  if (!high_invert && !k.high_invert)
    return (high_categories & ~k.high_categories) == 0 && ranges_within(high_ranges, k.high_ranges);
  // An included list sits inside k's excluded list exactly when none of its ranges touches an
  // excluded range; this is only tried when neither side has categories.
  if (!high_invert && k.high_invert && !high_categories && !k.high_categories)
    return ranges_disjoint(high_ranges, k.high_ranges);
  return false;
}

// ---------------------------------------------------------------------------
// Case folding.

std::vector<char32_t> CaseFold::matching(char32_t c) const {
  char32_t lo = lower ? lower(c) : c;
  std::vector<char32_t> equal{lo};
  for (const auto& cls : extra)
    if (std::find(cls.begin(), cls.end(), lo) != cls.end()) equal.insert(equal.end(), cls.begin(), cls.end());
  std::vector<char32_t> out{c};
  for (char32_t e : equal) {
    if (!lower || lower(e) == e) out.push_back(e);
    auto range = std::equal_range(lowered.begin(), lowered.end(), std::pair<char32_t, char32_t>{e, 0},
                                  [](auto a, auto b) { return a.first < b.first; });
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Analysis of one pattern.

namespace {

// Recursion limit for every walk of the pattern tree; past it a walk gives up with its most
// permissive answer.
constexpr int kMaxDepth = 200;
// Largest number of literal strings or class positions tracked at once; past it literal extraction
// stops.
constexpr size_t kMaxAlternatives = 16;
// Counts and lengths are clamped to 2^30 so sums and products of clamped values stay far from
// overflow and still fit the uint32_t casts in rule().
constexpr uint64_t kSaturate = 1u << 30;

Cond make(Cond::Op op, uint32_t id = 0, uint32_t n = 0) {
  Cond c;
  c.op = op;
  c.id = id;
  c.n = n;
  return c;
}

// Builds a conjunction: kTrue parts drop out, any kFalse part decides the whole, nested kAnd nodes
// are flattened, and zero or one remaining part collapses to kTrue or to that part.
Cond all_of(std::vector<Cond> parts) {
  Cond r = make(Cond::kAnd);
  for (Cond& p : parts) {
    if (p.op == Cond::kTrue) continue;
    if (p.op == Cond::kFalse) return p;
    if (p.op == Cond::kAnd) {
      for (Cond& k : p.kids) r.kids.push_back(std::move(k));
    } else {
      r.kids.push_back(std::move(p));
    }
  }
  if (r.kids.empty()) return make(Cond::kTrue);
  if (r.kids.size() == 1) return std::move(r.kids[0]);
  // Cheap tests first: a run is measured by reading the text again.
  std::stable_partition(r.kids.begin(), r.kids.end(), [](const Cond& k) { return k.op != Cond::kRun; });
  return r;
}

// The dual of all_of: kTrue decides, kFalse drops out, nested kOr nodes are flattened, and an
// empty disjunction is kFalse.
Cond any_of(std::vector<Cond> parts) {
  Cond r = make(Cond::kOr);
  for (Cond& p : parts) {
    if (p.op == Cond::kTrue) return p;
    if (p.op == Cond::kFalse) continue;
    if (p.op == Cond::kOr) {
      for (Cond& k : p.kids) r.kids.push_back(std::move(k));
    } else {
      r.kids.push_back(std::move(p));
    }
  }
  if (r.kids.empty()) return make(Cond::kFalse);
  if (r.kids.size() == 1) return std::move(r.kids[0]);
  return r;
}

}  // namespace

// Builds the condition for one pattern. collect must run before seq, because every Summary sizes
// its counts by the candidate classes collect finds, and cands_ must not change afterwards.
class Analyzer {
 public:
  explicit Analyzer(Builder& b) : b_(b) {}

  Cond rule(const Sequence& p) {
    collect(p, 0);
    // Without a folding table a case-insensitive literal cannot be widened soundly.
    if (needs_fold_ && !fold_usable()) return make(Cond::kTrue);
    Summary s = seq(p, 0, false);
    // A pattern that can match the empty string can match any text, so no test may reject one.
    if (s.minlen == 0) return make(Cond::kTrue);
    std::vector<Cond> parts;
    parts.push_back(std::move(s.cond));
    // A match consumes at least minlen characters, so shorter texts are rejected.
    parts.push_back(make(Cond::kMinLen, 0, (uint32_t)s.minlen));
    for (size_t k = 0; k < cands_.size(); ++k)
      if (s.counts[k] > 0) parts.push_back(make(Cond::kCount, b_.char_class(cands_[k]), (uint32_t)s.counts[k]));
    return all_of(std::move(parts));
  }

 private:
  using Pos = std::vector<char32_t>;
  using Str = std::vector<Pos>;
  // cond must hold in any text the piece matches; counts[k] is a lower bound on characters of
  // cands_[k] the piece consumes; minlen is a lower bound on its length.
  struct Summary {
    Cond cond;
    std::vector<uint64_t> counts;
    uint64_t minlen = 0;
  };

  Summary empty() const {
    Summary s;
    s.counts.assign(cands_.size(), 0);
    return s;
  }

  // Unicode folding is followed only when the builder has a fold table with both case mappings.
  bool fold_usable() const { return b_.fold_ && b_.fold_->lower && b_.fold_->upper; }

  // re folds case by ASCII rules unless the pattern is Unicode.
  static bool ascii_fold(uint32_t flags) { return flags & regex::kAsciiOnly; }
  // c | 32 turns 'A'..'Z' into 'a'..'z', so one range test covers both: 'Q' (81) gives 113, 'q';
  // '@' (64) gives 96, outside the range.
  static bool ascii_letter(char32_t c) { return c < 128 && (c | 32) >= 'a' && (c | 32) <= 'z'; }

  // Whether re treats c as having case where the node stands.
  bool cased(char32_t c, uint32_t flags) const {
    if (ascii_fold(flags)) return ascii_letter(c);
    // With no usable table every character is treated as cased, which only widens the positions
    // built.
    if (!fold_usable()) return true;
    return b_.fold_->lower(c) != c || b_.fold_->upper(c) != c;
  }

  // Every text character whose folded form is c's folded form or one re
  // declares equivalent to it.
  Pos folded(char32_t c, uint32_t flags) const {
    if (ascii_fold(flags)) {
      if (!ascii_letter(c)) return {c};
      // Clearing and setting bit 5 give the two cases: 'q' (113) yields {81, 113}, that is 'Q' and
      // 'q'.
      return {c & ~32u, c | 32u};
    }
    if (!fold_usable()) return {c};  // the rule always runs (see rule())
    return b_.fold_->matching(c);
  }

  // A literal outside a class: re compares it exactly unless it has case.
  Pos position(char32_t c, uint32_t flags) const {
    if (!(flags & regex::kIgnoreCase) || !cased(c, flags)) return {c};
    return folded(c, flags);
  }

  // How re tests a class under IGNORECASE: 1 when it folds the text character
  // and the members (some member has case), 0 when it compares them as
  // written, -1 when its handling is not followed here (members beyond the
  // BMP, which re keeps unfolded).
  int class_folds(const Node& n) const {
    if (!(n.flags & regex::kIgnoreCase)) return 0;
    bool any = false;
    for (const ClassItem& it : n.items) {
      if (it.kind != ClassItem::kLiteral && it.kind != ClassItem::kRange) continue;
      const char32_t hi = it.kind == ClassItem::kRange ? it.hi : it.lo;
      if (hi >= 0x10000) return -1;
      for (char32_t x = it.lo; x <= hi && !any; ++x) any = cased(x, n.flags);
    }
    return any ? 1 : 0;
  }

  // Adds a category's ASCII members by testing each of the 128 characters. Under ASCII-only flags
  // the space set is \t through \r plus the space character.
  static void add_category(CharClass& c, uint8_t cat, bool ascii_only) {
    using namespace regex;
    for (uint32_t ch = 0; ch < 128; ++ch) {
      bool d = ascii_is_digit(ch), w = ascii_is_word(ch);
      bool s = ascii_only ? ((ch >= 9 && ch <= 13) || ch == 32) : ascii_is_space(ch);
      bool in = (cat == kDigit && d) || (cat == kNotDigit && !d) || (cat == kSpace && s) ||
                (cat == kNotSpace && !s) || (cat == kWord && w) || (cat == kNotWord && !w);
      if (in) c.add(ch);
    }
    bool negative = cat == kNotDigit || cat == kNotSpace || cat == kNotWord;
    if (ascii_only) {
      // An ASCII-only negated category matches every non-ASCII character; an ASCII-only positive
      // one matches none of them.
      if (negative) c.add_range(128, 0x10FFFF);
    } else {
      // Under Unicode the non-ASCII members are decided later by contains through UnicodeProps.
      c.high_categories |= cat;
    }
  }

  // Returns a class holding at least every character the node can consume; whenever a node is not
  // understood, the answer is every character.
  CharClass class_of(const Node& n) const {
    switch (n.kind) {
      case Node::kLiteral:
        return CharClass::of(position(n.ch, n.flags));
      case Node::kNotLiteral: {
        CharClass c = CharClass::of(position(n.ch, n.flags));
        c.invert();
        return c;
      }
      case Node::kAny: {
        CharClass c = CharClass::all();
        // Without kDotAll the dot excludes '\n', bit 10 of the first word.
        if (!(n.flags & regex::kDotAll)) c.ascii[0] &= ~(1ull << '\n');
        return c;
      }
      case Node::kIn: {
        // A folding class tests the text character's folded form: a member
        // stands for every character folding onto it.
        const int folds = class_folds(n);
        // Members beyond the BMP under IGNORECASE are not followed, so the class is treated as
        // matching anything.
        if (folds < 0) return CharClass::all();
        CharClass c;
        for (const ClassItem& it : n.items) {
          switch (it.kind) {
            case ClassItem::kLiteral:
              if (folds) {
                for (char32_t m : folded(it.lo, n.flags)) c.add(m);
              } else {
                c.add(it.lo);
              }
              break;
            case ClassItem::kRange:
              if (folds) {
                // Folding expands each member separately, so wide ranges are given up past 512
                // code points to bound the work; 'a'..'z' spans 25 and is expanded.
                if (it.hi - it.lo > 512) return CharClass::all();
                for (char32_t x = it.lo; x <= it.hi; ++x)
                  for (char32_t m : folded(x, n.flags)) c.add(m);
              } else {
                c.add_range(it.lo, it.hi);
              }
              break;
            case ClassItem::kCategory:
              // Under Unicode folding the category is read on lower(t).
              if (folds && !ascii_fold(n.flags) && !(fold_usable() && b_.fold_->categories_fold_invariant))
                return CharClass::all();
              add_category(c, it.category, ascii_fold(n.flags));
              break;
            default:
              return CharClass::all();
          }
        }
        c.normalize();
        if (n.negate) c.invert();
        return c;
      }
      default:
        return CharClass::all();
    }
  }

  // Records whether any node at any depth has IGNORECASE, and gathers each distinct class of a
  // class node that is narrower than every character; these become the candidates whose counts
  // rule() may require.
  void collect(const Sequence& s, int depth) {
    if (depth > kMaxDepth) return;
    for (const Node& n : s) {
      if (n.flags & regex::kIgnoreCase) needs_fold_ = true;
      if (n.kind == Node::kIn) {
        CharClass c = class_of(n);
        if (!c.is_all() && std::find(cands_.begin(), cands_.end(), c) == cands_.end()) cands_.push_back(c);
      }
      for (const Sequence& a : n.alts) collect(a, depth + 1);
    }
  }

  // Whether every character a node consumes is known, and their union class.
  // Zero-width nodes consume nothing; a backreference or an unknown node
  // consumes characters that cannot be told in advance.
  bool runnable(const Node& n, CharClass& u, int depth) const {
    if (depth > kMaxDepth) return false;
    switch (n.kind) {
      case Node::kLiteral:
      case Node::kNotLiteral:
      case Node::kAny:
      case Node::kIn:
        u.merge(class_of(n));
        return true;
      case Node::kAt:
      case Node::kAssert:
      case Node::kAssertNot:
        return true;
      case Node::kGroup:
      case Node::kBranch:
      case Node::kRepeat:
        for (const Sequence& a : n.alts)
          for (const Node& k : a)
            if (!runnable(k, u, depth + 1)) return false;
        return true;
      default:
        return false;
    }
  }

  // The exact strings a node can match, when they are few literal ones.
  bool strings(const Node& n, std::vector<Str>& out, int depth) const {
    if (depth > kMaxDepth) return false;
    switch (n.kind) {
      case Node::kLiteral:
        out = {Str{position(n.ch, n.flags)}};
        return true;
      case Node::kIn: {
        if (n.negate) return false;
        const int folds = class_folds(n);
        if (folds < 0) return false;
        auto member = [&](char32_t x) { return folds ? folded(x, n.flags) : Pos{x}; };
        std::vector<Pos> pos;
        for (const ClassItem& it : n.items) {
          if (it.kind == ClassItem::kLiteral) {
            pos.push_back(member(it.lo));
          } else if (it.kind == ClassItem::kRange && it.hi - it.lo < kMaxAlternatives) {
            for (char32_t x = it.lo; x <= it.hi; ++x) pos.push_back(member(x));
          } else {
            return false;
          }
          if (pos.size() > kMaxAlternatives) return false;
        }
        std::sort(pos.begin(), pos.end());
        pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
        out.clear();
        for (Pos& p : pos) out.push_back(Str{std::move(p)});
        // A class with no items yields no strings and so fails.
        return !out.empty();
      }
      case Node::kGroup:
        return strings_seq(n.alts[0], out, depth + 1);
      case Node::kBranch: {
        out.clear();
        for (const Sequence& a : n.alts) {
          std::vector<Str> one;
          if (!strings_seq(a, one, depth + 1)) return false;
          out.insert(out.end(), one.begin(), one.end());
          if (out.size() > kMaxAlternatives) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // Starts from one empty string and multiplies it by each node's strings: "a[bc]" gives {a} then
  // {ab, ac}. An empty sequence yields the single empty string, and the product is refused once it
  // would exceed kMaxAlternatives.
  bool strings_seq(const Sequence& s, std::vector<Str>& out, int depth) const {
    out = {Str{}};
    for (const Node& n : s) {
      std::vector<Str> part;
      if (!strings(n, part, depth) || out.size() * part.size() > kMaxAlternatives) return false;
      out = product(out, part);
    }
    return true;
  }

  static std::vector<Str> product(const std::vector<Str>& a, const std::vector<Str>& b) {
    std::vector<Str> r;
    for (const Str& x : a)
      for (const Str& y : b) {
        Str z = x;
        z.insert(z.end(), y.begin(), y.end());
        r.push_back(std::move(z));
      }
    return r;
  }

  // An empty alternative means the text need contain nothing, so the whole disjunction is true.
  // Each non-empty string is registered with the Builder, which returns the same id for equal
  // strings.
  Cond literal_cond(const std::vector<Str>& alts) {
    std::vector<Cond> any;
    for (const Str& s : alts) {
      if (s.empty()) return make(Cond::kTrue);
      any.push_back(make(Cond::kLit, b_.literal(s)));
    }
    return any_of(std::move(any));
  }

  // A count of 1 goes only to candidates containing the node's whole class, so every character the
  // node can match is sure to be a member.
  Summary atom(const CharClass& c) const {
    Summary s = empty();
    s.minlen = 1;
    for (size_t k = 0; k < cands_.size(); ++k) s.counts[k] = c.subset_of(cands_[k]) ? 1 : 0;
    return s;
  }

  // `covered`: the caller already requires a run holding all of this sequence.
  Summary seq(const Sequence& s, int depth, bool covered) {
    Summary r = empty();
    if (depth > kMaxDepth) return r;
    std::vector<Cond> parts;
    std::vector<Str> run{Str{}};
    auto flush = [&] {
      // Only a run holding some non-empty string becomes a literal condition.
      if (!(run.size() == 1 && run[0].empty())) parts.push_back(literal_cond(run));
      run = {Str{}};
    };
    // The characters of consecutive nodes whose consumption is known form one
    // unbroken run in the text.
    CharClass stretch;
    uint64_t stretch_len = 0;
    auto flush_stretch = [&] {
      // A stretch must be at least two characters long and narrower than every character to be
      // worth a run test.
      if (stretch_len >= 2 && !stretch.is_all())
        parts.push_back(make(Cond::kRun, b_.char_class(stretch), (uint32_t)stretch_len));
      stretch = CharClass();
      stretch_len = 0;
    };
    for (const Node& n : s) {
      CharClass nu;
      const bool rn = runnable(n, nu, depth);
      // covered is passed down so nested sequences inside a runnable node do not emit runs that
      // this stretch already implies.
      Summary ns = node(n, depth, covered || rn);
      if (!covered) {
        if (rn) {
          stretch.merge(nu);
          // The stretch grows by the node's minimum length, so x* adds nothing to the length but
          // still widens the class.
          stretch_len = std::min(kSaturate, stretch_len + ns.minlen);
        } else {
          flush_stretch();
        }
      }
      for (size_t k = 0; k < r.counts.size(); ++k) r.counts[k] = std::min(kSaturate, r.counts[k] + ns.counts[k]);
      r.minlen = std::min(kSaturate, r.minlen + ns.minlen);
      std::vector<Str> lit;
      if (strings(n, lit, depth)) {
        // When the product would pass kMaxAlternatives the run so far becomes its own condition
        // and a fresh run starts. A run {ab} followed by [c-f] becomes {abc, abd, abe, abf}.
        if (run.size() * lit.size() > kMaxAlternatives) flush();
        run = product(run, lit);
      } else {
        flush();
        // The node's own condition is used only when it has no literal strings; otherwise the run
        // already covers it.
        parts.push_back(std::move(ns.cond));
      }
    }
    flush();
    if (!covered) flush_stretch();
    r.cond = all_of(std::move(parts));
    return r;
  }

  // Each alternative is summarised alone; the result requires only what every alternative requires
  // (minimum of counts and lengths) and a match of any one condition. No alternatives at all give
  // kTrue.
  Summary either(const std::vector<Sequence>& alts, int depth, bool covered) {
    Summary r = empty();
    std::vector<Cond> any;
    bool first = true;
    for (const Sequence& a : alts) {
      Summary s = seq(a, depth + 1, covered);
      if (first) {
        r.counts = s.counts;
        r.minlen = s.minlen;
        first = false;
      } else {
        for (size_t k = 0; k < r.counts.size(); ++k) r.counts[k] = std::min(r.counts[k], s.counts[k]);
        r.minlen = std::min(r.minlen, s.minlen);
      }
      any.push_back(std::move(s.cond));
    }
    r.cond = first ? make(Cond::kTrue) : any_of(std::move(any));
    return r;
  }

  Summary node(const Node& n, int depth, bool covered) {
    switch (n.kind) {
      case Node::kLiteral:
      case Node::kNotLiteral:
      case Node::kAny:
      case Node::kIn: {
        Summary s = atom(class_of(n));
        if (n.kind == Node::kLiteral) s.cond = make(Cond::kLit, b_.literal(Str{position(n.ch, n.flags)}));
        return s;
      }
      case Node::kBranch:
        return either(n.alts, depth, covered);
      case Node::kGroupRefExists: {
        std::vector<Sequence> alts = n.alts;
        // A conditional with one branch gets an empty second branch, so its minimum length becomes
        // zero and its condition includes kTrue.
        if (alts.size() < 2) alts.resize(2);
        return either(alts, depth, covered);
      }
      case Node::kGroup:
        return seq(n.alts[0], depth + 1, covered);
      case Node::kRepeat: {
        // A repeat that may run zero times requires nothing.
        if (n.min == 0) return empty();
        Summary s = seq(n.alts[0], depth + 1, covered);
        // Counts and length scale by the minimum repetitions: (ab){3} needs at least 2 * 3 = 6
        // characters. The condition is that of one iteration.
        for (uint64_t& c : s.counts) c = std::min(kSaturate, c * n.min);
        s.minlen = std::min(kSaturate, s.minlen * n.min);
        return s;
      }
      case Node::kAssert: {
        Summary s = empty();
        // A lookahead's text must be present but is not consumed, so only its condition is kept;
        // it starts uncovered since its characters are not part of the surrounding stretch.
        s.cond = seq(n.alts[0], depth + 1, false).cond;
        return s;
      }
      default:
        return empty();
    }
  }

  // Shared builder receiving literals and classes; it must outlive the analyzer.
  Builder& b_;
  // Candidate classes in first-seen order; Summary::counts is indexed the same way.
  std::vector<CharClass> cands_;
  // Set by collect when any node has IGNORECASE.
  bool needs_fold_ = false;
};

// ---------------------------------------------------------------------------
// Builder.

void Builder::add_rule(const Sequence& pattern) {
  Analyzer a(*this);
  conds_.push_back(a.rule(pattern));
}

// A rule with no prefilter condition always passes.
void Builder::add_always() { conds_.push_back(make(Cond::kTrue)); }

// Positions are sorted and deduplicated before the linear search, so the same literal written with
// members in another order gets the same id.
uint32_t Builder::literal(std::vector<std::vector<char32_t>> positions) {
  for (auto& p : positions) {
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
  }
  for (size_t i = 0; i < literals_.size(); ++i)
    if (literals_[i] == positions) return (uint32_t)i;
  literals_.push_back(std::move(positions));
  return (uint32_t)(literals_.size() - 1);
}

// Classes are normalized before comparison for the same reason; the search is linear in the number
// of classes stored.
uint32_t Builder::char_class(const CharClass& c) {
  CharClass n = c;
  n.normalize();
  for (size_t i = 0; i < classes_.size(); ++i)
    if (classes_[i] == n) return (uint32_t)i;
  classes_.push_back(std::move(n));
  return (uint32_t)(classes_.size() - 1);
}

uint16_t Automaton::symbol(char32_t c) const {
  // ASCII uses a direct table; other characters are binary-searched in high_symbol. Symbol 0 means
  // the character appears in no literal, and no trie edge uses it.
  if (c < 128) return ascii_symbol[c];
  auto it = std::lower_bound(high_symbol.begin(), high_symbol.end(), std::pair<char32_t, uint16_t>{c, 0},
                             [](auto a, auto b) { return a.first < b.first; });
  return (it != high_symbol.end() && it->first == c) ? it->second : 0;
}

namespace {

// Characters standing for one pattern position merge into one symbol; a
// position whose members overlap another's merges with it (a wider symbol only
// makes the scan report more, never less).
struct UnionFind {
  // Entries are created lazily on first find; find compresses paths, and unite makes the smaller
  // code point the root.
  std::unordered_map<char32_t, char32_t> parent;
  char32_t find(char32_t c) {
    auto it = parent.find(c);
    if (it == parent.end()) {
      parent.emplace(c, c);
      return c;
    }
    if (it->second == c) return c;
    char32_t r = find(it->second);
    parent[c] = r;
    return r;
  }
  void unite(char32_t a, char32_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
};

// Builds one automaton for the literal ids given. Characters sharing a position are merged into
// one symbol, a trie is built over symbol strings, and failure links turn it into a complete
// transition table indexed by state times alphabet size.
void build_automaton(Automaton& a, const std::vector<std::vector<std::vector<char32_t>>>& lits,
                     const std::vector<uint32_t>& ids) {
  UnionFind uf;
  for (uint32_t id : ids)
    for (const auto& pos : lits[id])
      for (char32_t m : pos) uf.unite(pos[0], m);
  std::unordered_map<char32_t, uint16_t> root_symbol;
  std::vector<std::pair<char32_t, char32_t>> members;
  for (auto& kv : uf.parent) members.emplace_back(kv.first, 0);
  // Characters are visited in code-point order so symbol numbers do not depend on the hash map's
  // iteration order.
  std::sort(members.begin(), members.end());
  for (auto& m : members) {
    char32_t r = uf.find(m.first);
    auto it = root_symbol.find(r);
    if (it == root_symbol.end()) it = root_symbol.emplace(r, (uint16_t)(root_symbol.size() + 1)).first;
    uint16_t sym = it->second;
    if (m.first < 128) {
      a.ascii_symbol[m.first] = sym;
    } else {
      a.high_symbol.emplace_back(m.first, sym);
    }
  }
  // Symbols run from 1 to the number of sets; 0 is added for characters in no literal.
  a.alphabet = (uint32_t)root_symbol.size() + 1;
  const uint32_t A = a.alphabet;
  // Trie.
  std::vector<std::vector<uint32_t>> out_sets(1);
  a.next.assign(A, 0);
  std::vector<uint8_t> has(1, 0);
  // Row s of child holds state s's trie edges; a new state appends a row. With symbols a=1, b=2,
  // c=3, "ab" and "ac" give 0 to 1 on a, then 1 to 2 on b and 1 to 3 on c.
  std::vector<uint32_t> child(A, 0);  // trie edges, 0 = none (root is never a child)
  for (uint32_t id : ids) {
    uint32_t s = 0;
    for (const auto& pos : lits[id]) {
      uint16_t sym = root_symbol[uf.find(pos[0])];
      uint32_t& edge = child[s * A + sym];
      if (!edge) {
        edge = (uint32_t)out_sets.size();
        out_sets.emplace_back();
        child.resize(child.size() + A, 0);
      }
      s = child[s * A + sym];
    }
    // The literal's id is recorded at the state where its path ends.
    out_sets[s].push_back(id);
  }
  // Breadth-first failure links, folded into a full transition table.
  const size_t states = out_sets.size();
  a.next.assign(states * A, 0);
  std::vector<uint32_t> fail(states, 0);
  std::deque<uint32_t> queue;
  // The root's missing edges stay 0, returning to the root.
  for (uint32_t c = 0; c < A; ++c) {
    uint32_t t = child[c];
    a.next[c] = t;
    if (t) queue.push_back(t);
  }
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    // States leave the queue in order of depth, so the failure state's output set is already
    // complete and its literals, which end here too, are inherited.
    const auto& inherited = out_sets[fail[s]];
    out_sets[s].insert(out_sets[s].end(), inherited.begin(), inherited.end());
    for (uint32_t c = 0; c < A; ++c) {
      uint32_t t = child[s * A + c];
      if (t) {
        // A child's failure state is the parent's failure state stepped by the same symbol,
        // already final because it is shallower.
        fail[t] = a.next[fail[s] * A + c];
        a.next[s * A + c] = t;
        queue.push_back(t);
      } else {
        // A missing edge copies the failure state's transition, so every state has an entry for
        // every symbol.
        a.next[s * A + c] = a.next[fail[s] * A + c];
      }
    }
  }
  // Output sets are flattened: state s reports out[out_begin[s]] up to out[out_begin[s+1]].
  a.out_begin.assign(states + 1, 0);
  for (size_t s = 0; s < states; ++s) {
    a.out_begin[s] = (uint32_t)a.out.size();
    a.out.insert(a.out.end(), out_sets[s].begin(), out_sets[s].end());
  }
  a.out_begin[states] = (uint32_t)a.out.size();
  a.jump.resize(a.next.size());
  // Next states are stored pre-multiplied by the alphabet size, so a scan step is jump[offset +
  // symbol] with no multiply.
  for (size_t k = 0; k < a.next.size(); ++k) a.jump[k] = a.next[k] * A;
  a.emits.assign(states * A, 0);
  // State offsets are multiples of A, so only column 0 of each row is ever looked up in emits.
  for (size_t s = 0; s < states; ++s) a.emits[s * A] = a.out_begin[s] != a.out_begin[s + 1];
  std::sort(a.high_symbol.begin(), a.high_symbol.end());
}

// The upper half of ASCII with its capital letters read as small ones.
constexpr uint64_t kCapitals = 0x7FFFFFEull;  // 'A'..'Z' less 64
// Capital bits move 32 places up onto their small letters and are cleared in place: 'Q' at bit 17
// becomes bit 49, which is 'q' (113). Small-letter bits stay where they are.
inline uint64_t fold_upper(uint64_t half) { return (half & ~kCapitals) | (half & kCapitals) << 32; }

// Marks which literals and classes any condition refers to, so finish prepares only those.
void collect_used(const Cond& c, std::vector<uint8_t>& lits, std::vector<uint8_t>& counted) {
  if (c.op == Cond::kLit) lits[c.id] = 1;
  if (c.op == Cond::kCount) counted[c.id] = 1;
  for (const Cond& k : c.kids) collect_used(k, lits, counted);
}

}  // namespace

// Copies the conditions and classes into a new shared Prefilter and prepares each used literal for
// glance, for histogram tests or for one of the two automata. The Builder keeps its own state.
std::shared_ptr<const Prefilter> Builder::finish() {
  auto p = std::make_shared<Prefilter>();
  p->conds_ = conds_;
  p->classes_ = classes_;
  p->literal_count_ = literals_.size();
  std::vector<uint8_t> used(literals_.size(), 0), counted(classes_.size(), 0);
  for (const Cond& c : conds_) collect_used(c, used, counted);
  std::vector<uint32_t> exact, folded;
  p->lit_from_hist_.assign(literals_.size(), 0);
  p->lit_chars_.assign(literals_.size(), {0, 0});
  p->lit_glances_.assign(literals_.size(), {});
  for (uint32_t i = 0; i < literals_.size(); ++i) {
    if (!used[i]) continue;
    const auto& lit = literals_[i];
    Prefilter::LiteralGlance& g = p->lit_glances_[i];
    for (const auto& members : lit) {
      Prefilter::Position pos;
      for (char32_t c : members) {
        if (c < 128)
          pos.ascii[c >> 6] |= 1ull << (c & 63);
        else
          pos.high = true;
      }
      // The glance data compares letters without case, so 'Q' and 'q' in one position leave a
      // single bit.
      pos.ascii[1] = fold_upper(pos.ascii[1]);
      // A position with exactly one ASCII bit after folding is a letter the text must contain;
      // positions with several ASCII members, or only non-ASCII ones, go to others and need any
      // one member.
      if (std::popcount(pos.ascii[0]) + std::popcount(pos.ascii[1]) != 1) {
        g.others.push_back(pos);
      } else {
        // A position that also admits non-ASCII characters is required only when the text holds no
        // non-ASCII character.
        auto& into = pos.high ? g.all_of_unless_wide : g.all_of;
        into[0] |= pos.ascii[0];
        into[1] |= pos.ascii[1];
      }
    }
    // A one-position all-ASCII literal is present exactly when one of its characters occurs, which
    // ascii_seen already records, so it needs no automaton.
    if (lit.size() == 1 && std::all_of(lit[0].begin(), lit[0].end(), [](char32_t c) { return c < 128; })) {
      p->lit_from_hist_[i] = 1;
      for (char32_t c : lit[0]) p->lit_chars_[i][c >> 6] |= 1ull << (c & 63);
      continue;
    }
    // Literals whose every position has one member go to the exact automaton; the rest go to the
    // folded one, whose symbols merge alternatives.
    bool single = std::all_of(literals_[i].begin(), literals_[i].end(), [](const auto& p) { return p.size() == 1; });
    (single ? exact : folded).push_back(i);
  }
  build_automaton(p->exact_, literals_, exact);
  build_automaton(p->folded_, literals_, folded);
  p->high_slot_.assign(classes_.size(), -1);
  for (uint32_t k = 0; k < classes_.size(); ++k) {
    // Only counted classes with non-ASCII members get a per-character counter during the scan;
    // ASCII counts come from the histogram.
    if (counted[k] && !classes_[k].high_empty()) {
      p->high_slot_[k] = (int32_t)p->high_classes_.size();
      p->high_classes_.push_back(k);
    }
  }
  // When every rule is kTrue there is no point scanning.
  p->nothing_to_scan_ = std::all_of(conds_.begin(), conds_.end(), [](const Cond& c) { return c.op == Cond::kTrue; });
  return p;
}

// ---------------------------------------------------------------------------
// Scan and decisions.

template <class T>
void Prefilter::scan(const T* s, size_t n, const UnicodeProps& u, Features& f) const {
  // Resets every feature; -1 in counts and runs marks values not yet computed. The text pointer,
  // width and props are kept for later run tests, so the text must stay alive while conditions are
  // evaluated.
  f.length = n;
  f.found.assign(literal_count_, 0);
  f.hist.fill(0);
  f.ascii_seen = {};
  f.high_counts.assign(high_classes_.size(), 0);
  f.counts.assign(classes_.size(), -1);
  f.runs.assign(classes_.size(), -1);
  f.run_absent.assign(classes_.size(), 0);
  f.text = s;
  f.width = sizeof(T);
  f.props = &u;
  const uint32_t* j1 = exact_.jump.data();
  const uint32_t* j2 = folded_.jump.data();
  const uint8_t* e1 = exact_.emits.data();
  const uint8_t* e2 = folded_.emits.data();
  const uint32_t a1 = exact_.alphabet, a2 = folded_.alphabet;
  // Both automata step on every character; the state chains are the scan's
  // critical path, so they hold pre-multiplied offsets.
  uint32_t st1 = 0, st2 = 0;
  auto report = [&](const Automaton& a, uint32_t off, uint32_t alphabet) {
    const uint32_t state = off / alphabet;
    for (uint32_t k = a.out_begin[state]; k < a.out_begin[state + 1]; ++k) f.found[a.out[k]] = 1;
  };
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = s[i];
    uint32_t y1, y2;
    if (c < 128) {
      ++f.hist[c];
      f.ascii_seen[c >> 6] |= uint64_t(1) << (c & 63);
      y1 = exact_.ascii_symbol[c];
      y2 = folded_.ascii_symbol[c];
    } else {
      // An automaton with no non-ASCII symbols skips the binary search.
      y1 = exact_.high_symbol.empty() ? 0 : exact_.symbol(c);
      y2 = folded_.high_symbol.empty() ? 0 : folded_.symbol(c);
      // Each non-ASCII character is tested against every counted class that has non-ASCII members.
      for (size_t h = 0; h < high_classes_.size(); ++h)
        if (classes_[high_classes_[h]].contains(c, u)) ++f.high_counts[h];
    }
    st1 = j1[st1 + y1];
    st2 = j2[st2 + y2];
    if (e1[st1]) [[unlikely]] report(exact_, st1, a1);
    if (e2[st2]) [[unlikely]] report(folded_, st2, a2);
  }
  f.valid = true;
}

// Instantiations for 8-, 16- and 32-bit code units.
template void Prefilter::scan<uint8_t>(const uint8_t*, size_t, const UnicodeProps&, Features&) const;
template void Prefilter::scan<uint16_t>(const uint16_t*, size_t, const UnicodeProps&, Features&) const;
template void Prefilter::scan<uint32_t>(const uint32_t*, size_t, const UnicodeProps&, Features&) const;

template <class T>
void Prefilter::glance(const T* s, size_t n, Features& f) const {
  // Without branches: text mixes the two halves of ASCII at random.
  uint64_t low = 0, high = 0;
  uint32_t wide = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = s[i];
    const uint64_t bit = uint64_t(1) << (c & 63);
    low |= c < 64 ? bit : 0;
    // For c below 64 the unsigned subtraction wraps to a huge value, so only 64..127 set bits
    // here: 'a' (97) sets bit 33.
    high |= c - 64 < 64 ? bit : 0;
    // Any bit above bit 6 marks a character of 128 or more.
    wide |= c >> 7;
  }
  f.length = n;
  f.ascii_seen = {low, high};
  f.high_seen = wide != 0;
  f.valid = false;
}

template void Prefilter::glance<uint8_t>(const uint8_t*, size_t, Features&) const;
template void Prefilter::glance<uint16_t>(const uint16_t*, size_t, Features&) const;
template void Prefilter::glance<uint32_t>(const uint32_t*, size_t, Features&) const;

// Sums histogram entries only for characters both in the class and seen in the text, plus the
// non-ASCII counter. For [0-9] and the text "a1b22" this gives 1 + 2 = 3. The full total is
// memoised in Features; the returned value is clamped to 32 bits.
uint32_t Prefilter::count(uint32_t cls, const Features& f) const {
  int64_t& memo = f.counts[cls];
  if (memo >= 0) return (uint32_t)memo;
  const CharClass& c = classes_[cls];
  uint64_t total = 0;
  // Only the characters the text holds: a short value holds few.
  for (int w = 0; w < 2; ++w)
    for (uint64_t bits = f.ascii_seen[w] & c.ascii[w]; bits; bits &= bits - 1)
      total += f.hist[w * 64 + __builtin_ctzll(bits)];
  if (high_slot_[cls] >= 0) total += f.high_counts[high_slot_[cls]];
  memo = (int64_t)total;
  return (uint32_t)std::min<uint64_t>(total, UINT32_MAX);
}

namespace {
// Whether some run of class members is at least `need` long. Reads one
// character in `need` outside runs: such a run covers one of them.
template <class T>
bool has_run(const T* s, size_t n, const CharClass& c, const UnicodeProps& u, uint64_t need) {
  auto in = [&](uint32_t ch) { return ch < 128 ? c.has_ascii(ch) : c.contains(ch, u); };
  // A need of 0 always holds; a need of 1 holds when any member occurs.
  if (need <= 1) return need == 0 || std::any_of(s, s + n, in);
  // Probes positions need-1, 2*need-1 and so on: any run of need members covers one probe.
  size_t i = need - 1;
  while (i < n) {
    if (!in(s[i])) {
      // A probe outside the class cannot lie in a long enough run, so the next probe is need
      // further on.
      i += need;
      continue;
    }
    size_t a = i;
    while (a > 0 && i - a + 1 < need && in(s[a - 1])) --a;
    size_t b = i + 1;
    while (b < n && b - a < need && in(s[b])) ++b;
    if (b - a >= need) return true;
    // s[b] ends this run: a long one starts past it.
    i = b + need;
  }
  return false;
}
}  // namespace

// Results are memoised in both directions: a run of length n implies runs of every smaller length,
// and the absence of one implies absence of every longer one. reached keeps the longest length
// found, absent the shortest length known missing, 0 meaning none yet.
bool Prefilter::run_at_least(uint32_t cls, uint32_t n, const Features& f) const {
  int64_t& reached = f.runs[cls];
  uint64_t& absent = f.run_absent[cls];
  if (reached >= (int64_t)n) return true;
  if (absent && absent <= n) return false;
  const CharClass& c = classes_[cls];
  bool found;
  if (f.width == 1) found = has_run(static_cast<const uint8_t*>(f.text), f.length, c, *f.props, n);
  else if (f.width == 2) found = has_run(static_cast<const uint16_t*>(f.text), f.length, c, *f.props, n);
  else found = has_run(static_cast<const uint32_t*>(f.text), f.length, c, *f.props, n);
  if (found) {
    reached = std::max<int64_t>(reached, n);
  } else {
    absent = absent ? std::min<uint64_t>(absent, n) : n;
  }
  return found;
}

bool Prefilter::eval(const Cond& c, const Features& f) const {
  switch (c.op) {
    case Cond::kTrue:
      return true;
    case Cond::kFalse:
      return false;
    case Cond::kLit:
      // One-position ASCII literals are present when any of their characters was seen.
      if (lit_from_hist_[c.id]) {
        return (lit_chars_[c.id][0] & f.ascii_seen[0]) || (lit_chars_[c.id][1] & f.ascii_seen[1]);
      }
      return f.found[c.id] != 0;
    case Cond::kCount:
      return count(c.id, f) >= c.n;
    case Cond::kMinLen:
      return f.length >= c.n;
    case Cond::kRun:
      return run_at_least(c.id, c.n, f);
    case Cond::kAnd:
      for (const Cond& k : c.kids)
        if (!eval(k, f)) return false;
      return true;
    case Cond::kOr:
      for (const Cond& k : c.kids)
        if (eval(k, f)) return true;
      return false;
  }
  // Reached only for an op outside the listed cases, which passes.
  return true;
}

// A literal as characters present, a count or a run of n as a member
// present in a text of n characters or more: each holds wherever the scan's
// own test holds.
bool Prefilter::eval_glance(const Cond& c, const Features& f) const {
  switch (c.op) {
    case Cond::kTrue:
      return true;
    case Cond::kFalse:
      return false;
    case Cond::kLit: {
      const LiteralGlance& g = lit_glances_[c.id];
      // The upper half is folded the same way as the glance data built in finish, so letters
      // compare without case.
      const uint64_t seen0 = f.ascii_seen[0], seen1 = fold_upper(f.ascii_seen[1]);
      // Each required letter must have been seen.
      if ((seen0 & g.all_of[0]) != g.all_of[0] || (seen1 & g.all_of[1]) != g.all_of[1]) return false;
      if (!f.high_seen && ((seen0 & g.all_of_unless_wide[0]) != g.all_of_unless_wide[0] ||
                           (seen1 & g.all_of_unless_wide[1]) != g.all_of_unless_wide[1]))
        return false;
      for (const Position& pos : g.others)
        if (!(pos.ascii[0] & seen0) && !(pos.ascii[1] & seen1) && !(pos.high && f.high_seen)) return false;
      return true;
    }
    case Cond::kCount:
    case Cond::kRun: {
      // A bound of zero holds in any text.
      if (c.n == 0) return true;
      const CharClass& k = classes_[c.id];
      // Non-ASCII presence is tested loosely: any non-ASCII character counts for any class with
      // non-ASCII members.
      const bool present = (f.ascii_seen[0] & k.ascii[0]) || (f.ascii_seen[1] & k.ascii[1]) ||
                           (f.high_seen && !k.high_empty());
      return present && f.length >= c.n;
    }
    case Cond::kMinLen:
      return f.length >= c.n;
    case Cond::kAnd:
      for (const Cond& k : c.kids)
        if (!eval_glance(k, f)) return false;
      return true;
    case Cond::kOr:
      for (const Cond& k : c.kids)
        if (eval_glance(k, f)) return true;
      return false;
  }
  return true;
}

}  // namespace oxlo::algo::prefilter
