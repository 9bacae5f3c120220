/*
 * Applies masking rules to text values and deny-field patterns to keys. Each config object gets a
 * fast form, built once, or falls back to a plain procedure that looks up attributes on every call
 * when its objects are not of the exact expected types. PolicyCache keys entries by the config's
 * address and checks a weak reference on each lookup, so a dead config's entry is dropped rather
 * than reused by a new object at the same address. ValueRules runs its rules in order, each on the
 * previous one's output, and skips a rule when the prefilter or a caller's per-rule mask rules it
 * out. Any pattern failure is replaced by the module's MaskingPatternError, which names the rule
 * or pattern and is raised from the original. TextRules resolves a config once and then masks many
 * texts with it.
 */
#include "value_rules.hpp"

#include <algorithm>

namespace oxlo::masking {

using py::Ref;

namespace {

// The config module supplies the two exact types the fast forms require; the session module
// supplies the error class that every pattern failure is turned into.
constexpr const char* kConfigModule = "oxlo_observability.traces.masking.config";
constexpr const char* kSessionModule = "oxlo_observability.traces.masking.session";

// `rule.name` / `pattern.pattern` read inside the `except` block, then the raise.
PyObject* raise_with_label_attr(PyObject* error_cls, const char* kind, PyObject* owner, const char* attr,
                                PyObject* cause) {
  Ref label;
  {
    // Inside the block, a failing attribute read is chained to `cause` as in an `except` clause;
    // that failure is then the pending exception, and nothing more is raised.
    py::ExceptBlock handling(cause);
    label = py::getattr(owner, attr);
  }
  if (!label) return nullptr;
  return raise_pattern_error(error_cls, kind, label.get(), cause);
}

// --- the plain procedure -------------------------------------------------------

Ref apply_plain(PyObject* rules, PyObject* text, PyObject* error_cls) {
  Ref it = Ref::steal(PyObject_GetIter(rules));
  if (!it) return {};
  // `cur` holds the text as each rule left it; the first rule sees the caller's object.
  Ref cur = Ref::borrow(text);
  while (Ref rule = Ref::steal(PyIter_Next(it.get()))) {
    Ref out;
    if (Ref pattern = py::getattr(rule.get(), "pattern")) {
      if (Ref sub = py::getattr(pattern.get(), "sub")) {
        if (Ref placeholder = py::getattr(rule.get(), "placeholder"))
          out = py::call(sub.get(), {placeholder.get(), cur.get()});
      }
    }
    // Any failed lookup or substitution ends here. The rule's `name`, read after the failure,
    // labels the error, so a rule with no `name` yields that lookup's error chained to the first
    // one.
    if (!out) {
      Ref exc = py::catch_exception();
      if (!exc) return {};
      raise_with_label_attr(error_cls, "rule", rule.get(), "name", exc.get());
      return {};
    }
    cur = std::move(out);
  }
  // PyIter_Next gives null both at the end and on error; only the error case returns null.
  if (PyErr_Occurred()) return {};
  return cur;
}

// Returns 1 and sets `*mask` from the first field pattern whose `match` gives anything but None, 0
// when none does, -1 with an exception set; `deny.mask` is read only on a hit.
int match_plain(PyObject* deny, PyObject* key, Ref* mask, PyObject* error_cls) {
  Ref fields = py::getattr(deny, "fields");
  if (!fields) return -1;
  Ref it = Ref::steal(PyObject_GetIter(fields.get()));
  if (!it) return -1;
  while (Ref pattern = Ref::steal(PyIter_Next(it.get()))) {
    Ref matched = py::call_method(pattern.get(), "match", {key});
    if (!matched) {
      Ref exc = py::catch_exception();
      if (!exc) return -1;
      raise_with_label_attr(error_cls, "deny_field", pattern.get(), "pattern", exc.get());
      return -1;
    }
    if (matched.get() != Py_None) {
      *mask = py::getattr(deny, "mask");
      return *mask ? 1 : -1;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Interned once and reused for the attribute reads on every config.
const py::Name kRulesName{"rules"};
const py::Name kDenyFieldsName{"deny_fields"};

}  // namespace

// --- fast forms ----------------------------------------------------------------------

std::unique_ptr<ValueRules> ValueRules::build(PyObject* rules, PyObject* compiled_rule_type, const ReInternals& re,
                                              bool prefilter) {
  PyObject* pattern_type = re.pattern_type.get();
  // Null with no exception set means the rules do not fit the fast form: not an exact tuple, a
  // rule of another type, a pattern of another type, or a placeholder that is not an exact str.
  // Callers tell this from failure by PyErr_Occurred.
  if (!PyTuple_CheckExact(rules)) return nullptr;
  auto out = std::make_unique<ValueRules>();
  Py_ssize_t n = PyTuple_GET_SIZE(rules);
  out->rules_.reserve(n);
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject* rule = PyTuple_GET_ITEM(rules, i);
    // Exact type comparison: an instance of a subclass takes the plain path.
    if ((PyObject*)Py_TYPE(rule) != compiled_rule_type) return nullptr;
    ValueRule r;
    r.name = py::getattr(rule, "name");
    r.pattern = py::getattr(rule, "pattern");
    r.placeholder = py::getattr(rule, "placeholder");
    if (!r.name || !r.pattern || !r.placeholder) return nullptr;
    if ((PyObject*)Py_TYPE(r.pattern.get()) != pattern_type || !PyUnicode_CheckExact(r.placeholder.get()))
      return nullptr;
    r.sub = py::getattr(r.pattern.get(), "sub");
    r.source = py::getattr(r.pattern.get(), "pattern");
    Ref flags = py::getattr(r.pattern.get(), "flags");
    if (!r.sub || !r.source || !flags) return nullptr;
    r.flags = PyLong_AsLong(flags.get());
    // -1 is also a valid flags value, so only a set exception marks failure.
    if (r.flags == -1 && PyErr_Occurred()) return nullptr;
    out->rules_.push_back(std::move(r));
  }
  // Index i in both vectors is rule i, which lets native(i) and finder(i) below be stored on the
  // matching rule.
  std::vector<PyObject*> patterns, placeholders;
  for (const ValueRule& r : out->rules_) {
    patterns.push_back(r.pattern.get());
    placeholders.push_back(r.placeholder.get());
  }
  if (out->accelerator_.build(patterns, placeholders, re, prefilter) < 0) return nullptr;
  for (size_t i = 0; i < out->rules_.size(); ++i) {
    ValueRule& r = out->rules_[i];
    r.native = out->accelerator_.native(i);
    r.finder = out->accelerator_.finder(i);
    // A rule with a finder needs its pattern's bound `match`, which is handed to starts_sub.
    if (r.finder != algo::match_starts::Finder::kNone && !(r.match = py::getattr(r.pattern.get(), "match")))
      return nullptr;
    // Only a placeholder with no backslash lets the scan skip a rule: "[EMAIL]" is skippable,
    // "\g<0>" is not.
    r.skippable = PyUnicode_FindChar(r.placeholder.get(), '\\', 0, PY_SSIZE_T_MAX, 1) == -1;
  }
  return out;
}

namespace {

// One scan buffer per thread keeps allocations off the per-value path; a
// nested call on the same thread (a finalizer that masks, say) scans into its
// own.
struct ScanBuffer {
  // Prefilter features of the text being masked, reused across values on this thread.
  algo::prefilter::Features features;
  bool busy = false;
};
thread_local ScanBuffer scan_buffer;

class BorrowedScan {
 public:
  // Members are built in declaration order, so `owner_` is known and `own_` exists before `scan_`
  // binds to one of the two buffers; reordering the members breaks this.
  explicit BorrowedScan(const RuleAccelerator& acc)
      : owner_(!scan_buffer.busy), scan_(acc, owner_ ? scan_buffer.features : own_) {
    if (owner_) scan_buffer.busy = true;
  }
  ~BorrowedScan() {
    // Only the owner frees the thread's buffer; a nested scan's own buffer dies with it.
    if (owner_) scan_buffer.busy = false;
  }
  BorrowedScan(const BorrowedScan&) = delete;
  BorrowedScan& operator=(const BorrowedScan&) = delete;
  ValueScan& get() { return scan_; }

 private:
  bool owner_;
  algo::prefilter::Features own_;
  ValueScan scan_;
};

}  // namespace

// Returns a new reference to the masked text, or null with the pattern error set. `maybe`, when
// given, holds one byte per rule, and a zero byte lets that rule be skipped.
Ref ValueRules::apply(PyObject* text, PyObject* pattern_error, const uint8_t* maybe) const {
  Ref cur = Ref::borrow(text);
  BorrowedScan borrowed(accelerator_);
  ValueScan& scan = borrowed.get();
  const size_t n = rules_.size();
  for (size_t i = 0; i < n; ++i) {
    const ValueRule& r = rules_[i];
    // The `maybe` verdicts were made for the caller's text, so they hold only until a rule changes
    // it.
    if (maybe && !maybe[i] && cur.get() == text) continue;
    // Only an exact str may skip a rule: `sub` turns anything else into an
    // exact str or an error.
    const bool exact = PyUnicode_CheckExact(cur.get());
    PyObject* out;
    if (exact && r.finder != algo::match_starts::Finder::kNone) {
      // The finder reads the text itself: take the scan's verdict only when
      // it is at hand, never scan again for it.
      if (scan.decided(i, cur.get()) == 0) continue;
      out = starts_sub(r.finder, r.match.get(), cur.get(), r.placeholder.get());
    } else if (exact && r.skippable && !scan.can_match(i, cur.get())) {
      continue;
    } else if (exact && r.native != algo::native_rules::Kind::kNone) {
      out = native_sub(r.native, cur.get(), r.placeholder.get());
    } else {
      // Slot 0 stays free for PY_VECTORCALL_ARGUMENTS_OFFSET; the call is sub(placeholder, text).
      PyObject* args[3] = {nullptr, r.placeholder.get(), cur.get()};
      out = PyObject_Vectorcall(r.sub.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    if (!out) {
      Ref exc = py::catch_exception();
      if (exc) raise_pattern_error(pattern_error, "rule", r.name.get(), exc.get());
      return {};
    }
    // Getting the same object back means nothing was replaced: the extra reference is dropped, and
    // the scan's features stay valid.
    if (out == cur.get()) {
      Py_DECREF(out);
      continue;
    }
    cur = Ref::steal(out);
    // A new text makes the features scanned from the old one stale.
    scan.text_changed();
  }
  return cur;
}

namespace {

// Whether the prefilter leaves rule `i` to run on the scanned text; the scan
// is made on the first rule that needs it. A failed scan gives no verdict.
template <class Ch>
bool rule_may_run(const algo::prefilter::Prefilter& p, bool skippable, size_t i, const Ch* text, size_t n,
                  algo::prefilter::Features& features, bool& scanned) {
  // A rule that is not skippable, or that the prefilter always runs, never needs the scan.
  if (!skippable || p.always(i)) return true;
  if (!scanned) {
    // Running out of memory during the scan gives no verdict, so the rule runs; `scanned` stays
    // false, and the next rule tries the scan again.
    try {
      p.scan(text, n, unicode_props(), features);
    } catch (const std::bad_alloc&) {
      return true;
    }
    scanned = true;
  }
  return p.can_match(i, features);
}

}  // namespace

// True as soon as one rule in `among` may change the text. False only when every listed rule is
// skippable, not always run, and ruled out by a single glance at the text; an empty `among` gives
// false.
template <class Ch>
bool ValueRules::may_change(const Ch* text, size_t n, const std::vector<uint32_t>& among,
                            algo::prefilter::Features& features) const {
  const algo::prefilter::Prefilter& p = accelerator_.prefilter();
  bool glanced = false;
  for (uint32_t i : among) {
    if (!rules_[i].skippable || p.always(i)) return true;
    if (!glanced) {
      p.glance(text, n, features);
      glanced = true;
    }
    if (p.may_match(i, features)) return true;
  }
  return false;
}

// Sets maybe[i] for each rule that may run on this text and leaves entries already set as they
// are, so calls over several texts accumulate into one mask; resize zero-fills only the entries it
// adds.
template <class Ch>
void ValueRules::may_change_each(const Ch* text, size_t n, std::vector<uint8_t>& maybe,
                                 algo::prefilter::Features& features) const {
  const algo::prefilter::Prefilter& p = accelerator_.prefilter();
  maybe.resize(rules_.size());
  bool scanned = false;
  for (size_t i = 0; i < rules_.size(); ++i)
    if (!maybe[i] && rule_may_run(p, rules_[i].skippable, i, text, n, features, scanned)) maybe[i] = 1;
}

// Instantiates both for the 1-, 2- and 4-byte code units a str can hold.
#define OXLO_MAY_CHANGE(Ch)                                                                             \
  template bool ValueRules::may_change<Ch>(const Ch*, size_t, const std::vector<uint32_t>&,             \
                                           algo::prefilter::Features&) const;                           \
  template void ValueRules::may_change_each<Ch>(const Ch*, size_t, std::vector<uint8_t>&,               \
                                                algo::prefilter::Features&) const;
OXLO_MAY_CHANGE(uint8_t)
OXLO_MAY_CHANGE(uint16_t)
OXLO_MAY_CHANGE(uint32_t)
#undef OXLO_MAY_CHANGE

std::unique_ptr<DenyPatterns> DenyPatterns::build(PyObject* deny_fields, PyObject* compiled_deny_type,
                                                  PyObject* pattern_type) {
  // As in ValueRules::build, null with no exception set means the deny fields do not fit the fast
  // form: another type, `fields` not an exact tuple, or an entry that is not an exact pattern.
  if ((PyObject*)Py_TYPE(deny_fields) != compiled_deny_type) return nullptr;
  Ref fields = py::getattr(deny_fields, "fields");
  Ref mask = py::getattr(deny_fields, "mask");
  if (!fields || !mask || !PyTuple_CheckExact(fields.get())) return nullptr;
  auto out = std::make_unique<DenyPatterns>();
  out->mask_ = std::move(mask);
  Py_ssize_t n = PyTuple_GET_SIZE(fields.get());
  out->patterns_.reserve(n);
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject* pattern = PyTuple_GET_ITEM(fields.get(), i);
    if ((PyObject*)Py_TYPE(pattern) != pattern_type) return nullptr;
    DenyPattern d;
    d.pattern = Ref::borrow(pattern);
    d.match = py::getattr(pattern, "match");
    d.source = py::getattr(pattern, "pattern");
    if (!d.match || !d.source) return nullptr;
    out->patterns_.push_back(std::move(d));
  }
  return out;
}

// The first pattern whose `match` returns anything but None wins and sets `*mask` to the stored
// mask. Returns 0 when none does, and -1 with the pattern error set, labelled by the pattern's
// source.
int DenyPatterns::match(PyObject* key, Ref* mask, PyObject* pattern_error) const {
  for (const DenyPattern& d : patterns_) {
    PyObject* args[2] = {nullptr, key};
    PyObject* m = PyObject_Vectorcall(d.match.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!m) {
      Ref exc = py::catch_exception();
      if (exc) raise_pattern_error(pattern_error, "deny_field", d.source.get(), exc.get());
      return -1;
    }
    bool hit = m != Py_None;
    Py_DECREF(m);
    if (hit) {
      *mask = mask_;
      return 1;
    }
  }
  return 0;
}

// --- the cache ------------------------------------------------------------------------

int PolicyCache::init(PyObject* module) {
  // Each import runs only if the one before it succeeded, so a single check of `pattern_error_`
  // covers all three.
  rule_type_ = py::import_from(kConfigModule, "CompiledMaskingRule");
  deny_type_ = rule_type_ ? py::import_from(kConfigModule, "CompiledDenyFields") : Ref();
  pattern_error_ = deny_type_ ? py::import_from(kSessionModule, "MaskingPatternError") : Ref();
  if (!pattern_error_ || re_.load() < 0) return -1;
  Ref why;
  // A negative result is failure; 0 means re's internals are not recognised, with `why` saying
  // why; 1 lets the prefilter be used.
  int ok = re_internals_recognised(re_, &why);
  if (ok < 0) return -1;
  prefilter_ = ok;
  if (ok) return 0;
  // The module still loads: masking only loses the prefilter's skips.
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  // The debug message goes to the logger named after this module, and a failure to log fails init.
  Ref get_logger = name ? py::import_from("logging", "getLogger") : Ref();
  Ref logger = get_logger ? py::call(get_logger.get(), {name.get()}) : Ref();
  Ref logged = logger ? py::call_method(logger.get(), "debug",
                                        {py::str("re internals not recognised (%s); every masking rule runs on "
                                                 "every value")
                                             .get(),
                                         why.get()})
                      : Ref();
  return logged ? 0 : -1;
}

void PolicyCache::sweep() {
  // Dead entries are detached first and released after the walk: releasing
  // their references may run Python code that masks again.
  py::RefVector<Entry> dead;
  // Entries are keyed by address; an entry is live only when its weak reference still yields that
  // very object.
  for (auto it = entries_.begin(); it != entries_.end();) {
    PyObject* alive = nullptr;
    // A read error is cleared and the entry counted dead, as is an entry with no weak reference.
    if (it->second.weakref && PyWeakref_GetRef(it->second.weakref.get(), &alive) < 0) PyErr_Clear();
    Py_XDECREF(alive);
    if (alive == it->first) {
      ++it;
      continue;
    }
    try {
      // Moving the entry out before erasing it keeps its references until `dead` is destroyed at
      // the end of the function.
      dead.push_back(std::move(it->second));
    } catch (const std::bad_alloc&) {
      return;  // swept again later
    }
    it = entries_.erase(it);
  }
}

Py_ssize_t PolicyCache::live() {
  sweep();
  return (Py_ssize_t)entries_.size();
}

// The cache entry of `config`, created empty when missing. Null without an
// exception when `config` cannot be weakly referenced (it is then never
// cached), null with one on failure.
PolicyCache::Entry* PolicyCache::entry_for(PyObject* config) {
  auto it = entries_.find(config);
  if (it != entries_.end()) {
    PyObject* alive = nullptr;
    // A failed weak-reference read returns null with the exception set.
    if (it->second.weakref && PyWeakref_GetRef(it->second.weakref.get(), &alive) < 0) return nullptr;
    Py_XDECREF(alive);
    if (alive == config) return &it->second;
    // The stale entry is erased first and released when this block ends, so any Python code its
    // release runs finds the map already updated.
    Entry stale = std::move(it->second);
    entries_.erase(it);
  }
  Ref weakref = Ref::steal(PyWeakref_NewRef(config, nullptr));
  if (!weakref) {
    // TypeError means `config` takes no weak reference: null with no exception, and the config
    // stays uncached. Any other error is left set.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_Clear();
    return nullptr;
  }
  // Sweeps grow with the cache: with 100 live entries after a sweep, the next sweep comes at 200
  // entries, and never below 64.
  if (entries_.size() >= sweep_at_) {
    sweep();
    sweep_at_ = std::max<size_t>(64, 2 * entries_.size());
  }
  try {
    Entry& e = entries_[config];
    // The slot is reset to a fresh entry holding only the new weak reference, whatever it held
    // before.
    e = Entry{};
    e.weakref = std::move(weakref);
    return &e;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

// --- the seam ------------------------------------------------------------------------

// The module's state, once cleared (at interpreter shutdown, say), holds no
// types: a clear error instead of a crash.
static bool cache_usable(const PolicyCache& cache) {
  // `pattern_error_` is the last of the types init imports, so its presence stands for all of
  // them.
  if (cache.pattern_error()) return true;
  PyErr_SetString(PyExc_SystemError, "masking policy cache used after its module was cleared");
  return false;
}

// Returns the cached fast rules only when this entry built them from the very object now in
// `config.rules`. Otherwise returns null, with an exception when something failed; `*rules` then
// holds that object for the plain procedure.
std::shared_ptr<const ValueRules> PolicyCache::fast_rules(PyObject* config, Ref* rules) {
  Entry* e = entry_for(config);
  if (!e && PyErr_Occurred()) return nullptr;
  *rules = py::getattr(config, kRulesName);
  if (!*rules) return nullptr;
  // Built once per entry; an uncacheable config (null entry) never builds and always runs plain.
  if (e && e->rules_built == Built::No) {
    // Held for the build: Python code it runs may clear the module's state.
    Ref rule_type = rule_type_;
    const ReInternals re = re_;
    std::unique_ptr<ValueRules> fast = ValueRules::build(rules->get(), rule_type.get(), re, prefilter_);
    // A build failure, as opposed to a mere misfit, leaves an exception set.
    if (PyErr_Occurred()) return nullptr;
    // Building may have run Python code that dropped the entry.
    e = entry_for(config);
    // A config dropped during the build returns null and leaves any exception set for the caller
    // to check.
    if (!e) return nullptr;
    // Plain is recorded too, so a set of rules that does not fit is not rebuilt on every value.
    e->rules_built = fast ? Built::Fast : Built::Plain;
    e->rules_obj = *rules;
    e->rules = std::move(fast);
  }
  // If `config.rules` was later replaced, the cached form no longer matches, and the plain
  // procedure runs from then on.
  if (e && e->rules_built == Built::Fast && e->rules_obj.get() == rules->get()) return e->rules;
  return nullptr;
}

Ref apply_value_rules(PolicyCache& cache, PyObject* config, PyObject* text) {
  if (!cache_usable(cache)) return {};
  // Held for the call: Python code run below may clear the module's state.
  Ref error_cls = Ref::borrow(cache.pattern_error_.get());
  Ref rules;
  // The shared_ptr keeps the rules alive for the call, even if Python code run by a rule drops the
  // cache entry.
  if (std::shared_ptr<const ValueRules> held = cache.fast_rules(config, &rules))
    return held->apply(text, error_cls.get());
  if (PyErr_Occurred()) return {};
  return apply_plain(rules.get(), text, error_cls.get());
}

int TextRules::resolve(PolicyCache& cache, PyObject* config) {
  if (!cache_usable(cache)) return -1;
  cache_ = &cache;
  config_ = config;
  error_cls_ = Ref::borrow(cache.pattern_error_.get());
  Ref rules;
  fast_ = cache.fast_rules(config, &rules);
  // Returns 0 with `fast_` null and no exception when the config must use the plain procedure,
  // which apply() then runs for each text.
  if (!fast_) return PyErr_Occurred() ? -1 : 0;
  try {
    // `all_` lists every rule index from 0 to n-1; `covering_` starts with no rule marked.
    all_.resize(fast_->size());
    for (uint32_t i = 0; i < all_.size(); ++i) all_[i] = i;
    covering_.assign(fast_->size(), 0);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

bool TextRules::any_covered() {
  // Without fast rules nothing can be ruled out, so every text counts as covered.
  if (!fast_) return true;
  among_.clear();
  // Collects the marked rule indices into `among_`; returns false when no rule is marked.
  for (uint32_t i = 0; i < covering_.size(); ++i)
    if (covering_[i]) among_.push_back(i);
  return !among_.empty();
}

Ref TextRules::apply(PyObject* text, bool covered) {
  // With `covered`, rules left unmarked in `covering_` are skipped while the text is unchanged.
  if (fast_) return fast_->apply(text, error_cls_.get(), covered ? covering_.data() : nullptr);
  return apply_value_rules(*cache_, config_, text);
}

int match_deny_fields(PolicyCache& cache, PyObject* config, PyObject* key, Ref* mask) {
  if (!cache_usable(cache)) return -1;
  PolicyCache::Entry* e = cache.entry_for(config);
  if (!e && PyErr_Occurred()) return -1;
  Ref deny = py::getattr(config, kDenyFieldsName);
  if (!deny) return -1;
  Ref error_cls = Ref::borrow(cache.pattern_error_.get());
  // Built once per entry, as in fast_rules; the types are copied so they outlive any Python code
  // the build may run.
  if (e && e->deny_built == PolicyCache::Built::No) {
    Ref deny_type = cache.deny_type_, pattern_type = cache.re_.pattern_type;
    std::unique_ptr<DenyPatterns> fast = DenyPatterns::build(deny.get(), deny_type.get(), pattern_type.get());
    if (PyErr_Occurred()) return -1;
    e = cache.entry_for(config);
    // If the entry vanished during the build, this call matches through the plain procedure.
    if (!e) return PyErr_Occurred() ? -1 : match_plain(deny.get(), key, mask, error_cls.get());
    e->deny_built = fast ? PolicyCache::Built::Fast : PolicyCache::Built::Plain;
    e->deny_obj = deny;
    e->deny = std::move(fast);
  }
  // Fast matching is used only while `config.deny_fields` is the object the form was built from.
  if (e && e->deny_built == PolicyCache::Built::Fast && e->deny_obj.get() == deny.get()) {
    // Held so the patterns survive any Python code their `match` may run.
    std::shared_ptr<const DenyPatterns> held = e->deny;
    return held->match(key, mask, error_cls.get());
  }
  return match_plain(deny.get(), key, mask, error_cls.get());
}

// Builds error_cls(kind=..., pattern=...) and raises it from `cause`. It always returns null, so
// callers can return its result directly.
PyObject* raise_pattern_error(PyObject* error_cls, const char* kind, PyObject* pattern, PyObject* cause) {
  Ref error;
  {
    // Failures while building the error chain to the cause, as in `except`.
    py::ExceptBlock handling(cause);
    Ref kind_text = Ref::borrow(py::Name(kind).get());
    if (kind_text) error = py::call(error_cls, {}, {{"kind", kind_text.get()}, {"pattern", pattern}});
  }
  // A failure to build the error leaves that failure set, chained to `cause`.
  if (!error) return nullptr;
  py::raise_from(error.get(), cause);
  return nullptr;
}

}  // namespace oxlo::masking
