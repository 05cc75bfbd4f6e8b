/*
 * Checks JoinPath and CleanPath against tables of POSIX and Windows paths, passing the separator
 * explicitly so both styles are tested on any platform. Each case is one call compared with the
 * expected string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/desktop/helper/files.h"

namespace orvane::helper {
namespace {

TEST(JoinPath, CleansLikeThePlatform) {
  struct Case {
    std::string dir, name;
    char sep;
    std::string want;
  };
  // Worked cases: "/.." joined with "x" gives "/x" because a rooted ".." cannot back up past the
  // root, and "\\\\server\\share\\..\\.." keeps the share because the volume is split off before
  // any ".." is applied.
  const std::vector<Case> cases = {
      {".", "orvane-tunnel.log", '/', "orvane-tunnel.log"},
      {"", "Orvane.conf", '/', "Orvane.conf"},
      {"/run/orvane/", "orvane-tunnel.stop", '/', "/run/orvane/orvane-tunnel.stop"},
      {"a//b/./c/..", "x", '/', "a/b/x"},
      {"../up", "x", '/', "../up/x"},
      {"/..", "x", '/', "/x"},
      {"//run", "x", '/', "/run/x"},
      // Drives.
      {"C:\\x", "Orvane.conf", '\\', "C:\\x\\Orvane.conf"},
      {"C:/x/", "Orvane.conf", '\\', "C:\\x\\Orvane.conf"},
      {"c:", "x", '\\', "c:\\x"},
      {".", "Orvane.conf", '\\', "Orvane.conf"},
      {"\\x\\\\y", "z", '\\', "\\x\\y\\z"},
      // Shares: the leading pair of separators is part of the volume.
      {"\\\\server\\share\\rt", "orvane-tunnel.log", '\\', "\\\\server\\share\\rt\\orvane-tunnel.log"},
      {"//server/share//rt/", "x", '\\', "\\\\server\\share\\rt\\x"},
      {"\\\\server\\share", "x", '\\', "\\\\server\\share\\x"},
      {"\\\\server\\share\\..\\..", "x", '\\', "\\\\server\\share\\x"},
      // Device paths, extended-length included.
      {"\\\\?\\Z:\\tmp\\w2", "orvane-tunnel.quit", '\\', "\\\\?\\Z:\\tmp\\w2\\orvane-tunnel.quit"},
      {"\\\\?\\Z:\\", "x", '\\', "\\\\?\\Z:\\x"},
      {"\\\\.\\C:\\rt\\.", "x", '\\', "\\\\.\\C:\\rt\\x"},
      {"\\\\?\\UNC\\server\\share\\rt", "x", '\\', "\\\\?\\UNC\\server\\share\\rt\\x"},
      {"\\\\?\\unc\\server\\share\\..", "x", '\\', "\\\\?\\unc\\server\\share\\x"},
      {"\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\rt", "x", '\\',
       "\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\rt\\x"},
  };
  // The streamed dir and name show which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name, c.sep), c.want) << c.dir << " + " << c.name;
  }
}

// With nothing after the volume, a share or device volume (longer than two characters) gets a
// trailing separator, while the two-character drive "C:" gets "." and so stays relative to that
// drive's current directory; an empty path with no volume becomes ".".
TEST(CleanPath, AVolumeAloneIsItsRoot) {
  EXPECT_EQ(CleanPath("\\\\server\\share", '\\'), "\\\\server\\share\\");
  EXPECT_EQ(CleanPath("\\\\?\\Z:", '\\'), "\\\\?\\Z:\\");
  EXPECT_EQ(CleanPath("C:", '\\'), "C:.");
  EXPECT_EQ(CleanPath("", '\\'), ".");
}

}  // namespace
}  // namespace orvane::helper
