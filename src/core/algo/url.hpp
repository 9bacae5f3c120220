// URL pieces that telemetry must treat with care: the user information that
// carries credentials, and hosts that need brackets in a URL.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace oxlo::algo::url {

struct Range {
  size_t begin;
  size_t end;
};

// The user information of a URL written with an authority ("scheme://" in
// any letter case, or "//"): the bytes before the last "@" of the authority,
// which ends at the first "/", "?" or "#". Works on UTF-8, since every
// delimiter is ASCII. Nothing when the URL has no authority or no "@" in it.
std::optional<Range> userinfo(std::string_view url);

// A host that is an IPv6 literal written bare ("::1"), which a URL must
// enclose in brackets.
bool needs_brackets(std::string_view host);

}  // namespace oxlo::algo::url
