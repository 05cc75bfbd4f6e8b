// orvane-engine's command line.
//
//   orvane-engine [-f] [-v] [-config FILE] [-log FILE] [--] INTERFACE
//   orvane-engine -showconf INTERFACE
//   orvane-engine --version | -V
//   orvane-engine --help | -h
//
// "--" ends the options: the argument after it is the interface whatever it
// looks like. Before it, a bare "version" or "help" is refused rather than
// taken as an interface name, since it is almost always a mistyped option.
// An interface name the kernel would refuse (tun::CheckInterfaceName) is
// refused before anything is made. Pure; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::engine {

struct Options {
  std::string iface{};
  std::string config{};
  std::string logFile{};
  bool verbose = false;
  bool foreground = false;
  // -showconf: print the running configuration of `iface` and exit.
  bool showconf = false;
};

struct OptionsOutcome {
  Options options;
  // Set when the process is to exit now with this status after printing
  // `out` to standard output and `err` to standard error.
  std::optional<int> exitStatus;
  std::string out;
  std::string err;
};

// `args` are the arguments after the program name.
[[nodiscard]] OptionsOutcome ParseOptions(std::span<const std::string_view> args);

[[nodiscard]] std::string_view Usage();

}  // namespace orvane::engine
