// URL pieces that telemetry must treat with care: the user information that
// carries credentials, and hosts that need brackets in a URL.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Where http.client cuts the Host header it makes of an absolute target's
// netloc (at the first "%"), with how much of that cut is user information:
// everything up to the netloc's last "@", so a cut that ends before it is
// user information as a whole. Nothing when the netloc has no "%" or no "@".
struct Cut {
  size_t end;           // the cut is netloc[0, end)
  size_t userinfo_end;  // netloc[0, userinfo_end) of it is user information
};
std::optional<Cut> host_header_cut(std::string_view netloc);

// The pieces of user information that must not show in a text. Whole: the
// user name and the password (split at the first ":"), each as written,
// without the tab, CR and LF urllib.parse drops, that percent-decoded as
// urllib.parse decodes, and that cut at its first "%". Fragments: the runs
// between "@", ":", "%" (with the two hex digits of an escape), spaces and
// control characters, in the user information as written, without tab, CR
// and LF, and each of those percent-decoded; with the ASCII stretches of
// every run that holds non-ASCII bytes, which a bytes repr or IDNA writes
// otherwise. Each list distinct and without empty pieces; a decoded piece
// need not be valid UTF-8.
struct Secrets {
  std::vector<std::string> whole;
  std::vector<std::string> fragments;
};
Secrets userinfo_secrets(std::string_view userinfo);

// A host that is an IPv6 literal written bare ("::1"), which a URL must
// enclose in brackets. Pass the host without any user information.
bool needs_brackets(std::string_view host);

}  // namespace oxlo::algo::url
