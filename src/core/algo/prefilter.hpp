// Necessary conditions for regular-expression rules, and the one-pass scan that
// decides for every rule of a policy whether it can match a text at all.
//
// A rule's condition is derived once from its parsed pattern: literals that any
// match must contain (case-folded as re folds them for case-insensitive parts),
// minimum numbers of characters of the pattern's classes, and the least match
// length, joined by and/or as far as that stays sound. Anything not understood,
// and any pattern that can match empty text, gives "always run". A text that
// fails a rule's condition holds no match of that rule.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "regex_ast.hpp"
#include "unicode_props.hpp"

namespace oxlo::algo::prefilter {

// Membership of code points in a character class: exact bitmap for ASCII, and
// for the rest ranges and Unicode categories, optionally inverted.
struct CharClass {
  std::array<uint64_t, 2> ascii{};
  bool high_invert = false;
  uint8_t high_categories = 0;  // regex::Category bits, Unicode meaning
  std::vector<std::pair<char32_t, char32_t>> high_ranges;  // sorted, from 0x80

  static CharClass all();
  static CharClass of(const std::vector<char32_t>& members);
  void add(char32_t c);
  void add_range(char32_t lo, char32_t hi);
  void invert();
  // Union; a non-ASCII part that cannot be written exactly becomes "every character".
  void merge(const CharClass& o);
  void normalize();
  bool has_ascii(uint32_t c) const { return (ascii[c >> 6] >> (c & 63)) & 1u; }
  bool high_empty() const { return !high_invert && !high_categories && high_ranges.empty(); }
  bool high_all() const { return high_invert && !high_categories && high_ranges.empty(); }
  bool is_all() const { return ascii[0] == ~0ull && ascii[1] == ~0ull && high_all(); }
  bool contains(char32_t c, const UnicodeProps& u) const;
  bool subset_of(const CharClass& k) const;
  bool operator==(const CharClass&) const = default;
};

// Case folding as re applies it to str patterns with IGNORECASE: a pattern
// character c matches a text character t when lower(t) is lower(c) or one of
// the few characters re declares equivalent to it (dotless i and i, long s and
// s, ...). Unit tests may supply a partial table; the library builds it from
// the interpreter.
struct CaseFold {
  char32_t (*lower)(char32_t) = nullptr;
  // Simple upper-case mapping: re treats a character as cased when either
  // mapping changes it. Without it, case-insensitive rules always run.
  char32_t (*upper)(char32_t) = nullptr;
  // Whether \d, \s and \w hold for lower(c) exactly when they hold for c, so
  // a class tested on the folded character keeps its categories as written.
  bool categories_fold_invariant = false;
  // (lower(cp), cp) for every cp whose lower-case mapping is another character, sorted.
  std::vector<std::pair<char32_t, char32_t>> lowered;
  // Classes of lower-case characters re treats as one under IGNORECASE.
  std::vector<std::vector<char32_t>> extra;

  // Every text character that the pattern character c matches under IGNORECASE, sorted.
  std::vector<char32_t> matching(char32_t c) const;
};

struct Cond {
  // kRun: some unbroken run of characters of class `id` is at least `n` long.
  enum Op : uint8_t { kTrue, kFalse, kLit, kCount, kMinLen, kRun, kAnd, kOr };
  Op op = kTrue;
  uint32_t id = 0;  // literal or class id
  uint32_t n = 0;   // kCount, kMinLen, kRun
  std::vector<Cond> kids;
};

// What one scan of a text found; reused across texts by one thread.
struct Features {
  size_t length = 0;
  std::vector<uint8_t> found;          // per literal
  std::array<uint32_t, 128> hist{};    // ASCII character counts
  std::array<uint64_t, 2> ascii_seen{};  // ASCII characters present, as bits
  bool high_seen = false;                // a non-ASCII character present (glance only)
  std::vector<uint32_t> high_counts;   // per class with a non-ASCII part
  mutable std::vector<int64_t> counts; // per class, -1 until first asked
  // Runs are measured on demand, on the scanned text itself (which must outlive
  // the decisions): per class, a run length reached, and a length no run
  // reaches (0 while unknown).
  mutable std::vector<int64_t> runs;
  mutable std::vector<uint64_t> run_absent;
  const void* text = nullptr;
  int width = 0;
  const UnicodeProps* props = nullptr;
  bool valid = false;
};

class Prefilter;

// Collects the rules of one policy, then freezes them into a Prefilter.
class Builder {
 public:
  explicit Builder(const CaseFold* fold) : fold_(fold) {}
  // Derives the rule's condition from its parsed pattern.
  void add_rule(const regex::Sequence& pattern);
  // A rule the analysis cannot see into: it always runs.
  void add_always();
  // A rule with a condition built by hand (tests).
  void add_condition(Cond c) { conds_.push_back(std::move(c)); }
  uint32_t literal(std::vector<std::vector<char32_t>> positions);
  uint32_t char_class(const CharClass& c);
  std::shared_ptr<const Prefilter> finish();

  const std::vector<Cond>& conditions() const { return conds_; }

 private:
  friend class Analyzer;
  const CaseFold* fold_;
  std::vector<Cond> conds_;
  std::vector<std::vector<std::vector<char32_t>>> literals_;
  std::vector<CharClass> classes_;
};

// Aho-Corasick automaton over a compact alphabet.
struct Automaton {
  uint32_t alphabet = 1;                      // symbol 0: any other character
  std::array<uint16_t, 128> ascii_symbol{};   // per ASCII character
  std::vector<std::pair<char32_t, uint16_t>> high_symbol;  // sorted
  std::vector<uint32_t> next;                 // state * alphabet + symbol
  // The scan's form of `next`: entries are target state * alphabet, and
  // emits[state * alphabet] tells whether the state reports literals.
  std::vector<uint32_t> jump;
  std::vector<uint8_t> emits;
  std::vector<uint32_t> out_begin;            // per state, into out
  std::vector<uint32_t> out;                  // literal ids
  bool empty() const { return out.empty(); }
  uint16_t symbol(char32_t c) const;
};

class Prefilter {
 public:
  size_t rule_count() const { return conds_.size(); }
  // True when the rule's condition cannot fail on any text (nothing to skip).
  bool always(size_t rule) const { return conds_[rule].op == Cond::kTrue; }
  bool nothing_to_scan() const { return nothing_to_scan_; }

  template <class T>
  void scan(const T* s, size_t n, const UnicodeProps& u, Features& f) const;
  bool can_match(size_t rule, const Features& f) const { return eval(conds_[rule], f); }

  // A quicker, coarser look at a text: which characters it holds, not in
  // what order. A rule that fails on the glance cannot match the text; one
  // that passes may still be ruled out by a scan. Invalidates a scan.
  template <class T>
  void glance(const T* s, size_t n, Features& f) const;
  bool may_match(size_t rule, const Features& f) const { return eval_glance(conds_[rule], f); }
  const Cond& condition(size_t rule) const { return conds_[rule]; }

 private:
  friend class Builder;
  bool eval(const Cond& c, const Features& f) const;
  bool eval_glance(const Cond& c, const Features& f) const;
  uint32_t count(uint32_t cls, const Features& f) const;
  bool run_at_least(uint32_t cls, uint32_t n, const Features& f) const;

  std::vector<Cond> conds_;
  std::vector<CharClass> classes_;
  std::vector<uint32_t> high_classes_;  // classes with a non-ASCII part
  std::vector<int32_t> high_slot_;      // per class: index into high_counts or -1
  size_t literal_count_ = 0;
  // One-character literals of ASCII members are read off the histogram
  // instead: frequent characters would keep the automata reporting.
  std::vector<uint8_t> lit_from_hist_;
  std::vector<std::array<uint64_t, 2>> lit_chars_;
  // A literal as the glance tests it, with upper-case ASCII letters read as
  // their lower case: the characters every one of its positions needs (one
  // each), those needed unless the text holds a non-ASCII character (which
  // may stand for them), and the positions that may take several.
  struct Position {
    std::array<uint64_t, 2> ascii{};
    bool high = false;
  };
  struct LiteralGlance {
    std::array<uint64_t, 2> all_of{}, all_of_unless_wide{};
    std::vector<Position> others;
  };
  std::vector<LiteralGlance> lit_glances_;
  Automaton exact_;   // literals of single characters only
  Automaton folded_;  // literals with case-folded positions
  bool nothing_to_scan_ = true;
};

extern template void Prefilter::scan<uint8_t>(const uint8_t*, size_t, const UnicodeProps&, Features&) const;
extern template void Prefilter::scan<uint16_t>(const uint16_t*, size_t, const UnicodeProps&, Features&) const;
extern template void Prefilter::scan<uint32_t>(const uint32_t*, size_t, const UnicodeProps&, Features&) const;
extern template void Prefilter::glance<uint8_t>(const uint8_t*, size_t, Features&) const;
extern template void Prefilter::glance<uint16_t>(const uint16_t*, size_t, Features&) const;
extern template void Prefilter::glance<uint32_t>(const uint32_t*, size_t, Features&) const;

}  // namespace oxlo::algo::prefilter
