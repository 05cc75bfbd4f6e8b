/*
 * Tests LinuxPlan against stub `ip`, `sysctl` and `resolvectl` programs from the PlanTest fixture.
 * Each test drives the plan, then compares the command lines the stubs recorded and the log text.
 * Stub answers are keyed by name, such as "ipaddr", "ifindex" and "fail"; a "fail" answer makes
 * any command whose line contains the given text fail. The route tests also read the undo record
 * back and, through restart(), hand the record one plan left to a second plan.
 */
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
  // Only these three programs are stubbed; resolvectl is present, so applyAddress sets DNS.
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
  // The stub is removed and PATH is narrowed to the stub directory, so Found cannot see a
  // resolvectl anywhere; PATH is restored right after the call.
  stubs_.Remove("resolvectl");
  ::setenv("PATH", stubs_.dir().c_str(), 1);  // hide any system resolvectl
  ASSERT_FALSE(plan_.applyAddress("orvane0", cfg_));
  ::setenv("PATH", saved.c_str(), 1);
  const Calls calls = stubs_.TakeCalls();
  // Address, link up and sysctl remain: the DNS step is the only one dropped.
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
  // Of the three default routes, the one with no next hop is skipped, and metric 100 beats 600.
  EXPECT_EQ(plan_.defaultGateway(), "10.0.0.1");
  EXPECT_EQ(plan_.ifaceIndex("orvane0"), "7");
  EXPECT_EQ(stubs_.TakeCalls(), (Calls{{"ip", "-4", "route", "show", "default"},
                                       {"ip", "-o", "link", "show", "dev", "orvane0"}}));
  stubs_.Remove("ipaddr");
  stubs_.Remove("ifindex");
  // With no answers the stubs print nothing, so both queries return empty strings.
  EXPECT_EQ(plan_.defaultGateway(), "");
  EXPECT_EQ(plan_.ifaceIndex("orvane0"), "");
}

// The removal of a route the plan added: what it was added with.
std::vector<std::string> removal(const std::vector<std::string>& route) {
  // Mirrors addRoute: "ip -4 route del", then the route words, then the trailing "metric 1".
  std::vector<std::string> args = {"ip", "-4", "route", "del"};
  args.insert(args.end(), route.begin(), route.end());
  args.insert(args.end(), {"metric", "1"});
  return args;
}

UndoCommand undoOf(const std::vector<std::string>& call) {
  // Splits a command line into the tool and its arguments, the form the record holds.
  return {call[0], std::vector<std::string>(call.begin() + 1, call.end())};
}

TEST_F(LinuxPlanTest, FullTunnelRoutesAndCleanup) {
  plan_.addEndpointRoute("192.0.2.1", "192.168.1.1");
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "192.168.1.1", {"0.0.0.0/0"}));
  Calls calls = stubs_.TakeCalls();
  ASSERT_EQ(calls.size(), 27u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"ip", "-4", "route", "add", "192.0.2.1/32",
                                                "via", "192.168.1.1", "metric", "1"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"ip", "-4", "route", "add", "0.0.0.0/1", "dev",
                                                "orvane0", "metric", "1"}));
  EXPECT_EQ(calls[2][4], "128.0.0.0/1");
  EXPECT_EQ(calls[3], (std::vector<std::string>{"ip", "-4", "route", "add", "10.0.0.0/8", "via",
                                                "192.168.1.1", "metric", "1"}));
  EXPECT_EQ(calls[26][4], "195.208.64.0/20");
  // While up, the record holds each removal, in adding order.
  Calls removals;
  for (const std::vector<std::string>& add : calls) {
    // Each removal is built from its add by dropping "ip -4 route add" at the front and "metric 1"
    // at the end, then passing the rest through removal().
    removals.push_back(removal(std::vector<std::string>(add.begin() + 4, add.end() - 2)));
  }
  const std::vector<UndoCommand> want = [&] {
    std::vector<UndoCommand> w;
    for (const auto& r : removals) w.push_back(undoOf(r));
    return w;
  }();
  EXPECT_EQ(recorded(), want);

  plan_.cleanupNetwork("192.0.2.1", {"0.0.0.0/0"});
  // Cleanup within the process runs the removals in the order the routes were added, and the
  // record file is then gone.
  EXPECT_EQ(stubs_.TakeCalls(), removals);
  EXPECT_FALSE(fileExists(record_->path()));
  EXPECT_EQ(logText(), "");
}

// Only routes whose add succeeded are removed, each as it was added, so a
// route of the host's own with the same destination stays.
TEST_F(LinuxPlanTest, SplitTunnelAndFailures) {
  stubs_.Answer("fail", "10.0.0.0/8");
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "", {"10.0.0.0/8", "10.9.9.9"}));
  stubs_.Remove("fail");
  plan_.cleanupNetwork("", {"10.0.0.0/8", "10.9.9.9"});
  EXPECT_EQ(stubs_.TakeCalls(),
            (Calls{{"ip", "-4", "route", "add", "10.0.0.0/8", "dev", "orvane0", "metric", "1"},
                   {"ip", "-4", "route", "add", "10.9.9.9", "dev", "orvane0", "metric", "1"},
                   removal({"10.9.9.9", "dev", "orvane0"})}));
  // The message begins right after the log's 19-character time stamp.
  EXPECT_EQ(logText().find(" ip [-4 route add 10.0.0.0/8 dev orvane0 metric 1]: Element not "
                           "found. (exit status 1)\n"),
            19u)
      << logText();
  // An empty index with no "ifindex" answer gives the error and adds no route.
  EXPECT_EQ(plan_.applyRoutes("orvane0", "", "", {"0.0.0.0/0"}).Text(), "no ifIndex for orvane0");
}

// The helper is killed while up; the next one removes at its start what the
// killed one added, newest first, and nothing else.
TEST_F(LinuxPlanTest, LeftoversOfAKilledRunAreRemovedAtStart) {
  stubs_.Answer("fail", "10.0.0.0/8 via");  // the host had this one
  plan_.addEndpointRoute("192.0.2.1", "192.168.1.1");
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "192.168.1.1", {"0.0.0.0/0"}));
  stubs_.Remove("fail");
  Calls adds = stubs_.TakeCalls();
  ASSERT_EQ(adds.size(), 27u);
  adds.erase(adds.begin() + 3);  // 10.0.0.0/8 via the gateway failed

  // A second plan reading the same record file, as the next process would.
  auto next = restart();
  next.plan->undoLeftovers();
  Calls want;
  // The expected removals run newest first, the reverse of the adds, unlike cleanup within the
  // process.
  for (auto add = adds.rbegin(); add != adds.rend(); ++add) {
    want.push_back(removal(std::vector<std::string>(add->begin() + 4, add->end() - 2)));
  }
  EXPECT_EQ(stubs_.TakeCalls(), want);
  EXPECT_FALSE(fileExists(record_->path()));
  EXPECT_NE(logText().find(" undo left by an earlier run: ip [-4 route del 192.0.2.1/32 via "
                           "192.168.1.1 metric 1]\n"),
            std::string::npos);
  next.plan->undoLeftovers();  // nothing twice
  EXPECT_EQ(stubs_.TakeCalls(), Calls{});
}

// The record's directory is the caller's: a planted line runs nothing but a
// route removal, and no option slips into one.
TEST_F(LinuxPlanTest, OnlyRouteRemovalsAreRunFromTheRecord) {
  // Six lines: one real route removal, then a link deletion, a shell command, an option after
  // "del", a "del" with no route, and an `ip` given by another path.
  const std::vector<UndoCommand> planted = {
      {"ip", {"-4", "route", "del", "10.0.0.0/8", "dev", "orvane0", "metric", "1"}},
      {"ip", {"link", "del", "eth0"}},
      {"sh", {"-c", "reboot"}},
      {"ip", {"-4", "route", "del", "-batch", "/tmp/x"}},
      {"ip", {"-4", "route", "del"}},
      {"/tmp/ip", {"-4", "route", "del", "10.0.0.0/8"}},
  };
  std::string text;
  for (const UndoCommand& c : planted) text += UndoRecordLine("undo", c);
  ASSERT_FALSE(WriteFileOwnerOnly(record_->path(), text));
  plan_.undoLeftovers();
  // Only the first planted line runs; each of the others is logged and skipped, and the record
  // file is still removed.
  EXPECT_EQ(stubs_.TakeCalls(), (Calls{removal({"10.0.0.0/8", "dev", "orvane0"})}));
  const std::string log = logText();
  for (size_t i = 1; i < planted.size(); ++i) {
    EXPECT_NE(log.find(base::Sprintf(" undo record: not a route removal, not run: %s %v\n",
                                     planted[i].tool, planted[i].args)),
              std::string::npos)
        << log;
  }
  EXPECT_FALSE(fileExists(record_->path()));
}

}  // namespace
}  // namespace orvane::helper
