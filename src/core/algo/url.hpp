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
// which ends at the first "/", "?" or "#". The URL is read as urllib.parse
// reads it: leading C0 controls and spaces are skipped, and tab, CR and LF
// are ignored wherever they stand; the range is in the text as written, from
// just after the "//" to the "@", so it covers any of them in between. Works
// on UTF-8, since every delimiter is ASCII. Nothing when the URL has no
// authority or no "@" in it.
std::optional<Range> userinfo(std::string_view url);

// The part of a relative request target that reads as user information once
// it is joined to "scheme://host:port": everything before the last "@" that
// stands before the target's first "/", "?" or "#". Nothing when there is no
// such "@", or nothing before it.
std::optional<Range> joined_userinfo(std::string_view target);

// The user information of a connection's host written as "userinfo@host":
// everything before its last "@". Nothing when it has none.
std::optional<Range> host_userinfo(std::string_view host);

// A host that is an IPv6 literal written bare ("::1"), which a URL must
// enclose in brackets. Pass the host without any user information.
bool needs_brackets(std::string_view host);

}  // namespace oxlo::algo::url
