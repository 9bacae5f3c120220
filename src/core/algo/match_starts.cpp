#include "match_starts.hpp"

#include <cstring>

namespace oxlo::algo::match_starts {

Finder finder_for_pattern(std::string_view text) {
  if (text == kNikContextPattern) return Finder::kNikContext;
  if (text == kEmailPattern) return Finder::kEmail;
  if (text == kMobilePattern) return Finder::kMobile;
  if (text == kCardPattern) return Finder::kCard;
  if (text == kIpv4Pattern) return Finder::kIpv4;
  return Finder::kNone;
}

bool ignores_case(Finder finder) { return finder == Finder::kNikContext; }

namespace {

struct Classes {
  const UnicodeProps& u;
  bool decimal(uint32_t c) const { return c < 128 ? ascii_is_digit(c) : u.is_decimal(c); }
  bool word(uint32_t c) const { return c < 128 ? ascii_is_word(c) : u.is_word(c); }
  // \b before a word character at p.
  template <class T>
  bool boundary_before(const T* s, size_t p) const {
    return p == 0 || !word(s[p - 1]);
  }
};

// (?i)\b(?:nik|no_?ktp)\b\D{0,10}\d{16}: the sixteen digits follow either a
// \D character or the keyword's last letter, so they open a maximal run of
// at least sixteen decimals, and the keyword starts 3 to 16 characters
// before that run. Under IGNORECASE only 'n' and 'N' match n, and only
// i, I, U+0130, U+0131 match i.
template <class T>
void find_nik_context(const T* s, size_t n, const Classes& k, std::vector<size_t>& out) {
  auto folds_n = [](uint32_t c) { return c == 'n' || c == 'N'; };
  auto folds_i_or_o = [](uint32_t c) {
    return c == 'i' || c == 'I' || c == 0x130 || c == 0x131 || c == 'o' || c == 'O';
  };
  long_runs(s, n, 16, [&](uint32_t c) { return k.decimal(c); }, [&](size_t a, size_t) {
    if (a < 3) return;
    for (size_t p = a >= 16 ? a - 16 : 0; p + 3 <= a; ++p)
      if (folds_n(s[p]) && folds_i_or_o(s[p + 1]) && k.boundary_before(s, p)) out.push_back(p);
  });
}

constexpr bool email_local(uint32_t c) {
  return c < 128 && (ascii_is_word(c) || c == '.' || c == '%' || c == '+' || c == '-');
}
constexpr bool email_domain(uint32_t c) {
  return c < 128 && ((ascii_is_word(c) && c != '_') || c == '.' || c == '-');
}

// A match opens with a maximal run of local-part characters (the lookbehind
// forbids one before it; '@' is not one of them) ending right before an '@'
// that is followed by a domain character.
template <class T>
void find_email(const T* s, size_t n, std::vector<size_t>& out) {
  size_t from = 0;
  while (from < n) {
    size_t at;
    if constexpr (sizeof(T) == 1) {
      const void* hit = std::memchr(s + from, '@', n - from);
      if (!hit) return;
      at = (size_t)(static_cast<const T*>(hit) - s);
    } else {
      at = from;
      while (at < n && s[at] != '@') ++at;
      if (at == n) return;
    }
    size_t b = at;
    while (b > from && email_local(s[b - 1])) --b;
    // `from` is 0 or just past an '@', which is no local-part character.
    if (b < at && at + 1 < n && email_domain(s[at + 1])) out.push_back(b);
    from = at + 1;
  }
}

// (?:\+62|62|0)8[1-9][0-9]{6,10}: at least nine characters of [0-9+].
template <class T>
void find_mobile(const T* s, size_t n, std::vector<size_t>& out) {
  auto in = [](uint32_t c) { return ascii_is_digit(c) || c == '+'; };
  long_runs(s, n, 9, in, [&](size_t a, size_t b) {
    for (size_t p = a; p + 9 <= b; ++p) {
      const uint32_t c = s[p];
      if ((c == '0' && s[p + 1] == '8') || (c == '6' && s[p + 1] == '2' && s[p + 2] == '8') ||
          (c == '+' && s[p + 1] == '6' && s[p + 2] == '2' && s[p + 3] == '8'))
        out.push_back(p);
    }
  });
}

// \b(?:\d[ -]*?){13,19}\b: a decimal at a word boundary, inside a maximal run
// of decimals, spaces and hyphens holding at least thirteen decimals from it on.
template <class T>
void find_card(const T* s, size_t n, const Classes& k, std::vector<size_t>& out) {
  auto in = [&](uint32_t c) { return c == ' ' || c == '-' || k.decimal(c); };
  long_runs(s, n, 13, in, [&](size_t a, size_t b) {
    size_t left = 0;
    for (size_t p = a; p < b; ++p) left += k.decimal(s[p]);
    for (size_t p = a; p < b && left >= 13; ++p) {
      if (!k.decimal(s[p])) continue;
      if (k.boundary_before(s, p)) out.push_back(p);
      --left;
    }
  });
}

// \b(?:\d{1,3}\.){3}\d{1,3}\b: at least seven characters of decimals and
// dots, opening with a decimal at a word boundary and a dot among the next
// three characters.
template <class T>
void find_ipv4(const T* s, size_t n, const Classes& k, std::vector<size_t>& out) {
  auto in = [&](uint32_t c) { return c == '.' || k.decimal(c); };
  long_runs(s, n, 7, in, [&](size_t a, size_t b) {
    for (size_t p = a; p + 7 <= b; ++p)
      if (k.decimal(s[p]) && (s[p + 1] == '.' || s[p + 2] == '.' || s[p + 3] == '.') && k.boundary_before(s, p))
        out.push_back(p);
  });
}

}  // namespace

template <class T>
void find(Finder finder, const T* s, size_t n, const UnicodeProps& u, std::vector<size_t>& out) {
  out.clear();
  const Classes k{u};
  switch (finder) {
    case Finder::kNikContext:
      find_nik_context(s, n, k, out);
      break;
    case Finder::kEmail:
      find_email(s, n, out);
      break;
    case Finder::kMobile:
      find_mobile(s, n, out);
      break;
    case Finder::kCard:
      find_card(s, n, k, out);
      break;
    case Finder::kIpv4:
      find_ipv4(s, n, k, out);
      break;
    case Finder::kNone:
      break;
  }
}

template void find<uint8_t>(Finder, const uint8_t*, size_t, const UnicodeProps&, std::vector<size_t>&);
template void find<uint16_t>(Finder, const uint16_t*, size_t, const UnicodeProps&, std::vector<size_t>&);
template void find<uint32_t>(Finder, const uint32_t*, size_t, const UnicodeProps&, std::vector<size_t>&);

}  // namespace oxlo::algo::match_starts
