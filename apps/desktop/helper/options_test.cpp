/*
 * Checks ParseOptions against tables of argument lists: the accepted spellings and where parsing
 * stops, help and version requests that exit with 0, and usage errors that exit with 2 and give
 * the problem line followed by the usage text.
 */
#include "apps/desktop/helper/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_version.h"

namespace orvane::helper {
namespace {

TEST(ParseOptions, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string conf, dir;
  };
  // Each case gives the arguments and the conf and dir they should yield. Untouched options keep
  // their defaults, "" and ".", and "-conf=" sets conf to an empty value that equals the default.
  const std::vector<Case> cases = {
      {{}, "", "."},
      {{"-conf", "a.conf", "-dir", "/run/x"}, "a.conf", "/run/x"},
      {{"-conf=a.conf", "--dir=d"}, "a.conf", "d"},
      {{"--conf", "a", "-conf", "b"}, "b", "."},  // the last one wins
      {{"-dir", "d", "--", "-conf", "x"}, "", "d"},
      {{"-dir", "d", "rest", "-conf", "x"}, "", "d"},
      {{"-conf="}, "", "."},
  };
  for (const Case& c : cases) {
    const OptionsOutcome o = ParseOptions(c.args, "orvane-tunnel");
    EXPECT_FALSE(o.exitStatus.has_value()) << o.message;
    EXPECT_EQ(o.options.conf, c.conf);
    EXPECT_EQ(o.options.dir, c.dir);
  }
}

TEST(ParseOptions, HelpExitsZeroWithUsage) {
  // Single- and double-dash help spellings must all produce the full usage text, with the program
  // name copied in verbatim.
  for (const std::string flag : {"-h", "-help", "--help"}) {
    const OptionsOutcome o = ParseOptions(std::vector<std::string>{flag}, "orvane-tunnel");
    ASSERT_TRUE(o.exitStatus.has_value());
    EXPECT_EQ(*o.exitStatus, 0);
    EXPECT_EQ(o.message,
              "Usage of orvane-tunnel:\n"
              "  -conf string\n"
              "    \twireguard conf\n"
              "  -dir string\n"
              "    \truntime dir (default \".\")\n");
  }
}

TEST(ParseOptions, VersionExitsZeroWithTheVersionLine) {
  // The last list shows that a version request ends parsing before the trailing "-conf" could be
  // reported as missing its value.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-V"}, {"--V"}, {"-version"}, {"--version"}, {"-dir", "d", "--version", "-conf"}}) {
    // A Windows path as the program name leaves the version line unchanged, since that line names
    // orvane-tunnel itself.
    const OptionsOutcome o = ParseOptions(args, "C:\\Program Files\\Orvane\\orvane-tunnel.exe");
    ASSERT_TRUE(o.exitStatus.has_value()) << args.front();
    EXPECT_EQ(*o.exitStatus, 0);
    EXPECT_EQ(o.message, "orvane-tunnel " + std::string(Version) + "\n");
  }
  // Not an option once the options have ended.
  const OptionsOutcome o = ParseOptions(std::vector<std::string>{"--", "--version"}, "orvane-tunnel");
  EXPECT_FALSE(o.exitStatus.has_value());
}

TEST(ParseOptions, ProblemsExitTwo) {
  // Each bad input is paired with the exact first line ParseOptions builds; "---conf" and "-=x"
  // fail the name check before any lookup.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-conf"}, "flag needs an argument: -conf"},
      {{"-dir", "d", "-quiet"}, "flag provided but not defined: -quiet"},
      {{"---conf"}, "bad flag syntax: ---conf"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, problem] : cases) {
    const OptionsOutcome o = ParseOptions(args, "prog");
    ASSERT_TRUE(o.exitStatus.has_value()) << problem;
    EXPECT_EQ(*o.exitStatus, 2);
    EXPECT_EQ(o.message, problem + "\n" + Usage("prog"));
  }
}

}  // namespace
}  // namespace orvane::helper
