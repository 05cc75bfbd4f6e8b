#include "apps/desktop/helper/hostnet/ip_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/helper/hostnet/stub_programs_test_util.h"

namespace orvane::helper {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using testing::FullTunnel;
using testing::SplitTunnel;

// The plan over a stub directory, as the helper makes it over the system
// directories.
std::unique_ptr<IpPlan> stubIpPlan(ProcessRunner& runner, ControllerLog& log, const std::string& dir,
                                 UndoRecord& record) {
  return std::make_unique<IpPlan>(runner, log, std::vector<std::string>{dir}, record, "orvane0");
}

class IpPlanTest : public testing::PlanTest<IpPlan> {
 protected:
  IpPlanTest() : PlanTest({"ip", "sysctl", "resolvectl"}, stubIpPlan) {}
};

TEST_F(IpPlanTest, ApplyAddress) {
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

// Tools are found once, in the directories the plan is given, and run by
// absolute path: PATH plays no part.
TEST_F(IpPlanTest, ToolsComeFromTheGivenDirectoriesOnly) {
  const std::string other = testing::MakeTestDir("orvane-elsewhere");
  const std::string savedPath = std::getenv("PATH");
  ::setenv("PATH", stubs_.dir().c_str(), 1);
  IpPlan plan(*runner_, log_, {other}, *record_, "orvane0");
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_FALSE(plan.applyAddress("orvane0", cfg_));
  EXPECT_EQ(stubs_.TakeCalls(), Calls{});
  const std::string log = logText();
  EXPECT_NE(log.find(" ip [-4 address replace 10.8.0.2/32 dev orvane0]:  (exec: \"ip\": not an "
                     "absolute path)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" dns 192.0.2.53 for orvane0 skipped: resolvectl not found\n"),
            std::string::npos)
      << log;
  std::filesystem::remove_all(testing::PathOf(other));

  // The first directory that has a tool wins.
  IpPlan second(*runner_, log_, {other, stubs_.dir()}, *record_, "orvane0");
  ASSERT_FALSE(second.applyAddress("orvane0", cfg_));
  EXPECT_EQ(stubs_.TakeCalls().size(), 4u);
}

TEST_F(IpPlanTest, DnsSkippedWithoutResolvectl) {
  stubs_.Remove("resolvectl");
  auto next = restart();  // tools are found when the plan is made
  ASSERT_FALSE(next.plan->applyAddress("orvane0", cfg_));
  const Calls calls = stubs_.TakeCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2][0], "sysctl");
  EXPECT_NE(logText().find("dns 192.0.2.53 for orvane0 skipped: resolvectl not found"),
            std::string::npos)
      << logText();
}

TEST_F(IpPlanTest, Queries) {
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

// The removal of a route the plan added: what it was added with.
std::vector<std::string> removal(const std::vector<std::string>& route) {
  std::vector<std::string> args = {"ip", "-4", "route", "del"};
  args.insert(args.end(), route.begin(), route.end());
  args.insert(args.end(), {"metric", "1"});
  return args;
}

UndoCommand undoOf(const std::vector<std::string>& call) {
  return {call[0], std::vector<std::string>(call.begin() + 1, call.end())};
}

// The removal of an `ip` add: the same arguments with "del".
std::vector<std::string> removalOf(std::vector<std::string> add) {
  add[3] = "del";
  return add;
}


std::vector<std::string> ipAdd(const std::vector<std::string>& route) {
  std::vector<std::string> args = {"ip", "-4", "route", "add"};
  args.insert(args.end(), route.begin(), route.end());
  args.insert(args.end(), {"metric", "1"});
  return args;
}

// A full tunnel through gateway 192.168.1.1 to endpoint 192.0.2.1, with a
// pinned DNS server: the endpoint, the halves, the pin, unreachable IPv6,
// then the 24 direct prefixes.
Calls fullTunnelAdds() {
  Calls adds = {ipAdd({"192.0.2.1/32", "via", "192.168.1.1"}),
                ipAdd({"0.0.0.0/1", "dev", "orvane0"}),
                ipAdd({"128.0.0.0/1", "dev", "orvane0"}),
                ipAdd({"10.2.0.1/32", "dev", "orvane0"}),
                {"ip", "-6", "route", "add", "unreachable", "::/1", "metric", "1"},
                {"ip", "-6", "route", "add", "unreachable", "8000::/1", "metric", "1"}};
  for (std::string_view prefix : ruDirectPrefixes) {
    adds.push_back(ipAdd({std::string(prefix), "via", "192.168.1.1"}));
  }
  return adds;
}

TEST_F(IpPlanTest, FullTunnelRoutesAndCleanup) {
  plan_.addEndpointRoute("192.0.2.1", "192.168.1.1");
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "192.168.1.1", FullTunnel({"10.2.0.1/32"})));
  const Calls adds = fullTunnelAdds();
  EXPECT_EQ(stubs_.TakeCalls(), adds);
  // While up, the record holds each removal, in adding order.
  Calls removals;
  std::vector<UndoCommand> want;
  for (const std::vector<std::string>& add : adds) {
    removals.push_back(removalOf(add));
    want.push_back(undoOf(removals.back()));
    // ...each of which the next start would run.
    EXPECT_EQ(IpPlan::ParseRemoval(want.back(), "orvane0"), want.back());
  }
  EXPECT_EQ(recorded(), want);

  plan_.cleanupNetwork("192.0.2.1", {"0.0.0.0/0"});
  EXPECT_EQ(stubs_.TakeCalls(), removals);
  EXPECT_FALSE(fileExists(record_->path()));
  EXPECT_EQ(logText(), "");
}

// A new gateway: the gateway routes are removed through the old one and
// made through the new one; the tunnel's stay, in the record too. A
// removal the kernel already made (the old link went away) fails, is
// logged, and is forgotten all the same.
TEST_F(IpPlanTest, MovingTheGatewayMovesOnlyTheGatewayRoutes) {
  plan_.addEndpointRoute("192.0.2.1", "192.168.1.1");
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "192.168.1.1", FullTunnel({"10.2.0.1/32"})));
  const Calls adds = fullTunnelAdds();
  (void)stubs_.TakeCalls();
  stubs_.Answer("fail", "192.0.2.1/32 via 192.168.1.1");

  plan_.moveGateway("192.0.2.1", "10.9.0.1", true);
  Calls want;
  for (const std::vector<std::string>& add : adds) {
    if (add.size() > 5 && add[5] == "via") want.push_back(removalOf(add));
  }
  ASSERT_EQ(want.size(), 25u);
  Calls moved = {ipAdd({"192.0.2.1/32", "via", "10.9.0.1"})};
  for (std::string_view prefix : ruDirectPrefixes) {
    moved.push_back(ipAdd({std::string(prefix), "via", "10.9.0.1"}));
  }
  want.insert(want.end(), moved.begin(), moved.end());
  EXPECT_EQ(stubs_.TakeCalls(), want);
  EXPECT_NE(logText().find("ip [-4 route del 192.0.2.1/32 via 192.168.1.1 metric 1]: Element not found."),
            std::string::npos)
      << logText();

  // The record: the tunnel's routes as before, then the new gateway's.
  std::vector<UndoCommand> recordedNow;
  for (const std::vector<std::string>& add : adds) {
    if (add[5] != "via") recordedNow.push_back(undoOf(removalOf(add)));
  }
  for (const std::vector<std::string>& add : moved) recordedNow.push_back(undoOf(removalOf(add)));
  EXPECT_EQ(recorded(), recordedNow);

  // No gateway now: only removals; cleanup then takes the rest.
  plan_.moveGateway("192.0.2.1", "", true);
  EXPECT_EQ(stubs_.TakeCalls().size(), 25u);
  plan_.cleanupNetwork("192.0.2.1", {"0.0.0.0/0"});
  EXPECT_EQ(stubs_.TakeCalls().size(), 5u);
  EXPECT_FALSE(fileExists(record_->path()));
}

// Without a gateway nothing goes to the LAN; without the IPv6 block (an
// IPv6 endpoint) IPv6 is left alone.
TEST_F(IpPlanTest, FullTunnelVariants) {
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "", FullTunnel()));
  EXPECT_EQ(stubs_.TakeCalls(),
            (Calls{ipAdd({"0.0.0.0/1", "dev", "orvane0"}), ipAdd({"128.0.0.0/1", "dev", "orvane0"}),
                   {"ip", "-6", "route", "add", "unreachable", "::/1", "metric", "1"},
                   {"ip", "-6", "route", "add", "unreachable", "8000::/1", "metric", "1"}}));
  plan_.cleanupNetwork("", {"0.0.0.0/0"});
  (void)stubs_.TakeCalls();
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "", {{"0.0.0.0/0"}, {}, false}));
  EXPECT_EQ(stubs_.TakeCalls(), (Calls{ipAdd({"0.0.0.0/1", "dev", "orvane0"}),
                                       ipAdd({"128.0.0.0/1", "dev", "orvane0"})}));
}

// Only routes whose add succeeded are removed, each as it was added, so a
// route of the host's own with the same destination stays.
TEST_F(IpPlanTest, SplitTunnelAndFailures) {
  stubs_.Answer("fail", "10.0.0.0/8");
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "", SplitTunnel({"10.0.0.0/8", "10.9.9.9/32"})));
  stubs_.Remove("fail");
  plan_.cleanupNetwork("", {"10.0.0.0/8", "10.9.9.9/32"});
  EXPECT_EQ(stubs_.TakeCalls(),
            (Calls{{"ip", "-4", "route", "add", "10.0.0.0/8", "dev", "orvane0", "metric", "1"},
                   {"ip", "-4", "route", "add", "10.9.9.9/32", "dev", "orvane0", "metric", "1"},
                   removal({"10.9.9.9/32", "dev", "orvane0"})}));
  EXPECT_EQ(logText().find(" ip [-4 route add 10.0.0.0/8 dev orvane0 metric 1]: Element not "
                           "found. (exit status 1)\n"),
            19u)
      << logText();
  EXPECT_EQ(plan_.applyRoutes("orvane0", "", "", FullTunnel()).Text(), "no ifIndex for orvane0");
}

// The helper is killed while up; the next one removes at its start what the
// killed one added, newest first, and nothing else.
TEST_F(IpPlanTest, LeftoversOfAKilledRunAreRemovedAtStart) {
  stubs_.Answer("fail", "10.0.0.0/8 via");  // the host had this one
  plan_.addEndpointRoute("192.0.2.1", "192.168.1.1");
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "192.168.1.1", FullTunnel({"10.2.0.1/32"})));
  stubs_.Remove("fail");
  Calls adds = stubs_.TakeCalls();
  ASSERT_EQ(adds, fullTunnelAdds());
  adds.erase(adds.begin() + 6);  // 10.0.0.0/8 via the gateway failed

  auto next = restart();
  next.plan->undoLeftovers();
  Calls want;
  for (auto add = adds.rbegin(); add != adds.rend(); ++add) want.push_back(removalOf(*add));
  EXPECT_EQ(stubs_.TakeCalls(), want);
  EXPECT_FALSE(fileExists(record_->path()));
  for (const char* line : {" undo left by an earlier run: ip [-4 route del 192.0.2.1/32 via "
                           "192.168.1.1 metric 1]\n",
                           " undo left by an earlier run: ip [-6 route del unreachable 8000::/1 "
                           "metric 1]\n"}) {
    EXPECT_NE(logText().find(line), std::string::npos) << line << logText();
  }
  next.plan->undoLeftovers();  // nothing twice
  EXPECT_EQ(stubs_.TakeCalls(), Calls{});
}

const std::vector<std::string> del = {"-4", "route", "del"};

UndoCommand ipDel(std::vector<std::string> rest) {
  std::vector<std::string> args = del;
  args.insert(args.end(), rest.begin(), rest.end());
  return {"ip", args};
}

UndoCommand ip6Del(std::vector<std::string> rest) {
  std::vector<std::string> args = {"-6", "route", "del"};
  args.insert(args.end(), rest.begin(), rest.end());
  return {"ip", args};
}

// Exactly the three shapes the plan writes, with every field checked.
TEST(IpPlanRecord, OnlyThePlansOwnRemovalsParse) {
  const std::vector<UndoCommand> accepted = {
      ipDel({"192.0.2.1/32", "via", "192.168.1.1", "metric", "1"}),  // the endpoint
      ipDel({"10.0.0.0/8", "via", "192.168.1.1", "metric", "1"}),    // direct prefixes
      ipDel({"195.208.64.0/20", "via", "10.213.0.1", "metric", "1"}),
      ipDel({"0.0.0.0/1", "dev", "orvane0", "metric", "1"}),  // full-tunnel halves
      ipDel({"128.0.0.0/1", "dev", "orvane0", "metric", "1"}),
      ipDel({"0.0.0.0/0", "dev", "orvane0", "metric", "1"}),  // an allowed entry among others
      ipDel({"100.64.0.0/24", "dev", "orvane0", "metric", "1"}),
      ipDel({"10.9.9.9/32", "dev", "orvane0", "metric", "1"}),
      ip6Del({"unreachable", "::/1", "metric", "1"}),  // the IPv6 block
      ip6Del({"unreachable", "8000::/1", "metric", "1"}),
  };
  for (const UndoCommand& c : accepted) {
    SCOPED_TRACE(base::Sprintf("%v", c.args));
    const std::optional<UndoCommand> got = IpPlan::ParseRemoval(c, "orvane0");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c);
  }
  const std::string nul("10.0.0.0/8\0x", 12);
  const std::vector<UndoCommand> refused = {
      ipDel({"default"}),
      ipDel({"default", "via", "192.168.1.1", "metric", "1"}),
      ipDel({"0.0.0.0/0", "via", "192.168.1.1", "metric", "1"}),  // a default through the gateway
      ipDel({"10.123.0.0/16", "encap", "bpf", "in", "obj", "/tmp/x.o", "section", "foo"}),
      ipDel({"10.123.0.0/16", "via", "192.168.1.1", "metric", "1", "encap", "bpf"}),
      ipDel({"-batch", "/tmp/x", "dev", "orvane0", "metric", "1"}),
      ipDel({"10.0.0.0/8", "dev", "orvane0", "metric", "-1"}),
      ipDel({"10.0.0.0/8", "dev", "orvane0", "metric", "2"}),
      ipDel({"10.0.0.0/8", "dev", "eth0", "metric", "1"}),  // another interface
      ipDel({"10.0.0.0/8", "dev", "orvane0 ", "metric", "1"}),
      ipDel({"10.0.0.0/8", "dev", "orvane", "metric", "1"}),
      ipDel({"10.0.0.0/8", "via", "0.0.0.0", "metric", "1"}),
      ipDel({"10.0.0.0/8", "nexthop", "192.168.1.1", "metric", "1"}),
      ipDel({"10.77.0.0/16", "via", "192.168.1.1", "metric", "1"}),  // never via the gateway
      ipDel({"*", "dev", "orvane0", "metric", "1"}),
      ipDel({"10.*", "dev", "orvane0", "metric", "1"}),
      ipDel({"010.0.0.1/32", "via", "192.168.1.1", "metric", "1"}),  // not canonical
      ipDel({"10.0.0.1/8", "dev", "orvane0", "metric", "1"}),
      ipDel({"10.0.0.0/08", "dev", "orvane0", "metric", "1"}),
      ipDel({"10.0.0.0", "dev", "orvane0", "metric", "1"}),
      ipDel({"10.0.0.0/33", "dev", "orvane0", "metric", "1"}),
      ipDel({"192.0.2.1/32", "via", "192.168.001.1", "metric", "1"}),
      ipDel({"192.0.2.1/32", "via", "fe80::1", "metric", "1"}),
      ipDel({"2001:db8::/32", "dev", "orvane0", "metric", "1"}),
      ipDel({"10.0.0.0\xEF\xBC\x8F" "8", "dev", "orvane0", "metric", "1"}),  // fullwidth slash
      ipDel({nul, "dev", "orvane0", "metric", "1"}),
      ipDel({std::string(300000, '1'), "dev", "orvane0", "metric", "1"}),
      {"ip", {"\xEF\xBC\x8D" "4", "route", "del", "10.0.0.0/8", "dev", "orvane0", "metric", "1"}},
      {"ip", {"-6", "route", "del", "10.0.0.0/8", "dev", "orvane0", "metric", "1"}},
      // Only the two unreachable halves: not the host's own IPv6 routes,
      // other types, prefixes, spellings, metrics or tables.
      ip6Del({"::/1", "metric", "1"}),
      ip6Del({"::/1", "dev", "orvane0", "metric", "1"}),
      ip6Del({"blackhole", "::/1", "metric", "1"}),
      ip6Del({"prohibit", "8000::/1", "metric", "1"}),
      ip6Del({"unreachable", "::/0", "metric", "1"}),
      ip6Del({"unreachable", "default", "metric", "1"}),
      ip6Del({"unreachable", "2001:db8::/32", "metric", "1"}),
      ip6Del({"unreachable", "0::/1", "metric", "1"}),
      ip6Del({"unreachable", "::/01", "metric", "1"}),
      ip6Del({"unreachable", "8000:0::/1", "metric", "1"}),
      ip6Del({"unreachable", "8000::/1", "metric", "2"}),
      ip6Del({"unreachable", "8000::/1", "metric", "1", "table", "5"}),
      ip6Del({"unreachable", "::/1", "dev", "lo", "metric", "1"}),
      ip6Del({"unreachable", "::/1", "metric"}),
      ip6Del({"unreachable", "::/1"}),
      ip6Del({"unreachable", "-batch", "/tmp/x"}),
      ip6Del({"unreachable", std::string("::/1\0", 5), "metric", "1"}),
      {"ip", {"-6", "route", "flush", "unreachable", "::/1", "metric", "1"}},
      {"ip", {"-4", "route", "del", "unreachable", "::/1", "metric", "1"}},
      {"ip", {"-6", "rule", "del", "unreachable", "::/1", "metric", "1"}},
      {"ip", {"-6"}},
      {"sh", {"-6", "route", "del", "unreachable", "::/1", "metric", "1"}},
      {"ip", {"-4", "route", "flush", "10.0.0.0/8", "dev", "orvane0", "metric", "1"}},
      {"ip", {"-4", "route", "del", "10.0.0.0/8", "dev", "orvane0", "metric"}},
      {"ip", {"link", "del", "eth0"}},
      {"/sbin/ip", {"-4", "route", "del", "10.0.0.0/8", "dev", "orvane0", "metric", "1"}},
      {"sh", {"-c", "reboot"}},
      {"route", {"delete", "10.0.0.0", "mask", "255.0.0.0", "192.168.1.1"}},
  };
  for (const UndoCommand& c : refused) {
    SCOPED_TRACE(base::Quote(c.tool + " " + base::Sprintf("%v", c.args).substr(0, 100)));
    EXPECT_FALSE(IpPlan::ParseRemoval(c, "orvane0").has_value());
  }
}

// The record's directory is the caller's: a planted line runs nothing but a
// route removal of the plan's own, and what is refused reaches the log
// escaped and cut short.
TEST_F(IpPlanTest, OnlyRouteRemovalsAreRunFromTheRecord) {
  const UndoCommand valid = ipDel({"10.0.0.0/8", "dev", "orvane0", "metric", "1"});
  const std::vector<UndoCommand> planted = {
      valid,
      {"ip", {"link", "del", "eth0"}},
      {"sh", {"-c", "reboot"}},
      ipDel({"default"}),
      ipDel({"10.123.0.0/16", "encap", "bpf", "in", "obj", "/tmp/x.o", "section", "foo"}),
      ipDel({"-batch", "/tmp/x"}),
      ipDel({"10.0.0.0/8", "dev", "eth0", "metric", "1"}),
      {"ip", {"-4", "route", "del", std::string("a\0b\nc", 5) + std::string(5000, 'x')}},
  };
  std::string text;
  for (const UndoCommand& c : planted) text += UndoRecordLine("undo", c);
  ASSERT_FALSE(WriteFileOwnerOnly(record_->path(), text));
  plan_.undoLeftovers();
  EXPECT_EQ(stubs_.TakeCalls(), (Calls{removal({"10.0.0.0/8", "dev", "orvane0"})}));
  const std::string log = logText();
  const std::vector<std::string> refusals = {
      "ip\\tlink\\tdel\\teth0\"",
      "sh\\t-c\\treboot\"",
      "ip\\t-4\\troute\\tdel\\tdefault\"",
      "ip\\t-4\\troute\\tdel\\t10.123.0.0/16\\tencap\\tbpf\\tin\\tobj\\t/tmp/x.o\\tsection\\tfoo\"",
      "ip\\t-4\\troute\\tdel\\t-batch\\t/tmp/x\"",
      "ip\\t-4\\troute\\tdel\\t10.0.0.0/8\\tdev\\teth0\\tmetric\\t1\"",
      "ip\\t-4\\troute\\tdel\\ta\\x00b\\\\nc" + std::string(120 - 22, 'x') + "\"...",
  };
  for (const std::string& r : refusals) {
    EXPECT_NE(log.find(" undo record: not a route removal, not run: \"" + r + "\n"), std::string::npos)
        << r << "\n" << log;
  }
  EXPECT_EQ(log.find(std::string(120 - 22 + 1, 'x')), std::string::npos);
  EXPECT_FALSE(fileExists(record_->path()));
}

// Whatever a run adds, its next start accepts the removal: a route it could
// not record that way is not added, and an allowed entry with host bits is
// routed as the network the engine reads it as.
TEST_F(IpPlanTest, WhatARunRecordsItsNextStartAccepts) {
  plan_.addEndpointRoute("2001:db8::1", "192.168.1.1");  // an IPv6 endpoint: no IPv4 host route
  plan_.addEndpointRoute("192.0.2.1", "192.168.1.01");   // not a gateway address as written
  ASSERT_FALSE(plan_.applyRoutes("orvane0", "7", "192.168.1.1",
                                 SplitTunnel({"10.1.2.3/8", "0.0.0.0/0", "10.9.9.9", "100.64.0.0/24"})));
  ASSERT_FALSE(plan_.applyRoutes("eth0", "7", "192.168.1.1", SplitTunnel({"172.16.0.0/12"})));
  EXPECT_EQ(stubs_.TakeCalls(),
            (Calls{{"ip", "-4", "route", "add", "10.0.0.0/8", "dev", "orvane0", "metric", "1"},
                   {"ip", "-4", "route", "add", "0.0.0.0/0", "dev", "orvane0", "metric", "1"},
                   {"ip", "-4", "route", "add", "100.64.0.0/24", "dev", "orvane0", "metric",
                    "1"}}));
  const std::vector<UndoCommand> onDisk = recorded();
  ASSERT_EQ(onDisk.size(), 3u);
  for (const UndoCommand& c : onDisk) {
    EXPECT_EQ(IpPlan::ParseRemoval(c, "orvane0"), c) << base::Sprintf("%v", c.args);
  }
  const std::string log = logText();
  for (const char* line : {" route \"2001:db8::1/32 via 192.168.1.1\" not added: not one this "
                           "helper can undo\n",
                           " route \"192.0.2.1/32 via 192.168.1.01\" not added: not one this "
                           "helper can undo\n",
                           " route \"10.9.9.9 dev orvane0\" not added: not one this helper can "
                           "undo\n",
                           " route \"172.16.0.0/12 dev eth0\" not added: not one this helper can "
                           "undo\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

}  // namespace
}  // namespace orvane::helper
