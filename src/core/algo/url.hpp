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

// Throughout, an "@" is also a character whose NFKC form is one (U+FE6B,
// U+FF20): urllib.parse refuses a netloc holding one rather than read user
// information, so in doubt it is taken for one.

// The user information of a URL written with an authority ("scheme://" in
// any letter case, or "//"): the bytes before the last "@" of the authority,
// which ends at the first "/", "?" or "#". The URL is read as urllib.parse
// reads it: leading C0 controls and spaces are skipped, and tab, CR and LF
// are ignored wherever they stand; the range is in the text as written, from
// just after the "//" to the "@", so it covers any of them in between. Works
// on UTF-8, since every delimiter is ASCII. Nothing when the URL has no
// authority or no "@" in it.
std::optional<Range> userinfo(std::string_view url);

// The user information of a connection's host written as "userinfo@host":
// everything before its last "@". Nothing when it has none.
std::optional<Range> host_userinfo(std::string_view host);

// The size in bytes of the "@" that starts at `at` (a look-alike is more).
size_t at_size(std::string_view text, size_t at);

// Whether a request target carries user information as the full URL
// recorded for it reads it: read as a URL (`userinfo` finds some), or, for a
// target that does not begin with "http://" or "https://" and so follows
// "scheme://host:port" in that URL, an "@" before its first "/", "?" or "#".
bool target_holds_userinfo(std::string_view target);

// A host that is an IPv6 literal written bare ("::1"), which a URL must
// enclose in brackets. Pass the host without any user information.
bool needs_brackets(std::string_view host);

}  // namespace oxlo::algo::url
