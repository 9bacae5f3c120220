// Fast value-rule application for a compiled masking policy: per rule, the
// necessary condition read from its compiled re.Pattern (through Python's own
// re parser); for built-in pattern texts whose re run can be quadratic, a
// linear native matcher with identical output; and for built-in texts whose
// search walks the whole value, a native finder of the places a match can
// start, where the pattern itself is then tried. Built once per policy; read
// concurrently by every masking thread.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "algo/match_starts.hpp"
#include "algo/native_rules.hpp"
#include "algo/prefilter.hpp"
#include "py.hpp"

namespace oxlo::masking {

// What the accelerator reads of the interpreter's `re`: taken once, when a
// masking module is imported, and kept in its state, so that building a
// policy's accelerator on its first masking call imports nothing (that call
// may come at interpreter shutdown, when nothing can be imported any more).
// Each opcode and flag of `re._constants` that the reader maps, named once:
// the member, the name it is read by, and (for opcodes) the traversal all
// come from these lists.
#define OXLO_RE_OPCODES(X)                                                                                       \
  X(literal, "LITERAL")                                                                                          \
  X(not_literal, "NOT_LITERAL") X(any, "ANY") X(in, "IN") X(branch, "BRANCH") X(subpattern, "SUBPATTERN")        \
  X(max_repeat, "MAX_REPEAT") X(min_repeat, "MIN_REPEAT") X(possessive_repeat, "POSSESSIVE_REPEAT") X(at, "AT") \
  X(assert_, "ASSERT") X(assert_not, "ASSERT_NOT") X(groupref, "GROUPREF")                                       \
  X(groupref_exists, "GROUPREF_EXISTS") X(atomic_group, "ATOMIC_GROUP") X(range, "RANGE") X(negate, "NEGATE")   \
  X(category, "CATEGORY") X(cat_digit, "CATEGORY_DIGIT") X(cat_not_digit, "CATEGORY_NOT_DIGIT")                 \
  X(cat_space, "CATEGORY_SPACE") X(cat_not_space, "CATEGORY_NOT_SPACE") X(cat_word, "CATEGORY_WORD")            \
  X(cat_not_word, "CATEGORY_NOT_WORD")
#define OXLO_RE_FLAGS(X)                                                                                 \
  X(ignorecase, "SRE_FLAG_IGNORECASE") X(ascii, "SRE_FLAG_ASCII") X(dotall, "SRE_FLAG_DOTALL")           \
  X(locale, "SRE_FLAG_LOCALE") X(unicode, "SRE_FLAG_UNICODE") X(verbose, "SRE_FLAG_VERBOSE")
// What the reader takes of `re` itself: re.compile, re.Pattern, re.UNICODE,
// re.IGNORECASE, re._parser.parse and re._casefix._EXTRA_CASES.
#define OXLO_RE_OBJECTS(X) X(compile) X(pattern_type) X(unicode_flag) X(ignorecase_flag) X(parse) X(extra_cases)

#define OXLO_RE_REF_MEMBER_(member, ...) py::Ref member;
#define OXLO_RE_FLAG_MEMBER_(member, name) long member = 0;
#define OXLO_RE_VISIT_(member, ...) v(member);

struct ReInternals {
  OXLO_RE_OPCODES(OXLO_RE_REF_MEMBER_)
  OXLO_RE_FLAGS(OXLO_RE_FLAG_MEMBER_)
  // Whether every opcode and flag above was found; when one is missing no
  // pattern is read.
  bool constants_read = false;
  OXLO_RE_OBJECTS(OXLO_RE_REF_MEMBER_)

  // Imports `re`, `re._parser`, `re._constants` and `re._casefix` and takes
  // what is named above. -1 with an exception set when `re` or what it names
  // cannot be had; a missing internal (left null, or `constants_read` false)
  // only keeps the prefilter off.
  int load();

  template <class V>
  void visit(V&& v) {
    OXLO_RE_OPCODES(OXLO_RE_VISIT_)
    OXLO_RE_OBJECTS(OXLO_RE_VISIT_)
  }
};

#undef OXLO_RE_REF_MEMBER_
#undef OXLO_RE_FLAG_MEMBER_
#undef OXLO_RE_VISIT_

// The running interpreter's Unicode tables, with re's meaning of \d, \s, \w.
const algo::UnicodeProps& unicode_props();

// re's IGNORECASE folding for str patterns, built once per process from
// `re._casefix._EXTRA_CASES` (`extra_cases`). Null with an exception set if
// that table does not read as expected.
const algo::prefilter::CaseFold* case_fold(PyObject* extra_cases);

// How deep re's parser nests the groups of a pattern's source (a str) read
// with or without the VERBOSE flag, or deeper, never shallower: the parsed
// tree of a rule whose source nests deeper than a thread's stack can take is
// not built there.
size_t group_depth(PyObject* source, bool verbose);

// Reads a compiled re.Pattern into the pure syntax tree: 1 on success, 0 when
// the pattern cannot be read (the rule then always runs), -1 with an exception
// set only for a BaseException that is not an Exception.
int parse_pattern(const ReInternals& re, PyObject* pattern, algo::regex::Sequence& out);

// The native matcher for a rule, or kNone: only for an exact re.Pattern whose
// source is a built-in pattern text compiled with no flags, and a plain str
// placeholder without backslashes (so re would insert it literally). -1 on a
// propagating error.
int native_kind(const ReInternals& re, PyObject* pattern, PyObject* placeholder, algo::native_rules::Kind& kind);

// The match-start finder for a rule, or kNone: under the same conditions as
// native_kind. -1 on a propagating error.
int finder_kind(const ReInternals& re, PyObject* pattern, PyObject* placeholder, algo::match_starts::Finder& finder);

// `pattern.sub(placeholder, text)` for a rule with a finder: `match` (the
// bound `pattern.match`) tried at each possible start from the end of the
// last match on, the matches replaced natively. A new reference, the text
// itself when it is an exact str and nothing matched, or null with the
// exception set. `text` must be a str.
PyObject* starts_sub(algo::match_starts::Finder finder, PyObject* match, PyObject* text, PyObject* placeholder);

// `pattern.sub(placeholder, text)` for a native matcher: a new reference, the
// text itself when it is an exact str and nothing matched. `text` must be a str.
PyObject* native_sub(algo::native_rules::Kind kind, PyObject* text, PyObject* placeholder);

// Whether the interpreter's `re` internals, as `re` holds them, read as the
// prefilter expects, checked on a small corpus of patterns whose trees are
// known: 1 when they do, 0 with `*why` naming the first mismatch, -1 with an
// exception set for an error that must propagate.
int re_internals_recognised(const ReInternals& re, py::Ref* why);

class RuleAccelerator {
 public:
  // One entry per rule, in policy order, read with `re`. -1 with an exception
  // set only for errors that must propagate; a rule the analysis cannot read
  // always runs, and so does every rule without `prefilter`.
  int build(const std::vector<PyObject*>& patterns, const std::vector<PyObject*>& placeholders,
            const ReInternals& re, bool prefilter);

  size_t size() const { return native_.size(); }
  algo::native_rules::Kind native(size_t rule) const { return native_[rule]; }
  algo::match_starts::Finder finder(size_t rule) const { return finder_[rule]; }
  const algo::prefilter::Prefilter& prefilter() const { return *prefilter_; }
  // Readable form of the rule's condition ("always" when it never skips).
  std::string describe(size_t rule) const;

 private:
  std::shared_ptr<const algo::prefilter::Prefilter> prefilter_;
  std::vector<algo::native_rules::Kind> native_;
  std::vector<algo::match_starts::Finder> finder_;
};

// What one value's scan found. Scans lazily, on the first rule that needs it,
// and again after text_changed(); reuse one per thread to keep allocations off
// the per-value path.
class ValueScan {
 public:
  explicit ValueScan(const RuleAccelerator& acc) : acc_(&acc), features_(&own_) {}
  // Scans into `buffer`, which must stay untouched by others while this lives.
  ValueScan(const RuleAccelerator& acc, algo::prefilter::Features& buffer) : acc_(&acc), features_(&buffer) {}
  // False only when rule `rule` cannot match `text` (a str).
  bool can_match(size_t rule, PyObject* text);
  // The same decision when the current text is already scanned; -1 when
  // deciding would need a scan.
  int decided(size_t rule, PyObject* text) const;
  // The next decision reads the text anew (call after a rule replaced it).
  void text_changed() { scanned_ = false; }

 private:
  const RuleAccelerator* acc_;
  algo::prefilter::Features own_;
  algo::prefilter::Features* features_;
  bool scanned_ = false;
};

}  // namespace oxlo::masking
