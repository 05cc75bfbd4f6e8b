/*
 * Tests a round trip of all 256 byte values, decoding of either case, the order and texts of
 * faults, and the digit table.
 */
#include "engine/base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace orvane::base {
namespace {

TEST(HexTest, EncodesLowerCaseAndRoundTripsEveryByte) {
  std::array<uint8_t, 256> all{};
  for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<uint8_t>(i);
  // Byte i lands at offset 2*i, so 0xab sits at 342 and the last four bytes start at 504 of the
  // 512 characters.
  const std::string text = EncodeHex(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(2 * 0xab, 2), "ab");
  EXPECT_EQ(text.substr(504), "fcfdfeff");

  // A HexFault converts to true only for a fault, so false means the text was accepted.
  EXPECT_FALSE(CheckHex(text));
  std::array<uint8_t, 256> back{};
  DecodeCheckedHex(back, text);
  EXPECT_EQ(back, all);
  EXPECT_EQ(EncodeHex(std::span<const uint8_t>()), "");
}

TEST(HexTest, DecodesEitherCase) {
  std::array<uint8_t, 4> b{};
  ASSERT_FALSE(CheckHex("DeadBEEF"));
  DecodeCheckedHex(b, "DeadBEEF");
  EXPECT_EQ(b, (std::array<uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
}

TEST(HexTest, FaultsComeInEncodingHexOrderWithItsTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"0a", ""},
      {"abc", "encoding/hex: odd length hex string"},
      {"abcg", "encoding/hex: invalid byte: U+0067 'g'"},
      // The first bad byte is reported, and before an odd length.
      {"xg0", "encoding/hex: invalid byte: U+0078 'x'"},
      {"00 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0~", "encoding/hex: invalid byte: U+007E '~'"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"0\x7f", "encoding/hex: invalid byte: U+007F"},
      {"0\xc3", "encoding/hex: invalid byte: U+00C3"},
      {std::string("0\0", 2), "encoding/hex: invalid byte: U+0000"},
  };
  // Checks that a fault is flagged exactly when a text is expected, and that ToError gives that
  // text, which is empty for None.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const HexFault f = CheckHex(c.text);
    EXPECT_EQ(static_cast<bool>(f), !c.error.empty());
    EXPECT_EQ(f.ToError().Text(), c.error);
  }
}

TEST(HexTest, DigitValues) {
  int digits = 0;
  for (int c = 0; c < 256; c++) {
    const int v = HexDigitValue(static_cast<char>(c));
    if (v < 0) continue;
    ++digits;
    EXPECT_EQ(LowerHexDigits[static_cast<size_t>(v)], c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  // 22 is 10 decimal digits plus 6 lower-case and 6 upper-case letters; each upper-case letter
  // maps to its lower-case digit.
  EXPECT_EQ(digits, 22);
}

}  // namespace
}  // namespace orvane::base
