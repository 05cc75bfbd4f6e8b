#include "apps/desktop/helper/hostnet/linux/linux_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/desktop/helper/hostnet/stub_programs_test_util.h"

namespace orvane::helper {
namespace {

using Calls = std::vector<std::vector<std::string>>;

class LinuxPlanTest : public testing::PlanTest<LinuxPlan> {
 protected:
  LinuxPlanTest() : PlanTest({"ip", "sysctl", "resolvectl"}) {}
};

TEST_F(LinuxPlanTest, ApplyAddress) {
  ASSERT_FALSE(plan_.applyAddress("orvane0", cfg_));
  const Calls want = {
      {"ip", "-4", "address", "replace", "10.8.0.2/32", "dev", "orvane0"},
      {"ip", "link", "set", "dev", "orvane0", "up"},
      {"resolvectl", "dns", "orvane0", "192.0.2.53"},
      {"sysctl", "-q", "-w", "net.ipv6.conf.orvane0.disable_ipv6=1"},
  };
  EXPECT_EQ(stubs_.TakeCalls(), want);
  EXPECT_EQ(logText(), "");
}

TEST_F(LinuxPlanTest, DnsSkippedWithoutResolvectl) {
  const std::string saved = std::getenv("PATH");
  stubs_.Remove("resolvectl");
  ::setenv("PATH", stubs_.dir().c_str(), 1);  // hide any system resolvectl
  ASSERT_FALSE(plan_.applyAddress("orvane0", cfg_));
  ::setenv("PATH", saved.c_str(), 1);
  const Calls calls = stubs_.TakeCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2][0], "sysctl");
  EXPECT_NE(logText().find("dns 192.0.2.53 for orvane0 skipped: resolvectl not found"),
            std::string::npos)
      << logText();
}

TEST_F(LinuxPlanTest, Queries) {
  stubs_.Answer("ipaddr",
                "default via 192.168.1.1 dev wlan0 proto dhcp metric 600\n"
                "default dev tun9 scope link\n"
                "default via 10.0.0.1 dev eth0 proto dhcp metric 100\n");
  stubs_.Answer("ifindex", "7: orvane0: <POINTOPOINT,NOARP,UP> mtu 1420 qdisc noqueue\n");
  EXPECT_EQ(plan_.defaultGateway(), "10.0.0.1");
  EXPECT_EQ(plan_.ifaceIndex("orvane0"), "7");
  EXPECT_EQ(stubs_.TakeCalls(), (Calls{{"ip", "-4", "route", "show", "default"},
                                       {"ip", "-o", "link", "show", "dev", "orvane0"}}));
  stubs_.Remove("ipaddr");
  stubs_.Remove("ifindex");
  EXPECT_EQ(plan_.defaultGateway(), "");
  EXPECT_EQ(plan_.ifaceIndex("orvane0"), "");
}

TEST_F(LinuxPlanTest, FullTunnelRoutesAndCleanup) {
  plan_.addEndpointRoute("192.0.2.1", "192.168.1.1");
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "192.168.1.1", {"0.0.0.0/0"}));
  Calls calls = stubs_.TakeCalls();
  ASSERT_EQ(calls.size(), 27u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"ip", "-4", "route", "replace", "192.0.2.1/32",
                                                "via", "192.168.1.1", "metric", "1"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"ip", "-4", "route", "replace", "0.0.0.0/1", "dev",
                                                "orvane0", "metric", "1"}));
  EXPECT_EQ(calls[2][4], "128.0.0.0/1");
  EXPECT_EQ(calls[3], (std::vector<std::string>{"ip", "-4", "route", "replace", "10.0.0.0/8", "via",
                                                "192.168.1.1", "metric", "1"}));
  EXPECT_EQ(calls[26][4], "195.208.64.0/20");

  plan_.cleanupNetwork("192.0.2.1", {"0.0.0.0/0"});
  calls = stubs_.TakeCalls();
  ASSERT_EQ(calls.size(), 27u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"ip", "-4", "route", "del", "192.0.2.1/32"}));
  EXPECT_EQ(calls[1][4], "0.0.0.0/1");
  EXPECT_EQ(calls[2][4], "128.0.0.0/1");
  EXPECT_EQ(calls[3][4], "10.0.0.0/8");
}

TEST_F(LinuxPlanTest, SplitTunnelAndFailures) {
  stubs_.Answer("fail", "10.0.0.0/8");
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "", {"10.0.0.0/8", "10.9.9.9"}));
  plan_.cleanupNetwork("", {"10.0.0.0/8", "10.9.9.9"});
  EXPECT_EQ(stubs_.TakeCalls(),
            (Calls{{"ip", "-4", "route", "replace", "10.0.0.0/8", "dev", "orvane0", "metric", "1"},
                   {"ip", "-4", "route", "replace", "10.9.9.9", "dev", "orvane0", "metric", "1"},
                   {"ip", "-4", "route", "del", "10.0.0.0/8"},
                   {"ip", "-4", "route", "del", "10.9.9.9/32"}}));
  const std::string text = logText();
  EXPECT_NE(text.find(" ip [-4 route replace 10.0.0.0/8 dev orvane0 metric 1]: Element not found. "
                      "(exit status 1)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" ip [-4 route del 10.0.0.0/8]: Element not found. (exit status 1)\n"),
            std::string::npos);
  EXPECT_EQ(plan_.applyRoutes("orvane0", "", "", {"0.0.0.0/0"}).Text(), "no ifIndex for orvane0");
}

}  // namespace
}  // namespace orvane::helper
