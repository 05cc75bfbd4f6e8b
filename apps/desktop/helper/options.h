// The helper's command line: single-dash options "-conf" and "-dir".
//
// "-name value", "-name=value" and the double-dash forms are accepted;
// parsing stops at "--" or at the first argument that is not an option.
// "-h"/"-help" ask for the usage and "-V"/"-version" for the version line
// (exit status 0, the usage text unchanged); an unknown option or one
// without its value is a usage error (exit status 2). Pure; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::helper {

struct Options {
  std::string conf;  // "" means "Orvane.conf" in the runtime directory
  std::string dir = ".";
};

struct OptionsOutcome {
  Options options;
  // Set when the process is to exit now with this status after printing
  // `message` to standard error.
  std::optional<int> exitStatus;
  std::string message;
};

// `args` are the arguments after the program name.
[[nodiscard]] OptionsOutcome ParseOptions(std::span<const std::string> args,
                                          std::string_view program);

// Both options with their usage texts and defaults.
[[nodiscard]] std::string Usage(std::string_view program);

}  // namespace orvane::helper
