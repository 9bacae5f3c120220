#include "url.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace oxlo::algo::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Offset of the authority, or npos when the URL has none.
size_t authority_start(std::string_view url) {
  if (url.substr(0, 2) == "//") return 2;
  if (url.empty() || !is_alpha(url[0])) return std::string_view::npos;
  size_t i = 1;
  while (i < url.size() && is_scheme_char(url[i])) i++;
  if (url.substr(i, 3) == "://") return i + 3;
  return std::string_view::npos;
}

// The user information of a URL with nothing for urllib.parse to strip or
// remove, as offsets of the "//" end and of the "@".
std::optional<Range> plain_userinfo(std::string_view url) {
  size_t start = authority_start(url);
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return Range{start, start + at};
}

bool is_removed(char c) { return c == '\t' || c == '\r' || c == '\n'; }

// `text` as urllib.parse reads it: without tab, CR and LF.
std::string without_removed(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!is_removed(c)) out.push_back(c);
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Whether the "%" at `i` starts an escape that urllib.parse decodes.
bool is_escape(std::string_view text, size_t i) {
  return text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
}

// `text` as urllib.parse's unquote_to_bytes decodes it.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (is_escape(text, i)) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool ends_piece(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '@' || c == ':' || c == '%' || u <= 0x20 || u == 0x7f;
}

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

void add_piece(std::vector<std::string>& out, std::string_view piece) {
  if (piece.empty() || std::find(out.begin(), out.end(), piece) != out.end()) return;
  out.emplace_back(piece);
}

// The runs of `text` between the characters that end a piece, each followed
// by its ASCII stretches; with `escapes`, an escape's hex digits end it too.
void add_pieces(std::vector<std::string>& out, std::string_view text, bool escapes) {
  size_t i = 0;
  while (i < text.size()) {
    if (ends_piece(text[i])) {
      i += escapes && is_escape(text, i) ? 3 : 1;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !ends_piece(text[end])) end++;
    std::string_view run = text.substr(i, end - i);
    add_piece(out, run);
    if (!std::all_of(run.begin(), run.end(), is_ascii)) {
      for (size_t a = 0; a < run.size(); a++) {
        size_t b = a;
        while (b < run.size() && is_ascii(run[b])) b++;
        add_piece(out, run.substr(a, b - a));
        a = b;
      }
    }
    i = end;
  }
}

}  // namespace

std::optional<Range> userinfo(std::string_view url) {
  size_t first = 0;
  while (first < url.size() && static_cast<unsigned char>(url[first]) <= 0x20) first++;
  if (first == 0 && url.find_first_of("\t\r\n") == std::string_view::npos) return plain_userinfo(url);
  // The text urllib.parse parses, with the offset of each of its bytes in
  // the text as written.
  std::string parsed;
  std::vector<size_t> offset;
  for (size_t i = first; i < url.size(); i++) {
    if (is_removed(url[i])) continue;
    parsed.push_back(url[i]);
    offset.push_back(i);
  }
  auto r = plain_userinfo(parsed);
  if (!r) return std::nullopt;
  return Range{offset[r->begin - 1] + 1, offset[r->end]};
}

std::optional<Range> joined_userinfo(std::string_view target) {
  size_t end = target.find_first_of("/?#");
  if (end == std::string_view::npos) end = target.size();
  size_t at = target.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return Range{0, at};
}

std::optional<Range> host_userinfo(std::string_view host) {
  size_t at = host.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return Range{0, at};
}

std::optional<Cut> host_header_cut(std::string_view netloc) {
  size_t percent = netloc.find('%');
  size_t at = netloc.rfind('@');
  if (percent == std::string_view::npos || at == std::string_view::npos) return std::nullopt;
  return Cut{percent, std::min(percent, at)};
}

Secrets userinfo_secrets(std::string_view userinfo) {
  Secrets out;
  size_t colon = userinfo.find(':');
  std::string_view user = userinfo.substr(0, colon);
  std::string_view password = colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
  for (std::string_view part : {user, password}) {
    std::string cleaned = without_removed(part);
    add_piece(out.whole, part);
    add_piece(out.whole, cleaned);
    add_piece(out.whole, percent_decoded(cleaned));
    add_piece(out.whole, std::string_view(cleaned).substr(0, cleaned.find('%')));
  }
  std::string cleaned = without_removed(userinfo);
  add_pieces(out.fragments, userinfo, true);
  add_pieces(out.fragments, cleaned, true);
  add_pieces(out.fragments, percent_decoded(userinfo), false);
  add_pieces(out.fragments, percent_decoded(cleaned), false);
  return out;
}

bool needs_brackets(std::string_view host) {
  return host.find(':') != std::string_view::npos && !(host.size() >= 2 && host.front() == '[' && host.back() == ']');
}

}  // namespace oxlo::algo::url
