/*
 * Checks a JSON text in one pass and records where each scalar stands, then rewrites strings.
 * Scanner::scan keeps a stack of open containers in open_ and appends each scalar's span and flags
 * to tokens_; both are cleared at the start of every call. decode resolves the escapes of one
 * string token and checks nothing, so its token must come from a scan that succeeded on the same
 * text. quote is the reverse direction: it writes code points out as a quoted JSON string.
 */
#include "json_text.hpp"

#include <cstring>

namespace oxlo::algo::json {

namespace {

inline bool is_space(uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

inline int hex_digit(uint32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

// The four hex digits at `s`, already checked.
template <class Ch>
uint32_t hex4(const Ch* s) {
  uint32_t v = 0;
  // For example "00e9" gives the digits 0, 0, 14 and 9, so v becomes 0xE9.
  for (int k = 0; k < 4; ++k) v = v << 4 | uint32_t(hex_digit(s[k]));
  return v;
}

// Whether any of eight bytes is `"`, `\` or a control character.
inline bool special_byte(uint64_t w) {
  // Subtracting 0x20 from each byte flags a byte below 0x20. XOR with a repeated '"' or '\' turns
  // a matching byte to zero, which zero_byte finds. A hit only stops the fast loop, and the
  // per-character path below then decides.
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zero_byte = [](uint64_t v) { return (v - ones) & ~v & highs; };
  return ((w - ones * 0x20) & ~w & highs) | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'));
}

inline bool high_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool low_surrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

template <class Ch>
bool Scanner::scan(const Ch* s, size_t n) {
  tokens_.clear();
  open_.clear();
  size_t i = 0;
  auto skip_space = [&] {
    while (i < n && is_space(s[i])) ++i;
  };
  auto string = [&](bool name, bool member) {
    if (i >= n || s[i] != '"') return false;
    const size_t begin = i++;
    bool escaped = false;
    for (;;) {
      // Only 8-bit text takes this path; memcpy reads the eight bytes without an aligned load.
      if constexpr (sizeof(Ch) == 1) {
        // Eight plain characters at a time.
        while (n - i >= 8) {
          uint64_t w;
          std::memcpy(&w, s + i, 8);
          if (special_byte(w)) break;
          i += 8;
        }
      }
      // Text that ends before the closing quote is not a string.
      if (i >= n) return false;
      uint32_t c = s[i];
      if (c == '"') break;
      // A raw control character inside a string fails the scan; only its escaped form is accepted.
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (++i >= n) return false;
        c = s[i];
        if (c == 'u') {
          // Needs the 'u' and four hex digits, five characters from i.
          if (n - i < 5) return false;
          for (size_t k = 1; k <= 4; ++k)
            if (hex_digit(s[i + k]) < 0) return false;
          // Skips the 'u' and its four digits; the continue bypasses the ++i below.
          i += 5;
          continue;
        }
        if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' && c != 'r' && c != 't')
          return false;
      }
      ++i;
    }
    // end lands just past the closing quote, as Token documents.
    ++i;
    tokens_.push_back({begin, i, Kind::kString, name, member, escaped});
    return true;
  };
  // A member's name and the colon after it.
  auto name = [&] {
    if (!string(true, false)) return false;
    skip_space();
    if (i >= n || s[i] != ':') return false;
    ++i;
    skip_space();
    return true;
  };
  auto digits = [&] {
    const size_t from = i;
    while (i < n && is_digit(s[i])) ++i;
    return i > from;
  };
  // Steps over `w` when the text spells it at i.
  auto word = [&](const char* w) {
    size_t k = 0;
    while (w[k] && i + k < n && s[i + k] == uint32_t(w[k])) ++k;
    // A partial match fails and leaves i where it was.
    if (w[k]) return false;
    i += k;
    return true;
  };
  auto number = [&](bool member) {
    const size_t begin = i;
    if (s[i] == '-') ++i;
    if (i >= n) return false;
    // Only the form "-Infinity" arrives here; a bare Infinity starts with 'I' and goes to literal.
    if (s[i] == 'I') {
      if (!word("Infinity")) return false;
    } else {
      // A leading zero ends the integer part. In "01" the number ends after the 0, and the '1'
      // then fails the check after the value.
      if (s[i] == '0')
        ++i;
      else if (!digits())
        return false;
      if (i < n && s[i] == '.') {
        ++i;
        if (!digits()) return false;
      }
      if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
      }
    }
    tokens_.push_back({begin, i, Kind::kNumber, false, member, false});
    return true;
  };
  // true, false, null, and the non-finite numbers Python's json writes.
  auto literal = [&](bool member) {
    static const struct {
      const char* text;
      Kind kind;
    } words[] = {{"true", Kind::kLiteral},
                 {"false", Kind::kLiteral},
                 {"null", Kind::kLiteral},
                 {"NaN", Kind::kNumber},
                 {"Infinity", Kind::kNumber}};
    for (const auto& w : words) {
      // The five words start with five different letters, so a mismatch after the first letter
      // fails at once.
      if (s[i] != uint32_t(w.text[0])) continue;
      const size_t begin = i;
      if (!word(w.text)) return false;
      tokens_.push_back({begin, i, w.kind, false, member, false});
      return true;
    }
    return false;
  };

  skip_space();
  bool member = false;  // whether the value at i is an object member's
  for (;;) {
    if (i >= n) return false;
    const uint32_t c = s[i];
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      ++i;
      skip_space();
      // An empty container is treated as one ended value and goes straight to the closing loop.
      if (i < n && s[i] == (object ? '}' : ']')) {
        ++i;
      } else {
        // Pushed before the first name is read, so a later closing bracket pops this entry.
        open_.push_back(object);
        if (object && !name()) return false;
        member = object;
        continue;
      }
    } else if (c == '"') {
      if (!string(false, member)) return false;
    } else if (c == '-' || is_digit(c)) {
      if (!number(member)) return false;
    } else if (!literal(member)) {
      return false;
    }
    // A value ended: close what it ends, or step to the next value.
    for (;;) {
      skip_space();
      // With every container closed, only trailing whitespace may remain.
      if (open_.empty()) return i == n;
      if (i >= n) return false;
      const bool object = open_.back();
      if (s[i] == (object ? '}' : ']')) {
        ++i;
        open_.pop_back();
        continue;
      }
      // After a ',' a value must follow, so "[1,]" fails: ']' starts no value and literal rejects
      // it.
      if (s[i] != ',') return false;
      ++i;
      skip_space();
      if (object && !name()) return false;
      member = object;
      break;
    }
  }
}

template <class Ch>
void decode(const Ch* s, const Token& t, std::vector<uint32_t>& out) {
  // Skips the quotes; scan has already checked every escape, so s[i + 1] and the four hex digits
  // exist.
  size_t i = t.begin + 1;
  const size_t end = t.end - 1;
  while (i < end) {
    uint32_t c = s[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const uint32_t e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u':
        c = hex4(s + i);
        i += 4;
        if (high_surrogate(c) && i + 6 <= end && s[i] == '\\' && s[i + 1] == 'u') {
          const uint32_t low = hex4(s + i + 2);
          // When the second escape is not a low surrogate, c stays a lone high surrogate and the
          // next escape is decoded on its own.
          if (low_surrogate(low)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        break;
      default: c = e;  // " \ /
    }
    out.push_back(c);
  }
}

void quote(const uint32_t* s, size_t n, std::vector<uint32_t>& out) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Unchanged characters are copied as whole runs when an escape interrupts them.
  size_t plain = 0;  // start of the run of characters kept as they are
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && (c < 0xD800 || c > 0xDFFF)) continue;
    out.insert(out.end(), s + plain, s + i);
    plain = i + 1;
    uint32_t named = 0;
    switch (c) {
      case '"': named = '"'; break;
      case '\\': named = '\\'; break;
      case '\b': named = 'b'; break;
      case '\f': named = 'f'; break;
      case '\n': named = 'n'; break;
      case '\r': named = 'r'; break;
      case '\t': named = 't'; break;
      default: break;
    }
    if (named) {
      out.push_back('\\');
      out.push_back(named);
    } else {
      for (uint32_t e : {uint32_t('\\'), uint32_t('u'), uint32_t(hex[c >> 12 & 15]), uint32_t(hex[c >> 8 & 15]),
                         uint32_t(hex[c >> 4 & 15]), uint32_t(hex[c & 15])})
        out.push_back(e);
    }
  }
  out.insert(out.end(), s + plain, s + n);
  out.push_back('"');
}

// These match the extern declarations in the header, for 8-, 16- and 32-bit characters.
template bool Scanner::scan<uint8_t>(const uint8_t*, size_t);
template bool Scanner::scan<uint16_t>(const uint16_t*, size_t);
template bool Scanner::scan<uint32_t>(const uint32_t*, size_t);
template void decode<uint8_t>(const uint8_t*, const Token&, std::vector<uint32_t>&);
template void decode<uint16_t>(const uint16_t*, const Token&, std::vector<uint32_t>&);
template void decode<uint32_t>(const uint32_t*, const Token&, std::vector<uint32_t>&);

}  // namespace oxlo::algo::json
