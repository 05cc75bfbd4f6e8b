/*
 * Checks ParseOptions against tables of argument lists. One table lists forms that parse, with the
 * Options they yield. One checks that the version and help flags exit 0 with text on standard
 * output only. One lists problems that each exit 2 with an exact message followed by the usage.
 * Each case runs under a trace that names it, so a failure shows which entry broke.
 */
#include "apps/engine/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_version.h"

namespace orvane::engine {
namespace {

// A brace list becomes a vector here, which then converts to the span ParseOptions takes.
OptionsOutcome parse(const std::vector<std::string_view>& args) { return ParseOptions(args); }

TEST(EngineOptions, AcceptedForms) {
  struct Case {
    std::vector<std::string_view> args;
    Options want;
  };
  // Short and long spellings yield the same Options. "orv%d" shows that the parser takes a name as
  // written and does not expand it.
  const std::vector<Case> cases = {
      {{"orv0"}, {.iface = "orv0"}},
      {{"-f", "-v", "-config", "a.conf", "-log", "e.log", "orv0"},
       {.iface = "orv0", .config = "a.conf", .logFile = "e.log", .verbose = true, .foreground = true}},
      {{"--foreground", "--verbose", "--config", "a", "--log", "l", "wg1"},
       {.iface = "wg1", .config = "a", .logFile = "l", .verbose = true, .foreground = true}},
      // After "--" a name is a name, whatever it looks like.
      {{"-f", "--", "version"}, {.iface = "version", .foreground = true}},
      {{"--", "-odd"}, {.iface = "-odd"}},
      {{"orv%d"}, {.iface = "orv%d"}},
      {{"-showconf", "orv0"}, {.iface = "orv0", .showconf = true}},
      {{"-v", "--showconf", "orv0"}, {.iface = "orv0", .verbose = true, .showconf = true}},
  };
  for (const Case& c : cases) {
    // The last argument, usually the interface, labels the case.
    SCOPED_TRACE(c.args.back());
    const OptionsOutcome o = parse(c.args);
    ASSERT_FALSE(o.exitStatus.has_value()) << o.err;
    EXPECT_EQ(o.options.iface, c.want.iface);
    EXPECT_EQ(o.options.config, c.want.config);
    EXPECT_EQ(o.options.logFile, c.want.logFile);
    EXPECT_EQ(o.options.verbose, c.want.verbose);
    EXPECT_EQ(o.options.foreground, c.want.foreground);
    EXPECT_EQ(o.options.showconf, c.want.showconf);
  }
}

TEST(EngineOptions, VersionAndHelpExitZeroOnStandardOutput) {
  // The flag is tried alone, after other options and a name, and after a name: it wins wherever it
  // comes.
  for (const std::string_view flag : {"-V", "--version"}) {
    for (const std::vector<std::string_view>& args : std::vector<std::vector<std::string_view>>{
             {flag}, {"-f", flag, "orv0"}, {"orv0", flag}}) {
      const OptionsOutcome o = parse(args);
      ASSERT_TRUE(o.exitStatus.has_value());
      EXPECT_EQ(*o.exitStatus, 0);
      EXPECT_EQ(o.out, "orvane-engine " + std::string(Version) + "\n");
      EXPECT_EQ(o.err, "");
    }
  }
  // Only the long spelling of help is checked here.
  const OptionsOutcome help = parse({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out, Usage());
}

TEST(EngineOptions, ProblemsExitTwoWithTheUsage) {
  // Nothing goes to standard output on failure. The interface-name messages come from
  // tun::CheckInterfaceName unchanged: "a-name-far-too-long" is 19 bytes, over the 15 allowed.
  // "--" does not get ".." past the name check.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{}, "no interface given"},
      {{"-f"}, "no interface given"},
      {{"a", "b"}, "more than one interface given"},
      {{"-config"}, "-config needs a file"},
      {{"-x", "orv0"}, "unknown option -x"},
      {{"-showconf"}, "-showconf needs an interface"},
      {{"-showconf", "orv0", "-f"}, "-showconf takes nothing but the interface"},
      {{"-config", "a", "-showconf", "orv0"}, "-showconf takes nothing but the interface"},
      // Words that look like a subcommand make no interface.
      {{"version"},
       "\"version\" is not taken as an interface name: for the version, give --version; for an interface of that "
       "name, put -- before it"},
      {{"-f", "help"},
       "\"help\" is not taken as an interface name: for the help, give --help; for an interface of that name, put "
       "-- before it"},
      {{"a/b"}, "invalid interface name \"a/b\": it holds \"/\", \":\", a NUL byte or white space"},
      {{"a-name-far-too-long"}, "invalid interface name \"a-name-far-too-long\": longer than 15 bytes"},
      {{"--", ".."}, "invalid interface name \"..\": a directory name"},
  };
  for (const auto& [args, problem] : cases) {
    SCOPED_TRACE(problem);
    const OptionsOutcome o = parse(args);
    ASSERT_TRUE(o.exitStatus.has_value());
    EXPECT_EQ(*o.exitStatus, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "orvane-engine: " + problem + "\n" + std::string(Usage()));
  }
}

}  // namespace
}  // namespace orvane::engine
