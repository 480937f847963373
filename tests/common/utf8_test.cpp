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
  for (const auto& c : cases) EXPECT_EQ(common::valid_utf8(c.bytes), c.want) << c.bytes;
}

}  // namespace
