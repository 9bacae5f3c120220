// User information and IPv6 hosts in request URLs.
#include <string>

#include "check.hpp"
#include "url.hpp"

using namespace oxlo::algo;

namespace {

std::string cut(std::string_view u) {
  auto r = url::userinfo(u);
  if (!r) return "<none>";
  return std::string(u.substr(r->begin, r->end - r->begin));
}

}  // namespace

TEST_CASE("userinfo: user and password, user alone, empty") {
  CHECK(cut("http://user:pw@host/") == "user:pw");
  CHECK(cut("http://user@host/") == "user");
  CHECK(cut("https://@host") == "");
  CHECK(cut("HTTP://u:p@host:8080/a") == "u:p");
  CHECK(cut("//u:p@host/a") == "u:p");
  CHECK(cut("svn+ssh://u@h") == "u");
}

TEST_CASE("userinfo: the last @ of the authority ends it") {
  CHECK(cut("http://a@b:c@host/") == "a@b:c");
}

TEST_CASE("userinfo: @ outside the authority is not user information") {
  CHECK(cut("http://host/?to=a@b") == "<none>");
  CHECK(cut("http://host/p@x") == "<none>");
  CHECK(cut("http://host#f@x") == "<none>");
  CHECK(cut("http://host?q=u:p@x") == "<none>");
  CHECK(cut("/path?mail=a@b") == "<none>");
  CHECK(cut("http://host") == "<none>");
  CHECK(cut("") == "<none>");
  CHECK(cut("1http://u@h/") == "<none>");
  CHECK(cut("http:/u@h/") == "<none>");
}

TEST_CASE("userinfo: non-ASCII bytes pass through") {
  CHECK(cut("http://\xc3\xbc:\xc3\xa9@host/") == "\xc3\xbc:\xc3\xa9");
}

TEST_CASE("userinfo: read as urllib.parse reads it, cut as written") {
  CHECK(cut(" http://u:p@h/") == "u:p");
  CHECK(cut("\t\x01 //u:p@h/") == "u:p");
  CHECK(cut("h\tt\ntp://u:p@h/") == "u:p");
  CHECK(cut("http:/\t/u:p@h/") == "u:p");
  CHECK(cut("http://\tu:p@h/") == "\tu:p");
  CHECK(cut("http://u:p\r\n@h/") == "u:p\r\n");
  CHECK(cut("http://u:p@h\t/x@y") == "u:p");
  CHECK(cut("http://h/\t?x@y") == "<none>");
  CHECK(cut("/\ta@b") == "<none>");
  CHECK(cut(" \t") == "<none>");
  CHECK(cut("x http://u:p@h/") == "<none>");  // a space inside is not stripped
}

TEST_CASE("joined_userinfo: before the last @ ahead of the path") {
  auto r = url::joined_userinfo("x:pw@h/a@b");
  CHECK(r && r->begin == 0 && r->end == 4);
  CHECK(!url::joined_userinfo("/x:pw@h"));
  CHECK(!url::joined_userinfo("?to=a@b"));
  CHECK(!url::joined_userinfo("@h/"));
  CHECK(!url::joined_userinfo("plain"));
}

TEST_CASE("host_userinfo: before the last @") {
  auto r = url::host_userinfo("user:pw@127.0.0.1");
  CHECK(r && r->begin == 0 && r->end == 7);
  r = url::host_userinfo("a@b@::1");
  CHECK(r && r->end == 3);
  CHECK(!url::host_userinfo("127.0.0.1"));
  CHECK(!url::host_userinfo("::1"));
}

TEST_CASE("needs_brackets: bare IPv6 only") {
  CHECK(url::needs_brackets("::1"));
  CHECK(url::needs_brackets("fe80::1%eth0"));
  CHECK(!url::needs_brackets("[::1]"));
  CHECK(!url::needs_brackets("127.0.0.1"));
  CHECK(!url::needs_brackets("example.com"));
  CHECK(!url::needs_brackets(""));
}

namespace {

std::string cut_of(std::string_view netloc) {
  auto c = url::host_header_cut(netloc);
  if (!c) return "<none>";
  return std::string(netloc.substr(0, c->userinfo_end)) + "|" +
         std::string(netloc.substr(c->userinfo_end, c->end - c->userinfo_end));
}

std::vector<std::string> fragments(std::string_view userinfo) { return url::userinfo_secrets(userinfo).fragments; }

bool has(const std::vector<std::string>& pieces, std::string_view piece) {
  for (const auto& p : pieces)
    if (p == piece) return true;
  return false;
}

}  // namespace

TEST_CASE("host_header_cut: user information ends at the netloc's last @") {
  // The cut reaches no further than the user information: all of it is.
  CHECK(cut_of("alice:hunter@2secret%21x@host") == "alice:hunter@2secret|");
  CHECK(cut_of("john@example.com:%21abc@host") == "john@example.com:|");
  CHECK(cut_of("a%40b:pw@h") == "a|");
  CHECK(cut_of("%41@h") == "|");
  // A cut past the last @ keeps the host part it reached.
  CHECK(cut_of("u:p@[fe80::1%25eth0]:80") == "u:p|@[fe80::1");
  CHECK(cut_of("u@v:p@%41h") == "u@v:p|@");
  CHECK(cut_of("u:p@host") == "<none>");
  CHECK(cut_of("[fe80::1%25eth0]") == "<none>");
  CHECK(cut_of("") == "<none>");
}

TEST_CASE("userinfo_secrets fragments: runs between @, :, escapes, spaces and controls") {
  auto p = fragments("alice:hunter@2secret%21x");
  CHECK(has(p, "alice") && has(p, "hunter") && has(p, "2secret") && has(p, "x"));
  CHECK(!has(p, "21x") && !has(p, "hunter@2secret"));
  CHECK(has(p, "2secret!x"));  // decoded
  p = fragments("ab cd\tef\x01gh\x7fij");
  for (const char* piece : {"ab", "cd", "ef", "gh", "ij", "cdef"}) CHECK(has(p, piece));  // "cdef": tab dropped
  CHECK(!has(p, "ab cd"));
}

TEST_CASE("userinfo_secrets fragments: decoded forms join what escapes split") {
  auto p = fragments("a%41b%42c");
  CHECK(has(p, "a") && has(p, "b") && has(p, "c") && has(p, "aAbBc"));
  // Decoded delimiters split the decoded form; an escape's hex digits never
  // start a written piece.
  p = fragments("xy%40zw%3Aqq%00rr%25ss");
  for (const char* piece : {"xy", "zw", "qq", "rr", "ss"}) CHECK(has(p, piece));
  CHECK(!has(p, "40zw") && !has(p, "xy@zw") && !has(p, "3Aqq") && !has(p, "25ss"));
  // A lone "%" or one before non-hex characters decodes to itself.
  p = fragments("ab%zzcd%4");
  CHECK(has(p, "ab") && has(p, "zzcd") && has(p, "4"));
  // Tab, CR and LF go before decoding, as urllib.parse drops them.
  p = fragments("o\tk%41");
  CHECK(has(p, "okA") && has(p, "o") && has(p, "k"));
  p = fragments("ab%FFcd");
  CHECK(has(p, "ab\xff" "cd") && has(p, "ab") && has(p, "cd"));
}

TEST_CASE("userinfo_secrets fragments: ASCII stretches of runs with non-ASCII") {
  auto p = fragments("tok\xc3\xbctok2:\xc3\xbc\xc3\xa9");
  CHECK(has(p, "tok\xc3\xbctok2") && has(p, "tok") && has(p, "tok2"));
  CHECK(has(p, "\xc3\xbc\xc3\xa9"));
  for (const auto& piece : p) CHECK(!piece.empty());
}

TEST_CASE("userinfo_secrets fragments: distinct, nothing for empty or delimiters only") {
  CHECK(fragments("").empty());
  CHECK(fragments("@:%41 \t%").size() == 1);  // "A", decoded
  auto p = fragments("same:same@same");
  CHECK(p.size() == 1 && p[0] == "same");
}

TEST_CASE("userinfo_secrets whole: user and password in each form") {
  auto w = url::userinfo_secrets("a%40b:pw\t%21x:y").whole;
  // Split at the first ":" only; as written, without tab, decoded, cut at "%".
  for (const char* piece : {"a%40b", "a@b", "a", "pw\t%21x:y", "pw%21x:y", "pw!x:y", "pw"}) CHECK(has(w, piece));
  CHECK(w.size() == 7);
  w = url::userinfo_secrets("user").whole;
  CHECK(w.size() == 1 && w[0] == "user");
  CHECK(url::userinfo_secrets("").whole.empty());
  w = url::userinfo_secrets("%ZZ:").whole;  // no password, a "%" that is no escape
  CHECK(has(w, "%ZZ") && !has(w, "") && w.size() == 1);
}
