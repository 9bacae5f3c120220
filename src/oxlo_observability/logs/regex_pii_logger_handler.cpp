// oxlo_observability.logs.regex_pii_logger_handler: a logging handler that
// masks Indonesian personal data in a record's message by regular expressions.
//
// The four patterns stay real compiled `re` patterns on the class. While a
// masker reads its own original pattern, the pass runs on linear-time C++
// scanners that find exactly what `findall` finds; any other pattern, masker
// or text type is served through Python, step by step, as written.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "percent_format.hpp"
#include "pii_scan.hpp"
#include "py.hpp"
#include "py_handler.hpp"

using namespace oxlo::py;
namespace pii = oxlo::algo::pii;

namespace {


// --- Unicode classes as `re` reads them ---------------------------------------

uint8_t bmp_classes[0x10000];

uint8_t classes_of(Py_UCS4 c) {
  uint8_t k = 0;
  if (Py_UNICODE_ISDECIMAL(c)) k |= pii::kDecimal;
  if (Py_UNICODE_ISALNUM(c) || c == '_') k |= pii::kWord;
  if (Py_UNICODE_ISSPACE(c)) k |= pii::kSpace;
  return k;
}

void load_classes() {
  for (Py_UCS4 c = 0; c < 0x10000; c++) bmp_classes[c] = classes_of(c);
}

inline uint8_t lookup(Py_UCS4 c) { return c < 0x10000 ? bmp_classes[c] : classes_of(c); }

template <class Unit>
void to_text(const Unit* data, size_t n, pii::Text& t) {
  t.cp.resize(n);
  t.cls.resize(n);
  for (size_t i = 0; i < n; i++) {
    Py_UCS4 c = data[i];
    t.cp[i] = c;
    t.cls[i] = lookup(c);
  }
}

void to_text(PyObject* s, pii::Text& t) {
  size_t n = (size_t)PyUnicode_GET_LENGTH(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      return to_text(PyUnicode_1BYTE_DATA(s), n, t);
    case PyUnicode_2BYTE_KIND:
      return to_text(PyUnicode_2BYTE_DATA(s), n, t);
    default:
      return to_text(PyUnicode_4BYTE_DATA(s), n, t);
  }
}

Ref from_text(const pii::Text& t) {
  return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.cp.data(), (Py_ssize_t)t.size()));
}

// A message on its way through the maskers: a Python string, a code-point
// text, or both while they agree. Converting only when the next pass needs
// the other form keeps the all-native road to one conversion each way.
class Working {
 public:
  explicit Working(PyObject* s) : str_(Ref::borrow(s)) {}

  PyObject* str() {
    if (!str_) str_ = from_text(text_);
    return str_.get();
  }
  Ref take_str() {
    str();
    return str_;
  }
  void set_str(Ref s) {
    str_ = std::move(s);
    text_valid_ = false;
  }
  bool is_exact_str() const { return !str_ || PyUnicode_CheckExact(str_.get()); }
  pii::Text& text() {
    if (!text_valid_) {
      to_text(str_.get(), text_);
      text_valid_ = true;
    }
    return text_;
  }
  void replace_text(pii::Text& t) {
    std::swap(text_, t);
    text_valid_ = true;
    str_ = Ref();
  }

 private:
  Ref str_;
  pii::Text text_;
  bool text_valid_ = false;
};

// --- The names a subclass or an instance may rebind ---------------------------

// process_message_using_regex, the four maskers and the four pattern
// attributes, in the order the state keeps what the class was created with
// under each.
enum Replaceable : int {
  kProcessMethod,
  kKtpMethod,
  kNpwpMethod,
  kPhoneMethod,
  kEmailMethod,
  kKtpPattern,
  kNpwpPattern,
  kPhonePatterns,
  kEmailPattern,
  kReplaceableCount
};
const Name kReplaceable[kReplaceableCount] = {
    "process_message_using_regex", "mask_ktp_number", "mask_npwp_number",   "mask_phone_number",  "mask_email_address",
    "REGEX_KTP",                   "REGEX_NPWP",      "REGEX_PHONE_NUMBER", "REGEX_EMAIL_ADDRESS"};

// Attribute names on the per-record road.
const Name kEnabledName{"pii_regex_process_enabled"}, kGetMessageName{"getMessage"}, kMsgName{"msg"},
    kArgsName{"args"};

// --- The maskers' common procedure ------------------------------------------

using Finder = void (*)(const pii::Text&, std::vector<pii::Span>&);

struct Masker {
  Replaceable pattern;  // the attribute holding its pattern
  bool pattern_list;    // the attribute holds several patterns, applied in turn
  bool first_of_item;   // findall items are tuples whose first text is the found one
  Py_ssize_t keep;
  const char* mask;
  std::u32string_view mask32;
};

const Masker kKtp{kKtpPattern, false, true, 2, "******", U"******"};
const Masker kNpwp{kNpwpPattern, false, false, 2, ".***.***.", U".***.***."};
const Masker kPhone{kPhonePatterns, true, false, 4, "******", U"******"};
const Masker kEmail{kEmailPattern, false, false, 2, "******", U"******"};

// The compiled patterns the class was created with, in this order, and what
// scans for them.
struct Original {
  const Masker* masker;
  Finder finder;
};
enum : int { kKtpOriginal, kNpwpOriginal, kPhoneUnbroken, kPhoneGrouped, kEmailOriginal, kOriginalCount };
const Original kOriginals[kOriginalCount] = {{&kKtp, pii::find_ktp},
                                             {&kNpwp, pii::find_npwp},
                                             {&kPhone, pii::find_phone_unbroken},
                                             {&kPhone, pii::find_phone_grouped},
                                             {&kEmail, pii::find_email}};

// What the module body made, kept in the module object: a handler class of an
// earlier import keeps recognising its own patterns and methods.
//   originals            the compiled patterns, as kOriginals lists them
//   replaceable          what the class namespace held under each replaceable
//                        name when it was created
//   log_record, std_get_message, std_get_message_code
//                        logging.LogRecord, its getMessage and that method's
//                        code, while they are logging's own
//   handler_type         RegexLoggerHandler: only its exact instances may take
//                        the native road
#define REGEX_HANDLER_STATE(X)                                                                                 \
  X(Refs<kOriginalCount>, originals)                                                                           \
  X(Refs<kReplaceableCount>, replaceable)                                                                      \
  X(Ref, log_record) X(Ref, std_get_message) X(Ref, std_get_message_code) X(Ref, handler_type)
OXLO_STATE(State, REGEX_HANDLER_STATE)

State* st(PyObject* module) { return state<State>(module); }

// The native scanner for `pattern` read by `m`'s masker, or null when the
// pass must go through `re`.
Finder native_finder(const State& st, const Masker& m, PyObject* pattern) {
  for (int i = 0; i < kOriginalCount; i++)
    if (kOriginals[i].masker == &m && st.originals[i].get() == pattern) return kOriginals[i].finder;
  return nullptr;
}

// One findall snapshot and its replace cascade, through Python.
int python_pass(Working& w, PyObject* pattern, const Masker& m) {
  Ref text = Ref::borrow(w.str());
  Ref items = call_method(pattern, "findall", {text.get()});
  if (!items) return -1;
  Ref it = Ref::steal(PyObject_GetIter(items.get()));
  if (!it) return -1;
  Ref mask = str(m.mask);
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref found = m.first_of_item ? Ref::steal(PySequence_GetItem(item.get(), 0)) : item;
    if (!found) return -1;
    Ref head = Ref::steal(PySequence_GetSlice(found.get(), 0, m.keep));
    Ref tail = Ref::steal(PySequence_GetSlice(found.get(), -m.keep, PY_SSIZE_T_MAX));
    if (!head || !tail) return -1;
    Ref left = Ref::steal(PyNumber_Add(head.get(), mask.get()));
    if (!left) return -1;
    Ref masked = Ref::steal(PyNumber_Add(left.get(), tail.get()));
    if (!masked) return -1;
    text = call_method(text.get(), "replace", {found.get(), masked.get()});
    if (!text) return -1;
  }
  if (PyErr_Occurred()) return -1;
  w.set_str(text);
  return 0;
}

void native_pass(Working& w, Finder finder, const Masker& m) {
  pii::Text& t = w.text();
  std::vector<pii::Span> found;
  finder(t, found);
  if (found.empty()) return;
  pii::Text out;
  if (pii::replace_cascade(t, found, (size_t)m.keep, m.mask32, out)) w.replace_text(out);
}

int masker_pass(const State& st, Working& w, PyObject* pattern, const Masker& m) {
  Finder finder = w.is_exact_str() ? native_finder(st, m, pattern) : nullptr;
  if (!finder) return python_pass(w, pattern, m);
  native_pass(w, finder, m);
  return 0;
}

// The body of one masker: its pattern (or patterns) read through the instance.
int run_masker(const State& st, PyObject* self, Working& w, const Masker& m) {
  Ref pattern = getattr(self, kReplaceable[m.pattern]);
  if (!pattern) return -1;
  if (!m.pattern_list) return masker_pass(st, w, pattern.get(), m);
  Ref it = Ref::steal(PyObject_GetIter(pattern.get()));
  if (!it) return -1;
  while (Ref p = Ref::steal(PyIter_Next(it.get())))
    if (masker_pass(st, w, p.get(), m) < 0) return -1;
  return PyErr_Occurred() ? -1 : 0;
}

PyObject* masker_method(PyObject* module, PyObject* self, PyObject* text, const Masker& m) {
  Working w(text);
  State* s = st(module);
  if (!s || run_masker(*s, self, w, m) < 0) return nullptr;
  return w.take_str().release();
}

// `getattr(self, name)` when it is still the class's own method bound to
// self: then calling it may be replaced by running it here.
int is_own_method(PyObject* bound, PyObject* self, const Ref& fn) {
  return PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == fn.get() && PyMethod_GET_SELF(bound) == self;
}

// --- Recognising an untouched handler -----------------------------------------
//
// A subclass, or an instance attribute of the same name, may take the place
// of any masker or pattern; so may a change to the class itself. An exact
// RegexLoggerHandler whose class namespace still holds every original, whose
// instance holds no attribute of those names (so each reads through it as the
// original) and whose phone list still holds the two originals is masked in
// one native pass; anything else runs the procedure step by step, reading
// every name through the instance. All of it is read again for every record:
// a few dictionary lookups beside the pass itself, and no verdict to go stale.

// A probe that raised: an `Exception` only sends the record down the
// procedure, which reads the name again and meets it there; anything else
// propagates.
int probe_failed() { return catch_exception() ? 0 : -1; }

// The class's own namespace, as an instance's lookup meets it first: a
// replacement shows however it reads through the class, and nothing of it
// runs here (a class namespace has exact str keys).
int class_holds_originals(const State& st, PyObject* cls) {
  Ref ns = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
  if (!ns) return probe_failed();
  for (int i = 0; i < kReplaceableCount; i++) {
    PyObject* held = PyDict_GetItemWithError(ns.get(), kReplaceable[i].get());
    if (!held && PyErr_Occurred()) return probe_failed();
    if (held != st.replaceable[i].get()) return 0;
  }
  return 1;
}

// The instance's own attributes, as `vars(self)` shows them. With the
// originals in the class (plain functions, patterns and a list: no data
// descriptors) and the generic attribute lookup, a name reads through the
// instance as the original exactly when the instance holds none of that name.
int instance_holds_none(PyObject* self) {
  Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
  if (!dict) return probe_failed();
  for (const Name& name : kReplaceable) {
    int held = PyDict_Contains(dict.get(), name.get());
    if (held != 0) return held < 0 ? probe_failed() : 0;
  }
  return 1;
}

int untouched(State& st, PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  if (reinterpret_cast<PyObject*>(tp) != st.handler_type.get() || tp->tp_getattro != PyObject_GenericGetAttr)
    return 0;
  int own = class_holds_originals(st, reinterpret_cast<PyObject*>(tp));
  if (own != 1) return own;
  PyObject* phones = st.replaceable[kPhonePatterns].get();
  if (!PyList_CheckExact(phones) || PyList_GET_SIZE(phones) != 2 ||
      PyList_GET_ITEM(phones, 0) != st.originals[kPhoneUnbroken].get() ||
      PyList_GET_ITEM(phones, 1) != st.originals[kPhoneGrouped].get())
    return 0;
  return instance_holds_none(self);
}

// The whole pass of an untouched handler over an exact str, all in C++.
// Short messages reuse this thread's buffers, so the usual line allocates
// nothing but its result.
struct Buffers {
  pii::Text a, b;
  std::vector<pii::Span> found;
};
constexpr size_t kReusedUpTo = 4096;

PyObject* mask_natively(PyObject* message) {
  size_t n = (size_t)PyUnicode_GET_LENGTH(message);
  // Most lines hold nothing to mask: settle that on the string itself (a
  // long one is converted at once: it usually holds something).
  if (n <= kReusedUpTo && PyUnicode_KIND(message) == PyUnicode_1BYTE_KIND &&
      !pii::any_match(pii::Latin1{PyUnicode_1BYTE_DATA(message), n, bmp_classes}))
    return Py_NewRef(message);
  thread_local Buffers reused;
  Buffers own;
  Buffers& buf = n <= kReusedUpTo ? reused : own;
  pii::Text* cur = &buf.a;
  pii::Text* next = &buf.b;
  to_text(message, *cur);
  pii::Census c = pii::census(*cur);
  bool changed = false;
  auto pass = [&](Finder finder, const Masker& m) {
    finder(*cur, buf.found);
    if (!buf.found.empty() && pii::replace_cascade(*cur, buf.found, (size_t)m.keep, m.mask32, *next)) {
      std::swap(cur, next);
      changed = true;
    }
  };
  if (c.decimals >= pii::kKtpMinDecimals) pass(pii::find_ktp, kKtp);
  if (c.decimals >= pii::kNpwpMinDecimals) pass(pii::find_npwp, kNpwp);
  if (c.decimals >= pii::kPhoneUnbrokenMinDecimals) pass(pii::find_phone_unbroken, kPhone);
  if (c.decimals >= pii::kPhoneGroupedMinDecimals) pass(pii::find_phone_grouped, kPhone);
  if (c.at_sign) pass(pii::find_email, kEmail);
  return changed ? from_text(*cur).release() : Py_NewRef(message);
}

// The procedure's steps: each masker under its name, and what it runs.
struct Step {
  Replaceable method;
  const Masker* masker;
};
const Step kSteps[] = {{kKtpMethod, &kKtp}, {kNpwpMethod, &kNpwp}, {kPhoneMethod, &kPhone}, {kEmailMethod, &kEmail}};

PyObject* process_message(State& st, PyObject* self, PyObject* message, bool known_untouched = false) {
  if (PyUnicode_CheckExact(message)) {
    int native = known_untouched ? 1 : untouched(st, self);
    if (native < 0) return nullptr;
    if (native) return mask_natively(message);
  }
  Working w(message);
  for (const Step& s : kSteps) {
    Ref bound = getattr(self, kReplaceable[s.method]);
    if (!bound) return nullptr;
    if (is_own_method(bound.get(), self, st.replaceable[s.method])) {
      if (run_masker(st, self, w, *s.masker) < 0) return nullptr;
    } else {
      Ref r = call(bound.get(), {w.str()});
      if (!r) return nullptr;
      w.set_str(r);
    }
  }
  return w.take_str().release();
}

// --- The record's message ------------------------------------------------------
//
// The standard getMessage is `str(self.msg)`, then `% self.args` when the
// arguments are truthy. For an exact LogRecord (whose fields are plain
// attributes: reading them twice is invisible) with a str message and
// arguments of the built-in scalar types that runs here: formatting them
// calls no Python code, so on a failure the method itself is called to raise
// the same error with its own frame. Anything else, a record subclass whose
// fields may be properties included, calls the record's getMessage.

bool plain_value(PyObject* v) {
  return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
         v == Py_None;
}

// The argument count when args is a tuple or dict of plain values, else -1.
Py_ssize_t plain_args(PyObject* args) {
  if (PyTuple_CheckExact(args)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); i++)
      if (!plain_value(PyTuple_GET_ITEM(args, i))) return -1;
    return PyTuple_GET_SIZE(args);
  }
  if (PyDict_CheckExact(args)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(args, &pos, &key, &value))
      if (!PyUnicode_CheckExact(key) || !plain_value(value)) return -1;
    return PyDict_GET_SIZE(args);
  }
  return -1;
}

// `msg % args` for the plainest shape, assembled here: every directive of
// `msg` is "%s", "%d", "%i" or "%%", and `args` is a tuple with one argument
// per conversion, an exact str for "%s" or an exact int for any of them, so
// each conversion writes the text itself or the integer in decimal. Null
// without an exception for any other shape, which PyUnicode_Format then
// formats (or fails on as getMessage does); null with one on failure.
Ref format_plainly(PyObject* msg, PyObject* args) {
  namespace pf = oxlo::algo::percent_format;
  if (!PyTuple_CheckExact(args)) return {};
  const Py_ssize_t n = PyUnicode_GET_LENGTH(msg);
  pf::Directives d;
  bool plain;
  switch (PyUnicode_KIND(msg)) {
    case PyUnicode_1BYTE_KIND:
      plain = pf::plain_directives(PyUnicode_1BYTE_DATA(msg), (size_t)n, d);
      break;
    case PyUnicode_2BYTE_KIND:
      plain = pf::plain_directives(PyUnicode_2BYTE_DATA(msg), (size_t)n, d);
      break;
    default:
      plain = pf::plain_directives(PyUnicode_4BYTE_DATA(msg), (size_t)n, d);
  }
  if (!plain || d.conversions != PyTuple_GET_SIZE(args)) return {};
  struct Piece {
    PyObject* text;  // the str argument, or null for digits
    char digits[24];
    Py_ssize_t size;
  };
  Piece pieces[pf::kMaxDirectives];
  // The widest character decides the result's storage; directives are ASCII,
  // so the widest of the format's own is in its literal text.
  Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(msg);
  Py_ssize_t total = n - 2 * d.count;
  for (int i = 0, c = 0; i < d.count; i++) {
    if (d.items[i].kind == '%') {
      total += 1;
      continue;
    }
    PyObject* arg = PyTuple_GET_ITEM(args, c);
    Piece& p = pieces[c++];
    p.text = nullptr;
    if (PyUnicode_CheckExact(arg) && d.items[i].kind == 's') {
      p.text = arg;
      p.size = PyUnicode_GET_LENGTH(arg);
      maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(arg));
    } else if (PyLong_CheckExact(arg)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(arg, &overflow);
      if (overflow || (v == -1 && PyErr_Occurred())) return {};
      p.size = std::to_chars(p.digits, p.digits + sizeof p.digits, v).ptr - p.digits;
    } else {
      return {};
    }
    total += p.size;
  }
  Ref out = Ref::steal(PyUnicode_New(total, maxchar));
  if (!out) return {};
  const int kind = PyUnicode_KIND(out.get());
  void* data = PyUnicode_DATA(out.get());
  Py_ssize_t at = 0, from = 0;
  for (int i = 0, c = 0; i < d.count; i++) {
    const auto& directive = d.items[i];
    copy_chars(out.get(), at, msg, from, (Py_ssize_t)directive.at - from);
    at += (Py_ssize_t)directive.at - from;
    from = (Py_ssize_t)directive.at + 2;
    if (directive.kind == '%') {
      PyUnicode_WRITE(kind, data, at++, '%');
      continue;
    }
    const Piece& p = pieces[c++];
    if (p.text) {
      copy_chars(out.get(), at, p.text, 0, p.size);
    } else {
      for (Py_ssize_t k = 0; k < p.size; k++) PyUnicode_WRITE(kind, data, at + k, (Py_UCS4)p.digits[k]);
    }
    at += p.size;
  }
  copy_chars(out.get(), at, msg, from, n - from);
  return out;
}

Ref record_message(const State& st, PyObject* record) {
  Ref bound = getattr(record, kGetMessageName);
  if (!bound) return {};
  if (st.std_get_message && reinterpret_cast<PyObject*>(Py_TYPE(record)) == st.log_record.get() &&
      is_own_method(bound.get(), record, st.std_get_message) &&
      PyFunction_GET_CODE(st.std_get_message.get()) == st.std_get_message_code.get()) {
    Ref msg = getattr(record, kMsgName);
    Ref args = msg ? getattr(record, kArgsName) : Ref();
    if (args && PyUnicode_CheckExact(msg.get())) {
      Py_ssize_t n = plain_args(args.get());
      if (n == 0) return msg;
      if (n > 0) {
        if (Ref out = format_plainly(msg.get(), args.get())) return out;
        if (!PyErr_Occurred()) {
          if (Ref out = Ref::steal(PyUnicode_Format(msg.get(), args.get()))) return out;
        }
      }
    }
    // Whatever failed here fails again in getMessage, with its own frame;
    // an interrupt goes through at once.
    if (PyErr_Occurred() && !catch_exception()) return {};
  }
  return Ref::steal(PyObject_CallNoArgs(bound.get()));
}

// The standard getMessage, recognised only while it is logging's own.
int recognise_standard_get_message(PyObject* m) {
  State* s = st(m);
  Ref record_cls = s ? evaluate(m, "logging.LogRecord") : Ref();
  Ref get_message = record_cls ? getattr(record_cls.get(), kGetMessageName) : Ref();
  if (!get_message) return -1;
  if (!PyFunction_Check(get_message.get())) return 0;
  PyObject* code = PyFunction_GET_CODE(get_message.get());
  Ref qualname = getattr(code, "co_qualname");
  if (!qualname) return -1;
  if (PyUnicode_Check(qualname.get()) && PyUnicode_CompareWithASCIIString(qualname.get(), "LogRecord.getMessage") == 0) {
    s->log_record = record_cls;
    s->std_get_message = get_message;
    s->std_get_message_code = Ref::borrow(code);
  }
  return 0;
}

// --- RegexLoggerHandler -----------------------------------------------------

constexpr char kRegexLoggerHandlerDoc[] =
    "Handler for preprocessing log messages using regex.\n"
    "\n"
    "The handler masks the record in place, so it protects only the handlers\n"
    "that run after it; a record whose masking fails is left unmasked for those\n"
    "handlers.";

// The class body's patterns, as written there.
constexpr Constant kPatterns[] = {
    {"REGEX_KTP", R"py(re.compile(r"(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])"))py"},
    {"REGEX_NPWP", R"py(re.compile(r"([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)"))py"},
    {"REGEX_PHONE_NUMBER",
     R"py([re.compile(r"(?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b"), )py"
     R"py(re.compile(r"(?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b")])py"},
    {"REGEX_EMAIL_ADDRESS", R"py(re.compile(r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})"))py"},
};

constexpr char kInitDoc[] =
    "Initialize the handler.\n\n"
    "Args:\n"
    "    pii_regex_process_enabled (bool): Flag to enable regex processing.";

PyObject* handler_init(PyObject*, const Args& a) {
  PyObject* self = a[0];
  Ref super = zero_arg_super(a);
  if (!super || !call_method(super.get(), "__init__")) return nullptr;
  if (setattr(self, kEnabledName, a.get(1, Py_False)) < 0) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kProcessDoc[] =
    "Process message through regex and return modified message.\n\n"
    "Args:\n"
    "    message (str): The log message to process.\n\n"
    "Returns:\n"
    "    str: The processed message.";

PyObject* process_message_using_regex(PyObject* m, const Args& a) {
  State* s = st(m);
  return s ? process_message(*s, a[0], a[1]) : nullptr;
}

constexpr char kKtpDoc[] =
    "Mask the KTP number to show only the first 2 and last 2 digits.\n\n"
    "Args:\n"
    "    ktp_number (str): The text in which every KTP number is masked.\n\n"
    "Returns:\n"
    "    str: The text with its KTP numbers masked.";

PyObject* mask_ktp_number(PyObject* m, const Args& a) { return masker_method(m, a[0], a[1], kKtp); }

constexpr char kNpwpDoc[] =
    "Mask the NPWP number to show only the first 2 and last 2 digits.\n\n"
    "Args:\n"
    "    npwp_number (str): The text in which every NPWP number is masked.\n\n"
    "Returns:\n"
    "    str: The text with its NPWP numbers masked.";

PyObject* mask_npwp_number(PyObject* m, const Args& a) { return masker_method(m, a[0], a[1], kNpwp); }

constexpr char kPhoneDoc[] =
    "Mask the phone number to show only the first 4 and last 4 digits.\n\n"
    "Args:\n"
    "    phone_number (str): The text in which every phone number is masked.\n\n"
    "Returns:\n"
    "    str: The text with its phone numbers masked.";

PyObject* mask_phone_number(PyObject* m, const Args& a) { return masker_method(m, a[0], a[1], kPhone); }

constexpr char kEmailDoc[] =
    "Mask the email address to show only the first 2 and last 2 characters.\n\n"
    "Args:\n"
    "    email_address (str): The text in which every email address is masked.\n\n"
    "Returns:\n"
    "    str: The text with its email addresses masked.";

PyObject* mask_email_address(PyObject* m, const Args& a) { return masker_method(m, a[0], a[1], kEmail); }

constexpr char kEmitDoc[] =
    "Mask the log record's message in place.\n\n"
    "A failure, such as format arguments that do not match the message, never\n"
    "reaches the logging call: the record is then left unmasked and the failure\n"
    "is reported through handleError.\n\n"
    "Args:\n"
    "    record (LogRecord): The log record to emit.";

PyObject* emit(PyObject* module, const Args& a) {
  PyObject* self = a[0];
  PyObject* record = a[1];
  State* checked = st(module);
  if (!checked) return nullptr;
  State& state = *checked;
  Ref enabled = getattr(self, kEnabledName);
  if (!enabled) return nullptr;
  int on = PyObject_IsTrue(enabled.get());
  if (on < 0) return nullptr;
  if (!on) Py_RETURN_NONE;
  bool ok = false;
  if (Ref message = record_message(state, record)) {
    Ref processed;
    int native = untouched(state, self);
    if (native < 0) return nullptr;
    if (native) {
      processed = Ref::steal(process_message(state, self, message.get(), true));
    } else if (Ref bound = getattr(self, kReplaceable[kProcessMethod])) {
      processed = is_own_method(bound.get(), self, state.replaceable[kProcessMethod])
                      ? Ref::steal(process_message(state, self, message.get()))
                      : call(bound.get(), {message.get()});
    }
    Ref empty = Ref::steal(PyTuple_New(0));
    ok = processed && empty && setattr(record, kMsgName, processed.get()) == 0 &&
         setattr(record, kArgsName, empty.get()) == 0;
  }
  if (!ok && handle_emit_error(self, record) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The originals the class was created with, as its namespace holds them.
int keep_originals(PyObject* m, const Ref& cls) {
  State* s = cls ? st(m) : nullptr;
  if (!s) return -1;
  Ref ns = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.get())));
  if (!ns) return -1;
  for (int i = 0; i < kReplaceableCount; i++) {
    PyObject* held = nullptr;
    if (PyDict_GetItemRef(ns.get(), kReplaceable[i].get(), &held) <= 0) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "RegexLoggerHandler lacks a name of its body");
      return -1;
    }
    s->replaceable[i] = Ref::steal(held);
  }
  PyObject* phones = s->replaceable[kPhonePatterns].get();
  if (!PyList_CheckExact(phones) || PyList_GET_SIZE(phones) != 2) {
    PyErr_SetString(PyExc_SystemError, "RegexLoggerHandler.REGEX_PHONE_NUMBER is not its two patterns");
    return -1;
  }
  s->handler_type = cls;
  s->originals[kKtpOriginal] = s->replaceable[kKtpPattern];
  s->originals[kNpwpOriginal] = s->replaceable[kNpwpPattern];
  s->originals[kPhoneUnbroken] = Ref::borrow(PyList_GET_ITEM(phones, 0));
  s->originals[kPhoneGrouped] = Ref::borrow(PyList_GET_ITEM(phones, 1));
  s->originals[kEmailOriginal] = s->replaceable[kEmailPattern];
  return 0;
}

constexpr FunctionDef kRegexLoggerHandlerMethods[] = {
    {{"__init__", {{"self"}, opt("pii_regex_process_enabled", "False")}}, handler_init, kInitDoc},
    {{"process_message_using_regex", {{"self"}, {"message"}}}, process_message_using_regex, kProcessDoc},
    {{"mask_ktp_number", {{"self"}, {"ktp_number"}}}, mask_ktp_number, kKtpDoc},
    {{"mask_npwp_number", {{"self"}, {"npwp_number"}}}, mask_npwp_number, kNpwpDoc},
    {{"mask_phone_number", {{"self"}, {"phone_number"}}}, mask_phone_number, kPhoneDoc},
    {{"mask_email_address", {{"self"}, {"email_address"}}}, mask_email_address, kEmailDoc},
    {{"emit", {{"self"}, {"record"}}}, emit, kEmitDoc},
};

int define_RegexLoggerHandler(PyObject* m) {
  ClassBuilder body(m, "RegexLoggerHandler");
  body.base(evaluate(m, "logging.Handler")).doc(kRegexLoggerHandlerDoc);
  for (const Constant& pattern : kPatterns) body.attr(pattern.name, evaluate(m, pattern.expression));
  Ref cls = body.methods(kRegexLoggerHandlerMethods).build();
  if (keep_originals(m, cls) < 0) return -1;
  return bind(m, "RegexLoggerHandler", cls);
}

// --- init_regex_pii_logging_handler ----------------------------------------

constexpr char kAttachDoc[] =
    "Initialize the regex PII logging handler.\n\n"
    "Args:\n"
    "    logger_name (str): The name of the logger.\n"
    "    pii_regex_process_enabled (bool): Flag to enable regex processing.";

PyObject* init_regex_pii_logging_handler(PyObject* module, const Args& a) {
  Ref cls = global(module, "RegexLoggerHandler");
  if (!cls) return nullptr;
  return add_handler_to_logger(module, a[0], call(cls.get(), {a.get(1, Py_False)}));
}

// --- module body -------------------------------------------------------------

constexpr const char* kImports[] = {"import logging", "import re"};

constexpr FunctionDef kFunctions[] = {
    {{"init_regex_pii_logging_handler", {{"logger_name"}, opt("pii_regex_process_enabled", "False")}},
     init_regex_pii_logging_handler,
     kAttachDoc},
};

int exec_regex_pii_logger_handler(PyObject* m) {
  load_classes();
  if (bind_imports(m, kImports) < 0 || define_RegexLoggerHandler(m) < 0) return -1;
  if (bind_functions(m, kFunctions) < 0) return -1;
  return recognise_standard_get_message(m);
}

}  // namespace

OXLO_MODULE_WITH_STATE(regex_pii_logger_handler, "Logger handler for regex-based preprocessing.",
                       exec_regex_pii_logger_handler, State)
