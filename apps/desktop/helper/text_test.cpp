/*
 * Checks QuoteShort on escaped control characters, a NUL, invalid bytes, text of exactly `max`
 * bytes, and cuts that land inside a three-byte UTF-8 sequence.
 */
#include "apps/desktop/helper/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::helper {
namespace {

TEST(QuoteShort, EscapedAndCut) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", 10, "\"plain\""},
      {"a\tb\nc\\", 10, "\"a\\tb\\nc\\\\\""},
      {std::string("n\0l", 3), 10, "\"n\\x00l\""},
      {"\x1b[2J", 10, "\"\\x1b[2J\""},
      {"0123456789", 10, "\"0123456789\""},
      {"0123456789a", 10, "\"0123456789\"..."},
      // Never inside a UTF-8 sequence: "－" (U+FF0D) is three bytes.
      {"12345678\xEF\xBC\x8D", 10, "\"12345678\"..."},
      {"123456789\xEF\xBC\x8D", 10, "\"123456789\"..."},
      {"1234567\xEF\xBC\x8Dx", 10, "\"1234567－\"..."},
      {"\xff\xfe", 10, "\"\\xff\\xfe\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteShort(c.in, c.max), c.want) << c.in;
  // With the default max of LoggedPrefixBytes, 5000 bytes keep their first 120.
  EXPECT_EQ(QuoteShort(std::string(5000, 'x')), "\"" + std::string(LoggedPrefixBytes, 'x') + "\"...");
}

}  // namespace
}  // namespace orvane::helper
