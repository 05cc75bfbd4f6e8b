#include <gtest/gtest.h>

#include <string>

#include "engine/base/windows/utf16.h"

namespace orvane::base {
namespace {

TEST(Utf16Test, RoundTripsEveryPlane) {
  struct Case {
    const char* utf8;
    std::wstring wide;
  } cases[] = {
      {"", L""},
      {"orvane", L"orvane"},
      {"C:\\Users\\J\xc3\xbcrgen", L"C:\\Users\\J\u00fcrgen"},
      {"\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},
      // Outside the basic plane: a surrogate pair in UTF-16.
      {"\xf0\x9f\x94\x92 vpn", L"\xd83d\xdd12 vpn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.utf8;
  }
  // An embedded NUL is text like any other.
  EXPECT_EQ(WideToUtf8(Utf8ToWide(std::string_view("a\0b", 3))), std::string("a\0b", 3));
}

TEST(Utf16Test, IllFormedInputBecomesReplacementCharacters) {
  EXPECT_EQ(Utf8ToWide("a\xff" "b"), L"a\ufffd" "b");
  EXPECT_EQ(WideToUtf8(std::wstring(L"a") + wchar_t(0xd800) + L"b"), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace orvane::base
