/*
 * Connects Python's re module to the pure prefilter and native-matcher algorithms. It builds the
 * Unicode property and case-fold tables from the interpreter. It loads re's entry points, parser
 * and opcode constants into ReInternals, translates each compiled pattern's parse tree into a
 * regex::Sequence through Reader, and checks the translation against a corpus of known trees
 * before trusting it. RuleAccelerator::build then derives one prefilter condition per rule, along
 * with native or start-finding matchers for recognised source texts, and ValueScan scans a value
 * at most once to answer every rule. Functions return -1 with a Python error set when it must
 * propagate, and 0 when a rule simply runs without a prefilter.
 */
#include "prefilter_compile.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "nesting.hpp"

namespace oxlo::masking {

using algo::match_starts::Finder;
using algo::native_rules::Kind;
using algo::prefilter::CaseFold;
using algo::regex::ClassItem;
using algo::regex::Node;
using algo::regex::Sequence;
using py::Ref;

// ---------------------------------------------------------------------------
// Interpreter tables.

namespace {

// These wrappers turn the interpreter's character macros into plain functions, because
// UnicodeProps and CaseFold hold function pointers.
bool py_decimal(char32_t c) { return Py_UNICODE_ISDECIMAL((Py_UCS4)c); }
bool py_space(char32_t c) { return Py_UNICODE_ISSPACE((Py_UCS4)c); }
bool py_word(char32_t c) { return Py_UNICODE_ISALNUM((Py_UCS4)c) || c == '_'; }
char32_t py_lower(char32_t c) { return (char32_t)Py_UNICODE_TOLOWER((Py_UCS4)c); }
char32_t py_upper(char32_t c) { return (char32_t)Py_UNICODE_TOUPPER((Py_UCS4)c); }

// The aggregate order must follow UnicodeProps' fields: decimal, space, word, then lower.
const algo::UnicodeProps kProps{py_decimal, py_space, py_word, py_lower};

}  // namespace

const algo::UnicodeProps& unicode_props() { return kProps; }

// Returns the process-wide fold, or null with an exception set. Nothing is cached on failure, so a
// later call rebuilds the fold from scratch.
const CaseFold* case_fold(PyObject* extra_cases) {
  // Built under the GIL on first use and kept for the process.
  static CaseFold* fold = nullptr;
  if (fold) return fold;
  if (!extra_cases) {
    PyErr_SetString(PyExc_SystemError, "re._casefix._EXTRA_CASES is not at hand");
    return nullptr;
  }
  Ref extra = Ref::borrow(extra_cases);
  if (!PyDict_Check(extra.get())) {
    PyErr_SetString(PyExc_TypeError, "re._casefix._EXTRA_CASES is not a dict");
    return nullptr;
  }
  // nothrow new turns a failed allocation into a MemoryError here instead of a C++ exception that
  // would cross into Python.
  auto* f = new (std::nothrow) CaseFold();
  if (!f) {
    PyErr_NoMemory();
    return nullptr;
  }
  try {
    f->lower = py_lower;
    f->upper = py_upper;
    // Starts true and is cleared as soon as any cased character differs from its lower case in \d,
    // \s or \w membership.
    f->categories_fold_invariant = true;
    // Visits every code point and keeps only those whose lower case is another character, stored
    // as (lower, original). For example, 'A' is stored as ('a', 'A') and 'a' is skipped.
    for (Py_UCS4 c = 0; c <= 0x10FFFF; ++c) {
      Py_UCS4 l = Py_UNICODE_TOLOWER(c);
      if (l == c) continue;
      f->lowered.emplace_back((char32_t)l, (char32_t)c);
      if (py_decimal(c) != py_decimal(l) || py_space(c) != py_space(l) || py_word(c) != py_word(l))
        f->categories_fold_invariant = false;
    }
    // Sorting orders the pairs by lower case first, as CaseFold::lowered requires.
    std::sort(f->lowered.begin(), f->lowered.end());
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // Each dict entry becomes one equivalence class: the key first, then every member of its
    // value, converted to a tuple. PyDict_Next lends its references, so nothing here is released.
    while (PyDict_Next(extra.get(), &pos, &key, &value)) {
      std::vector<char32_t> cls;
      long k = PyLong_AsLong(key);
      // Breaking out leaves the error set, and the check after the try then discards the
      // half-built fold.
      if (k == -1 && PyErr_Occurred()) break;
      cls.push_back((char32_t)k);
      Ref items = Ref::steal(PySequence_Tuple(value));
      if (!items) break;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        long v = PyLong_AsLong(PyTuple_GET_ITEM(items.get(), i));
        if (v == -1 && PyErr_Occurred()) break;
        cls.push_back((char32_t)v);
      }
      // A failure inside the inner loop only leaves that loop, so this check stops the outer loop
      // as well.
      if (PyErr_Occurred()) break;
      f->extra.push_back(std::move(cls));
    }
  } catch (const std::bad_alloc&) {
    // The error set here is caught by the check below, which frees f.
    PyErr_NoMemory();
  }
  if (PyErr_Occurred()) {
    delete f;
    return nullptr;
  }
  // The fold is published only once it is complete, so other callers never see a partial table.
  fold = f;
  return fold;
}

// ---------------------------------------------------------------------------
// From re's parse tree to the pure syntax tree.

namespace {

// Clears an Exception (the rule then always runs); leaves any other BaseException.
int unreadable() {
  // Returns 0 when no error is pending or when an Exception was cleared, so the rule runs
  // unfiltered. Returns -1 when a BaseException that is not an Exception remains and must
  // propagate.
  if (!PyErr_Occurred()) return 0;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  PyErr_Clear();
  return 0;
}

}  // namespace

// Each required lookup runs only if the previous one succeeded, so the first failure ends the
// chain with its error still set and load returns -1.
int ReInternals::load() {
  Ref re = py::import("re");
  compile = re ? py::getattr(re.get(), "compile") : Ref();
  pattern_type = compile ? py::getattr(re.get(), "Pattern") : Ref();
  unicode_flag = pattern_type ? py::getattr(re.get(), "UNICODE") : Ref();
  ignorecase_flag = unicode_flag ? py::getattr(re.get(), "IGNORECASE") : Ref();
  if (!ignorecase_flag) return -1;
  // The rest serves the prefilter only: what is missing of it leaves the
  // prefilter off (the check of the internals says why), and the module
  // still loads.
  Ref parser = py::import("re._parser");
  parse = parser ? py::getattr(parser.get(), "parse") : Ref();
  // A missing parser is cleared and parse stays empty, which re_internals_recognised later reports
  // as the reason the prefilter is off.
  if (!parse && unreadable() < 0) return -1;
  Ref casefix = py::import("re._casefix");
  extra_cases = casefix ? py::getattr(casefix.get(), "_EXTRA_CASES") : Ref();
  if (!extra_cases && unreadable() < 0) return -1;
  Ref consts = py::import("re._constants");
  if (!consts) return unreadable();
// For every entry the opcode and flag lists pass it, this macro builds a pointer-to-member slot
// paired with the attribute name to read from re._constants.
#define OXLO_RE_SLOT_(member, name) {&ReInternals::member, name},
  const struct {
    Ref ReInternals::*slot;
    const char* name;
  } names[] = {OXLO_RE_OPCODES(OXLO_RE_SLOT_)};
  // Cleared before reading, so a read that stops partway leaves the prefilter off. It becomes true
  // only after every opcode and flag has been stored.
  constants_read = false;
  for (auto& n : names) {
    this->*n.slot = py::getattr(consts.get(), n.name);
    if (!(this->*n.slot)) return unreadable();
  }
  const struct {
    long ReInternals::*slot;
    const char* name;
  } flags[] = {OXLO_RE_FLAGS(OXLO_RE_SLOT_)};
#undef OXLO_RE_SLOT_
  for (auto& f : flags) {
    Ref v = py::getattr(consts.get(), f.name);
    // A missing attribute or a non-int gives -1 with an error set, and that error is handled the
    // same way as a missing opcode.
    long value = v ? PyLong_AsLong(v.get()) : -1;
    if (value == -1 && PyErr_Occurred()) return unreadable();
    this->*f.slot = value;
  }
  constants_read = true;
  return 0;
}

namespace {

// Stack that one level of a pattern's tree takes in the analysis, with room to
// spare (measured at about 600 bytes for nested alternatives).
constexpr size_t kAnalysisLevelStack = 1024;
// Stack that one nested group takes from parsing to freeing the parsed tree,
// with room to spare.
constexpr size_t kGroupStack = 2048;

// Walks re's parse tree, a SubPattern or a plain list of (opcode, argument) pairs, and builds one
// Node per pair. Opcodes and categories are recognised by object identity with those loaded into
// ReInternals. It also tracks the deepest level reached for the stack check in parse_pattern.
class Reader {
 public:
  explicit Reader(const ReInternals& o) : o_(o) {}

  // The deepest level read so far.
  int deepest() const { return deepest_; }

  // False when something is not in the expected shape (errors cleared by the caller).
  bool sequence(PyObject* sub, long flags, int depth, Sequence& out) {
    // The depth is recorded before the cutoff, so deepest() also covers levels that were replaced
    // by an unknown node.
    deepest_ = std::max(deepest_, depth);
    // Below 100 levels the rest of the subtree becomes a single kUnknown node. The analysis treats
    // that node as "anything", so the rule can still be analysed around it.
    if (depth > 100) {
      out.push_back(Node{});  // kUnknown
      return true;
    }
    // Short of stack: unreadable, so the rule runs without a prefilter.
    py::RecursionLevel level(" while reading a regular expression");
    if (!level) return false;
    Ref data;
    // Branch alternatives arrive as SubPattern objects, while other bodies may arrive as lists;
    // both forms reduce to a list of pairs.
    if (PyList_Check(sub)) {
      data = Ref::borrow(sub);
    } else {
      data = py::getattr(sub, "data");
      if (!data || !PyList_Check(data.get())) return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(data.get(), i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return false;
      Node n;
      if (!node(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), flags, depth, n)) return false;
      out.push_back(std::move(n));
    }
    return true;
  }

 private:
  // Maps re's flag bits to regex::Flag bits. For example, IGNORECASE|UNICODE gives only
  // kIgnoreCase, while a value lacking UNICODE, or holding ASCII, also gets kAsciiOnly.
  uint32_t node_flags(long flags) const {
    uint32_t f = 0;
    if (flags & o_.ignorecase) f |= algo::regex::kIgnoreCase;
    // re's compiler: Unicode meanings only with the UNICODE flag.
    if ((flags & o_.ascii) || !(flags & o_.unicode)) f |= algo::regex::kAsciiOnly;
    if (flags & o_.dotall) f |= algo::regex::kDotAll;
    return f;
  }

  // Rejects negative values, including the -1 that signals a conversion error, and anything above
  // 0x10FFFF. A pending error is left for the caller to clear through unreadable().
  static bool code_point(PyObject* v, char32_t& out) {
    long c = PyLong_AsLong(v);
    if (c < 0 || c > 0x10FFFF) return false;
    out = (char32_t)c;
    return true;
  }

  // Counts above UINT32_MAX are clamped to it. The corpus expects an unbounded possessive repeat
  // to read as a maximum of ffffffff.
  static bool count(PyObject* v, uint32_t& out) {
    unsigned long long c = PyLong_AsUnsignedLongLong(v);
    if (c == (unsigned long long)-1 && PyErr_Occurred()) return false;
    out = (uint32_t)std::min<unsigned long long>(c, UINT32_MAX);
    return true;
  }

  bool tuple(PyObject* v, Py_ssize_t n) const { return PyTuple_Check(v) && PyTuple_GET_SIZE(v) == n; }

  // Returns 0 for any category other than the six mapped ones, and node() then keeps that item as
  // kUnknown.
  uint8_t category(PyObject* c) const {
    using namespace algo::regex;
    if (c == o_.cat_digit.get()) return kDigit;
    if (c == o_.cat_not_digit.get()) return kNotDigit;
    if (c == o_.cat_space.get()) return kSpace;
    if (c == o_.cat_not_space.get()) return kNotSpace;
    if (c == o_.cat_word.get()) return kWord;
    if (c == o_.cat_not_word.get()) return kNotWord;
    return 0;
  }

  // Fills n from one (opcode, argument) pair. It returns false only when the shape is unexpected.
  // Unmapped opcodes and LOCALE-flagged nodes still return true, as kUnknown nodes.
  bool node(PyObject* op, PyObject* av, long flags, int depth, Node& n) {
    if (flags & o_.locale) return true;  // kUnknown
    n.flags = node_flags(flags);
    if (op == o_.literal.get() || op == o_.not_literal.get()) {
      n.kind = op == o_.literal.get() ? Node::kLiteral : Node::kNotLiteral;
      return code_point(av, n.ch);
    }
    if (op == o_.any.get()) {
      n.kind = Node::kAny;
      return true;
    }
    if (op == o_.in.get()) {
      if (!PyList_Check(av)) return false;
      n.kind = Node::kIn;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(av); ++i) {
        PyObject* it = PyList_GET_ITEM(av, i);
        if (!tuple(it, 2)) return false;
        PyObject* iop = PyTuple_GET_ITEM(it, 0);
        PyObject* iav = PyTuple_GET_ITEM(it, 1);
        ClassItem ci;
        // NEGATE counts only as the class's first item; anywhere else it falls through to an
        // unknown item.
        if (iop == o_.negate.get() && i == 0) {
          n.negate = true;
          continue;
        } else if (iop == o_.literal.get()) {
          ci.kind = ClassItem::kLiteral;
          if (!code_point(iav, ci.lo)) return false;
        } else if (iop == o_.range.get()) {
          ci.kind = ClassItem::kRange;
          if (!tuple(iav, 2) || !code_point(PyTuple_GET_ITEM(iav, 0), ci.lo) ||
              !code_point(PyTuple_GET_ITEM(iav, 1), ci.hi) || ci.lo > ci.hi)
            return false;
        } else if (iop == o_.category.get() && category(iav)) {
          ci.kind = ClassItem::kCategory;
          ci.category = category(iav);
        } else {
          // Unknown items are kept, so the analysis can see that the class holds something it
          // cannot describe.
          ci.kind = ClassItem::kUnknown;
        }
        n.items.push_back(ci);
      }
      return true;
    }
    if (op == o_.branch.get()) {
      // Only the second element of the argument is read: the list of alternative subpatterns.
      if (!tuple(av, 2) || !PyList_Check(PyTuple_GET_ITEM(av, 1))) return false;
      PyObject* alts = PyTuple_GET_ITEM(av, 1);
      n.kind = Node::kBranch;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(alts); ++i) {
        n.alts.emplace_back();
        if (!sequence(PyList_GET_ITEM(alts, i), flags, depth + 1, n.alts.back())) return false;
      }
      return true;
    }
    if (op == o_.subpattern.get()) {
      if (!tuple(av, 4)) return false;
      // A group's argument is (group, added flags, deleted flags, body), and only the flags and
      // the body are used.
      long add = PyLong_AsLong(PyTuple_GET_ITEM(av, 1));
      long del = PyLong_AsLong(PyTuple_GET_ITEM(av, 2));
      if ((add == -1 || del == -1) && PyErr_Occurred()) return false;
      n.kind = Node::kGroup;
      n.alts.emplace_back();
      // As re combines them: a local type flag replaces the pattern's.
      const long type_flags = o_.ascii | o_.locale | o_.unicode;
      // Example: outer flags UNICODE|IGNORECASE with a group that adds ASCII. The type flags are
      // dropped to leave IGNORECASE, then ASCII is added, giving IGNORECASE|ASCII, and finally any
      // deleted flags are removed.
      const long inner = ((add & type_flags) ? flags & ~type_flags : flags) | add;
      return sequence(PyTuple_GET_ITEM(av, 3), inner & ~del, depth + 1, n.alts[0]);
    }
    if (op == o_.atomic_group.get()) {
      n.kind = Node::kGroup;
      n.alts.emplace_back();
      return sequence(av, flags, depth + 1, n.alts[0]);
    }
    // Greedy, lazy and possessive repeats all become kRepeat with (min, max, body); the repeat
    // mode is not kept.
    if (op == o_.max_repeat.get() || op == o_.min_repeat.get() || op == o_.possessive_repeat.get()) {
      if (!tuple(av, 3)) return false;
      n.kind = Node::kRepeat;
      if (!count(PyTuple_GET_ITEM(av, 0), n.min) || !count(PyTuple_GET_ITEM(av, 1), n.max)) return false;
      n.alts.emplace_back();
      return sequence(PyTuple_GET_ITEM(av, 2), flags, depth + 1, n.alts[0]);
    }
    // Anchors and word boundaries hold no characters, so their argument is not read.
    if (op == o_.at.get()) {
      n.kind = Node::kAt;
      return true;
    }
    // The argument's first element, the direction, is not kept, so lookahead and lookbehind both
    // become kAssert over their body.
    if (op == o_.assert_.get()) {
      if (!tuple(av, 2)) return false;
      n.kind = Node::kAssert;
      n.alts.emplace_back();
      return sequence(PyTuple_GET_ITEM(av, 1), flags, depth + 1, n.alts[0]);
    }
    // The body of a negative lookaround is not read.
    if (op == o_.assert_not.get()) {
      n.kind = Node::kAssertNot;
      return true;
    }
    if (op == o_.groupref.get()) {
      n.kind = Node::kGroupRef;
      return true;
    }
    // The argument is (group, yes, no). A None for no leaves alts[1] as an empty sequence.
    if (op == o_.groupref_exists.get()) {
      if (!tuple(av, 3)) return false;
      n.kind = Node::kGroupRefExists;
      n.alts.resize(2);
      if (!sequence(PyTuple_GET_ITEM(av, 1), flags, depth + 1, n.alts[0])) return false;
      PyObject* no = PyTuple_GET_ITEM(av, 2);
      return no == Py_None || sequence(no, flags, depth + 1, n.alts[1]);
    }
    // Any other opcode becomes kUnknown instead of failing, so the rest of the pattern is still
    // translated.
    n.kind = Node::kUnknown;
    return true;
  }

  const ReInternals& o_;
  int deepest_ = 0;
};

}  // namespace

// Dispatches on the str's storage width so regex_nesting_depth reads the raw code units without
// decoding them; the verbose flag is passed through unchanged.
size_t group_depth(PyObject* source, bool verbose) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(source);
  const void* data = PyUnicode_DATA(source);
  switch (PyUnicode_KIND(source)) {
    case PyUnicode_1BYTE_KIND:
      return algo::regex_nesting_depth(static_cast<const Py_UCS1*>(data), n, verbose);
    case PyUnicode_2BYTE_KIND:
      return algo::regex_nesting_depth(static_cast<const Py_UCS2*>(data), n, verbose);
    default:
      return algo::regex_nesting_depth(static_cast<const Py_UCS4*>(data), n, verbose);
  }
}

// Returns 1 with out filled, 0 when the rule should run without a prefilter, and -1 on an error
// that must propagate. The missing-internals checks come first, so a partly loaded re module
// yields 0.
int parse_pattern(const ReInternals& re, PyObject* pattern, Sequence& out) {
  if (!re.constants_read || !re.parse) return 0;
  Ref source = py::getattr(pattern, "pattern");
  Ref flags = source ? py::getattr(pattern, "flags") : Ref();
  if (!flags) return unreadable();
  // Bytes patterns are not analysed.
  if (!PyUnicode_Check(source.get())) return 0;
  long given = PyLong_AsLong(flags.get());
  if (given == -1 && PyErr_Occurred()) return unreadable();
  // Parsing, reading, analysing and freeing the parsed tree all recurse once
  // or more per group: a pattern nested deeper than this thread's stack can
  // take runs without a prefilter.
  if (group_depth(source.get(), given & re.verbose) + 1 > py::stack_left() / kGroupStack) return 0;
  Ref tree = py::call(re.parse.get(), {source.get(), flags.get()});
  if (!tree) return unreadable();
  Ref state = py::getattr(tree.get(), "state");
  Ref global = state ? py::getattr(state.get(), "flags") : Ref();
  // Reads the parser state's flags rather than the pattern's, which is where the tree's starting
  // flags come from. A missing or non-int value returns through unreadable().
  long g = global ? PyLong_AsLong(global.get()) : -1;
  if (g == -1) return unreadable();
  Reader r(re);
  try {
    if (!r.sequence(tree.get(), g, 0, out)) {
      // The partial tree is discarded so the caller never analyses half a pattern.
      out.clear();
      return unreadable();
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  // The analysis recurses once or twice per level of the tree: a tree deeper
  // than this thread's stack can take runs without a prefilter.
  if (static_cast<size_t>(r.deepest() + 1) > py::stack_left() / kAnalysisLevelStack) {
    out.clear();
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Recognising the interpreter's re internals.

namespace {

// Writes lower-case hex with no prefix, so 0x61 becomes "61".
void append_hex(std::string& out, uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  out += buf;
}

// A compact text of a tree, for comparing with the corpus.
void tree_text(const Sequence& seq, std::string& out) {
  for (const Node& n : seq) {
    if (n.flags & algo::regex::kIgnoreCase) out += 'i';
    if (n.flags & algo::regex::kAsciiOnly) out += 'a';
    if (n.flags & algo::regex::kDotAll) out += 's';
    switch (n.kind) {
      case Node::kLiteral: out += 'L'; append_hex(out, n.ch); break;
      case Node::kNotLiteral: out += 'N'; append_hex(out, n.ch); break;
      case Node::kAny: out += '.'; break;
      case Node::kIn:
        out += n.negate ? "[^" : "[";
        for (const ClassItem& c : n.items) {
          if (c.kind == ClassItem::kLiteral) {
            out += 'l';
            append_hex(out, c.lo);
          } else if (c.kind == ClassItem::kRange) {
            out += 'r';
            append_hex(out, c.lo);
            out += '-';
            append_hex(out, c.hi);
          } else if (c.kind == ClassItem::kCategory) {
            out += 'c';
            append_hex(out, c.category);
          } else {
            out += '?';
          }
          out += ' ';
        }
        out += ']';
        break;
      case Node::kBranch:
        out += '(';
        for (size_t i = 0; i < n.alts.size(); ++i) {
          if (i) out += '|';
          tree_text(n.alts[i], out);
        }
        out += ')';
        break;
      case Node::kGroup: out += "g("; tree_text(n.alts[0], out); out += ')'; break;
      case Node::kRepeat:
        out += '{';
        append_hex(out, n.min);
        out += ',';
        append_hex(out, n.max);
        out += "}(";
        tree_text(n.alts[0], out);
        out += ')';
        break;
      case Node::kAt: out += '@'; break;
      case Node::kAssert: out += "=("; tree_text(n.alts[0], out); out += ')'; break;
      case Node::kAssertNot: out += '!'; break;
      case Node::kGroupRef: out += '\\'; break;
      case Node::kGroupRefExists:
        out += "?(";
        tree_text(n.alts[0], out);
        out += '|';
        tree_text(n.alts[1], out);
        out += ')';
        break;
      case Node::kUnknown: out += 'U'; break;
    }
  }
}

// Patterns covering every opcode, flag and class item the reader maps, with
// the trees CPython 3.13's parser gives them.
struct Known {
  const char* pattern;
  const char* tree;
};
// If re parses any of these patterns into a different tree, the translation no longer matches the
// parser, and the prefilter stays off.
const Known kCorpus[] = {
    {"ab", "L61L62"},
    {"[a-c\\d_]", "[r61-63 c1 l5f ]"},
    {"[^x]", "N78"},
    {"[^xy\\s]", "[^l78 l79 c4 ]"},
    {"a|bc", "(L61|L62L63)"},
    {"(?i:k)x", "g(iL6b)L78"},
    {"\\d{2,5}?", "{2,5}([c1 ])"},
    {"x*+", "{0,ffffffff}(L78)"},
    {"(?>ab)", "g(L61L62)"},
    {"(?=a)(?!b)^$\\b", "=(L61)!@@@"},
    {"(a)\\1(?(1)b|c)", "g(L61)\\?(L62|L63)"},
    {"(?s).", "s."},
    {"(?a)\\w\\W", "a[c10 ]a[c20 ]"},
};

}  // namespace

// Returns 1 when re's internals are recognised, 0 with *why set to a readable reason, and -1 on an
// error that must propagate.
int re_internals_recognised(const ReInternals& re, Ref* why) {
  const char* missing = !re.parse         ? "re._parser.parse is missing"
                        : !re.extra_cases ? "re._casefix._EXTRA_CASES is missing"
                        : !re.constants_read ? "re._constants lacks an opcode or flag the prefilter reads"
                                             : nullptr;
  if (missing) {
    *why = py::str(missing);
    return why->get() ? 0 : -1;
  }
  for (const Known& k : kCorpus) {
    Ref source = py::str(k.pattern);
    Ref pattern = source ? py::call(re.compile.get(), {source.get()}) : Ref();
    if (!pattern) {
      // A compile failure that is an Exception is cleared and reported as a reason; any other
      // error propagates.
      if (unreadable() < 0) return -1;
      *why = Ref::steal(PyUnicode_FromFormat("re.compile(%R) failed", source.get()));
      return why->get() ? 0 : -1;
    }
    Sequence tree;
    int ok = parse_pattern(re, pattern.get(), tree);
    if (ok < 0) return -1;
    std::string text;
    try {
      if (ok) tree_text(tree, text);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return -1;
    }
    // A pattern that yields no tree, or a tree with a different text, disables the prefilter and
    // names the first mismatch.
    if (!ok || text != k.tree) {
      *why = Ref::steal(PyUnicode_FromFormat("%R reads as %s, not %s", source.get(),
                                             ok ? text.c_str() : "nothing", k.tree));
      return why->get() ? 0 : -1;
    }
  }
  // re._casefix: 's' folds with the long s. Read from the table itself; the
  // whole fold is built when a policy first needs it.
  Ref key = Ref::steal(PyLong_FromLong('s'));
  // A missing 's' key or an unreadable entry sets an error, which is cleared below when it is an
  // Exception and then reported as unreadable.
  Ref cases = key ? Ref::steal(PyObject_GetItem(re.extra_cases.get(), key.get())) : Ref();
  Ref long_s = cases ? Ref::steal(PyLong_FromLong(0x17f)) : Ref();
  int folds = long_s ? PySequence_Contains(cases.get(), long_s.get()) : -1;
  if (folds < 0 && unreadable() < 0) return -1;
  if (folds <= 0) {
    *why = py::str(folds < 0 ? "re._casefix._EXTRA_CASES is unreadable"
                             : "re._casefix does not fold 's' with U+017F");
    return why->get() ? 0 : -1;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Native matchers.

namespace {

// The entry `lookup` gives for an exact re.Pattern's exact source text, when
// the placeholder is a plain str re would insert literally and the pattern
// carries no flags beyond those its text sets; K{} otherwise. -1 on a
// propagating error.
template <class K>
int builtin_entry(const ReInternals& re, PyObject* pattern, PyObject* placeholder, K (*lookup)(std::string_view),
                  bool (*icase)(K), K& out) {
  // Resetting out first means every early return of 0 leaves no entry selected.
  out = K{};
  // FindChar returns -1 when there is no backslash and -2 on error, so any other result ends here.
  // Only the -2 case also has an error pending.
  if (!PyUnicode_CheckExact(placeholder) || PyUnicode_FindChar(placeholder, '\\', 0, PY_SSIZE_T_MAX, 1) != -1)
    return PyErr_Occurred() ? -1 : 0;
  // The type must match exactly, so a subclass of re.Pattern is not treated as built-in.
  if ((PyObject*)Py_TYPE(pattern) != re.pattern_type.get()) return 0;
  Ref source = py::getattr(pattern, "pattern");
  Ref flags = source ? py::getattr(pattern, "flags") : Ref();
  if (!flags) return -1;
  if (!PyUnicode_CheckExact(source.get())) return 0;
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(source.get(), &size);
  if (!text) {
    PyErr_Clear();  // lone surrogates: not a built-in text
    return 0;
  }
  const K found = lookup(std::string_view(text, (size_t)size));
  // A source text the table does not know gives 0 with out still K{}.
  if (found == K{}) return 0;
  // No flags beyond those the text itself sets.
  Ref expected = icase(found) ? Ref::steal(PyNumber_Or(re.unicode_flag.get(), re.ignorecase_flag.get()))
                              : re.unicode_flag;
  if (!expected) return -1;
  int same = PyObject_RichCompareBool(flags.get(), expected.get(), Py_EQ);
  if (same < 0) return -1;
  // Both outcomes return 0, and out alone tells whether an entry was chosen.
  if (same) out = found;
  return 0;
}

}  // namespace

// Looks the source text up in native_rules' table of built-in patterns.
int native_kind(const ReInternals& re, PyObject* pattern, PyObject* placeholder, Kind& kind) {
  return builtin_entry(re, pattern, placeholder, algo::native_rules::kind_for_pattern, algo::native_rules::ignores_case,
                       kind);
}

// Looks the source text up in match_starts' table of patterns whose candidate starts it can find.
int finder_kind(const ReInternals& re, PyObject* pattern, PyObject* placeholder, Finder& finder) {
  return builtin_entry(re, pattern, placeholder, algo::match_starts::finder_for_pattern, algo::match_starts::ignores_case,
                       finder);
}

namespace {

// Returns as soon as the running maximum reaches `enough`, since any value from there on needs the
// full width of this storage kind.
template <class T>
Py_UCS4 max_of(const T* d, Py_ssize_t from, Py_ssize_t to, Py_UCS4 enough) {
  // Blocks keep the inner loop free of branches the compiler cannot vectorize.
  Py_UCS4 m = 0;
  for (Py_ssize_t i = from; i < to; i += 4096) {
    const Py_ssize_t e = std::min<Py_ssize_t>(to, i + 4096);
    T b = 0;
    for (Py_ssize_t k = i; k < e; ++k) b = std::max(b, d[k]);
    m = std::max<Py_UCS4>(m, b);
    if (m >= enough) break;
  }
  return m;
}

// The largest character of s[from, to), or one at least as large that needs
// the same storage width as s itself: a new str sized by it is canonical.
Py_UCS4 max_char(PyObject* s, Py_ssize_t from, Py_ssize_t to) {
  // An ASCII str returns 0x7f without scanning, which keeps the result ASCII-sized.
  if (PyUnicode_IS_ASCII(s)) return 0x7f;
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      return max_of(PyUnicode_1BYTE_DATA(s), from, to, 0x80);
    case PyUnicode_2BYTE_KIND:
      return max_of(PyUnicode_2BYTE_DATA(s), from, to, 0x100);
    default:
      return max_of(PyUnicode_4BYTE_DATA(s), from, to, 0x10000);
  }
}

}  // namespace

namespace {

// `text` with each span replaced by `placeholder`, as re.sub builds it; for
// no spans the text itself when it is an exact str (else an exact copy).
PyObject* assemble(PyObject* text, const std::vector<algo::native_rules::Span>& spans, PyObject* placeholder) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (spans.empty()) return PyUnicode_Substring(text, 0, n);
  const Py_ssize_t plen = PyUnicode_GET_LENGTH(placeholder);
  Py_ssize_t total = n;
  Py_UCS4 maxc = max_char(placeholder, 0, plen);
  Py_ssize_t prev = 0;
  for (const auto& sp : spans) {
    // Each span gives up its own length and gains the placeholder's. Example: n = 10, one span [2,
    // 5) and plen = 4 give a total of 10 - 3 + 4 = 11.
    total += plen - (Py_ssize_t)(sp.end - sp.begin);
    // Only the kept stretches between spans count toward the maximum, since the replaced
    // characters do not appear in the result.
    maxc = std::max(maxc, max_char(text, prev, (Py_ssize_t)sp.begin));
    prev = (Py_ssize_t)sp.end;
  }
  maxc = std::max(maxc, max_char(text, prev, n));
  // The new str's width comes from maxc, so a result with no wide characters left is stored
  // narrow.
  Ref out = Ref::steal(PyUnicode_New(total, maxc));
  if (!out) return nullptr;
  Py_ssize_t at = 0;
  prev = 0;
  // Expects spans in ascending order that do not overlap; each one copies the text before it and
  // then the placeholder.
  for (const auto& sp : spans) {
    Py_ssize_t keep = (Py_ssize_t)sp.begin - prev;
    py::copy_chars(out.get(), at, text, prev, keep);
    at += keep;
    py::copy_chars(out.get(), at, placeholder, 0, plen);
    at += plen;
    prev = (Py_ssize_t)sp.end;
  }
  py::copy_chars(out.get(), at, text, prev, n - prev);
  return out.release();
}

}  // namespace

// The native matcher finds every span over the raw code units, and assemble then builds the
// replacement text.
PyObject* native_sub(Kind kind, PyObject* text, PyObject* placeholder) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  std::vector<algo::native_rules::Span> spans;
  try {
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND:
        algo::native_rules::find_all(kind, PyUnicode_1BYTE_DATA(text), (size_t)n, kProps, spans);
        break;
      case PyUnicode_2BYTE_KIND:
        algo::native_rules::find_all(kind, PyUnicode_2BYTE_DATA(text), (size_t)n, kProps, spans);
        break;
      default:
        algo::native_rules::find_all(kind, PyUnicode_4BYTE_DATA(text), (size_t)n, kProps, spans);
        break;
    }
  } catch (const std::bad_alloc&) {
    // PyErr_NoMemory sets MemoryError and returns null, which is the failure result here.
    return PyErr_NoMemory();
  }
  return assemble(text, spans, placeholder);
}

namespace {
const py::Name kEndName{"end"};
}  // namespace

// The finder proposes candidate start positions, and each one is confirmed by calling the compiled
// pattern's match at that position. Confirmed matches become spans, and a candidate inside an
// accepted match is skipped, as re.sub skips it.
PyObject* starts_sub(Finder finder, PyObject* match, PyObject* text, PyObject* placeholder) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  // Local buffers: a match call may run a finalizer that masks on this thread.
  std::vector<size_t> starts;
  std::vector<algo::native_rules::Span> spans;
  try {
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND:
        algo::match_starts::find(finder, PyUnicode_1BYTE_DATA(text), (size_t)n, kProps, starts);
        break;
      case PyUnicode_2BYTE_KIND:
        algo::match_starts::find(finder, PyUnicode_2BYTE_DATA(text), (size_t)n, kProps, starts);
        break;
      default:
        algo::match_starts::find(finder, PyUnicode_4BYTE_DATA(text), (size_t)n, kProps, starts);
        break;
    }
    size_t cur = 0;
    for (size_t p : starts) {
      // Example: a match from 3 to 7 sets cur to 7, so a candidate at 5 is skipped and one at 7 is
      // tried.
      if (p < cur) continue;
      // The attempt re's search makes at p: `match(text, p)` sees the text
      // before p for lookbehind and \b, as the search does.
      Ref pos = Ref::steal(PyLong_FromSize_t(p));
      if (!pos) return nullptr;
      // The leading null slot lets the callee use args[0] in place, as
      // PY_VECTORCALL_ARGUMENTS_OFFSET permits.
      PyObject* args[3] = {nullptr, text, pos.get()};
      Ref m = Ref::steal(PyObject_Vectorcall(match, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      if (!m) return nullptr;
      if (m.get() == Py_None) continue;
      Ref end = py::call_method(m.get(), kEndName);
      if (!end) return nullptr;
      const Py_ssize_t e = PyLong_AsSsize_t(end.get());
      if (e == -1 && PyErr_Occurred()) return nullptr;
      spans.push_back({p, (size_t)e});
      cur = (size_t)e;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return assemble(text, spans, placeholder);
}

// ---------------------------------------------------------------------------
// Per-policy accelerator.

int RuleAccelerator::build(const std::vector<PyObject*>& patterns, const std::vector<PyObject*>& placeholders,
                           const ReInternals& re, bool prefilter) {
  // With the prefilter off, or when the fold cannot be built and its Exception is cleared, fold
  // stays null and every rule is added as always-run.
  const CaseFold* fold = prefilter ? case_fold(re.extra_cases.get()) : nullptr;
  if (!fold && unreadable() < 0) return -1;
  try {
    algo::prefilter::Builder b(fold);
    // Every rule starts with no native matcher and no finder, and the lookups below fill in only
    // the recognised ones.
    native_.assign(patterns.size(), Kind::kNone);
    finder_.assign(patterns.size(), Finder::kNone);
    for (size_t i = 0; i < patterns.size(); ++i) {
      Sequence tree;
      // Condition i of the builder belongs to pattern i, because each pattern adds exactly one
      // rule either way.
      int ok = fold ? parse_pattern(re, patterns[i], tree) : 0;
      if (ok < 0) return -1;
      if (ok) {
        b.add_rule(tree);
      } else {
        b.add_always();
      }
      if (native_kind(re, patterns[i], placeholders[i], native_[i]) < 0) return -1;
      if (finder_kind(re, patterns[i], placeholders[i], finder_[i]) < 0) return -1;
    }
    // The frozen prefilter is shared and immutable, so ValueScan instances can read it together.
    prefilter_ = b.finish();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

namespace {
// Writes a condition as compact text, for example and(lit0,count1>=2) or or(len>=3,never).
void describe_cond(const algo::prefilter::Cond& c, std::string& out) {
  using algo::prefilter::Cond;
  switch (c.op) {
    case Cond::kTrue: out += "always"; return;
    case Cond::kFalse: out += "never"; return;
    case Cond::kLit: out += "lit" + std::to_string(c.id); return;
    case Cond::kCount: out += "count" + std::to_string(c.id) + ">=" + std::to_string(c.n); return;
    case Cond::kMinLen: out += "len>=" + std::to_string(c.n); return;
    case Cond::kRun: out += "run" + std::to_string(c.id) + ">=" + std::to_string(c.n); return;
    case Cond::kAnd:
    case Cond::kOr:
      out += c.op == Cond::kAnd ? "and(" : "or(";
      for (size_t i = 0; i < c.kids.size(); ++i) {
        if (i) out += ",";
        describe_cond(c.kids[i], out);
      }
      out += ")";
      return;
  }
}
}  // namespace

std::string RuleAccelerator::describe(size_t rule) const {
  std::string s;
  describe_cond(prefilter_->condition(rule), s);
  return s;
}

// Answers without scanning. It returns 1 when the rule need not be tested, -1 when the value has
// not been scanned yet, and otherwise the prefilter's verdict.
int ValueScan::decided(size_t rule, PyObject* text) const {
  const algo::prefilter::Prefilter& p = acc_->prefilter();
  // Values that are not str are never filtered.
  if (p.always(rule) || !PyUnicode_Check(text)) return 1;
  if (!scanned_) return -1;
  return p.can_match(rule, *features_);
}

bool ValueScan::can_match(size_t rule, PyObject* text) {
  const algo::prefilter::Prefilter& p = acc_->prefilter();
  if (p.always(rule) || !PyUnicode_Check(text)) return true;
  // The value is scanned only once, on the first rule that needs it; later rules read the same
  // features.
  if (!scanned_) {
    const size_t n = (size_t)PyUnicode_GET_LENGTH(text);
    try {
      switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
          p.scan(PyUnicode_1BYTE_DATA(text), n, kProps, *features_);
          break;
        case PyUnicode_2BYTE_KIND:
          p.scan(PyUnicode_2BYTE_DATA(text), n, kProps, *features_);
          break;
        default:
          p.scan(PyUnicode_4BYTE_DATA(text), n, kProps, *features_);
          break;
      }
    } catch (const std::bad_alloc&) {
      // scanned_ stays false, so the next rule tries the scan again.
      return true;  // no verdict: let the rule run
    }
    scanned_ = true;
  }
  return p.can_match(rule, *features_);
}

}  // namespace oxlo::masking
