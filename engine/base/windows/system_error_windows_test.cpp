#include "engine/base/windows/system_error.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace orvane::base {
namespace {

TEST(SystemErrorTextTest, TheSystemsTextWithoutLineBreakElseTheNumber) {
  const std::string known = SystemErrorText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(known.empty());
  EXPECT_NE(known.back(), '\n');
  EXPECT_NE(known.back(), '\r');
  EXPECT_EQ(known.find("Windows error"), std::string::npos) << known;
  EXPECT_EQ(SystemErrorText(0x2000ffff), "Windows error 536936447");
}

}  // namespace
}  // namespace orvane::base
