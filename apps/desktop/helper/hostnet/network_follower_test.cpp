#include "apps/desktop/helper/hostnet/network_follower.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/hostnet/netsh_plan.h"
#include "apps/desktop/helper/hostnet/stub_programs_test_util.h"

namespace orvane::helper {

// Failures name the route, not its bytes.
void PrintTo(const Underlay& u, std::ostream* os) {
  *os << Describe(u) << " (index " << u.ifIndex << ")";
}

namespace {

using std::chrono::milliseconds;
using Calls = std::vector<std::vector<std::string>>;

TEST(BestUnderlayTest, LowestMetricWithAGatewayOffTheAdapterWithItsLinkUp) {
  const DefaultRoute wifi{"192.168.1.1", 3, "wlan0", 600, true, {}};
  const DefaultRoute cable{"10.0.0.1", 2, "eth0", 100, true, {}};
  const DefaultRoute tunnel{"100.64.0.1", 9, "Orvane", 1, true, {}};
  const DefaultRoute onLink{"0.0.0.0", 4, "ppp0", 0, true, {}};
  const DefaultRoute noGateway{"", 5, "ppp1", 0, true, {}};
  const DefaultRoute cableDown{"10.0.0.1", 2, "eth0", 100, false, {}};
  struct Case {
    std::vector<DefaultRoute> routes;
    Underlay want;
  };
  const std::vector<Case> cases = {
      {{wifi, cable}, {"10.0.0.1", "eth0", 2}},
      {{cable, wifi}, {"10.0.0.1", "eth0", 2}},
      {{tunnel, wifi, cable}, {"10.0.0.1", "eth0", 2}},
      {{onLink, noGateway, wifi}, {"192.168.1.1", "wlan0", 3}},
      {{cableDown, wifi}, {"192.168.1.1", "wlan0", 3}},
      {{tunnel, cableDown, onLink}, {}},
      {{}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(BestUnderlay(cases[i].routes, 9), cases[i].want) << "case " << i;
  }
  EXPECT_EQ(Describe({"10.0.0.1", "eth0", 2}), "gateway 10.0.0.1 via eth0");
  EXPECT_EQ(Describe({}), "no gateway");
}

// Windows ranks a default route by its metric plus its interface's: with
// automatic metrics (from link speed) a laptop's Ethernet and Wi-Fi routes
// both have metric 0 and differ only there.
TEST(BestUnderlayTest, RanksByRouteMetricPlusInterfaceMetricWhenEachIsKnown) {
  const auto route = [](const char* gw, uint32_t ifIndex, const char* ifName, uint64_t metric,
                        std::optional<uint32_t> ifMetric, bool up = true) {
    return DefaultRoute{gw, ifIndex, ifName, metric, up, ifMetric};
  };
  const Underlay ethernet{"10.0.0.1", "Ethernet", 2};
  const Underlay wifi{"192.168.1.1", "Wi-Fi", 3};
  struct Case {
    const char* what;
    std::vector<DefaultRoute> routes;
    Underlay want;
  };
  const std::vector<Case> cases = {
      {"same route metric, the faster link wins wherever it is listed",
       {route("192.168.1.1", 3, "Wi-Fi", 0, 35), route("10.0.0.1", 2, "Ethernet", 0, 25)},
       ethernet},
      {"the sum, not the route metric, decides",
       {route("192.168.1.1", 3, "Wi-Fi", 0, 55), route("10.0.0.1", 2, "Ethernet", 10, 25)},
       ethernet},
      {"a metric set on the route can outweigh the interface's",
       {route("10.0.0.1", 2, "Ethernet", 50, 25), route("192.168.1.1", 3, "Wi-Fi", 0, 35)}, wifi},
      {"equal sums: the first listed",
       {route("192.168.1.1", 3, "Wi-Fi", 5, 25), route("10.0.0.1", 2, "Ethernet", 0, 30)}, wifi},
      {"one interface metric unknown: route metrics alone",
       {route("192.168.1.1", 3, "Wi-Fi", 0, std::nullopt),
        route("10.0.0.1", 2, "Ethernet", 10, 25)},
       wifi},
      {"none known (Linux, or the table unreadable): route metrics alone",
       {route("10.0.0.1", 2, "Ethernet", 10, std::nullopt),
        route("192.168.1.1", 3, "Wi-Fi", 0, std::nullopt)},
       wifi},
      {"the adapter's unknown metric and a down link's do not count",
       {route("100.64.0.1", 9, "Orvane", 0, std::nullopt),
        route("172.16.0.1", 4, "Dock", 0, std::nullopt, false),
        route("192.168.1.1", 3, "Wi-Fi", 0, 35), route("10.0.0.1", 2, "Ethernet", 0, 25)},
       ethernet},
      {"the adapter's low sum does not count",
       {route("100.64.0.1", 9, "Orvane", 0, 1), route("192.168.1.1", 3, "Wi-Fi", 0, 35)}, wifi},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BestUnderlay(c.routes, 9), c.want) << c.what;
  }
}

// Route events at given times on the manual clock; waiting moves the clock
// to the next event or by the whole timeout.
class FakeWatcher final : public RouteWatcher {
 public:
  explicit FakeWatcher(orvane::testing::ManualClock& clock) : clock_(clock) {}

  // An event `after` from now.
  void EventIn(base::Duration after) { events_.push_back(clock_.Now() + after); }

  bool Wait(base::Duration timeout) override {
    const base::Duration now = clock_.Now();
    if (!events_.empty() && events_.front() <= now + timeout) {
      const base::Duration at = std::max(events_.front(), now);
      clock_.Advance(at - now);
      while (!events_.empty() && events_.front() <= at) events_.pop_front();
      return true;
    }
    clock_.Advance(timeout);
    return false;
  }
  std::vector<DefaultRoute> DefaultRoutes() override {
    ++reads;
    return routes;
  }

  std::vector<DefaultRoute> routes;
  int reads = 0;

 private:
  orvane::testing::ManualClock& clock_;
  std::deque<base::Duration> events_;
};

std::unique_ptr<NetshPlan> followerPlan(ProcessRunner& runner, ControllerLog& log,
                                    const std::string& dir, UndoRecord& record) {
  return std::make_unique<NetshPlan>(runner, log, dir, record, "Orvane");
}

constexpr uint32_t adapterIndex = 9;
const DefaultRoute firstUplink{"192.168.1.1", 2, "Ethernet", 25, true, {}};
const DefaultRoute secondUplink{"10.9.0.1", 3, "Wi-Fi", 50, true, {}};
// The tunnel's own: a full tunnel makes none, but any route through the
// adapter must be ignored.
const DefaultRoute throughAdapter{"100.64.0.1", adapterIndex, "Orvane", 1, true, {}};

// A tunnel up over the first uplink (up()), the netsh plan over stub tools.
class NetworkFollowerTest : public testing::PlanTest<NetshPlan> {
 protected:
  NetworkFollowerTest()
      : PlanTest({"netsh.exe", "route.exe", JoinPath("WindowsPowerShell", JoinPath("v1.0", "powershell.exe"))},
                 followerPlan) {}

  void SetUp() override {
    testing::PinUtcTimeZone();
    PlanTest::SetUp();
  }

  // Up over the first uplink: a full tunnel (the direct prefixes follow the
  // gateway too) or a split one. Each route is a tool run, slow under Wine:
  // only the full tunnel's case pays for the direct prefixes.
  void up(bool full) {
    plan_.addEndpointRoute("192.0.2.1", "192.168.1.1");
    const TunnelRoutes routes = full ? TunnelRoutes{{"0.0.0.0/0"}, {}, true}
                                     : TunnelRoutes{{"10.8.0.0/24"}, {}, false};
    ASSERT_FALSE(plan_.applyRoutes("Orvane", "9", "192.168.1.1", routes));
    (void)stubs_.TakeCalls();
    watcher_.routes = {firstUplink, secondUplink};
    NetworkFollower::Hooks hooks;
    hooks.host = &plan_;
    hooks.endpointHost = "192.0.2.1";
    hooks.directPrefixes = full;
    hooks.pin = [this](uint32_t ifIndex) {
      pins_.push_back(ifIndex);
      return base::Error();
    };
    hooks.nudge = [this] { ++nudges_; };
    follower_ = std::make_unique<NetworkFollower>(watcher_, adapterIndex,
                                                  Underlay{"192.168.1.1", "Ethernet", 2}, clock_,
                                                  log_, hooks);
  }

  // Steps as the run does (400 ms at most per wait) for `d`.
  void runFor(base::Duration d) {
    const base::Duration end = clock_.Now() + d;
    while (clock_.Now() < end) follower_->Step(std::min<base::Duration>(milliseconds(400), end - clock_.Now()));
  }

  // The gateway routes' commands for a move from `from` to `to`: the
  // endpoint's host route, and with `direct` the direct prefixes.
  static Calls moveCalls(const std::string& from, const std::string& to, bool direct) {
    Calls want = {{route, "delete", "192.0.2.1", "mask", "255.255.255.255", from}};
    for (std::string_view prefix : ruDirectPrefixes) {
      const auto [dest, mask] = cidrToRoute(prefix);
      if (direct) want.push_back({route, "delete", dest, "mask", mask, from});
    }
    if (to.empty()) return want;
    want.push_back({route, "add", "192.0.2.1", "mask", "255.255.255.255", to, "metric", "1"});
    for (std::string_view prefix : ruDirectPrefixes) {
      const auto [dest, mask] = cidrToRoute(prefix);
      if (direct) want.push_back({route, "add", dest, "mask", mask, to, "metric", "1"});
    }
    return want;
  }

  // The gateway every recorded route removal names; "" when none does.
  std::vector<std::string> recordedGateways() {
    std::vector<std::string> gws;
    for (const UndoCommand& c : recorded()) {
      if (c.tool == "route") gws.push_back(c.args[4]);
    }
    return gws;
  }

  std::vector<std::string> changeLines() {
    std::vector<std::string> out;
    const std::string text = logText();
    for (size_t at = text.find("network changed: "); at != std::string::npos;
         at = text.find("network changed: ", at + 1)) {
      out.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return out;
  }

  FakeWatcher watcher_{clock_};
  std::unique_ptr<NetworkFollower> follower_;
  std::vector<uint32_t> pins_;
  int nudges_ = 0;
};

TEST_F(NetworkFollowerTest, AFlurryOfEventsSettlesIntoOneReplan) {
  up(true);
  watcher_.routes = {secondUplink, {"192.168.1.1", 2, "Ethernet", 25, false, {}}};
  for (int i = 0; i < 8; ++i) watcher_.EventIn(milliseconds(100 * i));
  // Still coming in: nothing read yet.
  runFor(milliseconds(1100));
  EXPECT_EQ(watcher_.reads, 0);
  runFor(milliseconds(400));
  EXPECT_EQ(watcher_.reads, 1);
  EXPECT_EQ(stubs_.TakeCalls(), moveCalls("192.168.1.1", "10.9.0.1", true));
  EXPECT_EQ(pins_, std::vector<uint32_t>{3});
  EXPECT_EQ(nudges_, 1);
  EXPECT_EQ(changeLines(), std::vector<std::string>{
                               "network changed: gateway 192.168.1.1 via Ethernet -> gateway "
                               "10.9.0.1 via Wi-Fi"});
  // The record holds the new gateway's routes only, beside the tunnel's.
  EXPECT_EQ(recordedGateways(), std::vector<std::string>(25, "10.9.0.1"));
  EXPECT_EQ(recorded().size(), 25u + 4u);
  runFor(std::chrono::seconds(5));
  EXPECT_EQ(watcher_.reads, 1);
  EXPECT_EQ(follower_->Applied(), (Underlay{"10.9.0.1", "Wi-Fi", 3}));
}

TEST_F(NetworkFollowerTest, EventsThatNeverStopStillReplanAfterTheLongestSettle) {
  up(false);
  watcher_.routes = {secondUplink};
  for (int i = 0; i < 100; ++i) watcher_.EventIn(milliseconds(200 * i));
  runFor(NetworkFollower::MaxSettle - milliseconds(1));
  EXPECT_EQ(watcher_.reads, 0);
  runFor(milliseconds(2));
  EXPECT_EQ(watcher_.reads, 1);
  EXPECT_EQ(pins_, std::vector<uint32_t>{3});
}

// The run's own routes, the adapter's and routes that lose to the one in
// use all leave the underlay as it is: nothing runs, nothing is logged.
TEST_F(NetworkFollowerTest, EventsThatLeaveTheUnderlayAloneChangeNothing) {
  up(false);
  const std::vector<std::vector<DefaultRoute>> states = {
      {firstUplink, secondUplink},
      {throughAdapter, firstUplink, secondUplink},
      {firstUplink},
      {secondUplink, firstUplink, {"10.7.0.1", 4, "Dock", 900, true, {}}},
  };
  for (const std::vector<DefaultRoute>& routes : states) {
    watcher_.routes = routes;
    watcher_.EventIn(milliseconds(10));
    runFor(std::chrono::seconds(2));
  }
  EXPECT_EQ(watcher_.reads, 4);
  EXPECT_EQ(stubs_.TakeCalls(), Calls{});
  EXPECT_TRUE(pins_.empty());
  EXPECT_EQ(nudges_, 0);
  EXPECT_EQ(changeLines(), std::vector<std::string>{});
}

// On Windows an interface's metric can change while its routes stay (a
// link renegotiated to a lower speed, a metric set by hand): only the sum
// shows that the other uplink is now the better one.
TEST_F(NetworkFollowerTest, AChangeOfInterfaceMetricAloneMovesTheUnderlay) {
  up(false);
  DefaultRoute ethernet{"192.168.1.1", 2, "Ethernet", 0, true, 25};
  const DefaultRoute wifi{"10.9.0.1", 3, "Wi-Fi", 0, true, 35};
  watcher_.routes = {ethernet, wifi};
  watcher_.EventIn(milliseconds(10));
  runFor(std::chrono::seconds(1));
  EXPECT_EQ(stubs_.TakeCalls(), Calls{});

  ethernet.interfaceMetric = 75;
  watcher_.routes = {ethernet, wifi};
  watcher_.EventIn(milliseconds(10));
  runFor(std::chrono::seconds(1));
  EXPECT_EQ(stubs_.TakeCalls(), moveCalls("192.168.1.1", "10.9.0.1", false));
  EXPECT_EQ(pins_, std::vector<uint32_t>{3});
  EXPECT_EQ(changeLines(), std::vector<std::string>{
                               "network changed: gateway 192.168.1.1 via Ethernet -> gateway "
                               "10.9.0.1 via Wi-Fi"});
}

// Cable out with nothing else: the gateway routes go, the pin stays; the
// run waits (each wait the whole limit) until a gateway comes back.
TEST_F(NetworkFollowerTest, WithoutAGatewayTheRunWaitsAndResumesWhenOneAppears) {
  up(false);
  watcher_.routes = {{"192.168.1.1", 2, "Ethernet", 25, false, {}}, throughAdapter};
  watcher_.EventIn(milliseconds(50));
  runFor(std::chrono::seconds(1));
  EXPECT_EQ(stubs_.TakeCalls(), moveCalls("192.168.1.1", "", false));
  EXPECT_TRUE(pins_.empty());
  EXPECT_EQ(nudges_, 0);
  EXPECT_EQ(recordedGateways(), std::vector<std::string>{});

  const int reads = watcher_.reads;
  const base::Duration before = clock_.Now();
  for (int i = 0; i < 10; ++i) follower_->Step(milliseconds(400));
  EXPECT_EQ(clock_.Now() - before, milliseconds(4000)) << "every step waited its limit";
  EXPECT_EQ(watcher_.reads, reads);

  watcher_.routes = {firstUplink};
  watcher_.EventIn(milliseconds(50));
  runFor(std::chrono::seconds(1));
  Calls want = moveCalls("", "192.168.1.1", false);
  want.erase(want.begin());  // nothing left to remove
  EXPECT_EQ(stubs_.TakeCalls(), want);
  EXPECT_EQ(pins_, std::vector<uint32_t>{2});
  EXPECT_EQ(nudges_, 1);
  EXPECT_EQ(changeLines(),
            (std::vector<std::string>{
                "network changed: gateway 192.168.1.1 via Ethernet -> no gateway",
                "network changed: no gateway -> gateway 192.168.1.1 via Ethernet"}));
  EXPECT_EQ(recordedGateways(), std::vector<std::string>{"192.168.1.1"});
}

TEST_F(NetworkFollowerTest, ARefusedPinIsLoggedAndTheRunGoesOn) {
  up(false);
  follower_ = std::make_unique<NetworkFollower>(
      watcher_, adapterIndex, Underlay{"192.168.1.1", "Ethernet", 2}, clock_, log_,
      NetworkFollower::Hooks{&plan_, "", false,
                             [](uint32_t) { return base::Error::New("no such device"); },
                             [this] { ++nudges_; }});
  watcher_.routes = {secondUplink};
  follower_->Recheck();
  runFor(std::chrono::seconds(1));
  // Without an endpoint literal only the old route goes.
  EXPECT_EQ(stubs_.TakeCalls(), moveCalls("192.168.1.1", "", false));
  EXPECT_NE(logText().find("transport not pinned to Wi-Fi: no such device\n"), std::string::npos)
      << logText();
  EXPECT_EQ(nudges_, 1);
}

}  // namespace
}  // namespace orvane::helper
