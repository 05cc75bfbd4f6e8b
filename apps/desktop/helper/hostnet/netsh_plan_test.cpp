/*
 * Tests NetshPlan against stub netsh.exe, route.exe and powershell.exe placed under a system
 * directory. Each test compares the exact command lines the stubs recorded, the log text and the
 * undo record on disk. A fixed clock and time zone make the log stamps exact, and stub answers
 * keyed "fail", "gateway" and "ifindex" control failures and query output. The helpers build each
 * add and its matching removal, so adds, cleanup and leftover removal can be checked against one
 * another. The record tests write lines by hand to show that only the plan's own removal forms are
 * ever run.
 */
#include "apps/desktop/helper/hostnet/netsh_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/hostnet/stub_programs_test_util.h"

namespace orvane::helper {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using testing::FullTunnel;
using testing::SplitTunnel;

// The stubs as they lie in the system directory; calls show them by these
// names, so every expectation also checks that the absolute path ran.
const std::string netsh = "netsh.exe";
const std::string route = "route.exe";
// Relative to the stub directory, matching the path the plan joins under systemDir.
const std::string powershell = JoinPath("WindowsPowerShell", JoinPath("v1.0", "powershell.exe"));

// The 24 direct prefixes as "route" wants them.
const std::vector<std::pair<std::string, std::string>> directRoutes = {
    {"10.0.0.0", "255.0.0.0"},          {"172.16.0.0", "255.240.0.0"},
    {"192.168.0.0", "255.255.0.0"},     {"169.254.0.0", "255.255.0.0"},
    {"5.45.192.0", "255.255.192.0"},    {"5.255.192.0", "255.255.192.0"},
    {"77.88.0.0", "255.255.192.0"},     {"87.250.224.0", "255.255.224.0"},
    {"93.158.128.0", "255.255.192.0"},  {"95.108.128.0", "255.255.128.0"},
    {"213.180.192.0", "255.255.224.0"}, {"5.61.0.0", "255.255.0.0"},
    {"79.137.128.0", "255.255.128.0"},  {"87.240.128.0", "255.255.192.0"},
    {"89.208.0.0", "255.255.0.0"},      {"95.163.0.0", "255.255.0.0"},
    {"217.69.128.0", "255.255.128.0"},  {"213.59.252.0", "255.255.252.0"},
    {"109.207.0.0", "255.255.240.0"},   {"212.193.152.0", "255.255.248.0"},
    {"46.235.184.0", "255.255.248.0"},  {"217.107.64.0", "255.255.192.0"},
    {"193.162.30.0", "255.255.255.0"},  {"195.208.64.0", "255.255.240.0"},
};

// Must equal the plan's gatewayExpr exactly, tabs and newlines included, because the call list
// compares the whole argument.
const std::string gatewayExpr =
    "(\n"
    "\t\tGet-NetRoute -DestinationPrefix '0.0.0.0/0' |\n"
    "\t\tWhere-Object { $_.NextHop -and $_.NextHop -ne '0.0.0.0' } |\n"
    "\t\tSort-Object RouteMetric, InterfaceMetric |\n"
    "\t\tSelect-Object -First 1\n"
    "\t).NextHop";

// An IPv4 tunnel add for the adapter "Orvane", built as the plan builds it, with metric 1.
std::vector<std::string> tunnelRoute(const std::string& prefix) {
  return {netsh,
          "interface",
          "ipv4",
          "add",
          "route",
          "prefix=" + prefix,
          "interface=Orvane",
          "nexthop=0.0.0.0",
          "metric=1",
          "store=active"};
}

// The matching removal: the same fields without the metric.
std::vector<std::string> tunnelRouteRemoval(const std::string& prefix) {
  return {netsh,
          "interface",
          "ipv4",
          "delete",
          "route",
          "prefix=" + prefix,
          "interface=Orvane",
          "nexthop=0.0.0.0",
          "store=active"};
}

// The IPv6 halves go to interface 1 with next hop "::"; the removal again drops only the metric.
std::vector<std::string> ipv6Route(const std::string& half) {
  return {netsh,       "interface",   "ipv6",     "add",         "route", "prefix=" + half,
          "interface=1", "nexthop=::", "metric=1", "store=active"};
}

std::vector<std::string> ipv6RouteRemoval(const std::string& half) {
  return {netsh,         "interface",  "ipv6",        "delete", "route", "prefix=" + half,
          "interface=1", "nexthop=::", "store=active"};
}


std::unique_ptr<NetshPlan> stubPlan(ProcessRunner& runner, ControllerLog& log,
                                    const std::string& dir, UndoRecord& record) {
  // The factory the fixture uses, so plans in these tests are bound to the adapter "Orvane".
  return std::make_unique<NetshPlan>(runner, log, dir, record, "Orvane");
}

class NetshPlanTest : public testing::PlanTest<NetshPlan> {
 protected:
  NetshPlanTest() : PlanTest({netsh, route, powershell}, stubPlan) {}

  // Pins the zone and the clock before PlanTest::SetUp, so every log line starts with the same
  // stamp.
  void SetUp() override {
    testing::PinUtcTimeZone();
    clock_.SetUnixNanos(1797339845LL * 1000000000LL);  // 2026-12-15 13:04:05 UTC
    PlanTest::SetUp();
  }
};

TEST_F(NetshPlanTest, ApplyAddressCommands) {
  // With DNS set, five commands run in order: address, DNS servers, interface metric, MTU and the
  // IPv6 unbinding.
  ASSERT_FALSE(plan_.applyAddress("Orvane", cfg_));
  const Calls want = {
      {netsh, "interface", "ipv4", "set", "address", "name=Orvane", "source=static",
       "addr=10.8.0.2", "mask=255.255.255.255", "gateway=none"},
      {netsh, "interface", "ipv4", "set", "dnsservers", "name=Orvane", "static", "192.0.2.53",
       "primary", "validate=no"},
      {netsh, "interface", "ipv4", "set", "interface", "interface=Orvane", "metric=1"},
      {netsh, "interface", "ipv4", "set", "subinterface", "interface=Orvane", "mtu=1420", "store=active"},
      {powershell, "-NoProfile", "-Command",
       "Disable-NetAdapterBinding -Name 'Orvane' -ComponentID ms_tcpip6 -ErrorAction "
       "SilentlyContinue"},
  };
  EXPECT_EQ(stubs_.TakeCalls(), want);

  // Clearing the DNS drops only the dnsservers command; the other four keep their order.
  cfg_.dns.clear();
  ASSERT_FALSE(plan_.applyAddress("Orvane", cfg_));
  const Calls calls = stubs_.TakeCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], want[0]);
  EXPECT_EQ(calls[1], want[2]);
  EXPECT_EQ(calls[2], want[3]);
  EXPECT_EQ(calls[3], want[4]);
  EXPECT_EQ(logText(), "");
}

TEST_F(NetshPlanTest, FailingCommandLogsOneLineAndTheSequenceGoesOn) {
  // Of applyAddress's five commands only the interface metric line contains "metric=1", so exactly
  // one fails and one log line appears, while all five still run.
  stubs_.Answer("fail", "metric=1");
  ASSERT_FALSE(plan_.applyAddress("Orvane", cfg_));
  EXPECT_EQ(stubs_.TakeCalls().size(), 5u);
  EXPECT_EQ(logText(),
            "2026/12/15 13:04:05 netsh [interface ipv4 set interface interface=Orvane metric=1]: "
            "Element not found. (exit status 1)\n");
}

TEST_F(NetshPlanTest, MissingToolIsLoggedToo) {
  // With route.exe gone the runner cannot start it; the output is empty, which leaves two spaces
  // before the error, and the runner's own text follows, so only the start of the line is
  // compared.
  stubs_.Remove(route);
  plan_.addEndpointRoute("192.0.2.1", "192.168.1.1");
  // The tool is named by its short name, the path that failed by the runner.
  const std::string text = logText();
  const std::string want =
      "2026/12/15 13:04:05 route [add 192.0.2.1 mask 255.255.255.255 "
      "192.168.1.1 metric 1]:  (exec: " +
      base::Sprintf("%q", JoinPath(stubs_.dir(), route)) + ": ";
  EXPECT_EQ(text.rfind(want, 0), 0u) << text;
}

TEST_F(NetshPlanTest, Queries) {
  // The CR, LF and spaces around the answers show the trimming.
  stubs_.Answer("gateway", "\r\n  192.168.1.1 \r\n");
  stubs_.Answer("ifindex", "17\r\n");
  EXPECT_EQ(plan_.defaultGateway(), "192.168.1.1");
  EXPECT_EQ(plan_.ifaceIndex("Orvane"), "17");
  const Calls want = {
      {powershell, "-NoProfile", "-WindowStyle", "Hidden", "-Command", gatewayExpr},
      {powershell, "-NoProfile", "-WindowStyle", "Hidden", "-Command",
       "(Get-NetAdapter -Name 'Orvane' -ErrorAction SilentlyContinue).ifIndex"},
  };
  EXPECT_EQ(stubs_.TakeCalls(), want);

  // No answer and a failing query both give "" and log nothing.
  stubs_.Remove("gateway");
  EXPECT_EQ(plan_.defaultGateway(), "");
  stubs_.Answer("gateway", "192.168.1.1");
  stubs_.Answer("fail", "Get-NetRoute");  // a failing query is empty and silent
  EXPECT_EQ(plan_.defaultGateway(), "");
  EXPECT_EQ(logText(), "");
}

TEST_F(NetshPlanTest, FullTunnelWithGateway) {
  plan_.addEndpointRoute("192.0.2.1", "192.168.1.1");
  ASSERT_FALSE(plan_.applyRoutes("Orvane", "17", "192.168.1.1", FullTunnel({"10.2.0.1/32"})));
  // Adds in order: the endpoint route, the two IPv4 halves, the pinned prefix, the two IPv6
  // halves, then the 24 direct prefixes, 30 in all.
  Calls want = {
      {route, "add", "192.0.2.1", "mask", "255.255.255.255", "192.168.1.1", "metric", "1"},
      tunnelRoute("0.0.0.0/1"),
      tunnelRoute("128.0.0.0/1"),
      tunnelRoute("10.2.0.1/32"),
      ipv6Route("::/1"),
      ipv6Route("8000::/1")};
  for (const auto& [dest, mask] : directRoutes) {
    want.push_back({route, "add", dest, "mask", mask, "192.168.1.1", "metric", "1"});
  }
  // The log names the error when a run went missing (seen under Wine at
  // high load: neither the tool's record nor the undo entry).
  EXPECT_EQ(stubs_.TakeCalls(), want) << logText();
  // The next start would run every removal recorded.
  const std::vector<UndoCommand> onDisk = recorded();
  // Each recorded entry must read back through ParseRemoval as itself, or the next start would
  // skip it.
  ASSERT_EQ(onDisk.size(), want.size());
  for (const UndoCommand& c : onDisk) {
    EXPECT_EQ(NetshPlan::ParseRemoval(c, "Orvane"), c) << base::Sprintf("%s %v", c.tool, c.args);
  }
  // Index 4 is the first IPv6 removal, after the endpoint route, the two halves and the pinned
  // prefix.
  EXPECT_EQ(onDisk[4], (UndoCommand{"netsh", {"interface", "ipv6", "delete", "route", "prefix=::/1",
                                              "interface=1", "nexthop=::", "store=active"}}));
}

// Without a gateway nothing goes to the LAN; without the IPv6 block (an
// IPv6 endpoint) IPv6 is left alone.
TEST_F(NetshPlanTest, FullTunnelVariants) {
  // No gateway: no endpoint or direct routes, only the halves and the IPv6 block.
  ASSERT_FALSE(plan_.applyRoutes("Orvane", "17", "", FullTunnel()));
  EXPECT_EQ(stubs_.TakeCalls(), (Calls{tunnelRoute("0.0.0.0/1"), tunnelRoute("128.0.0.0/1"),
                                       ipv6Route("::/1"), ipv6Route("8000::/1")}));
  // Cleanup runs the four removals in the order they were added.
  plan_.cleanupNetwork("", {"0.0.0.0/0"});
  EXPECT_EQ(stubs_.TakeCalls(),
            (Calls{tunnelRouteRemoval("0.0.0.0/1"), tunnelRouteRemoval("128.0.0.0/1"),
                   ipv6RouteRemoval("::/1"), ipv6RouteRemoval("8000::/1")}));
  // Setting the last field to false turns the IPv6 block off, leaving only the two halves.
  ASSERT_FALSE(plan_.applyRoutes("Orvane", "17", "", {{"0.0.0.0/0"}, {}, false}));
  EXPECT_EQ(stubs_.TakeCalls(), (Calls{tunnelRoute("0.0.0.0/1"), tunnelRoute("128.0.0.0/1")}));
}

// Each entry as the engine reads it: an entry with host bits set is routed
// as its network; one that is no IPv4 prefix (the engine refuses it before
// any route) is not routed, nor anything whose removal the next start would
// refuse.
TEST_F(NetshPlanTest, SplitTunnelRoutes) {
  const std::vector<std::string> allowed = {"10.0.0.0/8", "0.0.0.0/0",   "10.9.9.9",
                                            "10.1.0.0/40", "10.1.2.3/16", "172.16.0.1/32"};
  ASSERT_FALSE(plan_.applyRoutes("Orvane", "17", "192.168.1.1", SplitTunnel(allowed)));
  EXPECT_EQ(stubs_.TakeCalls(),
            (Calls{tunnelRoute("10.0.0.0/8"), tunnelRoute("0.0.0.0/0"), tunnelRoute("10.1.0.0/16"),
                   tunnelRoute("172.16.0.1/32")}));
  for (const UndoCommand& c : recorded()) {
    EXPECT_EQ(NetshPlan::ParseRemoval(c, "Orvane"), c) << base::Sprintf("%v", c.args);
  }
  // A gateway that is not an IPv4 address makes the endpoint removal unparsable, so nothing runs
  // and the refusal is logged.
  plan_.addEndpointRoute("192.0.2.1", "fe80::1");
  EXPECT_EQ(stubs_.TakeCalls(), Calls{});
  // The three refusals appear in order, each with its route quoted.
  EXPECT_EQ(logText(),
            "2026/12/15 13:04:05 route \"10.9.9.9 interface=Orvane\" not added: not one this "
            "helper can undo\n"
            "2026/12/15 13:04:05 route \"10.1.0.0/40 interface=Orvane\" not added: not one this "
            "helper can undo\n"
            "2026/12/15 13:04:05 route \"192.0.2.1 mask 255.255.255.255 fe80::1\" not added: not "
            "one this helper can undo\n");
}

// Cleanup removes exactly what was added, in adding order, naming the
// gateway or the tunnel interface; a route whose add failed (the host had
// it already) stays, and so does every route of the host's own.
TEST_F(NetshPlanTest, CleanupRemovesOnlyWhatWasAdded) {
  // Each case runs once: set the failing text, add and apply, then clean up twice.
  struct Case {
    std::string name;
    std::string gw;
    std::vector<std::string> allowed;
    std::string failing;  // adds whose command line contains this fail
    // The removals expected from the first cleanup, in the order the routes were added.
    Calls removals;
  };
  const std::vector<std::string> endpointRemoval = {route,  "delete",          "192.0.2.1",
                                                    "mask", "255.255.255.255", "192.168.1.1"};
  Calls fullHostHad10 = {endpointRemoval, tunnelRouteRemoval("0.0.0.0/1"),
                         tunnelRouteRemoval("128.0.0.0/1"), ipv6RouteRemoval("::/1"),
                         ipv6RouteRemoval("8000::/1")};
  for (const auto& [dest, mask] : directRoutes) {
    if (dest != "10.0.0.0") {
      fullHostHad10.push_back({route, "delete", dest, "mask", mask, "192.168.1.1"});
    }
  }
  const std::vector<Case> cases = {
      {"full tunnel, the host had 10/8",
       "192.168.1.1",
       {"0.0.0.0/0"},
       "add 10.0.0.0 mask",
       fullHostHad10},
      {"full tunnel, no gateway, the IPv6 routes failed",
       "",
       {"0.0.0.0/0"},
       "ipv6",
       {tunnelRouteRemoval("0.0.0.0/1"), tunnelRouteRemoval("128.0.0.0/1")}},
      // Every entry goes as it was added.
      {"split tunnel",
       "192.168.1.1",
       {"10.0.0.0/8", "0.0.0.0/0", "10.9.9.9/32", "10.1.2.3/16"},
       "",
       {endpointRemoval, tunnelRouteRemoval("10.0.0.0/8"), tunnelRouteRemoval("0.0.0.0/0"),
        tunnelRouteRemoval("10.9.9.9/32"), tunnelRouteRemoval("10.1.0.0/16")}},
      {"split tunnel, one add failed",
       "192.168.1.1",
       {"10.0.0.0/8", "10.2.0.0/16"},
       "prefix=10.2.0.0/16",
       {endpointRemoval, tunnelRouteRemoval("10.0.0.0/8")}},
      {"endpoint route failed",
       "192.168.1.1",
       {"10.0.0.0/8"},
       "add 192.0.2.1",
       {tunnelRouteRemoval("10.0.0.0/8")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing answer affects only this case's adds and is removed before cleanup.
    if (!c.failing.empty()) stubs_.Answer("fail", c.failing);
    if (!c.gw.empty()) plan_.addEndpointRoute("192.0.2.1", c.gw);
    ASSERT_FALSE(plan_.applyRoutes("Orvane", "17", c.gw,
                                   isFullTunnel(c.allowed) ? FullTunnel() : SplitTunnel(c.allowed)));
    stubs_.Remove("fail");
    (void)stubs_.TakeCalls();
    plan_.cleanupNetwork(c.gw.empty() ? "" : "192.0.2.1", c.allowed);
    EXPECT_EQ(stubs_.TakeCalls(), c.removals) << logText();
    // A second cleanup finds an empty record and runs nothing.
    plan_.cleanupNetwork("192.0.2.1", c.allowed);  // nothing is removed twice
    EXPECT_EQ(stubs_.TakeCalls(), Calls{});
  }
}

// The helper is killed while up; the next one removes at its start exactly
// what the killed one added, newest first, naming the gateway and the
// tunnel interface as the adds did.
TEST_F(NetshPlanTest, LeftoversOfAKilledRunAreRemovedAtStart) {
  stubs_.Answer("fail", "add 10.0.0.0 mask");  // the host had this one
  plan_.addEndpointRoute("192.0.2.1", "192.168.1.1");
  ASSERT_FALSE(plan_.applyRoutes("Orvane", "17", "192.168.1.1", FullTunnel()));
  stubs_.Remove("fail");
  (void)stubs_.TakeCalls();
  Calls removals = {{route, "delete", "192.0.2.1", "mask", "255.255.255.255", "192.168.1.1"},
                    tunnelRouteRemoval("0.0.0.0/1"), tunnelRouteRemoval("128.0.0.0/1"),
                    ipv6RouteRemoval("::/1"), ipv6RouteRemoval("8000::/1")};
  for (const auto& [dest, mask] : directRoutes) {
    if (dest != "10.0.0.0") removals.push_back({route, "delete", dest, "mask", mask, "192.168.1.1"});
  }
  // While up the record holds them by the tools' short names.
  const std::vector<UndoCommand> onDisk = recorded();
  // 28 entries, the same set as in the cleanup case where the host had 10/8.
  ASSERT_EQ(onDisk.size(), removals.size()) << logText();
  // The record stores the short tool name, not the path the plan ran.
  EXPECT_EQ(onDisk[0], (UndoCommand{"route", {"delete", "192.0.2.1", "mask", "255.255.255.255",
                                              "192.168.1.1"}}));
  EXPECT_EQ(onDisk[1].tool, "netsh");

  auto next = restart();
  next.plan->undoLeftovers();
  // Leftovers run newest first, the exact reverse of the adds.
  EXPECT_EQ(stubs_.TakeCalls(), Calls(removals.rbegin(), removals.rend()));
  EXPECT_FALSE(fileExists(record_->path()));
  EXPECT_NE(logText().find(" undo left by an earlier run: netsh [interface ipv4 delete route "
                           "prefix=0.0.0.0/1 interface=Orvane nexthop=0.0.0.0 store=active]\n"),
            std::string::npos)
      << logText();
  next.plan->undoLeftovers();  // nothing twice
  EXPECT_EQ(stubs_.TakeCalls(), Calls{});
}

// Builds a record entry in the plan's IPv4 netsh removal form; the adapter can be changed.
UndoCommand netshDelete(const std::string& prefix, const std::string& adapter = "Orvane") {
  return {"netsh",
          {"interface", "ipv4", "delete", "route", "prefix=" + prefix, "interface=" + adapter,
           "nexthop=0.0.0.0", "store=active"}};
}

// Builds a record entry in the route.exe removal form.
UndoCommand routeDelete(const std::string& dest, const std::string& mask, const std::string& gw) {
  return {"route", {"delete", dest, "mask", mask, gw}};
}

// (Not "interface": Windows headers define it as a macro.)
UndoCommand netsh6Delete(const std::string& prefix, const std::string& ifc = "1",
                         const std::string& nexthop = "::", const std::string& store = "active") {
  // Builds an IPv6 removal; each field can be changed to test the exact match.
  return {"netsh",
          {"interface", "ipv6", "delete", "route", "prefix=" + prefix, "interface=" + ifc,
           "nexthop=" + nexthop, "store=" + store}};
}

// Exactly the three shapes the plan writes, with every field checked: route.exe
// takes wildcards ("10.*") and options ("-p", "/f") anywhere, netsh other
// interfaces and stores.
TEST(NetshPlanRecord, OnlyThePlansOwnRemovalsParse) {
  // Nine entries the plan itself writes; each must parse back unchanged.
  const std::vector<UndoCommand> accepted = {
      routeDelete("192.0.2.1", "255.255.255.255", "192.168.1.1"),  // the endpoint
      routeDelete("10.0.0.0", "255.0.0.0", "192.168.1.1"),         // direct prefixes
      routeDelete("195.208.64.0", "255.255.240.0", "192.168.1.1"),
      netshDelete("0.0.0.0/1"),  // full-tunnel halves
      netshDelete("128.0.0.0/1"),
      netshDelete("0.0.0.0/0"),  // an allowed entry among others
      netshDelete("100.64.0.0/24"),
      netsh6Delete("::/1"),  // the IPv6 block
      netsh6Delete("8000::/1"),
  };
  for (const UndoCommand& c : accepted) {
    SCOPED_TRACE(base::Sprintf("%s %v", c.tool, c.args));
    const std::optional<UndoCommand> got = NetshPlan::ParseRemoval(c, "Orvane");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c);
  }
  // Nine bytes: a valid address followed by an embedded NUL.
  const std::string nul("10.0.0.0\0", 9);
  // Each refused entry differs from an accepted form in one way: a wildcard, a destination not
  // routed through the gateway, host bits, leading zeros, an option word, extra or missing words,
  // another adapter, interface, next hop or store, another tool, or a tool given by path.
  std::vector<UndoCommand> refused = {
      routeDelete("*", "255.255.255.255", "192.168.1.1"),
      routeDelete("10.*", "255.0.0.0", "192.168.1.1"),
      routeDelete("0.0.0.0", "0.0.0.0", "192.168.1.1"),  // a default through the gateway
      routeDelete("10.77.0.0", "255.255.0.0", "192.168.1.1"),  // never via the gateway
      routeDelete("10.0.0.0", "255.0.255.0", "192.168.1.1"),   // a mask with a hole
      routeDelete("10.0.0.0", "0.255.255.255", "192.168.1.1"),
      routeDelete("10.0.0.1", "255.0.0.0", "192.168.1.1"),  // host bits
      routeDelete("010.0.0.1", "255.255.255.255", "192.168.1.1"),
      routeDelete("10.0.0.0", "255.000.0.0", "192.168.1.1"),
      routeDelete("10.0.0.0", "255.0.0.0", "0.0.0.0"),
      routeDelete("10.0.0.0", "255.0.0.0", "*"),
      routeDelete("10.0.0.0", "255.0.0.0", "-p"),
      routeDelete("-p", "255.0.0.0", "192.168.1.1"),
      routeDelete("/f", "255.0.0.0", "192.168.1.1"),
      routeDelete(nul, "255.0.0.0", "192.168.1.1"),
      routeDelete("10.0.0.0\xEF\xBC\x8F" "8", "255.0.0.0", "192.168.1.1"),  // fullwidth slash
      routeDelete(std::string(300000, '9'), "255.0.0.0", "192.168.1.1"),
      {"route", {"delete", "10.0.0.0", "mask", "255.0.0.0", "192.168.1.1", "metric", "1"}},
      {"route", {"delete", "10.0.0.0", "MASK", "255.0.0.0", "192.168.1.1"}},
      {"route", {"-f", "delete", "10.0.0.0", "mask", "255.0.0.0"}},
      {"route", {"delete", "*"}},
      {"route", {"\xEF\xBC\x8D" "f"}},  // fullwidth dash
      {"route", {"print"}},
      netshDelete("10.0.0.0/8", "Ethernet"),  // another adapter
      netshDelete("10.0.0.0/8", "Orvane 2"),
      netshDelete("10.0.0.1/8"),
      netshDelete("10.0.0.0/08"),
      netshDelete("10.0.0.0"),
      netshDelete("*"),
      netshDelete("::/0"),
      netshDelete("10.0.0.0/8 interface=Ethernet"),
      {"netsh", {"interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8", "interface=Orvane"}},
      {"netsh", {"interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8", "interface=Orvane",
                 "nexthop=192.168.1.1", "store=active"}},
      {"netsh", {"interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8", "interface=Orvane",
                 "nexthop=0.0.0.0", "store=persistent"}},
      {"netsh", {"interface", "ipv6", "delete", "route", "prefix=10.0.0.0/8", "interface=Orvane",
                 "nexthop=0.0.0.0", "store=active"}},
      {"netsh", {"interface", "ipv4", "set", "address", "name=Ethernet", "source=dhcp"}},
      // Only the two IPv6 halves into the loopback interface: not the
      // host's own IPv6 routes, other interfaces, hops or stores.
      netsh6Delete("::/0"),
      netsh6Delete("2001:db8::/32"),
      netsh6Delete("0::/1"),
      netsh6Delete("::/01"),
      netsh6Delete("8000:0::/1"),
      netsh6Delete("::/1", "2"),
      netsh6Delete("::/1", "Ethernet"),
      netsh6Delete("::/1", "Orvane"),
      netsh6Delete("::/1", "01"),
      netsh6Delete("::/1", "1", "fe80::1"),
      netsh6Delete("::/1", "1", "::", "persistent"),
      netsh6Delete("0.0.0.0/1"),
      {"netsh",
       {"interface", "ipv6", "delete", "route", "prefix=::/1", "interface=1", "nexthop=::"}},
      {"netsh", {"interface", "ipv6", "delete", "route", "prefix=::/1", "interface=1", "nexthop=::",
                 "store=active", "metric=1"}},
      {"netsh", {"interface", "ipv6", "add", "route", "prefix=::/1", "interface=1", "nexthop=::",
                 "store=active"}},
      {"netsh", {"interface", "ipv6", "delete", "address", "interface=1", "address=::1"}},
      {"netsh", {"interface", "ipv4", "delete", "route", "prefix=::/1", "interface=1", "nexthop=::",
                 "store=active"}},
      {"netsh", {"ipv6"}},
      {"route", {"interface", "ipv6", "delete", "route", "prefix=::/1", "interface=1", "nexthop=::",
                 "store=active"}},
      {"powershell.exe", {"-Command", "Remove-Item C:\\"}},
      {"C:\\x\\route.exe", {"delete", "10.0.0.0", "mask", "255.0.0.0", "192.168.1.1"}},
      {"ip", {"-4", "route", "del", "10.0.0.0/8", "dev", "Orvane", "metric", "1"}},
  };
  for (const UndoCommand& c : refused) {
    // The trace is quoted and cut to 100 characters, so the 300000-digit entry stays readable.
    SCOPED_TRACE(base::Quote(c.tool + " " + base::Sprintf("%v", c.args).substr(0, 100)));
    EXPECT_FALSE(NetshPlan::ParseRemoval(c, "Orvane").has_value());
  }
}

// The record's directory is the caller's: a planted line runs nothing but a
// route removal of the plan's own by the plan's own tools, and what is
// refused reaches the log escaped and cut short.
TEST_F(NetshPlanTest, OnlyRouteRemovalsAreRunFromTheRecord) {
  // Twelve lines written by hand: two real removals, then options, wildcards, a default route,
  // another adapter, other commands, another tool, and a long line with a NUL and a CR.
  const std::vector<UndoCommand> planted = {
      routeDelete("10.0.0.0", "255.0.0.0", "192.168.1.1"),
      netshDelete("10.0.0.0/8"),
      {"route", {"-f"}},
      {"route", {"delete", "-p", "10.0.0.0"}},
      {"route", {"delete", "/f"}},
      {"route", {"delete", "*"}},
      routeDelete("0.0.0.0", "0.0.0.0", "192.168.1.1"),
      netshDelete("10.0.0.0/8", "Ethernet"),
      {"netsh", {"interface", "ipv4", "set", "address", "name=Ethernet", "source=dhcp"}},
      {"powershell.exe", {"-Command", "Remove-Item C:\\"}},
      {"C:\\x\\route.exe", {"delete", "10.0.0.0"}},
      {"route", {"delete", std::string("a\0b\r", 4) + std::string(5000, 'x')}},
  };
  std::string text;
  for (const UndoCommand& c : planted) text += UndoRecordLine("undo", c);
  // Written as a whole file in the record's own line format, as an earlier run would have left it.
  ASSERT_FALSE(WriteFileOwnerOnly(record_->path(), text));
  plan_.undoLeftovers();
  // The two real removals run newest first: the netsh line was written after the route line.
  EXPECT_EQ(stubs_.TakeCalls(),
            (Calls{{netsh, "interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8",
                    "interface=Orvane", "nexthop=0.0.0.0", "store=active"},
                   {route, "delete", "10.0.0.0", "mask", "255.0.0.0", "192.168.1.1"}}));
  const std::string log = logText();
  // Each entry appears quoted, in the record's escaped form: fields are separated by tab escapes,
  // and each backslash of the original shows as four.
  const std::vector<std::string> refusals = {
      "route\\t-f\"",
      "route\\tdelete\\t-p\\t10.0.0.0\"",
      "route\\tdelete\\t/f\"",
      "route\\tdelete\\t*\"",
      "route\\tdelete\\t0.0.0.0\\tmask\\t0.0.0.0\\t192.168.1.1\"",
      "netsh\\tinterface\\tipv4\\tdelete\\troute\\tprefix=10.0.0.0/8\\tinterface=Ethernet\\t"
      "nexthop=0.0.0.0\\tstore=active\"",
      "netsh\\tinterface\\tipv4\\tset\\taddress\\tname=Ethernet\\tsource=dhcp\"",
      "powershell.exe\\t-Command\\tRemove-Item C:\\\\\\\\\"",
      "C:\\\\\\\\x\\\\\\\\route.exe\\tdelete\\t10.0.0.0\"",
      // "route\tdelete\t" is 13 bytes, "a\0b\\r" 5 (the file escapes the CR).
      "route\\tdelete\\ta\\x00b\\\\r" + std::string(120 - 18, 'x') + "\"...",
  };
  // Each refusal must be a log line of its own, ending in the closing quote or, for the cut line,
  // in "..."; there 13 + 5 bytes plus 102 x's make up the 120 bytes kept.
  for (const std::string& r : refusals) {
    EXPECT_NE(log.find(" undo record: not a route removal, not run: \"" + r + "\n"), std::string::npos)
        << r << "\n" << log;
  }
  EXPECT_FALSE(fileExists(record_->path()));
}

TEST_F(NetshPlanTest, MissingInterfaceIndex) {
  // An empty index and no "ifindex" answer: one query, then the error, and no route.
  base::Error err = plan_.applyRoutes("Orvane", "", "192.168.1.1", FullTunnel());
  EXPECT_EQ(err.Text(), "no ifIndex for Orvane");
  Calls calls = stubs_.TakeCalls();
  ASSERT_EQ(calls.size(), 1u);  // asked once more, no route touched
  EXPECT_EQ(calls[0][0], powershell);

  stubs_.Answer("ifindex", "17");
  // With the answer 17: the query, the two halves and the two IPv6 routes; no gateway means no
  // direct routes.
  ASSERT_FALSE(plan_.applyRoutes("Orvane", "", "", FullTunnel()));
  calls = stubs_.TakeCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1], tunnelRoute("0.0.0.0/1"));
}

}  // namespace
}  // namespace orvane::helper
