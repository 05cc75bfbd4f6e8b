#include "engine/tun/rate_juggler.h"

#include <gtest/gtest.h>

namespace orvane::tun {
namespace {

constexpr int64_t ms = 1'000'000;
constexpr int64_t boot = 5'000 * ms;  // where the clock stands at the first packet

TEST(RateJuggler, FirstPublicationIsAtTheFirstPacketAndNearZero) {
  rateJuggler r;
  r.update(1000, boot);
  EXPECT_EQ(r.current.load(), uint64_t{1000} * 1'000'000'000 / boot);
  EXPECT_EQ(r.nextStartTime.load(), boot);
  EXPECT_EQ(r.nextByteCount.load(), 0u);
  EXPECT_FALSE(r.spinAllowed(boot));
}

// After the first publication at `boot`, `bytes` arrive in ten packets over
// the next 0.5 s; then spinning is asked about at `askedAt` after `boot`.
TEST(RateJuggler, SpinsOnlyUnderHeavyRecentlyMeasuredTraffic) {
  struct Case {
    uint64_t bytes;
    int64_t askedAt;
    bool spin;
  } cases[] = {
      {60'000'000, 600 * ms, true},    // 120 MB/s
      {50'000'000, 600 * ms, true},    // exactly the threshold
      {40'000'000, 600 * ms, false},   // 80 MB/s
      {60'000'000, 1500 * ms, true},   // measured 1 s before
      {60'000'000, 1501 * ms, false},  // measured longer ago
  };
  for (const Case& c : cases) {
    rateJuggler r;
    r.update(0, boot);
    for (int i = 1; i <= 10; i++) r.update(c.bytes / 10, boot + i * 50 * ms);
    EXPECT_EQ(r.current.load(), c.bytes * 2) << c.bytes;
    EXPECT_EQ(r.spinAllowed(boot + c.askedAt), c.spin) << c.bytes << " at " << c.askedAt;
  }
}

TEST(RateJuggler, PublishesAtMostOncePerHalfSecondAndNeverWhileAnotherDoes) {
  rateJuggler r;
  r.update(0, boot);
  r.update(700, boot + 499 * ms);
  EXPECT_EQ(r.current.load(), 0u);
  EXPECT_EQ(r.nextByteCount.load(), 700u);

  r.changing.store(true);  // another caller is publishing
  r.update(300, boot + 600 * ms);
  EXPECT_EQ(r.current.load(), 0u);
  EXPECT_EQ(r.nextByteCount.load(), 1000u);

  r.changing.store(false);
  r.update(0, boot + 1000 * ms);
  EXPECT_EQ(r.current.load(), uint64_t{1000} * 1'000'000'000 / (1000 * ms));
  EXPECT_EQ(r.nextStartTime.load(), boot + 1000 * ms);
}

}  // namespace
}  // namespace orvane::tun
