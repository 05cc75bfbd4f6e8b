/*
 * Checks that a known code gives non-empty text on one line, and that a code with no system text
 * gives the decimal fallback (0x2fffffff is 805306367).
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "engine/base/windows/system_error.h"

namespace orvane::base {
namespace {

TEST(SystemErrorText, OneLineOfSystemTextOrTheNumber) {
  const std::string text = SystemErrorText(ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_EQ(SystemErrorText(0x2fffffff), "winapi error #805306367");
}

}  // namespace
}  // namespace orvane::base
