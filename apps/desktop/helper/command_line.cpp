/*
 * Builds the one string a Windows program's runtime splits back into exactly the given arguments.
 * QuoteArgument escapes a single argument, and CommandLine joins the program name with each quoted
 * argument; the program name is wrapped in quotes only when it is empty or holds a blank.
 */
#include "apps/desktop/helper/command_line.h"

namespace orvane::helper {

std::string QuoteArgument(std::string_view arg) {
  const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (quoted) out.push_back('"');
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The run so far escapes itself, then one more escapes the quote.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (quoted) {
    // The trailing run of backslashes now comes right before the closing quote, so it must be
    // doubled. The loop pushed one copy with each character, and this adds the other.
    out.append(backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    out = "\"" + std::string(program) + "\"";
  } else {
    out = program;
  }
  for (const std::string& a : args) {
    out.push_back(' ');
    out += QuoteArgument(a);
  }
  return out;
}

}  // namespace orvane::helper
