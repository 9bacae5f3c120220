// Applying a compiled masking policy to one value: the value rules (each
// rule's `pattern.sub(placeholder, text)` in order) and the deny patterns
// (`pattern.match(key)`, first hit wins). Every masker of every backend goes
// through here.
//
// The per-policy work (reading the compiled records, binding each pattern's
// `sub` and `match`) is done once per `CompiledMaskingConfig` object and
// cached beside it (evicted by a weakref callback when the config dies), so a
// call per value costs a cache probe, one read of `config.rules` (or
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
// `MaskingPatternError` is looked up in the namespace of
// `oxlo_observability.traces.masking.session` when a failure is raised.
// A `BaseException` that is not an `Exception` passes through unwrapped.
#pragma once

#include <memory>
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
  // with an exception when reading them failed.
  static std::unique_ptr<ValueRules> build(PyObject* rules, PyObject* compiled_rule_type);

  // `text` after every rule, in order; the very object passed when no rule
  // changed it. Null with `MaskingPatternError` (or a non-`Exception`
  // `BaseException`) set on failure.
  py::Ref apply(PyObject* text) const;

  const std::vector<ValueRule>& rules() const { return rules_; }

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
  static std::unique_ptr<DenyPatterns> build(PyObject* deny_fields, PyObject* compiled_deny_type);

  // 1 with `*mask` set when a pattern matches `key` at its start, 0 when
  // none does, -1 with an exception set on failure.
  int match(PyObject* key, py::Ref* mask) const;

  const std::vector<DenyPattern>& patterns() const { return patterns_; }

 private:
  std::vector<DenyPattern> patterns_;
  py::Ref mask_;
};

// The seam every masker calls, with the compiled config itself.

// `text` after the config's value rules (see ValueRules::apply).
py::Ref apply_value_rules(PyObject* config, PyObject* text);

// The config's deny patterns tried against `key` (see DenyPatterns::match).
int match_deny_fields(PyObject* config, PyObject* key, py::Ref* mask);

// Raise `MaskingPatternError(kind=kind, pattern=pattern)` from `cause`, the
// caught exception, as `raise ... from cause` inside its `except` block.
// Returns null.
PyObject* raise_pattern_error(const char* kind, PyObject* pattern, PyObject* cause);

// Number of configs whose compiled form is cached in this extension module.
Py_ssize_t cached_policies();

}  // namespace oxlo::masking
