#include "native_rules.hpp"

#include <algorithm>
#include <cstring>

namespace oxlo::algo::native_rules {

Kind kind_for_pattern(std::string_view text) {
  if (text == kJwtPattern) return Kind::kJwt;
  if (text == kConnStringCredsPattern) return Kind::kConnStringCreds;
  if (text == kGenericCredentialKvPattern) return Kind::kGenericCredentialKv;
  return Kind::kNone;
}

bool ignores_case(Kind kind) { return kind == Kind::kGenericCredentialKv; }

namespace {

inline bool base64url(uint32_t c) { return c < 128 && (ascii_is_word(c) || c == '-'); }

// A greedy class run followed by a literal cannot give back characters to
// reach that literal, since the literal is outside the class: every candidate
// start inside one run of [A-Za-z0-9_-] shares the same three segments, so the
// first candidate decides for the whole run and each run is read a bounded
// number of times.
template <class T>
void find_jwt(const T* s, size_t n, std::vector<Span>& out) {
  auto run_end = [&](size_t i) {
    while (i < n && base64url(s[i])) ++i;
    return i;
  };
  size_t i = 0;
  while (i < n) {
    if (!base64url(s[i])) {
      ++i;
      continue;
    }
    const size_t end1 = run_end(i);
    size_t p = i;
    while (p + 11 <= end1 && !(s[p] == 'e' && s[p + 1] == 'y' && s[p + 2] == 'J')) ++p;
    if (p + 11 <= end1 && end1 < n && s[end1] == '.') {
      const size_t end2 = run_end(end1 + 1);
      if (end2 - (end1 + 1) >= 8 && end2 < n && s[end2] == '.') {
        const size_t end3 = run_end(end2 + 1);
        if (end3 - (end2 + 1) >= 8) {
          out.push_back({p, end3});
          i = end3;
          continue;
        }
      }
    }
    i = end1;
  }
}

template <class T>
bool starts_with(const T* s, size_t n, size_t at, std::string_view lit) {
  if (n - at < lit.size()) return false;
  for (size_t k = 0; k < lit.size(); ++k)
    if (s[at + k] != (unsigned char)lit[k]) return false;
  return true;
}

// The scheme alternatives start with different letters, and "mongodb" without
// "+srv" cannot reach "://" where "+srv" stands, so at most one scheme fits at a
// position. User name and password are greedy runs ending where their
// delimiter must stand; their ends only move forward as the start does, so one
// cached end per run keeps the whole search linear.
template <class T>
void find_conn_string_creds(const T* s, size_t n, const UnicodeProps& u, std::vector<Span>& out) {
  auto space = [&](uint32_t c) { return c < 128 ? ascii_is_space(c) : u.is_space(c); };
  size_t user_from = 1, user_stop = 0, pass_from = 1, pass_stop = 0;  // empty caches
  auto user_end = [&](size_t i) {
    if (i >= user_from && i <= user_stop) return user_stop;
    size_t k = i;
    while (k < n && s[k] != ':' && s[k] != '/' && !space(s[k])) ++k;
    user_from = i;
    user_stop = k;
    return k;
  };
  auto pass_end = [&](size_t i) {
    if (i >= pass_from && i <= pass_stop) return pass_stop;
    size_t k = i;
    while (k < n && s[k] != '@' && !space(s[k])) ++k;
    pass_from = i;
    pass_stop = k;
    return k;
  };
  size_t p = 0;
  while (p < n) {
    size_t q = 0;
    switch (s[p]) {
      case 'p':
        if (starts_with(s, n, p, "postgresql")) q = p + 10;
        break;
      case 'm':
        if (starts_with(s, n, p, "mysql")) {
          q = p + 5;
        } else if (starts_with(s, n, p, "mongodb+srv://")) {
          q = p + 11;
        } else if (starts_with(s, n, p, "mongodb")) {
          q = p + 7;
        }
        break;
      case 'r':
        if (starts_with(s, n, p, "redis")) q = p + 5;
        break;
      case 'a':
        if (starts_with(s, n, p, "amqp")) q = p + 4;
        break;
      default:
        break;
    }
    if (q && starts_with(s, n, q, "://")) {
      const size_t user = q + 3;
      const size_t ue = user_end(user);
      if (ue > user && ue < n && s[ue] == ':') {
        const size_t pass = ue + 1;
        const size_t pe = pass_end(pass);
        if (pe > pass && pe < n && s[pe] == '@') {
          out.push_back({p, pe + 1});
          p = pe + 1;
          continue;
        }
      }
    }
    ++p;
  }
}

// re's IGNORECASE on str: a text character matches the pattern's lower-case
// ASCII letter c when it is c, its upper case, or one of the few non-ASCII
// characters folding onto it (dotted and dotless i, Kelvin sign, long s).
inline bool folds_to(uint32_t t, char c) {
  if (t < 128) return t == (unsigned char)c || (c >= 'a' && c <= 'z' && (t | 0x20) == (unsigned char)c);
  switch (c) {
    case 'i':
      return t == 0x130 || t == 0x131;
    case 'k':
      return t == 0x212A;
    case 's':
      return t == 0x17F;
    default:
      return false;
  }
}

template <class T>
bool folded_at(const T* s, size_t n, size_t at, std::string_view word) {
  if (n - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (!folds_to(s[at + k], word[k])) return false;
  return true;
}

// At most one keyword fits at a position (the alternatives part on their
// first letters, or, for password and passwd, on their seventh), and every
// later piece is decided without backtracking: the optional quote and the
// greedy space runs cannot give back a character that the next piece would
// take, and the value run stops only where its class ends. So a position
// matches exactly when the keyword fits and the tail has the shape below;
// the second alternative only relaxes the value's length to one for four
// keywords not preceded by a word character or '-'. Returns the match's end,
// or 0 when none starts at p.
template <class T>
size_t credential_kv_at(const T* s, size_t n, size_t p, const UnicodeProps& u) {
  auto space = [&](uint32_t c) { return c < 128 ? ascii_is_space(c) : u.is_space(c); };
  auto word = [&](uint32_t c) { return c < 128 ? ascii_is_word(c) : u.is_word(c); };
  size_t k = 0;           // keyword end
  bool short_ok = false;  // the second alternative's keywords
  const uint32_t c = s[p];
  if (folds_to(c, 'a')) {
    if (folded_at(s, n, p, "api")) {
      size_t q = p + 3;
      if (q < n && (s[q] == '_' || s[q] == '-')) ++q;
      if (folded_at(s, n, q, "key")) k = q + 3;
    }
  } else if (folds_to(c, 'c')) {
    if (folded_at(s, n, p, "client_secret")) {
      k = p + 13;
      short_ok = true;
    } else if (folded_at(s, n, p, "credential")) {
      k = p + 10;
    }
  } else if (folds_to(c, 's')) {
    if (folded_at(s, n, p, "secret")) {
      k = p + 6;
      short_ok = true;
    }
  } else if (folds_to(c, 'p')) {
    if (folded_at(s, n, p, "password")) {
      k = p + 8;
      short_ok = true;
    } else if (folded_at(s, n, p, "passwd")) {
      k = p + 6;
      short_ok = true;
    }
  } else if (folds_to(c, 't')) {
    if (folded_at(s, n, p, "token")) k = p + 5;
  }
  if (!k) return 0;
  size_t i = k;
  if (i < n && s[i] == '"') ++i;
  while (i < n && space(s[i])) ++i;
  if (i >= n || (s[i] != ':' && s[i] != '=')) return 0;
  ++i;
  while (i < n && space(s[i])) ++i;
  if (i < n && s[i] == '"') ++i;
  size_t j = i;
  while (j < n && s[j] != '"' && s[j] != ',' && s[j] != '}' && !space(s[j])) ++j;
  const size_t len = j - i;
  bool hit = len >= 8;
  if (!hit && short_ok && len >= 1) hit = p == 0 || !(word(s[p - 1]) || s[p - 1] == '-');
  return hit ? j : 0;
}

// Every match has a ':' or '=' right after its keyword, an optional quote
// and a run of spaces, so the search goes from delimiter to delimiter: the
// keyword of a match using delimiter q ends at the one place e(q) reached
// from q by stepping back over the spaces and then over one quote, and
// starts one keyword length before it (lengths 5 to 13). Such a start lies
// past every earlier delimiter (a keyword holds neither ':' nor '='), so
// taking the delimiters in order and, for each, the starts from the
// leftmost, meets the matches in the order re finds them.
template <class T>
void find_generic_credential_kv(const T* s, size_t n, const UnicodeProps& u, std::vector<Span>& out) {
  auto space = [&](uint32_t c) { return c < 128 ? ascii_is_space(c) : u.is_space(c); };
  static constexpr size_t kKeywordLengths[] = {13, 10, 8, 7, 6, 5};  // longest first: leftmost start first
  size_t from = 0;  // no match starts before this
  // Next ':' and '=' at or after the last place looked from (n for none).
  size_t colon = 0, equals = 0;
  auto next = [&](size_t& at, size_t q, char d) {
    if (at >= q && (at == n || s[at] == (T)d)) return;
    if constexpr (sizeof(T) == 1) {
      const void* hit = std::memchr(s + q, d, n - q);
      at = hit ? (size_t)(static_cast<const T*>(hit) - s) : n;
    } else {
      at = q;
      while (at < n && s[at] != (T)d) ++at;
    }
  };
  size_t q = 0;  // next place to look for a delimiter
  while (q < n) {
    next(colon, q, ':');
    next(equals, q, '=');
    q = std::min(colon, equals);
    if (q >= n) break;
    size_t e = q;
    while (e > from && space(s[e - 1])) --e;
    if (e > from && s[e - 1] == '"') --e;
    size_t end = 0;
    for (size_t len : kKeywordLengths) {
      if (e < from + len) continue;
      const size_t p = e - len;
      if ((end = credential_kv_at(s, n, p, u))) {
        out.push_back({p, end});
        break;
      }
    }
    if (end) {
      from = end;
      q = end;
    } else {
      ++q;
    }
  }
}

}  // namespace

template <class T>
void find_all(Kind kind, const T* s, size_t n, const UnicodeProps& u, std::vector<Span>& out) {
  out.clear();
  switch (kind) {
    case Kind::kJwt:
      find_jwt(s, n, out);
      break;
    case Kind::kConnStringCreds:
      find_conn_string_creds(s, n, u, out);
      break;
    case Kind::kGenericCredentialKv:
      find_generic_credential_kv(s, n, u, out);
      break;
    case Kind::kNone:
      break;
  }
}

template void find_all<uint8_t>(Kind, const uint8_t*, size_t, const UnicodeProps&, std::vector<Span>&);
template void find_all<uint16_t>(Kind, const uint16_t*, size_t, const UnicodeProps&, std::vector<Span>&);
template void find_all<uint32_t>(Kind, const uint32_t*, size_t, const UnicodeProps&, std::vector<Span>&);

}  // namespace oxlo::algo::native_rules
