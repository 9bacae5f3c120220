#include "url.hpp"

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

// The UTF-8 of the characters whose NFKC form is "@": U+FE6B SMALL COMMERCIAL
// AT and U+FF20 FULLWIDTH COMMERCIAL AT.
constexpr std::string_view kAtLookalikes[] = {"\xef\xb9\xab", "\xef\xbc\xa0"};

// The last "@" of `text`, or of a character urllib.parse's NFKC check reads
// as one (it refuses such a netloc rather than read user information, so it
// is taken for one), or npos.
size_t last_at(std::string_view text) {
  size_t at = text.rfind('@');
  for (std::string_view lookalike : kAtLookalikes) {
    size_t found = text.rfind(lookalike);
    if (found != std::string_view::npos && (at == std::string_view::npos || found > at)) at = found;
  }
  return at;
}

// The user information of a URL with nothing for urllib.parse to strip or
// remove, as offsets of the "//" end and of the "@".
std::optional<Range> plain_userinfo(std::string_view url) {
  size_t start = authority_start(url);
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = last_at(url.substr(start, end - start));
  if (at == std::string_view::npos) return std::nullopt;
  return Range{start, start + at};
}

bool is_removed(char c) { return c == '\t' || c == '\r' || c == '\n'; }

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

std::optional<Range> host_userinfo(std::string_view host) {
  size_t at = last_at(host);
  if (at == std::string_view::npos) return std::nullopt;
  return Range{0, at};
}

size_t at_size(std::string_view text, size_t at) {
  for (std::string_view lookalike : kAtLookalikes)
    if (text.substr(at, lookalike.size()) == lookalike) return lookalike.size();
  return 1;
}

bool target_holds_userinfo(std::string_view target) {
  if (userinfo(target)) return true;
  if (target.starts_with("http://") || target.starts_with("https://")) return false;
  return last_at(target.substr(0, target.find_first_of("/?#"))) != std::string_view::npos;
}

bool needs_brackets(std::string_view host) {
  return host.find(':') != std::string_view::npos && !(host.size() >= 2 && host.front() == '[' && host.back() == ']');
}

}  // namespace oxlo::algo::url
