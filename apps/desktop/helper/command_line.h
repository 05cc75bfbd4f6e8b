// The command line a Windows program receives: Windows passes one string,
// and the program's runtime (CommandLineToArgvW, the C runtime) splits it
// back into arguments. Quote builds the string that splits back into exactly
// the given arguments. Pure text, so it is built and tested everywhere.
//
// Rules (those of CommandLineToArgvW): an argument that is empty or holds a
// space or tab is put in double quotes; a double quote inside is escaped with
// a backslash; a run of backslashes is doubled only where it comes before a
// double quote (an inner one, or the closing one), elsewhere backslashes
// stand for themselves. The program name (first element) is split by other
// rules, with no escapes at all: it is quoted when it holds a blank, and it
// cannot hold a double quote (no Windows file name can).
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::helper {

[[nodiscard]] std::string QuoteArgument(std::string_view arg);

// The program name and the quoted arguments, separated by single blanks.
[[nodiscard]] std::string CommandLine(std::string_view program,
                                      const std::vector<std::string>& args);

}  // namespace orvane::helper
