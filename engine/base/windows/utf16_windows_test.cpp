/*
 * Round-trips ASCII, Cyrillic and accented Latin, CJK, a character outside the BMP and an embedded
 * NUL through both conversions. It then checks that ill-formed input on each side becomes the
 * replacement character.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/windows/utf16.h"

namespace orvane::base {
namespace {

TEST(Utf16, RoundTripsEveryPlane) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  // The NUL case gives explicit lengths, which shows the conversion follows the view's size rather
  // than stopping at the first NUL.
  const std::vector<Case> cases = {
      {"", L""},
      {"orvane-tunnel.log", L"orvane-tunnel.log"},
      {"C:\\Пользователи\\Zoë",
       L"C:\\\u041f\u043e\u043b\u044c\u0437\u043e\u0432\u0430\u0442\u0435\u043b\u0438\\Zo\u00eb"},
      {"\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},
      {"\xf0\x9f\x94\x92", L"\xd83d\xdd12"},  // outside the BMP: a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.utf8;
  }
}

TEST(Utf16, IllFormedInputBecomesReplacementCharacters) {
  // The literal is split so that the b after \xff is not read as another hex digit of the escape.
  EXPECT_EQ(Utf8ToWide("a\xff"
                       "b"),
            L"a\ufffd"
            L"b");
  // A lone high surrogate becomes EF BF BD, the UTF-8 form of U+FFFD, and the split keeps \xd800
  // from taking in the b.
  EXPECT_EQ(WideToUtf8(std::wstring(L"a\xd800"
                                    L"b")),
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace orvane::base
