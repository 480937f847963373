#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Long inputs cross the 16-byte blocks that the quick path checks at once.
TEST(Utf8, Valid) {
  std::string hebrew;
  for (int i = 0; i < 20; ++i) hebrew += "שלום ";  // 2-byte letters and spaces
  struct Case {
    std::string bytes;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"\xf0\x9f\x98\x80\xe2\x82\xac\xd7\x90", true},  // 4, 3 and 2 bytes
      {"\xf0\x9f\x98", false},                         // cut at the end
      {"\xe2\x82\xe2\x82\xac", false},                 // cut, then a whole one
      {hebrew, true},
      {hebrew + "€𝄞" + hebrew, true},
      {"abcdefghijklmno\xd7\x90" + hebrew, true},    // a letter across a block boundary
      {"abcdefghijklmno\xd7" + hebrew, false},       // lead byte, then a space
      {hebrew.substr(0, 30) + "x" + hebrew, false},  // a letter cut in half
      {hebrew + "\xd7", false},                      // cut at the end
      {hebrew + "\x80" + hebrew, false},             // a lone continuation byte
      {hebrew + "\xc0\x80" + hebrew, false},         // overlong
      {hebrew + "\xed\xa0\x80" + hebrew, false},     // a surrogate
      {hebrew + "\xf4\x90\x80\x80", false},          // above U+10FFFF
      {std::string(40, 'a') + "\xff" + std::string(40, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::valid_utf8(c.bytes), c.want) << c.bytes;
    // In pieces, cut at every place and in every size: the same answer.
    for (size_t piece = 1; piece <= 5; ++piece) {
      common::Utf8Check check;
      bool fed = true;
      for (size_t at = 0; at < c.bytes.size(); at += piece) {
        fed = check.feed(std::string_view(c.bytes).substr(at, piece)) && fed;
      }
      EXPECT_EQ(fed && check.finish(), c.want) << piece << ": " << c.bytes;
    }
  }
}

// A name loses the white space at both of its ends, the same characters that the page's own trim()
// takes off (JavaScript's white space and line ends), and only those.
TEST(Utf8, TrimBlanks) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"חזקה", "חזקה"},
      {" חזקה ", "חזקה"},
      {"\t\n\v\f\r חזקה דמעיקרא \r\n", "חזקה דמעיקרא"},
      {"\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000\ufeffא\u00a0\u3000", "א"},
      {"   ", ""},
      {"\u3000\u00a0", ""},
      // Not white space to JavaScript: the next line, zero-width space and joiner, Mongolian vowel
      // separator, a letter's mark.
      {"\u0085א\u200b", "\u0085א\u200b"},
      {"\u200dא\u180e", "\u200dא\u180e"},
      {"\u05b8א", "\u05b8א"},
      // Bytes that are not UTF-8 stay.
      {"\xa0א\xe3\x80", "\xa0א\xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::trim_blanks(c.text), c.want) << c.text;
  // Every character of the set is one the trim takes off, alone.
  std::string_view blanks = common::BLANKS;
  EXPECT_EQ(common::trim_blanks(blanks), "");
}

}  // namespace
