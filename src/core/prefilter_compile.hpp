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

// The running interpreter's Unicode tables, with re's meaning of \d, \s, \w.
const algo::UnicodeProps& unicode_props();

// re's IGNORECASE folding for str patterns, built once per process. Null with
// an exception set if the interpreter's re does not expose what it needs.
const algo::prefilter::CaseFold* case_fold();

// How deep re's parser nests the groups of a pattern's source (a str) read
// with or without the VERBOSE flag, or deeper, never shallower: the parsed
// tree of a rule whose source nests deeper than a thread's stack can take is
// not built there.
size_t group_depth(PyObject* source, bool verbose);

// Reads a compiled re.Pattern into the pure syntax tree: 1 on success, 0 when
// the pattern cannot be read (the rule then always runs), -1 with an exception
// set only for a BaseException that is not an Exception.
int parse_pattern(PyObject* pattern, algo::regex::Sequence& out);

// The native matcher for a rule, or kNone: only for an exact re.Pattern whose
// source is a built-in pattern text compiled with no flags, and a plain str
// placeholder without backslashes (so re would insert it literally). -1 on a
// propagating error.
int native_kind(PyObject* pattern, PyObject* placeholder, algo::native_rules::Kind& kind);

// The match-start finder for a rule, or kNone: under the same conditions as
// native_kind. -1 on a propagating error.
int finder_kind(PyObject* pattern, PyObject* placeholder, algo::match_starts::Finder& finder);

// `pattern.sub(placeholder, text)` for a rule with a finder: `match` (the
// bound `pattern.match`) tried at each possible start from the end of the
// last match on, the matches replaced natively. A new reference, the text
// itself when it is an exact str and nothing matched, or null with the
// exception set. `text` must be a str.
PyObject* starts_sub(algo::match_starts::Finder finder, PyObject* match, PyObject* text, PyObject* placeholder);

// `pattern.sub(placeholder, text)` for a native matcher: a new reference, the
// text itself when it is an exact str and nothing matched. `text` must be a str.
PyObject* native_sub(algo::native_rules::Kind kind, PyObject* text, PyObject* placeholder);

// Whether the interpreter's `re` internals (`re._parser`, `re._constants`,
// `re._casefix`) read as the prefilter expects, checked on a small corpus of
// patterns whose trees are known: 1 when they do, 0 with `*why` naming the
// first mismatch, -1 with an exception set for an error that must propagate.
int re_internals_recognised(py::Ref* why);

class RuleAccelerator {
 public:
  // One entry per rule, in policy order. -1 with an exception set only for
  // errors that must propagate; a rule the analysis cannot read always runs,
  // and so does every rule without `prefilter`.
  int build(const std::vector<PyObject*>& patterns, const std::vector<PyObject*>& placeholders, bool prefilter);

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
