// Test-only access to the masking accelerator: rule conditions, decisions and
// native matchers, driven from pytest and the benchmarks.
#include <new>

#include "prefilter_compile.hpp"
#include "py.hpp"

using oxlo::masking::RuleAccelerator;
using oxlo::masking::ValueScan;
using oxlo::py::Args;
using oxlo::py::FunctionDef;
using oxlo::py::Ref;
using oxlo::py::bind_functions;

namespace {

struct Compiled {
  oxlo::masking::ReInternals re;
  RuleAccelerator acc;
  std::vector<Ref> patterns, placeholders;
};

constexpr const char* kCapsule = "oxlo._fast_testing.accelerator";

void destroy(PyObject* capsule) { delete static_cast<Compiled*>(PyCapsule_GetPointer(capsule, kCapsule)); }

Compiled* get(PyObject* capsule) { return static_cast<Compiled*>(PyCapsule_GetPointer(capsule, kCapsule)); }

// accelerator(rules: list[tuple[re.Pattern, str]]) -> capsule
PyObject* accelerator(PyObject*, const Args& a) {
  PyObject* rules = a[0];
  Ref seq = Ref::steal(PySequence_Tuple(rules));
  if (!seq) return nullptr;
  auto* c = new (std::nothrow) Compiled();
  if (!c) return PyErr_NoMemory();
  std::vector<PyObject*> pats, holders;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i) {
    PyObject *p, *h;
    if (!PyArg_ParseTuple(PyTuple_GET_ITEM(seq.get(), i), "OO", &p, &h)) {
      delete c;
      return nullptr;
    }
    c->patterns.push_back(Ref::borrow(p));
    c->placeholders.push_back(Ref::borrow(h));
    pats.push_back(p);
    holders.push_back(h);
  }
  if (c->re.load() < 0 || c->acc.build(pats, holders, c->re, true) < 0) {
    delete c;
    return nullptr;
  }
  PyObject* cap = PyCapsule_New(c, kCapsule, destroy);
  if (!cap) delete c;
  return cap;
}

// As PyArg_ParseTuple's "U": the arguments at these positions must be str.
bool all_text(const Args& a, std::initializer_list<int> positions) {
  for (int i : positions) {
    if (PyUnicode_Check(a[i])) continue;
    PyErr_Format(PyExc_TypeError, "argument %d must be str, not %.50s", i + 1, Py_TYPE(a[i])->tp_name);
    return false;
  }
  return true;
}

PyObject* per_rule(PyObject* capsule, PyObject* (*fn)(Compiled*, size_t, void*), void* arg) {
  Compiled* c = get(capsule);
  if (!c) return nullptr;
  Ref out = Ref::steal(PyTuple_New((Py_ssize_t)c->acc.size()));
  if (!out) return nullptr;
  for (size_t i = 0; i < c->acc.size(); ++i) {
    PyObject* v = fn(c, i, arg);
    if (!v) return nullptr;
    PyTuple_SET_ITEM(out.get(), (Py_ssize_t)i, v);
  }
  return out.release();
}

// decide(acc, text) -> tuple[bool, ...]: per rule, whether it can match.
PyObject* decide(PyObject*, const Args& a) {
  PyObject* cap = a[0];
  PyObject* text = a[1];
  if (!all_text(a, {1})) return nullptr;
  Compiled* c = get(cap);
  if (!c) return nullptr;
  ValueScan scan(c->acc);
  std::pair<ValueScan*, PyObject*> ctx{&scan, text};
  return per_rule(
      cap,
      [](Compiled*, size_t i, void* a) -> PyObject* {
        auto* x = static_cast<std::pair<ValueScan*, PyObject*>*>(a);
        return PyBool_FromLong(x->first->can_match(i, x->second));
      },
      &ctx);
}

PyObject* always(PyObject*, const Args& a) {
  PyObject* cap = a[0];
  return per_rule(
      cap, [](Compiled* c, size_t i, void*) -> PyObject* { return PyBool_FromLong(c->acc.prefilter().always(i)); },
      nullptr);
}

PyObject* native(PyObject*, const Args& a) {
  PyObject* cap = a[0];
  return per_rule(
      cap,
      [](Compiled* c, size_t i, void*) -> PyObject* {
        return PyBool_FromLong(c->acc.native(i) != oxlo::algo::native_rules::Kind::kNone);
      },
      nullptr);
}

PyObject* describe(PyObject*, const Args& a) {
  PyObject* cap = a[0];
  return per_rule(
      cap, [](Compiled* c, size_t i, void*) -> PyObject* { return PyUnicode_FromString(c->acc.describe(i).c_str()); },
      nullptr);
}

// The rule's substitution as the masking routine makes it: the native matcher
// or finder where the rule has one, otherwise `pattern.sub(placeholder, text)`.
PyObject* rule_sub(Compiled* c, size_t i, PyObject* text) {
  PyObject* pattern = c->patterns[i].get();
  PyObject* placeholder = c->placeholders[i].get();
  if (c->acc.native(i) != oxlo::algo::native_rules::Kind::kNone)
    return oxlo::masking::native_sub(c->acc.native(i), text, placeholder);
  if (c->acc.finder(i) != oxlo::algo::match_starts::Finder::kNone) {
    Ref match = oxlo::py::getattr(pattern, "match");
    return match ? oxlo::masking::starts_sub(c->acc.finder(i), match.get(), text, placeholder) : nullptr;
  }
  return oxlo::py::call_method(pattern, "sub", {placeholder, text}).release();
}

// mask(acc, text) -> str: every rule in order, skipping those that cannot
// match and re-deciding after each change, as the masking routine does.
PyObject* mask(PyObject*, const Args& a) {
  PyObject* cap = a[0];
  PyObject* text = a[1];
  if (!all_text(a, {1})) return nullptr;
  Compiled* c = get(cap);
  if (!c) return nullptr;
  ValueScan scan(c->acc);
  Ref value = Ref::borrow(text);
  for (size_t i = 0; i < c->acc.size(); ++i) {
    if (!scan.can_match(i, value.get())) continue;
    Ref next = Ref::steal(rule_sub(c, i, value.get()));
    if (!next) return nullptr;
    if (next.get() != value.get()) {
      value = std::move(next);
      scan.text_changed();
    }
  }
  return value.release();
}

// scan(acc, text) -> None: the one-pass scan alone.
PyObject* scan_only(PyObject*, const Args& a) {
  PyObject* cap = a[0];
  PyObject* text = a[1];
  if (!all_text(a, {1})) return nullptr;
  Compiled* c = get(cap);
  if (!c) return nullptr;
  ValueScan scan(c->acc);
  for (size_t i = 0; i < c->acc.size(); ++i) (void)scan.can_match(i, text);
  Py_RETURN_NONE;
}

// native_sub(pattern_text, placeholder, text) -> str
PyObject* native_sub(PyObject*, const Args& a) {
  PyObject* source = a[0];
  PyObject* placeholder = a[1];
  PyObject* text = a[2];
  if (!all_text(a, {0, 1, 2})) return nullptr;
  Py_ssize_t size;
  const char* s = PyUnicode_AsUTF8AndSize(source, &size);
  if (!s) return nullptr;
  auto kind = oxlo::algo::native_rules::kind_for_pattern(std::string_view(s, (size_t)size));
  if (kind == oxlo::algo::native_rules::Kind::kNone) {
    PyErr_SetString(PyExc_ValueError, "no native matcher for this pattern");
    return nullptr;
  }
  return oxlo::masking::native_sub(kind, text, placeholder);
}

// finder(acc) -> tuple[bool, ...]: per rule, does it use a match-start finder.
PyObject* finder(PyObject*, const Args& a) {
  PyObject* cap = a[0];
  return per_rule(
      cap,
      [](Compiled* c, size_t i, void*) -> PyObject* {
        return PyBool_FromLong(c->acc.finder(i) != oxlo::algo::match_starts::Finder::kNone);
      },
      nullptr);
}

oxlo::algo::match_starts::Finder finder_for(PyObject* source) {
  Py_ssize_t size;
  const char* s = PyUnicode_AsUTF8AndSize(source, &size);
  if (!s) return oxlo::algo::match_starts::Finder::kNone;
  auto f = oxlo::algo::match_starts::finder_for_pattern(std::string_view(s, (size_t)size));
  if (f == oxlo::algo::match_starts::Finder::kNone)
    PyErr_SetString(PyExc_ValueError, "no match-start finder for this pattern");
  return f;
}

// match_starts(pattern_text, text) -> list[int]: the finder's possible starts.
PyObject* match_starts(PyObject*, const Args& a) {
  PyObject* source = a[0];
  PyObject* text = a[1];
  if (!all_text(a, {0, 1})) return nullptr;
  auto f = finder_for(source);
  if (f == oxlo::algo::match_starts::Finder::kNone) return nullptr;
  std::vector<size_t> starts;
  const size_t n = (size_t)PyUnicode_GET_LENGTH(text);
  const auto& u = oxlo::masking::unicode_props();
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      oxlo::algo::match_starts::find(f, PyUnicode_1BYTE_DATA(text), n, u, starts);
      break;
    case PyUnicode_2BYTE_KIND:
      oxlo::algo::match_starts::find(f, PyUnicode_2BYTE_DATA(text), n, u, starts);
      break;
    default:
      oxlo::algo::match_starts::find(f, PyUnicode_4BYTE_DATA(text), n, u, starts);
      break;
  }
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (size_t p : starts) {
    Ref v = Ref::steal(PyLong_FromSize_t(p));
    if (!v || PyList_Append(out.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

// starts_sub(pattern, placeholder, text) -> str: the substitution through the finder.
PyObject* starts_sub(PyObject*, const Args& a) {
  PyObject* pattern = a[0];
  PyObject* placeholder = a[1];
  PyObject* text = a[2];
  if (!all_text(a, {1, 2})) return nullptr;
  Ref source = oxlo::py::getattr(pattern, "pattern");
  if (!source) return nullptr;
  auto f = finder_for(source.get());
  if (f == oxlo::algo::match_starts::Finder::kNone) return nullptr;
  Ref match = oxlo::py::getattr(pattern, "match");
  if (!match) return nullptr;
  return oxlo::masking::starts_sub(f, match.get(), text, placeholder);
}

constexpr FunctionDef kFunctions[] = {
    {{"finder", {{"acc"}}}, finder, "Per rule: does it use a match-start finder."},
    {{"match_starts", {{"pattern"}, {"text"}}}, match_starts, "Possible match starts of a built-in pattern text."},
    {{"starts_sub", {{"pattern"}, {"placeholder"}, {"text"}}}, starts_sub, "Substitution through the match-start finder."},
    {{"accelerator", {{"rules"}}}, accelerator, "Compile (pattern, placeholder) pairs."},
    {{"decide", {{"acc"}, {"text"}}}, decide, "Per rule: can it match text."},
    {{"always", {{"acc"}}}, always, "Per rule: is it never skipped."},
    {{"native", {{"acc"}}}, native, "Per rule: does it use a native matcher."},
    {{"describe", {{"acc"}}}, describe, "Per rule: its condition."},
    {{"mask", {{"acc"}, {"text"}}}, mask, "Apply every rule in order."},
    {{"scan", {{"acc"}, {"text"}}}, scan_only, "The one-pass scan alone."},
    {{"native_sub", {{"pattern"}, {"placeholder"}, {"text"}}}, native_sub, "Native substitution."},
};

int exec(PyObject* module) { return bind_functions(module, kFunctions); }

}  // namespace

OXLO_MODULE(_fast_testing, "Test access to the masking accelerator.", exec)
