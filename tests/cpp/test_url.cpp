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

TEST_CASE("an @ look-alike that NFKC makes an @ counts as one") {
  // U+FF20 FULLWIDTH and U+FE6B SMALL COMMERCIAL AT, as UTF-8.
  CHECK(cut("http://alice:pw\xef\xbc\xa0h/") == "alice:pw");
  CHECK(cut("http://a@b:pw\xef\xb9\xabh/") == "a@b:pw");
  CHECK(cut("http://alice:pw\xef\xbc\xa0h@x/") == "alice:pw\xef\xbc\xa0h");
  CHECK(cut("http://h/p\xef\xbc\xa0x") == "<none>");
  auto r = url::host_userinfo("u:p\xef\xbc\xa0host");
  CHECK(r && r->end == 3 && url::at_size("u:p\xef\xbc\xa0host", r->end) == 3);
  CHECK(url::at_size("u@h", 1) == 1);
  CHECK(url::target_holds_userinfo("x:pw\xef\xb9\xabh/"));
}

TEST_CASE("target_holds_userinfo: as a URL, or joined after the host") {
  // Read as a URL, in any of the forms userinfo() reads.
  CHECK(url::target_holds_userinfo("http://u:p@h/"));
  CHECK(url::target_holds_userinfo("http://alice:Hunter[SekretWord]x@127.0.0.1:9/a"));
  CHECK(url::target_holds_userinfo("HTTP://u@h"));
  CHECK(url::target_holds_userinfo("\thttp://u:p@h/"));
  CHECK(url::target_holds_userinfo("//u@h/"));
  // Joined after "scheme://host:port": an "@" ahead of the path, query or fragment.
  CHECK(url::target_holds_userinfo("x:pw@h/a@b"));
  CHECK(url::target_holds_userinfo("@h/"));
  CHECK(url::target_holds_userinfo("mailto:a@b"));
  // An "@", "%40" or ":" in a path, query or fragment is not user information.
  for (const char* target : {"/x:pw@h", "/a%40b", "?to=a@b", "#a@b", "http://h/p@x", "http://h/?q=u:p@x",
                             "https://h#f@x", "/p?a=1:2", "plain", ""})
    CHECK(!url::target_holds_userinfo(target));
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
