// oxlo_observability.traces.backend.sentry.postprocess.masking: applies the
// compiled masking policy to the span, request and user regions of one Sentry
// transaction event, in place, inside one MaskingSession.
//
// One walk, native throughout. A session of the module's own exact
// MaskingSession gets native maskers: under its own `mask`, which keeps no
// masker past its call, one masker per walk whose key is set for each entry;
// a replaced `mask` or any other session gets a `partial` per entry, as the
// plain walk hands it, so a masker kept past its call never masks as a later
// key.
#include "py.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/json_text.hpp"
#include "value_rules.hpp"

using namespace oxlo::py;

OXLO_MODULE_DECLARE(masking)

namespace {

// Attributes whose text is JSON written by the generative-AI instrumentors,
// under their OpenTelemetry names and the names the Sentry conversion gives
// them. Their strings are masked decoded, so an escape in the JSON text hides
// nothing from the rules, and rewritten where they stand, so the masked text
// stays the JSON it was.
const Name kGenAiJsonAttributes[] = {
    "gen_ai.input.messages",   "gen_ai.output.messages", "gen_ai.tool.call.arguments", "gen_ai.tool.call.result",
    "gen_ai.request.messages", "gen_ai.response.text",   "gen_ai.tool.input",          "gen_ai.tool.output"};
// The attributes the conversion writes, under its names, masked again after it.
const Name kGenAiConvertedAttributes[] = {"gen_ai.request.messages",
                                                 "gen_ai.response.text",
                                                 "gen_ai.tool.input",
                                                 "gen_ai.tool.output",
                                                 "gen_ai.usage.input_tokens.cached",
                                                 "gen_ai.usage.input_tokens.cache_write",
                                                 "gen_ai.usage.output_tokens.reasoning"};

constexpr const char* kWhere = " while masking a transaction event";
const Name kMask{"mask"};

// policies: compiled policies seen by this module; mapping_abc, sequence_abc,
// partial, session_type and session_mask: collections.abc.Mapping and
// Sequence, functools.partial, MaskingSession as imported and its own `mask`;
// own_entry and own_text:
// the module's `_mask_entry` and `_mask_text`; gen_ai_json: a frozenset of
// kGenAiJsonAttributes.
#define MASKING_STATE(X)                                                                                   \
  X(oxlo::masking::PolicyCache, policies)                                                                  \
  X(Ref, mapping_abc) X(Ref, sequence_abc) X(Ref, partial) X(Ref, session_type) X(Ref, session_mask)       \
  X(Ref, own_entry) X(Ref, own_text) X(Ref, gen_ai_json)
OXLO_STATE(MaskingState, MASKING_STATE)

MaskingState* st(PyObject* module) { return state<MaskingState>(module); }

// --- reading containers, as the Python statements do ----------------------------

// `obj.get(key)`: a plain dict is read directly.
Ref get(PyObject* obj, const Name& key) {
  PyObject* k = key.get();
  if (!k) return {};
  if (PyDict_CheckExact(obj)) {
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(obj, k, &v) < 0) return {};
    return v ? Ref::steal(v) : none();
  }
  return call_method(obj, "get", {k});
}

int set(PyObject* obj, const Name& key, PyObject* value) {
  PyObject* k = key.get();
  return k ? PyObject_SetItem(obj, k, value) : -1;
}

// Calls `f(key, value)` for each pair of `mapping.items()`: an exact dict's
// pairs as they are when the walk reaches it, anything else through its
// `items()`, iterated as a `for` statement iterates it. -1 on failure.
template <class F>
int for_each_item(PyObject* mapping, F&& f) {
  if (PyDict_CheckExact(mapping)) {
    Ref items = Ref::steal(PyDict_Items(mapping));
    if (!items) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      if (f(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) return -1;
    }
    return 0;
  }
  Ref items = call_method(mapping, "items");
  Ref it = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
  if (!it) return -1;
  while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
    Ref key, value;
    if (!unpack_pair(pair.get(), &key, &value) || f(key.get(), value.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Calls `f(item)` for each item of a sequence: a list or tuple as it is when
// the walk reaches it, anything else through its iterator. -1 on failure.
template <class F>
int for_each_in(PyObject* seq, F&& f) {
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    Ref items = Ref::steal(PyList_CheckExact(seq) ? PyList_AsTuple(seq) : Py_NewRef(seq));
    if (!items) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); i++)
      if (f(PyTuple_GET_ITEM(items.get(), i)) < 0) return -1;
    return 0;
  }
  Ref it = Ref::steal(PyObject_GetIter(seq));
  if (!it) return -1;
  while (Ref item = Ref::steal(PyIter_Next(it.get())))
    if (f(item.get()) < 0) return -1;
  return PyErr_Occurred() ? -1 : 0;
}

inline bool plain_scalar(PyObject* v) {
  return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v);
}

// 1 when two texts differ, 0 when equal, -1 on failure.
int differs(PyObject* a, PyObject* b) {
  if (a == b) return 0;
  if (PyUnicode_Check(a) && PyUnicode_Check(b)) {
    int c = PyUnicode_Compare(a, b);
    if (c == -1 && PyErr_Occurred()) return -1;
    return c != 0;
  }
  int eq = PyObject_RichCompareBool(a, b, Py_EQ);
  return eq < 0 ? -1 : !eq;
}

// --- value masking (inside one guarded call) ---------------------------------------

Ref mask_text(MaskingState& s, PyObject* config, PyObject* text) {
  return oxlo::masking::apply_value_rules(s.policies, config, text);
}

int is_denied(MaskingState& s, PyObject* config, PyObject* key, Ref* mask) {
  return oxlo::masking::match_deny_fields(s.policies, config, key, mask);
}

// --- JSON-valued generative-AI attributes ---------------------------------------------

namespace json = oxlo::algo::json;

// The str storage kind of code units of type Ch.
template <class Ch>
constexpr int kKind = sizeof(Ch) == 1   ? PyUnicode_1BYTE_KIND
                      : sizeof(Ch) == 2 ? PyUnicode_2BYTE_KIND
                                        : PyUnicode_4BYTE_KIND;

// Whether a rule's result is a str; false with TypeError when it is not (a
// hand-built rule may return anything).
bool rule_gave_str(PyObject* result) {
  if (PyUnicode_Check(result)) return true;
  PyErr_Format(PyExc_TypeError, "a masking rule returned %.200s, not str", Py_TYPE(result)->tp_name);
  return false;
}

// Appends the code points of `text`; -1 with TypeError when it is no str.
int append_code_points(PyObject* text, std::vector<uint32_t>& out) {
  if (!rule_gave_str(text)) return -1;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      out.insert(out.end(), static_cast<const Py_UCS1*>(data), static_cast<const Py_UCS1*>(data) + n);
      break;
    case PyUnicode_2BYTE_KIND:
      out.insert(out.end(), static_cast<const Py_UCS2*>(data), static_cast<const Py_UCS2*>(data) + n);
      break;
    default:
      out.insert(out.end(), static_cast<const Py_UCS4*>(data), static_cast<const Py_UCS4*>(data) + n);
  }
  return 0;
}

// One JSON document's string tokens (names included) and numbers, each
// masked by the value rules as the text it stands for, and each member with
// a value that is no container also masked as the text `"name": value`. What
// a rule changed is written back where it stood as a JSON string; every
// other character stays as written.
//
// Most of those texts are parts of the document itself: a string without
// escapes, a number, and a member written `"name": value` with texts that
// need no escaping. The rest (decoded strings, other members) are gathered
// once into `extra`; the document and `extra` together then hold every text,
// so a rule that can match neither is asked about none of them.
template <class Ch>
struct JsonRewrite {
  MaskingState& s;
  const Ch* text;
  size_t n;
  const std::vector<json::Token>& tokens;
  oxlo::masking::TextRules rules;
  // Where a text is in `extra`; `at` is kInText for a part of the document.
  struct Span {
    size_t at = kInText, len = 0;
  };
  static constexpr size_t kInText = SIZE_MAX;

  RefVector<> masked;         // per token: what it is written back as
  std::vector<Span> own_text;  // per decoded string: its text
  std::vector<Span> pair_text; // per member not written as its text: that text
  std::vector<uint32_t> extra, scratch;
  bool changed = false;

  // Whether a string token reads, between its quotes, as it is quoted again:
  // no escapes, and no surrogate (which quoting escapes).
  bool plain_string(const json::Token& t) const {
    if (t.escaped) return false;
    if constexpr (sizeof(Ch) > 1) {
      for (size_t k = t.begin + 1; k + 1 < t.end; k++)
        if (text[k] >= 0xD800 && text[k] <= 0xDFFF) return false;
    }
    return true;
  }

  // Whether member `i` stands in the document as the text `"name": value`.
  bool written_as_pair(size_t i) const {
    const json::Token& name = tokens[i - 1];
    const json::Token& value = tokens[i];
    return plain_string(name) && value.begin == name.end + 2 && text[name.end] == ':' &&
           text[name.end + 1] == ' ' && (value.kind != json::Kind::kString || plain_string(value));
  }

  // Appends token `i` as the JSON text it stands for after masking: a
  // masked text quoted, a string quoted from its decoded text, anything else
  // as written.
  int append_token(size_t i, std::vector<uint32_t>& out) {
    const json::Token& t = tokens[i];
    if (!masked[i] && t.kind != json::Kind::kString) {
      out.insert(out.end(), text + t.begin, text + t.end);
      return 0;
    }
    scratch.clear();
    if (masked[i]) {
      if (append_code_points(masked[i].get(), scratch) < 0) return -1;
    } else {
      json::decode(text, t, scratch);
    }
    json::quote(scratch.data(), scratch.size(), out);
    return 0;
  }

  // Appends the text `"name": value` of member `i`.
  int append_pair(size_t i, std::vector<uint32_t>& out) {
    if (append_token(i - 1, out) < 0) return -1;
    out.push_back(':');
    out.push_back(' ');
    return append_token(i, out);
  }

  // The texts that are no part of the document, into `extra`.
  int gather() {
    own_text.assign(tokens.size(), Span{});
    pair_text.assign(tokens.size(), Span{});
    for (size_t i = 0; i < tokens.size(); i++) {
      const json::Token& t = tokens[i];
      if (t.kind == json::Kind::kString && t.escaped) {
        Span& own = own_text[i];
        own.at = extra.size();
        json::decode(text, t, extra);
        own.len = extra.size() - own.at;
        extra.push_back(0);  // keeps texts apart
      }
      if (t.member && !written_as_pair(i)) {
        Span& pair = pair_text[i];
        pair.at = extra.size();
        if (append_pair(i, extra) < 0) return -1;
        pair.len = extra.size() - pair.at;
        extra.push_back(0);
      }
    }
    return 0;
  }

  // Masks the code points [cp, cp + len) as one text; returns the masked str
  // through `*into` when a rule changed them. -1 on failure.
  template <class C>
  int mask_span(const C* cp, size_t len, bool covered, Ref* into) {
    if (!rules.may_change(cp, len, covered)) return 0;
    Ref own = Ref::steal(PyUnicode_FromKindAndData(kKind<C>, cp, (Py_ssize_t)len));
    Ref result = own ? rules.apply(own.get(), covered) : Ref();
    if (!result) return -1;
    int d = differs(result.get(), own.get());
    if (d <= 0) return d;
    if (!rule_gave_str(result.get())) return -1;
    *into = std::move(result);
    changed = true;
    return 0;
  }

  int token(size_t i) {
    const json::Token& t = tokens[i];
    if (t.kind == json::Kind::kNumber) return mask_span(text + t.begin, t.end - t.begin, true, &masked[i]);
    if (t.kind != json::Kind::kString) return 0;
    const Span& own = own_text[i];
    if (own.at == kInText) return mask_span(text + t.begin + 1, t.end - t.begin - 2, true, &masked[i]);
    return mask_span(extra.data() + own.at, own.len, true, &masked[i]);
  }

  // Member `i` as the text `"name": value`. When a rule changes it, the
  // value becomes the rule's text with the leading `"name": ` and the
  // quotes around it dropped; the name keeps its own masking.
  int member(size_t i) {
    Ref result;
    const Span& pair = pair_text[i];
    if (masked[i - 1] || masked[i]) {
      std::vector<uint32_t> rebuilt;
      if (append_pair(i, rebuilt) < 0) return -1;
      if (mask_span(rebuilt.data(), rebuilt.size(), false, &result) < 0) return -1;
    } else if (pair.at == kInText) {
      if (mask_span(text + tokens[i - 1].begin, tokens[i].end - tokens[i - 1].begin, true, &result) < 0) return -1;
    } else {
      if (mask_span(extra.data() + pair.at, pair.len, true, &result) < 0) return -1;
    }
    if (!result) return 0;
    // The `"name": ` part as the rule saw it.
    std::vector<uint32_t> name_part;
    if (append_token(i - 1, name_part) < 0) return -1;
    name_part.push_back(':');
    name_part.push_back(' ');
    scratch.clear();
    if (append_code_points(result.get(), scratch) < 0) return -1;
    size_t from = 0, to = scratch.size();
    if (to >= name_part.size() && std::equal(name_part.begin(), name_part.end(), scratch.begin()))
      from = name_part.size();
    if (to > from && scratch[from] == '"') from++;
    if (to > from && scratch[to - 1] == '"') to--;
    masked[i] = Ref::steal(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, scratch.data() + from, (Py_ssize_t)(to - from)));
    return masked[i] ? 0 : -1;
  }

  // The widest character of the document outside the masked tokens.
  Py_UCS4 widest_kept(PyObject* original) const {
    const Py_UCS4 bound = PyUnicode_MAX_CHAR_VALUE(original);
    if (bound < 0x80) return bound;
    Py_UCS4 widest = 0;
    size_t pos = 0;
    for (size_t i = 0; i <= tokens.size(); i++) {
      if (i < tokens.size() && !masked[i]) continue;
      const size_t end = i < tokens.size() ? tokens[i].begin : n;
      for (size_t k = pos; k < end; k++) widest = std::max<Py_UCS4>(widest, text[k]);
      if (i < tokens.size()) pos = tokens[i].end;
    }
    return widest;
  }

  // The document with every masked token written in, as a new str.
  Ref rewritten(PyObject* original) {
    std::vector<uint32_t> quoted;
    std::vector<size_t> ends;  // per masked token, where its quoted text ends in `quoted`
    size_t length = n;
    for (size_t i = 0; i < tokens.size(); i++) {
      if (!masked[i]) continue;
      scratch.clear();
      if (append_code_points(masked[i].get(), scratch) < 0) return {};
      json::quote(scratch.data(), scratch.size(), quoted);
      ends.push_back(quoted.size());
      length = length - (tokens[i].end - tokens[i].begin) + (ends.size() > 1 ? quoted.size() - ends[ends.size() - 2]
                                                                                : quoted.size());
    }
    // The exact widest character: a str is always stored as narrow as it can be.
    Py_UCS4 widest = widest_kept(original);
    for (uint32_t c : quoted) widest = std::max<Py_UCS4>(widest, c);
    Ref out = Ref::steal(PyUnicode_New((Py_ssize_t)length, widest));
    if (!out) return {};
    const int kind = PyUnicode_KIND(out.get());
    void* data = PyUnicode_DATA(out.get());
    auto keep = [&](size_t at, size_t from, size_t count) {
      copy_chars(out.get(), (Py_ssize_t)at, original, (Py_ssize_t)from, (Py_ssize_t)count);
    };
    size_t pos = 0, at = 0, q = 0, k = 0;
    for (size_t i = 0; i < tokens.size(); i++) {
      if (!masked[i]) continue;
      const size_t kept = tokens[i].begin - pos;
      keep(at, pos, kept);
      at += kept;
      for (; q < ends[k]; q++) PyUnicode_WRITE(kind, data, at++, quoted[q]);
      k++;
      pos = tokens[i].end;
    }
    keep(at, pos, n - pos);
    return out;
  }

  // The rewritten document, or the very `original` when nothing changed.
  Ref run(PyObject* config, PyObject* original) {
    if (rules.resolve(s.policies, config) < 0) return {};
    masked.resize(tokens.size());
    if (gather() < 0) return {};
    rules.cover(text, n);
    if (!extra.empty()) rules.cover(extra.data(), extra.size());
    if (!rules.any_covered()) return Ref::borrow(original);
    for (size_t i = 0; i < tokens.size(); i++) {
      if (token(i) < 0) return {};
      if (tokens[i].member && member(i) < 0) return {};
    }
    return changed ? rewritten(original) : Ref::borrow(original);
  }
};

template <class Ch>
Ref mask_json_document(MaskingState& s, PyObject* config, PyObject* text, json::Scanner& scanner) {
  const Ch* data = static_cast<const Ch*>(PyUnicode_DATA(text));
  const size_t n = (size_t)PyUnicode_GET_LENGTH(text);
  if (!scanner.scan(data, n)) return mask_text(s, config, text);
  JsonRewrite<Ch> rewrite{s, data, n, scanner.tokens()};
  return rewrite.run(config, text);
}

// A JSON-valued attribute's text: rewritten where its strings stand when it
// is one JSON document, else masked by the value rules as plain text.
Ref mask_json_text(MaskingState& s, PyObject* config, PyObject* text) {
  try {
    json::Scanner scanner;
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND:
        return mask_json_document<Py_UCS1>(s, config, text, scanner);
      case PyUnicode_2BYTE_KIND:
        return mask_json_document<Py_UCS2>(s, config, text, scanner);
      default:
        return mask_json_document<Py_UCS4>(s, config, text, scanner);
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return {};
  }
}

// `_mask_value`: strings by the value rules (as JSON text under a
// JSON-valued name), sequences to new lists, the rest as is.
Ref mask_value(MaskingState& s, PyObject* config, PyObject* value, bool json_valued = false) {
  if (PyUnicode_Check(value)) return json_valued ? mask_json_text(s, config, value) : mask_text(s, config, value);
  if (plain_scalar(value) || PyBytes_Check(value) || PyByteArray_Check(value) || PyDict_CheckExact(value))
    return Ref::borrow(value);
  if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) {
    int seq = PyObject_IsInstance(value, s.sequence_abc.get());
    if (seq < 0) return {};
    if (!seq) return Ref::borrow(value);
  }
  RecursionLevel level(kWhere);
  if (!level) return {};
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return {};
  int rc = for_each_in(value, [&](PyObject* item) {
    Ref masked = mask_value(s, config, item, json_valued);
    return masked ? PyList_Append(out.get(), masked.get()) : -1;
  });
  return rc < 0 ? Ref() : out;
}

// `_mask_entry`: the deny mask for a denied text key; else the value rules,
// through the JSON for a JSON-valued generative-AI attribute.
Ref mask_entry(MaskingState& s, PyObject* config, PyObject* key, PyObject* value) {
  bool json_valued = false;
  if (PyUnicode_Check(key)) {
    Ref mask;
    int denied = is_denied(s, config, key, &mask);
    if (denied < 0) return {};
    if (denied) return mask;
    int named = PySet_Contains(s.gen_ai_json.get(), key);
    if (named < 0) return {};
    json_valued = named;
  }
  return mask_value(s, config, value, json_valued);
}

// --- the native maskers handed to the module's own session ---------------------------

// The values a masker closes over, by position: the policy, and a cell
// holding the entry's key (an entry masker only).
enum : int { kMaskerConfig, kMaskerKey };

// `partial(_mask_text, masking_config=masking_config)`, natively.
PyObject* run_text_masker(PyObject* m, const Args& a) {
  MaskingState* s = st(m);
  return s ? mask_text(*s, a.captured(kMaskerConfig), a[0]).release() : nullptr;
}

constexpr FunctionDef kTextMasker{
    {"text_masker", {{"text"}}}, run_text_masker, nullptr, "mask_transaction_event.<locals>.text_masker"};

// `partial(_mask_entry, key, masking_config=masking_config)`, natively, for
// the key its cell holds when it is called.
PyObject* run_entry_masker(PyObject* m, const Args& a) {
  MaskingState* s = st(m);
  if (!s) return nullptr;
  Ref key = Ref::steal(PyCell_Get(a.captured(kMaskerKey)));
  if (!key) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "entry masker has no entry to mask");
    return nullptr;
  }
  return mask_entry(*s, a.captured(kMaskerConfig), key.get(), a[0]).release();
}

constexpr FunctionDef kEntryMasker{
    {"entry_masker", {{"value"}}}, run_entry_masker, nullptr, "mask_transaction_event.<locals>.entry_masker"};

// --- the walk ---------------------------------------------------------------------------

// One walk over (part of) an event with its policy and session.
struct Walk {
  PyObject* module;
  MaskingState& s;
  PyObject* config;
  PyObject* session;
  // A session of the module's own exact class gets native maskers.
  bool own;
  Ref text_masker;
  // Under the session's own `mask`, which keeps no masker past its call, one
  // entry masker serves every entry: its key cell is set before each.
  Ref entry_masker, entry_key;
  // The session's namespace and its class's, read for `mask` before each entry.
  Ref session_dict, class_dict;

  Walk(PyObject* m, MaskingState& state, PyObject* c, PyObject* sess)
      : module(m),
        s(state),
        config(c),
        session(sess),
        own(reinterpret_cast<PyObject*>(Py_TYPE(sess)) == state.session_type.get()) {}

  // `session.mask(text, <masker applying _mask_text with the policy>)`.
  Ref mask_string(PyObject* text) {
    if (!text_masker) {
      text_masker = own ? make_closure(module, kTextMasker, {config})
                        : call(s.partial.get(), {s.own_text.get()}, {{"masking_config", config}});
      if (!text_masker) return {};
    }
    return call_method(session, kMask, {text, text_masker.get()});
  }

  // Whether `session.mask` is still the session's own `mask`, as the
  // attribute lookup would find it, without making a bound method: nothing
  // in the instance's namespace, the method itself in its class's. 1, 0, or
  // -1 on failure.
  int own_mask() {
    if (!session_dict) {
      session_dict = Ref::steal(PyObject_GenericGetDict(session, nullptr));
      Ref type_dict = session_dict ? Ref::steal(PyType_GetDict(Py_TYPE(session))) : Ref();
      if (!type_dict) return -1;
      class_dict = std::move(type_dict);
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(class_dict.get(), kMask.get(), &found) < 0) return -1;
    Ref held = Ref::steal(found);
    if (found != s.session_mask.get()) return 0;
    int shadowed = PyDict_Contains(session_dict.get(), kMask.get());
    return shadowed < 0 ? -1 : !shadowed;
  }

  // `session.mask(value, partial(_mask_entry, key, masking_config=masking_config))`,
  // with the walk's native entry masker while the module's session has its
  // own `mask`; a replaced `mask` or another session gets the partial.
  Ref mask_bag_entry(PyObject* key, PyObject* value) {
    int shared = own ? own_mask() : 0;
    if (shared < 0) return {};
    if (!shared) {
      Ref masker = call(s.partial.get(), {s.own_entry.get(), key}, {{"masking_config", config}});
      if (!masker) return {};
      return call_method(session, kMask, {value, masker.get()});
    }
    if (!entry_masker) {
      entry_key = Ref::steal(PyCell_New(nullptr));
      entry_masker = entry_key ? make_closure(module, kEntryMasker, {config, entry_key.get()}) : Ref();
      if (!entry_masker) return {};
    }
    if (PyCell_Set(entry_key.get(), key) < 0) return {};
    return call_method(session, kMask, {value, entry_masker.get()});
  }

  // `_mask_transaction_name`.
  int transaction_name(PyObject* context) {
    if (!PyDict_Check(context)) return 0;
    Ref name = get(context, "transaction");
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) return 0;
    Ref masked = mask_string(name.get());
    return masked ? set(context, "transaction", masked.get()) : -1;
  }

  // `_mask_span`.
  int span(PyObject* span) {
    if (!PyDict_Check(span)) return 0;
    Ref data = get(span, "data");
    if (!data) return -1;
    if (PyDict_Check(data.get())) {
      Ref masked = mapping(data.get());
      if (!masked || set(span, "data", masked.get()) < 0) return -1;
    }
    for (const Name& key : {Name("op"), Name("description")}) {
      Ref text = get(span, key);
      if (!text) return -1;
      if (!PyUnicode_Check(text.get())) continue;
      Ref masked = mask_string(text.get());
      if (!masked || set(span, key, masked.get()) < 0) return -1;
    }
    return 0;
  }

  // `_mask_otel_context`.
  int otel_context(PyObject* context) {
    if (!PyDict_Check(context)) return 0;
    Ref attributes = get(context, "attributes");
    if (!attributes) return -1;
    if (!PyDict_Check(attributes.get())) return 0;
    Ref masked = mapping(attributes.get());
    return masked ? set(context, "attributes", masked.get()) : -1;
  }

  // `_mask_mapping`: a new dict, one guarded call per entry.
  Ref mapping(PyObject* bag) {
    Ref out = Ref::steal(PyDict_New());
    if (!out) return {};
    int rc = for_each_item(bag, [&](PyObject* key, PyObject* value) {
      Ref masked = mask_bag_entry(key, value);
      return masked ? PyDict_SetItem(out.get(), key, masked.get()) : -1;
    });
    return rc < 0 ? Ref() : out;
  }

  // `_mask_free_region`: the descent runs outside the guarded calls; only
  // each string leaf is guarded.
  Ref free_region(PyObject* value) {
    if (PyUnicode_Check(value)) return mask_string(value);
    if (plain_scalar(value) || PyBytes_Check(value) || PyByteArray_Check(value)) return Ref::borrow(value);
    bool is_mapping = PyDict_CheckExact(value);
    bool is_sequence = !is_mapping && (PyList_CheckExact(value) || PyTuple_CheckExact(value));
    if (!is_mapping && !is_sequence) {
      int r = PyObject_IsInstance(value, s.mapping_abc.get());
      if (r < 0) return {};
      is_mapping = r;
      if (!is_mapping) {
        r = PyObject_IsInstance(value, s.sequence_abc.get());
        if (r < 0) return {};
        is_sequence = r;
      }
    }
    if (!is_mapping && !is_sequence) return Ref::borrow(value);
    RecursionLevel level(kWhere);
    if (!level) return {};
    if (is_mapping) {
      Ref out = Ref::steal(PyDict_New());
      if (!out) return {};
      int rc = for_each_item(value, [&](PyObject* key, PyObject* item) {
        Ref masked = free_region(item);
        return masked ? PyDict_SetItem(out.get(), key, masked.get()) : -1;
      });
      return rc < 0 ? Ref() : out;
    }
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return {};
    int rc = for_each_in(value, [&](PyObject* item) {
      Ref masked = free_region(item);
      return masked ? PyList_Append(out.get(), masked.get()) : -1;
    });
    return rc < 0 ? Ref() : out;
  }

  // The list of child spans walked, and how many of its items were visited.
  Ref spans_list;
  Py_ssize_t spans_visited = 0;

  // Visits the items of `spans_list` not visited yet, appended since.
  template <class F>
  int visit_span_tail(F&& f) {
    for (; spans_list && spans_visited < PyList_GET_SIZE(spans_list.get()); spans_visited++) {
      Ref item = Ref::borrow(PyList_GET_ITEM(spans_list.get(), spans_visited));
      if (f(item.get()) < 0) return -1;
    }
    return 0;
  }

  // Calls `f(span)` for each child span, as `for span in event.get("spans")
  // or []` visits them: a list is read live, so a span appended while the
  // walk runs is visited too.
  template <class F>
  int for_each_span(PyObject* event, F&& f) {
    Ref spans = get(event, "spans");
    if (!spans) return -1;
    int truthy = PyObject_IsTrue(spans.get());
    if (truthy <= 0) return truthy;
    if (PyList_CheckExact(spans.get())) {
      spans_list = spans;
      spans_visited = 0;
      return visit_span_tail(f);
    }
    Ref iter = Ref::steal(PyObject_GetIter(spans.get()));
    if (!iter) return -1;
    while (Ref item = Ref::steal(PyIter_Next(iter.get())))
      if (f(item.get()) < 0) return -1;
    return PyErr_Occurred() ? -1 : 0;
  }

  // Steps 2 to 5 of the event's walk, inside the session.
  int event(PyObject* event) {
    if (transaction_name(event) < 0) return -1;
    Ref contexts = get(event, "contexts");
    if (!contexts) return -1;
    if (PyDict_Check(contexts.get())) {
      Ref trace = get(contexts.get(), "trace");
      if (!trace || span(trace.get()) < 0) return -1;
      if (PyDict_Check(trace.get())) {
        Ref dsc = get(trace.get(), "dynamic_sampling_context");
        if (!dsc || transaction_name(dsc.get()) < 0) return -1;
      }
      Ref otel = get(contexts.get(), "otel");
      if (!otel || otel_context(otel.get()) < 0) return -1;
    }
    auto visit = [&](PyObject* item) { return span(item); };
    if (for_each_span(event, visit) < 0) return -1;
    for (const Name& region : {Name("request"), Name("user")}) {
      PyObject* name = region.get();
      if (!name) return -1;
      int present = PySequence_Contains(event, name);
      if (present < 0) return -1;
      if (!present) continue;
      Ref value = Ref::steal(PyObject_GetItem(event, name));
      Ref masked = value ? free_region(value.get()) : Ref();
      if (!masked || PyObject_SetItem(event, name, masked.get()) < 0) return -1;
    }
    // Spans appended while the regions were walked.
    return visit_span_tail(visit);
  }

  // After the generative-AI conversion: the attributes it writes, masked
  // again under the names it gave them.
  int converted(PyObject* event) {
    return for_each_span(event, [&](PyObject* item) {
      if (!PyDict_Check(item)) return 0;
      Ref data = get(item, "data");
      if (!data) return -1;
      if (!PyDict_Check(data.get())) return 0;
      for (const Name& name : kGenAiConvertedAttributes) {
        PyObject* key = name.get();
        if (!key) return -1;
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(data.get(), key, &value) < 0) return -1;
        if (!value) continue;
        Ref held = Ref::steal(value);
        Ref masked = mask_bag_entry(key, held.get());
        if (!masked || PyObject_SetItem(data.get(), key, masked.get()) < 0) return -1;
      }
      return 0;
    });
  }
};

// --- the functions ------------------------------------------------------------------------

// `with MaskingSession(masking_config) as session: <walk>`, then the event.
template <class F>
PyObject* in_session(PyObject* m, PyObject* event, PyObject* config, F&& walk) {
  Ref session_cls = global(m, "MaskingSession");
  Ref manager = session_cls ? call(session_cls.get(), {config}) : Ref();
  if (!manager) return nullptr;
  // The with statement: __exit__ looked up before __enter__ runs, both on the type.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager.get()));
  Ref exit = getattr(type, "__exit__");
  Ref enter = exit ? getattr(type, "__enter__") : Ref();
  Ref session = enter ? call(enter.get(), {manager.get()}) : Ref();
  if (!session) return nullptr;
  int rc;
  // The walk's maskers are released before the session closes.
  if (MaskingState* ms = st(m)) {
    Walk w(m, *ms, config, session.get());
    rc = walk(w);
  } else {
    rc = -1;
  }
  if (rc == 0) {
    if (!call(exit.get(), {manager.get(), Py_None, Py_None, Py_None})) return nullptr;
    return Py_NewRef(event);
  }
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref exc_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
  Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
  Ref suppress;
  {
    // __exit__ runs inside the except block, as the statement runs it.
    ExceptBlock handling(exc.get());
    suppress = call(exit.get(), {manager.get(), exc_type.get(), exc.get(), tb ? tb.get() : Py_None});
  }
  if (!suppress) return nullptr;
  int truth = PyObject_IsTrue(suppress.get());
  if (truth < 0) return nullptr;
  if (truth) return Py_NewRef(event);
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

constexpr char kMaskEventDoc[] =
    "Mask a Sentry transaction event in place with the compiled masking policy.\n\n"
    "Masks the transaction name and its copy, the root span's and every child span's\n"
    "attributes, operation and description, and the request and user regions, inside\n"
    "one MaskingSession.\n\nArgs:\n    event: The transaction event the Sentry SDK hands to "
    "before_send_transaction.\n    masking_config: The compiled masking policy.\n\nReturns:\n    "
    "The same event object, masked in place.";

PyObject* mask_transaction_event(PyObject* m, const Args& a) {
  return in_session(m, a[0], a[1], [&](Walk& w) { return w.event(a[0]); });
}

constexpr char kConvertedDoc[] =
    "Mask, in place and inside one MaskingSession, the attributes the generative-AI\n"
    "conversion writes, under the names it gives them.";

PyObject* mask_converted_gen_ai_attributes(PyObject* m, const Args& a) {
  return in_session(m, a[0], a[1], [&](Walk& w) { return w.converted(a[0]); });
}

// The helpers, callable on their own as the module's functions.

constexpr char kTransactionNameDoc[] =
    "Mask the \"transaction\" of a dict context by the value rules.";

PyObject* mask_transaction_name_fn(PyObject* m, const Args& a) {
  MaskingState* ms = st(m);
  if (!ms) return nullptr;
  Walk w(m, *ms, a[1], a[2]);
  if (w.transaction_name(a[0]) < 0) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kFreeRegionDoc[] =
    "Return a masked copy of a \"request\" or \"user\" value, to full depth.";

PyObject* mask_free_region_fn(PyObject* m, const Args& a) {
  MaskingState* ms = st(m);
  if (!ms) return nullptr;
  Walk w(m, *ms, a[1], a[2]);
  return w.free_region(a[0]).release();
}

constexpr char kOtelContextDoc[] =
    "Mask the \"attributes\" bag of a dict OpenTelemetry context.";

PyObject* mask_otel_context_fn(PyObject* m, const Args& a) {
  MaskingState* ms = st(m);
  if (!ms) return nullptr;
  Walk w(m, *ms, a[1], a[2]);
  if (w.otel_context(a[0]) < 0) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kSpanDoc[] =
    "Mask a dict span's \"data\" bag, \"op\" and \"description\".";

PyObject* mask_span_fn(PyObject* m, const Args& a) {
  MaskingState* ms = st(m);
  if (!ms) return nullptr;
  Walk w(m, *ms, a[1], a[2]);
  if (w.span(a[0]) < 0) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kMappingDoc[] =
    "Return a masked copy of one attribute bag, one guarded call per entry.";

PyObject* mask_mapping_fn(PyObject* m, const Args& a) {
  MaskingState* ms = st(m);
  if (!ms) return nullptr;
  Walk w(m, *ms, a[1], a[2]);
  return w.mapping(a[0]).release();
}

constexpr char kEntryDoc[] =
    "Mask one bag entry: the deny mask for a denied key, else the value rules.";

PyObject* mask_entry_fn(PyObject* m, const Args& a) {
  MaskingState* ms = st(m);
  return ms ? mask_entry(*ms, a[2], a[0], a[1]).release() : nullptr;
}

constexpr char kValueDoc[] =
    "Mask one attribute value: strings by the value rules, sequences to lists.";

PyObject* mask_value_fn(PyObject* m, const Args& a) {
  MaskingState* ms = st(m);
  return ms ? mask_value(*ms, a[1], a[0]).release() : nullptr;
}

constexpr char kTextDoc[] =
    "Apply the value rules in policy order.";

PyObject* mask_text_fn(PyObject* m, const Args& a) {
  MaskingState* s = st(m);
  return s ? mask_text(*s, a[1], a[0]).release() : nullptr;
}

constexpr char kIsDeniedDoc[] =
    "Whether a deny pattern matches at the start of the key.";

PyObject* is_denied_fn(PyObject* m, const Args& a) {
  Ref mask;
  MaskingState* s = st(m);
  int denied = s ? is_denied(*s, a[1], a[0], &mask) : -1;
  if (denied < 0) return nullptr;
  return PyBool_FromLong(denied);
}

// --- module body ----------------------------------------------------------------------------

constexpr const char* kImports[] = {
    "from collections.abc import Mapping, Sequence",
    "from functools import partial",
    "from typing import Any, cast",
    "from sentry_sdk.types import Event",
    "from oxlo_observability.traces.masking.config import CompiledMaskingConfig",
    "from oxlo_observability.traces.masking.session import MaskingPatternError, MaskingSession",
};

constexpr Constant kConstants[] = {{"_FREE_REGIONS", "('request', 'user')"}};

constexpr FunctionDef kFunctions[] = {
    {{"mask_transaction_event", {{"event"}, {"masking_config"}}}, mask_transaction_event, kMaskEventDoc},
    {{"_mask_transaction_name", {{"context"}, {"masking_config"}, {"session"}}},
     mask_transaction_name_fn,
     kTransactionNameDoc},
    {{"_mask_free_region", {{"value"}, {"masking_config"}, {"session"}}}, mask_free_region_fn, kFreeRegionDoc},
    {{"_mask_otel_context", {{"otel_context"}, {"masking_config"}, {"session"}}},
     mask_otel_context_fn,
     kOtelContextDoc},
    {{"_mask_span", {{"span"}, {"masking_config"}, {"session"}}}, mask_span_fn, kSpanDoc},
    {{"_mask_mapping", {{"mapping"}, {"masking_config"}, {"session"}}}, mask_mapping_fn, kMappingDoc},
    {{"_mask_entry", {{"key"}, {"value"}, {"masking_config"}}}, mask_entry_fn, kEntryDoc},
    {{"_mask_value", {{"value"}, {"masking_config"}}}, mask_value_fn, kValueDoc},
    {{"_mask_text", {{"text"}, {"masking_config"}}}, mask_text_fn, kTextDoc},
    {{"_is_denied", {{"key"}, {"masking_config"}}}, is_denied_fn, kIsDeniedDoc},
    {{"_mask_converted_gen_ai_attributes", {{"event"}, {"masking_config"}}},
     mask_converted_gen_ai_attributes,
     kConvertedDoc},
};

// The imported collaborators and the module's own functions the walk reaches
// directly, and the JSON-valued attribute names.
int keep_collaborators(PyObject* m, MaskingState& s) {
  s.mapping_abc = global(m, "Mapping");
  s.sequence_abc = global(m, "Sequence");
  s.partial = global(m, "partial");
  s.session_type = global(m, "MaskingSession");
  s.session_mask = s.session_type ? getattr(s.session_type.get(), "mask") : Ref();
  s.own_entry = global(m, "_mask_entry");
  s.own_text = global(m, "_mask_text");
  s.gen_ai_json = Ref::steal(PyFrozenSet_New(nullptr));
  if (!s.mapping_abc || !s.sequence_abc || !s.partial || !s.session_type || !s.session_mask || !s.own_entry ||
      !s.own_text || !s.gen_ai_json)
    return -1;
  for (const Name& name : kGenAiJsonAttributes)
    if (!name.get() || PySet_Add(s.gen_ai_json.get(), name.get()) < 0) return -1;
  return 0;
}

int exec_masking(PyObject* m) {
  MaskingState* s = st(m);
  if (!s || s->policies.init(m) < 0) return -1;
  if (bind_imports(m, kImports) < 0 || bind_constants(m, kConstants) < 0) return -1;
  if (bind_functions(m, kFunctions) < 0) return -1;
  return keep_collaborators(m, *s);
}

}  // namespace

OXLO_MODULE_WITH_STATE(masking, "Masking of Sentry transaction events before they are sent.", exec_masking,
                       MaskingState)
