#include "engine/base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::base {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Base64, KnownAnswersBothWays) {
  // RFC 4648, section 10, and a key's length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\x00\x01", 5), "//79AAE="},
      {std::string(32, '\xfb'), "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s="},
  };
  for (const auto& [raw, text] : cases) {
    SCOPED_TRACE(text);
    std::string encoded(Base64Length(raw.size()), '?');
    EncodeBase64(encoded, bytesOf(raw));
    EXPECT_EQ(encoded, text);
    std::vector<uint8_t> decoded(raw.size(), 0x55);
    ASSERT_TRUE(DecodeBase64(decoded, text));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), raw);
  }
}

TEST(Base64, OnlyTheCanonicalTextOfTheExpectedLengthDecodes) {
  const std::vector<std::pair<size_t, std::string>> cases = {
      {1, "Zg="},        // padding missing
      {1, "Zg"},         // no padding at all
      {1, "Zh=="},       // bits beyond the byte
      {2, "Zm9="},       // bits beyond the bytes
      {1, "Zm8="},       // two bytes where one is wanted
      {3, "Zm8="},       // and where three are
      {3, "Zm9 "},       // white space
      {3, "Zm-v"},       // the URL alphabet
      {6, "Zg==Zm9v"},   // padding inside
      {3, "Zm9v\n"},     // a line feed
      {0, "===="},
  };
  for (const auto& [size, text] : cases) {
    SCOPED_TRACE(text);
    std::vector<uint8_t> out(size, 0x55);
    EXPECT_FALSE(DecodeBase64(out, text));
    EXPECT_EQ(out, std::vector<uint8_t>(size, 0)) << "a refused text leaves nothing behind";
  }
}

}  // namespace
}  // namespace orvane::base
