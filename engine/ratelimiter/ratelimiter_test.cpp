/*
 * Tests the rate limiter's bucket arithmetic on a manual clock, the separation of buckets by
 * address, family and zone, the cleanup routine's ticking and forgetting of silent addresses, and
 * its behaviour across Init, Close and concurrent calls. The bucket tests never call Init, so no
 * cleanup can drop a bucket between steps. The routine tests advance the clock and then call
 * RatelimiterTestAccess::WaitIdle. WaitIdle returns once the routine has taken any pending wake
 * and run any tick now due, so the checks that follow see a settled table.
 */
#include "engine/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/ratelimiter/ratelimiter_test_access.h"
#include "testing/manual_clock.h"

namespace orvane::ratelimiter {
namespace {

using namespace std::chrono_literals;

// Parses s; if it does not parse, the test fails and a default Addr is returned.
base::Addr addr(std::string_view s) {
  base::Result<base::Addr> a = base::Addr::Parse(s);
  EXPECT_TRUE(a.ok()) << s;
  return a.ok() ? *a : base::Addr();
}

// Advance the clock by advance, then expect Allow to return allowed.
struct Step {
  base::Duration advance;
  bool allowed;
};

struct BucketCase {
  std::string name;
  std::vector<Step> steps;
};

class BucketTest : public ::testing::TestWithParam<BucketCase> {};

// Without Init no cleanup runs, so long pauses keep the bucket.
TEST_P(BucketTest, AllowsAsTheBucketSays) {
  orvane::testing::ManualClock clock;
  Ratelimiter r(clock);
  const base::Addr ip = addr("192.0.2.7");
  const std::vector<Step>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); i++) {
    clock.Advance(steps[i].advance);
    EXPECT_EQ(r.Allow(ip), steps[i].allowed) << "step " << i;
  }
}

constexpr base::Duration ns = 1ns;
// packetCost as a Duration: 50 ms, since packetCost is 10^9 / 20 nanoseconds and maxTokens is five
// times that, 250 ms.
constexpr base::Duration cost = base::Duration(packetCost);

// A new bucket admits and starts at 250 - 50 = 200 ms. Each later call adds the elapsed time, caps
// the total at 250 ms, and admits only while the credit exceeds 50 ms, taking 50 ms. Trace of
// BurstOfFive: 200 ms at creation, then 150 ms + 1 ns, 100 ms + 2 ns, 50 ms + 3 ns. The fifth call
// sees 50 ms + 4 ns, which still exceeds 50 ms and leaves 4 ns. After that, 5 ns and 6 ns refuse.
INSTANTIATE_TEST_SUITE_P(
    Ratelimiter, BucketTest,
    ::testing::Values(
        // Any time at all between calls lets the fifth through.
        BucketCase{"BurstOfFiveThenRefusal",
                   {{0ns, true}, {ns, true}, {ns, true}, {ns, true}, {ns, true}, {ns, false}, {ns, false}}},
        BucketCase{"OneMoreAfterPacketCost",
                   {{0ns, true}, {ns, true}, {ns, true}, {ns, true}, {ns, true}, {ns, false},
                    {50ms, true}, {0ns, false}, {50ms, true}, {ns, false}}},
        // Four at one instant leave exactly packetCost, which refuses.
        BucketCase{"ExactlyPacketCostRefuses",
                   {{0ns, true}, {0ns, true}, {0ns, true}, {0ns, true}, {0ns, false}, {ns, true}}},
        // After the burst the bucket holds 4 ns; it holds exactly
        // packetCost after packetCost - 4 ns more.
        BucketCase{"RefillBoundary",
                   {{0ns, true}, {ns, true}, {ns, true}, {ns, true}, {ns, true},
                    {cost - 4 * ns, false}, {ns, true}, {0ns, false}}},
        // A long silence earns no more than maxTokens.
        BucketCase{"CreditIsCapped",
                   {{0ns, true}, {0ns, true}, {0ns, true}, {0ns, true}, {0ns, false},
                    {1h, true}, {0ns, true}, {0ns, true}, {0ns, true}, {0ns, false}}}),
    [](const ::testing::TestParamInfo<BucketCase>& info) { return info.param.name; });

// Four calls at one instant leave 50 ms, so the fifth refuses. The IPv4-mapped form, an IPv6
// address and a zoned link-local address each still get a fresh bucket of their own.
TEST(RatelimiterTest, BucketsAreSeparatePerAddressAndFamily) {
  orvane::testing::ManualClock clock;
  Ratelimiter r(clock);
  const base::Addr exhausted = addr("192.0.2.1");
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(r.Allow(exhausted));
  }
  ASSERT_FALSE(r.Allow(exhausted));
  for (const char* other : {"192.0.2.2", "::ffff:192.0.2.1", "2001:db8::1", "fe80::1%eth0"}) {
    EXPECT_TRUE(r.Allow(addr(other))) << other;
  }
  // The IPv6 buckets are as separate from each other.
  const base::Addr v6 = addr("2001:db8::1");
  // v6 already made one call; three more leave it at 50 ms, so the next refuses while its
  // neighbour is new.
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(r.Allow(v6));
  }
  EXPECT_FALSE(r.Allow(v6));
  EXPECT_TRUE(r.Allow(addr("2001:db8::2")));
  EXPECT_FALSE(r.Allow(exhausted));
}

// Ticks fall one second apart from the wake, and cleanup drops only buckets whose last charge is
// more than garbageCollectTime old.
TEST(RatelimiterTest, ForgetsAddressesSilentForMoreThanASecond) {
  orvane::testing::ManualClock clock;
  Ratelimiter r(clock);
  r.Init();
  const base::Addr silent = addr("192.0.2.1");
  const base::Addr busy = addr("2001:db8::1");
  EXPECT_TRUE(r.Allow(silent));
  EXPECT_TRUE(r.Allow(busy));
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_TRUE(RatelimiterTestAccess::Ticking(r));

  // First tick: both were seen exactly one second ago, which is not more.
  clock.Advance(1s);
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 2u);
  // Moves busy's last time to t = 1 s, so at t = 2 s only silent, then 2 s old, is dropped, and
  // busy goes at t = 3 s.
  EXPECT_TRUE(r.Allow(busy));

  clock.Advance(1s);
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 1u);
  EXPECT_TRUE(RatelimiterTestAccess::Ticking(r));

  clock.Advance(1s);
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 0u);
  // An empty table stops the ticker until the next new address.
  EXPECT_FALSE(RatelimiterTestAccess::Ticking(r));

  // The first entry into an empty table wakes the routine. Two seconds later the tick due at 1 s
  // runs once, and the bucket, then 2 s old, is dropped.
  EXPECT_TRUE(r.Allow(silent));
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 1u);
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_TRUE(RatelimiterTestAccess::Ticking(r));
  clock.Advance(2s);
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 0u);
}

TEST(RatelimiterTest, ANewAddressAfterTheTableEmptiedRestartsTheTicker) {
  orvane::testing::ManualClock clock;
  Ratelimiter r(clock);
  r.Init();
  EXPECT_TRUE(r.Allow(addr("192.0.2.1")));
  RatelimiterTestAccess::WaitIdle(r);
  // At 1 s the bucket is exactly 1 s old and kept; at 2 s it is dropped, and the empty table stops
  // the ticker.
  clock.Advance(1s);
  RatelimiterTestAccess::WaitIdle(r);
  clock.Advance(1s);
  RatelimiterTestAccess::WaitIdle(r);
  ASSERT_EQ(RatelimiterTestAccess::Entries(r), 0u);
  ASSERT_FALSE(RatelimiterTestAccess::Ticking(r));

  // Time passing with no ticker running changes nothing.
  clock.Advance(10s);
  // With nothing ticking no tick is due, so WaitIdle returns at once.
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_FALSE(RatelimiterTestAccess::Ticking(r));

  EXPECT_TRUE(r.Allow(addr("192.0.2.2")));
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_TRUE(RatelimiterTestAccess::Ticking(r));
  clock.Advance(1s);
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 1u);
  clock.Advance(1s);
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 0u);
}

// The second Init stops the first routine and clears the table, so the exhausted address starts a
// new bucket that the new routine collects.
TEST(RatelimiterTest, InitTwiceStartsAfresh) {
  orvane::testing::ManualClock clock;
  Ratelimiter r(clock);
  const base::Addr ip = addr("192.0.2.1");
  r.Init();
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(r.Allow(ip));
  }
  ASSERT_FALSE(r.Allow(ip));

  r.Init();
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 0u);
  EXPECT_TRUE(r.Allow(ip));
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_TRUE(RatelimiterTestAccess::Ticking(r));
  clock.Advance(2s);
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 0u);
}

TEST(RatelimiterTest, AllowAfterCloseNeitherBlocksNorFails) {
  orvane::testing::ManualClock clock;
  Ratelimiter r(clock);
  r.Init();
  EXPECT_TRUE(r.Allow(addr("192.0.2.1")));
  r.Close();
  // The second Close finds no routine and returns.
  r.Close();
  // The table is left as it was; buckets still count.
  EXPECT_TRUE(r.Allow(addr("192.0.2.2")));
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 2u);

  // A first entry into an empty table would wake the routine: there is none.
  r.Init();
  // Init cleared the table, so the next Allow is the first entry, but after Close there is no
  // routine to wake and nothing ticks.
  r.Close();
  EXPECT_TRUE(r.Allow(addr("192.0.2.3")));
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 1u);
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_FALSE(RatelimiterTestAccess::Ticking(r));
}

// Sixteen addresses each get forty calls (four threads of ten rounds) on a still clock. The write
// side lets only one thread create each bucket. The creation and three takes, made at 200, 150 and
// 100 ms, admit; every later call finds 50 ms and refuses.
TEST(RatelimiterTest, ConcurrentAllowChargesOneBucketPerAddress) {
  orvane::testing::ManualClock clock;
  Ratelimiter r(clock);
  r.Init();
  constexpr int addresses = 16;
  std::vector<base::Addr> ips;
  for (int i = 0; i < addresses; i++) {
    ips.push_back(addr("10.0.0." + std::to_string(i + 1)));
  }
  std::vector<std::atomic<int>> accepted(addresses);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int round = 0; round < 10; round++) {
        for (int i = 0; i < addresses; i++) {
          if (r.Allow(ips[i])) {
            accepted[i]++;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // The clock stood still: each fresh bucket lets exactly four through,
  // however the threads raced to create it.
  for (int i = 0; i < addresses; i++) {
    EXPECT_EQ(accepted[i].load(), 4) << ips[i].String();
  }
}

// Three threads each cycle through 200 addresses while the clock advances 300 ms fifty times, so
// buckets are created, woken for and dropped while Allow runs.
TEST(RatelimiterTest, ConcurrentAllowWhileCleaningUp) {
  orvane::testing::ManualClock clock;
  Ratelimiter r(clock);
  r.Init();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      int i = 0;
      while (!done.load()) {
        (void)r.Allow(addr("10.0." + std::to_string(t) + "." + std::to_string(i++ % 200)));
      }
    });
  }
  for (int step = 0; step < 50; step++) {
    clock.Advance(300ms);
    RatelimiterTestAccess::WaitIdle(r);
  }
  done = true;
  for (std::thread& t : threads) {
    t.join();
  }
  // The last wake must start the ticker before time moves on.
  RatelimiterTestAccess::WaitIdle(r);
  // Every bucket was last charged before this advance, so at the next tick each is at least 2 s
  // old and dropped.
  clock.Advance(2s);
  RatelimiterTestAccess::WaitIdle(r);
  EXPECT_EQ(RatelimiterTestAccess::Entries(r), 0u);
  r.Close();
}

}  // namespace
}  // namespace orvane::ratelimiter
