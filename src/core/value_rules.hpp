// Applying a compiled masking policy to one value: the value rules (each
// rule's `pattern.sub(placeholder, text)` in order) and the deny patterns
// (`pattern.match(key)`, first hit wins). Every masker of every backend goes
// through here.
//
// The per-policy work (reading the compiled records, binding each pattern's
// `sub` and `match`) is done once per `CompiledMaskingConfig` object and
// cached in the calling module's `PolicyCache`, so a call per value costs a
// cache probe, one read of `config.rules` (or
// `config.deny_fields`) to confirm it is still the compiled tuple, and the
// `re` calls themselves.
//
// Anything that is not what compilation produces (a hand-built config whose
// rules are a list, a rule or pattern of another type, a config whose
// `rules` was swapped) runs the plain procedure instead, reading the
// attributes on every call:
//
//     for rule in config.rules:
//         try:
//             text = rule.pattern.sub(rule.placeholder, text)
//         except Exception as exc:
//             raise MaskingPatternError(kind="rule", pattern=rule.name) from exc
//     return text
//
//     deny = config.deny_fields
//     for pattern in deny.fields:
//         try:
//             matched = pattern.match(key)
//         except Exception as exc:
//             raise MaskingPatternError(kind="deny_field", pattern=pattern.pattern) from exc
//         if matched is not None:
//             return deny.mask
//
// The compiled rule and deny types, `MaskingPatternError` and what the
// accelerator reads of `re` are the ones the calling module imported, kept in
// its `PolicyCache`: no masking call imports anything, and after a second
// import of the package a policy keeps meeting the classes it was built with.
// A `BaseException` that is not an `Exception` passes through unwrapped.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "prefilter_compile.hpp"
#include "py.hpp"

namespace oxlo::masking {

// One compiled value rule as the fast path holds it.
struct ValueRule {
  py::Ref name;         // the rule's name: the failure label
  py::Ref pattern;      // the compiled re.Pattern
  py::Ref placeholder;  // the replacement text, "[NAME]"
  py::Ref sub;          // bound `pattern.sub`
  py::Ref source;       // `pattern.pattern`: the expression's text
  long flags = 0;       // `pattern.flags`
  // The linear matcher standing in for `sub` on an exact str, or kNone.
  algo::native_rules::Kind native = algo::native_rules::Kind::kNone;
  // The finder of possible match starts standing in for `sub`'s search on an
  // exact str, or kNone; `match` is then the bound `pattern.match`.
  algo::match_starts::Finder finder = algo::match_starts::Finder::kNone;
  py::Ref match;
  // Whether a value the rule cannot match may skip `sub`: not when the
  // placeholder is a template, which `sub` compiles (and may reject) first.
  bool skippable = false;
};

// One compiled deny pattern.
struct DenyPattern {
  py::Ref pattern;  // the compiled re.Pattern
  py::Ref match;    // bound `pattern.match`
  py::Ref source;   // `pattern.pattern`: the failure label
};

// The value rules of one compiled policy.
class ValueRules {
 public:
  // The rules of `rules` (the value of `config.rules`) when every element is
  // what compilation produces; null without an exception otherwise, and null
  // with an exception when reading them failed. Without `prefilter`, every
  // rule runs on every value.
  // `re` is what the calling module took of the interpreter's `re`.
  static std::unique_ptr<ValueRules> build(PyObject* rules, PyObject* compiled_rule_type, const ReInternals& re,
                                           bool prefilter);

  // `text` after every rule, in order; the very object passed when no rule
  // changed it. Null with `pattern_error` (or a non-`Exception`
  // `BaseException`) set on failure. With `maybe`, a rule i without
  // `maybe[i]` is known not to match `text` and is skipped until a rule
  // changes it.
  py::Ref apply(PyObject* text, PyObject* pattern_error, const uint8_t* maybe = nullptr) const;

  size_t size() const { return rules_.size(); }

  // False only when none of the rules `among` (indices in policy order) can
  // change a text of these code points, by a glance at the characters it
  // holds. The glance goes into `features`.
  template <class Ch>
  bool may_change(const Ch* text, size_t n, const std::vector<uint32_t>& among,
                  algo::prefilter::Features& features) const;

  // Sets `maybe[i]` for each rule i that may change a text of these code
  // points. A rule that cannot change a text cannot change any part of it.
  template <class Ch>
  void may_change_each(const Ch* text, size_t n, std::vector<uint8_t>& maybe,
                       algo::prefilter::Features& features) const;

  template <class V>
  void visit(V&& v) {
    for (ValueRule& r : rules_) {
      v(r.name);
      v(r.pattern);
      v(r.placeholder);
      v(r.sub);
      v(r.source);
      v(r.match);
    }
  }

 private:
  std::vector<ValueRule> rules_;
  // Which rules can match a value at all, decided from one scan of it.
  RuleAccelerator accelerator_;
};

// The deny patterns of one compiled policy.
class DenyPatterns {
 public:
  // From the value of `config.deny_fields` when it is what compilation
  // produces; null without an exception otherwise.
  static std::unique_ptr<DenyPatterns> build(PyObject* deny_fields, PyObject* compiled_deny_type,
                                             PyObject* pattern_type);

  // 1 with `*mask` set when a pattern matches `key` at its start, 0 when
  // none does, -1 with an exception (`pattern_error` for a failing pattern)
  // set on failure.
  int match(PyObject* key, py::Ref* mask, PyObject* pattern_error) const;

  template <class V>
  void visit(V&& v) {
    for (DenyPattern& d : patterns_) {
      v(d.pattern);
      v(d.match);
      v(d.source);
    }
    v(mask_);
  }

 private:
  std::vector<DenyPattern> patterns_;
  py::Ref mask_;
};

// The compiled forms of the policies one module masks with, kept in that
// module's state (list it in the state's `visit`). Built once per
// `CompiledMaskingConfig` object, found again by the config's address and a
// weak reference to it; entries of dead configs are swept as the cache grows.
class PolicyCache {
 public:
  // At the module's import: takes the compiled rule and deny types,
  // `MaskingPatternError` and what the accelerator reads of `re` as they are
  // imported now, and checks that the interpreter's `re` internals read as
  // the prefilter expects; otherwise every rule runs on every value, and a
  // DEBUG line on the module's logger says why. -1 with an exception set on
  // failure.
  int init(PyObject* module);

  // Every reference the cache holds, the compiled forms' included. A cleared
  // entry (its weak reference gone) is rebuilt at its next use.
  template <class V>
  void visit(V&& v) {
    v(rule_type_);
    v(deny_type_);
    v(pattern_error_);
    re_.visit(v);
    for (auto& [config, e] : entries_) {
      v(e.weakref);
      v(e.rules_obj);
      v(e.deny_obj);
      if (e.rules) e.rules->visit(v);
      if (e.deny) e.deny->visit(v);
    }
  }

  // `MaskingPatternError` as this module imported it (borrowed; null once
  // the module was cleared).
  PyObject* pattern_error() const { return pattern_error_.get(); }

  // Entries whose config is still alive.
  Py_ssize_t live();

 private:
  enum class Built { No, Fast, Plain };
  struct Entry {
    py::Ref weakref;  // to the config
    Built rules_built = Built::No;
    py::Ref rules_obj;  // the `rules` value the fast form was built from
    std::shared_ptr<ValueRules> rules;
    Built deny_built = Built::No;
    py::Ref deny_obj;
    std::shared_ptr<DenyPatterns> deny;
  };
  Entry* entry_for(PyObject* config);
  void sweep();
  // The fast form of `config`'s value rules, built at its first use; null
  // without an exception when the config takes the plain procedure (with
  // `*rules` holding `config.rules`), null with one on failure.
  std::shared_ptr<const ValueRules> fast_rules(PyObject* config, py::Ref* rules);

  std::unordered_map<PyObject*, Entry> entries_;
  size_t sweep_at_ = 64;
  bool prefilter_ = false;
  py::Ref rule_type_;      // CompiledMaskingRule
  py::Ref deny_type_;      // CompiledDenyFields
  py::Ref pattern_error_;  // MaskingPatternError
  ReInternals re_;         // re.Pattern among them

  friend py::Ref apply_value_rules(PolicyCache&, PyObject*, PyObject*);
  friend int match_deny_fields(PolicyCache&, PyObject*, PyObject*, py::Ref*);
  friend class TextRules;
};

// The seam every masker calls, with its module's cache and the compiled
// config itself.

// `text` after the config's value rules (see ValueRules::apply).
py::Ref apply_value_rules(PolicyCache& cache, PyObject* config, PyObject* text);

// The config's deny patterns tried against `key` (see DenyPatterns::match).
int match_deny_fields(PolicyCache& cache, PyObject* config, PyObject* key, py::Ref* mask);

// The value rules of one config for the many texts of one value (the
// strings of one JSON document): resolved once, with a quick native verdict
// on whether a text can change at all before a str is made for it. The
// texts asked about may first be covered by a few texts that hold them all
// as parts: a rule none of those can match never runs on them. Lives on the
// stack of one masking call, which holds the config.
class TextRules {
 public:
  // -1 with an exception set on failure.
  int resolve(PolicyCache& cache, PyObject* config);

  // Takes `text` as one of the texts that hold, as parts, every text later
  // asked about `covered`. Call before asking.
  template <class Ch>
  void cover(const Ch* text, size_t n) {
    if (fast_) fast_->may_change_each(text, n, covering_, features_);
  }
  // Whether some rule may change some part of the covering texts.
  bool any_covered();

  // False only when no rule can change a text of these code points; a
  // `covered` text, a part of the covering texts, is asked only about the
  // rules those left in.
  template <class Ch>
  bool may_change(const Ch* text, size_t n, bool covered) {
    return !fast_ || fast_->may_change(text, n, covered ? among_ : all_, features_);
  }

  // `text` (a str) after the rules, as apply_value_rules gives it; for a
  // `covered` text, rules the covering texts ruled out do not run on it.
  py::Ref apply(PyObject* text, bool covered);

 private:
  PolicyCache* cache_ = nullptr;
  PyObject* config_ = nullptr;
  std::shared_ptr<const ValueRules> fast_;
  py::Ref error_cls_;
  std::vector<uint8_t> covering_;  // per rule: may change part of a covering text
  std::vector<uint32_t> all_, among_;
  algo::prefilter::Features features_;
};

// Raise `error_cls(kind=kind, pattern=pattern)` (the cache's
// `MaskingPatternError`) from `cause`, the caught exception, as
// `raise ... from cause` inside its `except` block. Returns null.
PyObject* raise_pattern_error(PyObject* error_cls, const char* kind, PyObject* pattern, PyObject* cause);

}  // namespace oxlo::masking
