/*
 * Table-driven checks of the quoting rules: plain, empty and blank-holding arguments, inner double
 * quotes, backslash runs before a quote and elsewhere, non-ASCII bytes and control characters. A
 * second test checks how CommandLine treats the program name.
 */
#include "apps/desktop/helper/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::helper {
namespace {

TEST(QuoteArgument, WindowsRules) {
  struct Case {
    std::string arg, want;
  };
  const std::vector<Case> cases = {
      {"netsh", "netsh"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"prefix=10.0.0.0/8", "prefix=10.0.0.0/8"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\\\""},
      {"C:\\dir\\", "C:\\dir\\"},              // no quote follows: backslashes as they are
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // before the closing quote: doubled
      {"a\\\\\"b", "a\\\\\\\\\\\"b"},          // two before a quote: four, then the escape
      {"a\\b c", "\"a\\b c\""},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\xd0\x9f\xd1\x80\xd0\xb8 \xd0\xb2\xd0\xb5\xd1\x82",
       "\"\xd0\x9f\xd1\x80\xd0\xb8 \xd0\xb2\xd0\xb5\xd1\x82\""},
      {"(\n\t\tGet-NetRoute).NextHop", "\"(\n\t\tGet-NetRoute).NextHop\""},
  };
  for (const Case& c : cases) {
    // The argument itself is streamed on failure, so a mismatch names its own case.
    EXPECT_EQ(QuoteArgument(c.arg), c.want) << c.arg;
  }
}

TEST(CommandLine, ProgramNameIsQuotedOnlyForBlanks) {
  // A path without blanks passes untouched. A path with a space is quoted whole, with its
  // backslashes left as they are, and an empty argument becomes a pair of quotes.
  EXPECT_EQ(CommandLine("C:\\Windows\\system32\\route.exe", {"delete", "10.0.0.0"}),
            "C:\\Windows\\system32\\route.exe delete 10.0.0.0");
  EXPECT_EQ(CommandLine("C:\\Program Files\\x.exe", {"", "a b"}),
            "\"C:\\Program Files\\x.exe\" \"\" \"a b\"");
}

}  // namespace
}  // namespace orvane::helper
