/*
 * Pins the exact text of percent-encoding, of the site's address and of the Hebrew failure
 * messages. The address cases pass through the process environment, one scoped value at a time.
 */
#include "client/site.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace {

TEST(PercentEncode, Table) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // Escaping works byte by byte, so a two-byte Hebrew letter gives two triplets. The explicit
  // length 4 keeps the leading NUL, where a plain literal would end.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c&d/e=f?g%h#i", "a%20b%2Bc%26d%2Fe%3Df%3Fg%25h%23i"},
      {"\xd7\x90\xd7\x91", "%D7%90%D7%91"},
      {std::string_view("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
      {"'\"<>`{}^|!*()", "%27%22%3C%3E%60%7B%7D%5E%7C%21%2A%28%29"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::percent_encode(c.input), c.want) << c.input;
}

TEST(Site, OriginFromEnvironmentReadAtEachCall) {
  {
    // No value selects the built-in address, whereas an empty one, below, is returned as it is.
    test::ScopedEnv env("VELMORIN_SITE", std::nullopt);
    EXPECT_EQ(client::site(), client::BUILTIN_SITE);
    EXPECT_TRUE(client::BUILTIN_SITE.starts_with("https://"));
  }
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" http://h/ ", " http://h/ "},  // unchanged, blanks and slash included
      {"", ""},
      {"http://\xd7\x90.example", "http://\xd7\x90.example"},
      {"http://\xff.example", std::string(client::BUILTIN_SITE)},  // not UTF-8
  };
  for (const auto& c : cases) {
    // Set before the call: an address cached from an earlier row would fail here.
    test::ScopedEnv env("VELMORIN_SITE", c.value);
    EXPECT_EQ(client::site(), c.want) << c.value;
  }
}

TEST(Site, StatusText) {
  EXPECT_EQ(client::status_text(404), "האתר החזיר שגיאה 404.");
  EXPECT_EQ(client::OFFLINE, "אין חיבור לאתר.");
  EXPECT_EQ(client::UNREADABLE, "האתר שלח תשובה שלא ניתן לקרוא.");
}

}  // namespace
