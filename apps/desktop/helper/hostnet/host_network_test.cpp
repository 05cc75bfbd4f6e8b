#include "apps/desktop/helper/hostnet/host_network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::helper {
namespace {

TEST(CidrToRoute, Conversions) {
  struct Case {
    std::string cidr, dest, mask;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3/24", "10.1.2.3", "255.255.255.0"},  // destination kept as written
      {"10.0.0.1", "10.0.0.1", "255.255.255.255"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0"},
      {"1.2.3.4/32", "1.2.3.4", "255.255.255.255"},
      {"172.16.0.0/12", "172.16.0.0", "255.240.0.0"},
      {"10.0.0.0/1", "10.0.0.0", "128.0.0.0"},
      {"10.0.0.0/31", "10.0.0.0", "255.255.255.254"},
      {"5.45.192.0/18", "5.45.192.0", "255.255.192.0"},
      {"x/17", "x", "255.255.128.0"},  // the destination is not checked
      {"10.0.0.0/+8", "10.0.0.0", "255.0.0.0"},
      {"10.0.0.0/-0", "10.0.0.0", "0.0.0.0"},
      {"10.0.0.0/33", "", ""},
      {"10.0.0.0/-1", "", ""},
      {"10.0.0.0/x", "", ""},
      {"10.0.0.0/", "", ""},
      {"10.0.0.0/8/8", "", ""},
      {"10.0.0.0/99999999999", "", ""},
  };
  for (const Case& c : cases) {
    const auto [dest, mask] = cidrToRoute(c.cidr);
    EXPECT_EQ(dest, c.dest) << c.cidr;
    EXPECT_EQ(mask, c.mask) << c.cidr;
  }
}

TEST(IsFullTunnel, OnlyTheSingleDefaultRoute) {
  EXPECT_TRUE(isFullTunnel({"0.0.0.0/0"}));
  EXPECT_FALSE(isFullTunnel({"10.0.0.0/8", "0.0.0.0/0"}));
  EXPECT_FALSE(isFullTunnel({"0.0.0.0/0", "0.0.0.0/0"}));
  EXPECT_FALSE(isFullTunnel({"0.0.0.0/00"}));
  EXPECT_FALSE(isFullTunnel({}));
}

}  // namespace
}  // namespace orvane::helper
