#include "client/url.hpp"

#include <gtest/gtest.h>

namespace {

// Checks that `input` (relative to `base` when given) parses to `href`, or fails when `href` is
// empty.
void expect_parse(std::string_view input, std::string_view href,
                  const client::Url* base = nullptr) {
  auto url = client::parse_url(input, base);
  if (href.empty()) {
    EXPECT_FALSE(url) << input << " gave " << url->href();
  } else if (!url) {
    ADD_FAILURE() << input << " failed";
  } else {
    EXPECT_EQ(url->href(), href) << input;
  }
}

// Absolute URLs: what is sent, or "" when the text must fail.
TEST(ParseUrl, AbsoluteUrls) {
  struct Case {
    std::string_view input;
    std::string_view href;
  };
  const Case cases[] = {
      // Host lower-cased, default ports dropped, an empty path is "/".
      {"http://EXAMPLE.Com:8080/A", "http://example.com:8080/A"},
      {"http://h:80/x", "http://h/x"},
      {"https://h:443/x", "https://h/x"},
      {"https://h:80/x", "https://h:80/x"},
      {"http://h:0080", "http://h/"},
      {"http://h", "http://h/"},
      {"http://h:", "http://h/"},
      // An origin ending in a slash gives a double slash, kept.
      {"http://127.0.0.1:5//api/sync/meta", "http://127.0.0.1:5//api/sync/meta"},
      // The path set: space " < > ` { } ^ and controls and non-ASCII; % is left alone.
      {"http://h/a b\"<>`{}^|\x01\x7f", "http://h/a%20b%22%3C%3E%60%7B%7D%5E|%01%7F"},
      {"http://h/\xd7\x90?\xd7\x90", "http://h/%D7%90?%D7%90"},
      {"http://h/100%/%zz?x=%zz%41", "http://h/100%/%zz?x=%zz%41"},
      // The special-query set: space " # < > ' and controls; ` { } ^ ? / stay.
      {"http://h/p?a b\"<>'`{}^?/=&+:", "http://h/p?a%20b%22%3C%3E%27`{}^?/=&+:"},
      // The fragment is cut.
      {"http://h/p?q#frag ment", "http://h/p?q"},
      {"http://h/p#?q", "http://h/p"},
      // Dot segments, written plainly or percent-encoded. One that ends the path leaves it
      // ending in a slash, before a query or a fragment too. (What the URL Standard gives;
      // browsers agree.)
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a/%2e%2E/b/.%2e/c", "http://h/c"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h/a/b/../", "http://h/a/"},
      {"http://h/a/b/..?q", "http://h/a/?q"},
      {"http://h/a/b/..#f", "http://h/a/"},
      {"http://h/a/b/%2e%2E", "http://h/a/"},
      {"http://h/a/b/.%2E?q", "http://h/a/?q"},
      {"http://h/a/b\\..", "http://h/a/"},
      {"http://h/a/b/.", "http://h/a/b/"},
      {"http://h/a/b/%2e?q", "http://h/a/b/?q"},
      {"http://h/a/b/../..", "http://h/"},
      {"http://h/a/b/../../..", "http://h/"},
      {"http://h/a/..b/c/..", "http://h/a/..b/"},
      {"http://h/a/b/...", "http://h/a/b/..."},
      {"http://h/a/b/..x/..", "http://h/a/b/"},
      // Backslashes are slashes; any number of slashes after the scheme.
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:h/x", "http://h/x"},
      {"http:////h/x", "http://h/x"},
      // Blanks and controls around the text are trimmed, tabs and line breaks dropped.
      {" \t http://h/x \n", "http://h/x"},
      {"http://h/a\tb\r\nc", "http://h/abc"},
      {"HTTP://h/", "http://h/"},
      // User information is dropped.
      {"http://user:pass@h/x", "http://h/x"},
      {"http://a@b@h/x", "http://h/x"},
      // Hosts: percent-decoded, IPv4 in any of its forms, IPv6 compressed, IDNA.
      {"http://%48%6f%53%74/", "http://host/"},
      {"http://0x7f.1:5/", "http://127.0.0.1:5/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8/", "http://[::1]:8/"},
      {"http://[::FFFF:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://B\xc3\xbc"
       "cher.Example/",
       "http://xn--bcher-kva.example/"},
      // Failures.
      {"", ""},
      {"http://", ""},
      {"http:///", ""},
      {"http://u@/x", ""},
      {"//h/x", ""},
      {"h/x", ""},
      {"file:///etc/passwd", ""},
      {"ftp://h/", ""},
      {"mailto:a@b", ""},
      {"data:text/plain,x", ""},
      {"http://h:65536/", ""},
      {"http://h:12a/", ""},
      {"http://a b/", ""},
      {"http://a%20b/", ""},
      {"http://a<b/", ""},
      {"http://h%00/", ""},
      {"http://[::1/", ""},
      {"http://[::1::2]/", ""},
      {"http://1.2.3.256/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://0x100000000/", ""},
      {"http://%ff/", ""},
  };
  for (const auto& c : cases) expect_parse(c.input, c.href);
}

// Hosts are checked after percent-decoding, on the ASCII path and on the international one
// alike: a forbidden domain code point, NUL included, fails the URL as the URL Standard says, and
// nothing cuts a host short at a NUL. (The expected values are what the standard gives; browsers
// agree.)
TEST(ParseUrl, ForbiddenHostCodePoints) {
  struct Case {
    std::string_view input;
    std::string_view href;
  };
  const Case cases[] = {
      {"http://good.example%00\xc3\xbc.evil.example/x", ""},
      {"http://127.0.0.1%00.\xc3\xbc.evil.example:8080/x", ""},
      {"http://xn--bcher-kva%00.example/", ""},
      {"http://a%00b/", ""},
      {"http://\xc3\xbc%00/", ""},
      {"http://%00\xc3\xbc/", ""},
      // International names that percent-decoding gives a forbidden code point.
      {"http://\xc3\xbc%09x/", ""},
      {"http://\xc3\xbc%0Ax/", ""},
      {"http://\xc3\xbc%0Dx/", ""},
      {"http://\xc3\xbc%20x/", ""},
      {"http://\xc3\xbc%23x/", ""},
      {"http://\xc3\xbc%25x/", ""},
      {"http://\xc3\xbc%2Fx/", ""},
      {"http://\xc3\xbc%3Ax/", ""},
      {"http://\xc3\xbc%3Cx/", ""},
      {"http://\xc3\xbc%3Ex/", ""},
      {"http://\xc3\xbc%3Fx/", ""},
      {"http://\xc3\xbc%40x/", ""},
      {"http://\xc3\xbc%5Bx/", ""},
      {"http://\xc3\xbc%5Cx/", ""},
      {"http://\xc3\xbc%5Dx/", ""},
      {"http://\xc3\xbc%5Ex/", ""},
      {"http://\xc3\xbc%7Cx/", ""},
      {"http://\xc3\xbc%7Fx/", ""},
      {"http://\xc3\xbc%01x/", ""},
      {"http://\xc3\xbc%1Fx/", ""},
      // Written as they stand, and mapped to a forbidden code point (U+2100 to a/c, U+FF0F to /).
      {"http://\xc3\xbc<x/", ""},
      {"http://\xc3\xbc^x/", ""},
      {"http://\xc3\xbc|x/", ""},
      {"http://\xc3\xbc\xe2\x84\x80x/", ""},
      {"http://\xc3\xbc%E2%84%80x/", ""},
      {"http://\xc3\xbc\xef\xbc\x8fx/", ""},
      {"http://\xc3\xbc%ffx/", ""},
      // Fullwidth / # % : @ < in an ASCII name: IDNA maps each to its ASCII form, forbidden in a
      // host (a／b.example would be sent to the host "a").
      {"http://a\xef\xbc\x8f"
       "b.example/",
       ""},
      {"http://a\xef\xbc\x83"
       "b.example/",
       ""},
      {"http://a\xef\xbc\x85"
       "b.example/",
       ""},
      {"http://a\xef\xbc\x9a"
       "b.example/",
       ""},
      {"http://a\xef\xbc\xa0"
       "b.example/",
       ""},
      {"http://a\xef\xbc\x9c"
       "b.example/",
       ""},
      // What stays a host.
      {"http://%C3%BCx/", "http://xn--x-dha/"},
      {"http://\xc3\xbc%2Eexample/", "http://xn--tda.example/"},
      {"http://a%2Eb/", "http://a.b/"},
  };
  for (const auto& c : cases) expect_parse(c.input, c.href);
}

TEST(ParseUrl, TargetIsPathAndQuery) {
  auto url = client::parse_url("http://h:1//api/x?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->target(), "//api/x?q=1");
  EXPECT_EQ(url->host, "h");
  EXPECT_EQ(url->port, 1);
  EXPECT_EQ(client::parse_url("http://h?")->target(), "/?");
}

// Redirect Locations, resolved against the URL that answered.
TEST(ParseUrl, RelativeToBase) {
  auto base = client::parse_url("http://h:1/a/b?q");
  ASSERT_TRUE(base);
  struct Case {
    std::string_view location;
    std::string_view href;
  };
  const Case cases[] = {
      {"/c", "http://h:1/c"},
      {"c", "http://h:1/a/c"},
      {"../c?d", "http://h:1/c?d"},
      {"./", "http://h:1/a/"},
      {"..", "http://h:1/"},
      {"c/..", "http://h:1/a/"},
      {"c/..?x", "http://h:1/a/?x"},
      {"c/..#f", "http://h:1/a/"},
      {"c/%2e%2e", "http://h:1/a/"},
      {"./c/d/..", "http://h:1/a/c/"},
      {"d/e/../..", "http://h:1/a/"},
      {"c/.", "http://h:1/a/c/"},
      {"/x/y/..", "http://h:1/x/"},
      {"//o/x/y/..", "http://o/x/"},
      {"?x", "http://h:1/a/b?x"},
      {"", "http://h:1/a/b?q"},
      {"#f", "http://h:1/a/b?q"},
      {"//other:2/p", "http://other:2/p"},
      {"\\\\other/p", "http://other/p"},
      {"http:c", "http://h:1/a/c"},
      {"https://s/p", "https://s/p"},
      {"https:c", "https://c/"},
      {"ftp://x/", ""},
      {"file:///etc/passwd", ""},
      {"//", ""},
  };
  for (const auto& c : cases) expect_parse(c.location, c.href, &*base);
}

}  // namespace
