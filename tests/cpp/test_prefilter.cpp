// Conditions derived from parsed patterns, and the one-pass scan deciding them.
#include <string>

#include "check.hpp"
#include "native_rules.hpp"
#include "prefilter.hpp"

using namespace oxlo::algo;
using prefilter::Builder;
using prefilter::CaseFold;
using prefilter::CharClass;
using prefilter::Features;
using regex::ClassItem;
using regex::Node;
using regex::Sequence;

namespace {

// Small stand-ins for the interpreter's Unicode tables.
bool t_decimal(char32_t c) { return (c >= '0' && c <= '9') || (c >= 0x660 && c <= 0x669); }
bool t_space(char32_t c) { return ascii_is_space(c) || c == 0x85 || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x3000; }
bool t_word(char32_t c) { return ascii_is_word(c) || (c >= 0xC0 && c < 0x2000) || t_decimal(c); }
char32_t t_lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c == 0x130) return 'i';
  if (c == 0x212A) return 'k';
  return c;
}
char32_t t_upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c == 0x131) return 'I';
  if (c == 0x17f) return 'S';
  return c;
}
const UnicodeProps props{t_decimal, t_space, t_word, t_lower};

CaseFold test_fold() {
  CaseFold f;
  f.lower = t_lower;
  f.upper = t_upper;
  for (char32_t c = 'A'; c <= 'Z'; ++c) f.lowered.emplace_back(c + 32, c);
  f.lowered.emplace_back('i', 0x130);
  f.lowered.emplace_back('k', 0x212A);
  std::sort(f.lowered.begin(), f.lowered.end());
  f.extra = {{'i', 0x131}, {0x131, 'i'}, {'s', 0x17f}, {0x17f, 's'}};
  return f;
}
const CaseFold fold = test_fold();

Node lit(char32_t c, uint32_t flags = 0) {
  Node n;
  n.kind = Node::kLiteral;
  n.ch = c;
  n.flags = flags;
  return n;
}
Sequence word(const std::u32string& s, uint32_t flags = 0) {
  Sequence q;
  for (char32_t c : s) q.push_back(lit(c, flags));
  return q;
}
Node category(uint8_t cat, bool negate = false) {
  Node n;
  n.kind = Node::kIn;
  n.negate = negate;
  ClassItem it;
  it.kind = ClassItem::kCategory;
  it.category = cat;
  n.items.push_back(it);
  return n;
}
Node repeat(Sequence child, uint32_t min, uint32_t max) {
  Node n;
  n.kind = Node::kRepeat;
  n.min = min;
  n.max = max;
  n.alts.push_back(std::move(child));
  return n;
}
Node branch(std::vector<Sequence> alts) {
  Node n;
  n.kind = Node::kBranch;
  n.alts = std::move(alts);
  return n;
}
Sequence cat(std::initializer_list<Sequence> parts) {
  Sequence s;
  for (const Sequence& p : parts) s.insert(s.end(), p.begin(), p.end());
  return s;
}

// Decision for one rule on a text held in each storage width.
bool decide(const Sequence& pattern, const std::u32string& text) {
  Builder b(&fold);
  b.add_rule(pattern);
  auto p = b.finish();
  Features f32, f16, f8;
  p->scan(reinterpret_cast<const uint32_t*>(text.data()), text.size(), props, f32);
  bool r32 = p->can_match(0, f32);
  // The glance never rules out what the scan leaves in.
  Features g;
  p->glance(reinterpret_cast<const uint32_t*>(text.data()), text.size(), g);
  CHECK(!r32 || p->may_match(0, g));
  bool narrow16 = true, narrow8 = true;
  for (char32_t c : text) {
    narrow16 = narrow16 && c < 0x10000;
    narrow8 = narrow8 && c < 0x100;
  }
  if (narrow16) {
    std::u16string t(text.begin(), text.end());
    p->scan(reinterpret_cast<const uint16_t*>(t.data()), t.size(), props, f16);
    CHECK(p->can_match(0, f16) == r32);
  }
  if (narrow8) {
    std::string t(text.begin(), text.end());
    p->scan(reinterpret_cast<const uint8_t*>(t.data()), t.size(), props, f8);
    CHECK(p->can_match(0, f8) == r32);
  }
  return r32;
}

}  // namespace

TEST_CASE("case folding follows re: Kelvin sign, dotted and dotless i, long s") {
  CHECK((fold.matching('k') == std::vector<char32_t>{'K', 'k', 0x212A}));
  CHECK((fold.matching('I') == std::vector<char32_t>{'I', 'i', 0x130, 0x131}));
  CHECK((fold.matching(0x17f) == std::vector<char32_t>{'S', 's', 0x17f}));
}

TEST_CASE("required literal") {
  Sequence p = word(U"abc");
  CHECK(decide(p, U"xxabcxx"));
  CHECK(!decide(p, U"xxabxcx"));
  CHECK(!decide(p, U"ABC"));
}

TEST_CASE("case-insensitive literal includes characters folding onto ASCII") {
  Sequence p = word(U"key", regex::kIgnoreCase);
  CHECK(decide(p, U"a KEY here"));
  CHECK(decide(p, U"\u212Aey"));
  CHECK(!decide(p, U"kez"));
  Sequence q = word(U"is", regex::kIgnoreCase);
  CHECK(decide(q, U"\u0131\u017F"));
  CHECK(decide(q, U"\u0130S"));
}

TEST_CASE("without a folding table, case-insensitive rules always run") {
  Builder b(nullptr);
  b.add_rule(word(U"key", regex::kIgnoreCase));
  b.add_rule(word(U"key"));
  auto p = b.finish();
  CHECK(p->always(0));
  CHECK(!p->always(1));
}

TEST_CASE("minimum digit count has the Unicode meaning") {
  Sequence p{repeat({category(regex::kDigit)}, 3, 3)};
  CHECK(!decide(p, U"a1b2c"));
  // Three digits in all are not enough: they must stand together.
  CHECK(!decide(p, U"1a2b3"));
  CHECK(decide(p, U"a12\u0663b"));
  CHECK(decide(p, U"\u0661\u0662\u0663"));
  Sequence s{lit('x'), repeat({category(regex::kSpace)}, 2, 5), lit('y')};
  CHECK(decide(s, U"x\x1c\x85y"));
  CHECK(!decide(s, U"x y"));
}

TEST_CASE("alternation: one of the branches' literals") {
  Sequence p = cat({{branch({word(U"foo"), word(U"bar")})}, word(U"baz")});
  CHECK(decide(p, U"barbaz"));
  CHECK(decide(p, U"..foobaz"));
  CHECK(!decide(p, U"foo baz"));
  CHECK(!decide(p, U"barbat"));
  CHECK(!decide(p, U"qux baz"));
}

TEST_CASE("patterns that can match empty text, and unknown nodes, always run") {
  Sequence star{repeat(word(U"a"), 0, 10)};
  CHECK(decide(star, U""));
  CHECK(decide(star, U"zzz"));
  Node unknown;
  unknown.kind = Node::kUnknown;
  Sequence only_unknown{unknown};
  CHECK(decide(only_unknown, U"zzz"));
  Sequence with_unknown = cat({word(U"ab"), {unknown}});
  CHECK(!decide(with_unknown, U"zzz"));
  CHECK(decide(with_unknown, U"zab"));
}

TEST_CASE("counts combine across a sequence and through repeats") {
  // (?:\d\.){3}\d needs four digits and the dot.
  Node dot = lit('.');
  Sequence p{repeat({category(regex::kDigit), dot}, 3, 3), category(regex::kDigit)};
  CHECK(!decide(p, U"1.2.3"));
  CHECK(decide(p, U"1.2.3.4"));
  CHECK(!decide(p, U"1234"));
}

TEST_CASE("the characters of a match form one unbroken run") {
  // \b(?:\d[ -]*?){13,19}\b needs 13 characters of [\d -] in a row.
  Node sep;
  sep.kind = Node::kIn;
  ClassItem sp, dash;
  sp.kind = dash.kind = ClassItem::kLiteral;
  sp.lo = ' ';
  dash.lo = '-';
  sep.items = {sp, dash};
  Node at;
  at.kind = Node::kAt;
  Sequence p{at, repeat({category(regex::kDigit), repeat({sep}, 0, 100)}, 13, 19), at};
  CHECK(decide(p, U"x 4111 1111 1111 1111 y"));
  CHECK(!decide(p, U"12:30 took 123 ms, 4567 rows, 89 errors, 1234"));
  // A backreference breaks the run: nothing is required across it.
  Node ref;
  ref.kind = Node::kGroupRef;
  Sequence q = cat({word(U"ab"), {ref}, word(U"cd")});
  CHECK(decide(q, U"ab--cd"));
}

TEST_CASE("negated class counts non-ASCII characters") {
  // [^@\s]{3}
  Node n;
  n.kind = Node::kIn;
  n.negate = true;
  ClassItem at;
  at.kind = ClassItem::kLiteral;
  at.lo = '@';
  ClassItem sp;
  sp.kind = ClassItem::kCategory;
  sp.category = regex::kSpace;
  n.items = {at, sp};
  Sequence p{repeat({n}, 3, 3)};
  CHECK(decide(p, U"\u00e9\u00e9\u00e9"));
  CHECK(!decide(p, U"@\u3000@ \u00e9\u00e9"));
}

TEST_CASE("several rules share one scan and are decided separately") {
  Builder b(&fold);
  b.add_rule(word(U"alpha"));
  b.add_rule(word(U"beta", regex::kIgnoreCase));
  b.add_always();
  auto p = b.finish();
  std::u32string t = U"xx BETA alp";
  Features f;
  p->scan(reinterpret_cast<const uint32_t*>(t.data()), t.size(), props, f);
  CHECK(!p->can_match(0, f));
  CHECK(p->can_match(1, f));
  CHECK(p->can_match(2, f));
  CHECK(p->always(2));
  CHECK(!p->always(0));
}

namespace {
std::vector<native_rules::Span> spans(native_rules::Kind k, const std::u32string& t) {
  std::vector<native_rules::Span> out;
  native_rules::find_all(k, reinterpret_cast<const uint32_t*>(t.data()), t.size(), props, out);
  return out;
}
}  // namespace

TEST_CASE("native JWT matcher") {
  using native_rules::Kind;
  CHECK(native_rules::kind_for_pattern(native_rules::kJwtPattern) == Kind::kJwt);
  CHECK(native_rules::kind_for_pattern("eyJ") == Kind::kNone);
  auto m = spans(Kind::kJwt, U"a eyJhbGciOiJ.abcdefgh.ijklmnop! x");
  CHECK(m.size() == 1 && m[0].begin == 2 && m[0].end == 31);
  CHECK(spans(Kind::kJwt, U"eyJhbGciOi.abcdefgh.ijklmno").empty());
  // The leftmost eyJ with room for eight characters opens the match.
  auto m2 = spans(Kind::kJwt, U"xeyJeyJabcdefgh.abcdefgh.abcdefgh");
  CHECK(m2.size() == 1 && m2[0].begin == 1 && m2[0].end == 33);
  std::u32string hostile;
  for (int i = 0; i < 200000; ++i) hostile += U"eyJ";
  hostile += U".abcdefgh";
  CHECK(spans(Kind::kJwt, hostile).empty());
}

TEST_CASE("native connection-string matcher") {
  using native_rules::Kind;
  CHECK(native_rules::kind_for_pattern(native_rules::kConnStringCredsPattern) == Kind::kConnStringCreds);
  auto m = spans(Kind::kConnStringCreds, U"url=postgresql://user:p@ss@host:5432/db");
  CHECK(m.size() == 1 && m[0].begin == 4 && m[0].end == 24);
  CHECK(spans(Kind::kConnStringCreds, U"postgres://user:pw@host").empty());
  CHECK(spans(Kind::kConnStringCreds, U"redis://user:pw\x85@host").empty());
  auto srv = spans(Kind::kConnStringCreds, U"mongodb+srv://u:p@h mongodb://u:p@h");
  CHECK(srv.size() == 2 && srv[0].begin == 0 && srv[1].begin == 20);
  std::u32string hostile;
  for (int i = 0; i < 100000; ++i) hostile += U"redis://a:";
  CHECK(spans(Kind::kConnStringCreds, hostile).empty());
}

TEST_CASE("native credential matcher goes from delimiter to delimiter") {
  using native_rules::Kind;
  auto m = spans(Kind::kGenericCredentialKv, U"client_secret=ab x_secret=ab secret\" =abcdefgh a:b token=1");
  CHECK(m.size() == 2 && m[0].begin == 0 && m[0].end == 16 && m[1].begin == 29 && m[1].end == 46);
  // Delimiters inside a value are passed over, as re resumes after a match.
  auto v = spans(Kind::kGenericCredentialKv, U"password=a:secret=b passwd:x");
  CHECK(v.size() == 2 && v[0].begin == 0 && v[0].end == 19 && v[1].begin == 20);
  std::u32string hostile = U"xpassword";
  for (int i = 0; i < 100000; ++i) hostile += U"=\x1c,";
  CHECK(spans(Kind::kGenericCredentialKv, hostile).empty());
}

TEST_CASE("run conditions of several lengths on one scan") {
  Builder b(&fold);
  CharClass digits = CharClass::of({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  const uint32_t cls = b.char_class(digits);
  for (uint32_t n : {12u, 5u, 7u, 6u, 1u}) {
    prefilter::Cond c;
    c.op = prefilter::Cond::kRun;
    c.id = cls;
    c.n = n;
    b.add_condition(c);
  }
  auto p = b.finish();
  for (const std::u32string t : {U"ab 123 45678 9 123456 x", U"123456", U"x12345y123456"}) {
    Features f;
    p->scan(reinterpret_cast<const uint32_t*>(t.data()), t.size(), props, f);
    CHECK(!p->can_match(0, f));
    CHECK(p->can_match(1, f));
    CHECK(!p->can_match(2, f));
    CHECK(p->can_match(3, f));
    CHECK(p->can_match(4, f));
  }
  std::u32string none(1000, U' ');
  Features f;
  p->scan(reinterpret_cast<const uint32_t*>(none.data()), none.size(), props, f);
  CHECK(!p->can_match(4, f));
}

namespace {
Node char_class(std::vector<ClassItem> items, bool negate, uint32_t flags) {
  Node n;
  n.kind = Node::kIn;
  n.negate = negate;
  n.flags = flags;
  n.items = std::move(items);
  return n;
}
ClassItem range(char32_t lo, char32_t hi) {
  ClassItem it;
  it.kind = ClassItem::kRange;
  it.lo = lo;
  it.hi = hi;
  return it;
}
ClassItem member(char32_t c) {
  ClassItem it;
  it.kind = ClassItem::kLiteral;
  it.lo = c;
  return it;
}
}  // namespace

TEST_CASE("negated classes fold as re folds them: ASCII rules under re.ASCII") {
  const uint32_t ai = regex::kIgnoreCase | regex::kAsciiOnly;
  // (?ai)[^a-z]: only ASCII letters fold onto a-z.
  Sequence letters{char_class({range('a', 'z')}, true, ai)};
  CHECK(decide(letters, U"Jo\u017Feph"));
  CHECK(decide(letters, U"\u0130stanbul"));
  CHECK(decide(letters, U"\u212Aey"));
  CHECK(!decide(letters, U"JoSePh"));
  // (?ai)[^\x00-\x7f]: dotless i stays outside ASCII.
  Sequence high{char_class({range(0, 0x7f)}, true, ai)};
  CHECK(decide(high, U"\u0131"));
  CHECK(!decide(high, U"ABC xyz"));
  // (?ai)[^s] as the parser gives it: a negated literal.
  Node not_s;
  not_s.kind = Node::kNotLiteral;
  not_s.ch = 's';
  not_s.flags = ai;
  CHECK(decide({not_s}, U"\u017F"));
}

TEST_CASE("negated classes under Unicode folding keep the equivalents out") {
  const uint32_t ui = regex::kIgnoreCase;
  Sequence letters{char_class({range('a', 'z')}, true, ui)};
  CHECK(!decide(letters, U"Jo\u017Feph"));
  CHECK(!decide(letters, U"\u0130\u212A\u0131"));
  CHECK(decide(letters, U"Jo-eph"));
  // A class with no cased member is compared as written.
  Sequence digits{char_class({range('0', '9')}, true, ui)};
  CHECK(!decide(digits, U"0123"));
  CHECK(decide(digits, U"0a"));
  // A folding class whose categories might not survive folding is not trusted.
  ClassItem word;
  word.kind = ClassItem::kCategory;
  word.category = regex::kWord;
  Sequence mixed{char_class({member('a'), word}, true, ui)};
  CHECK(decide(mixed, U"abc"));
  // Members beyond the BMP are kept unfolded by re: not followed, the rule runs.
  Sequence astral{char_class({member(0x10400), member('a')}, true, ui)};
  CHECK(decide(astral, U"aaa"));
}

namespace {

bool glanced(const Sequence& pattern, const std::u32string& text) {
  Builder b(&fold);
  b.add_rule(pattern);
  auto p = b.finish();
  Features g;
  p->glance(reinterpret_cast<const uint32_t*>(text.data()), text.size(), g);
  return p->may_match(0, g);
}

}  // namespace

TEST_CASE("glance: the characters a literal needs, in any order, case folded as re folds") {
  Sequence bearer = word(U"bearer", regex::kIgnoreCase);
  CHECK(glanced(bearer, U"BEARER"));
  CHECK(glanced(bearer, U"a rebar"));  // coarse: order is not read
  CHECK(!glanced(bearer, U"beaten"));
  CHECK(!glanced(bearer, U""));
  Sequence kelvin = word(U"k", regex::kIgnoreCase);
  CHECK(glanced(kelvin, U"\u212A"));  // the Kelvin sign folds to k
  CHECK(glanced(word(U"k"), U"K"));  // coarse: capitals are read as small letters
  CHECK(!glanced(word(U"k"), U"x"));
  Sequence at = word(U"@");
  CHECK(!glanced(at, U"no at sign \u00e9"));
  CHECK(glanced(at, U"a@b"));
}

TEST_CASE("glance: counts and runs need a member and the length") {
  Sequence digits = {repeat({category(regex::kDigit)}, 13, 19)};
  CHECK(!glanced(digits, U"123456789012"));
  CHECK(glanced(digits, U"1 2 3 4 5 6 7"));  // coarse: a run is read as a count
  CHECK(!glanced(digits, U"abcdefghijklmnop"));
  CHECK(glanced(digits, U"\u0660abcdefghijklm"));  // a non-ASCII digit may stand anywhere
}

