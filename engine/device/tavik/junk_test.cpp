/*
 * Tests junkCreator: junk lengths stay in [min, max), junk datagrams are appended after existing
 * ones, and a zero or negative count adds none. It also checks that a collapsed range yields the
 * minimum, that AppendJunk adds exactly the requested bytes, and that creators without a generator
 * fail with wrapped errors. The last tests confirm that a creator keeps its own copy of the
 * parameters and that several threads can draw from one creator.
 */
#include "engine/device/tavik/junk.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvane::tavik {
namespace {

// Only the three junk fields are set; the rest keep their defaults.
tavikSecCfgType junkCfg(int64_t count, int64_t min, int64_t max) {
  tavikSecCfgType cfg;
  cfg.JunkPacketCount = count;
  cfg.JunkPacketMinSize = min;
  cfg.JunkPacketMaxSize = max;
  return cfg;
}

TEST(JunkCreatorTest, TrainLengthsStayInRange) {
  struct Case {
    int64_t count, min, max;
  };
  // {3, 50, 51} allows only length 50 and {5, 0, 1} only empty datagrams, so both ends of the
  // half-open range are checked; the wider ranges check the spread.
  for (const Case c : {Case{3, 50, 51}, Case{4, 40, 70}, Case{2000, 40, 70}, Case{5, 0, 1},
                       Case{7, 1000, 2015}}) {
    SCOPED_TRACE(testing::Message() << c.count << " " << c.min << " " << c.max);
    auto creator = NewJunkCreator(junkCfg(c.count, c.min, c.max));
    ASSERT_TRUE(creator.ok());
    std::vector<std::vector<uint8_t>> packets;
    ASSERT_FALSE(creator->CreateJunkPackets(packets));
    ASSERT_EQ(packets.size(), static_cast<size_t>(c.count));
    // Both start outside the range, so the first datagram sets them.
    int64_t seenMin = c.max;
    int64_t seenMax = -1;
    for (const auto& p : packets) {
      const auto n = static_cast<int64_t>(p.size());
      EXPECT_GE(n, c.min);
      EXPECT_LT(n, c.max);
      seenMin = std::min(seenMin, n);
      seenMax = std::max(seenMax, n);
    }
    if (c.count == 2000) {
      // 2000 draws over 30 lengths reach both ends.
      EXPECT_EQ(seenMin, 40);
      EXPECT_EQ(seenMax, 69);
    }
  }
}

TEST(JunkCreatorTest, TrainAppendsAfterWhatIsThere) {
  auto creator = NewJunkCreator(junkCfg(2, 10, 20));
  ASSERT_TRUE(creator.ok());
  std::vector<std::vector<uint8_t>> packets = {{1, 2, 3}};
  ASSERT_FALSE(creator->CreateJunkPackets(packets));
  ASSERT_EQ(packets.size(), 3u);
  // The datagram that was already there stays first and unchanged.
  EXPECT_EQ(packets[0], (std::vector<uint8_t>{1, 2, 3}));
}

TEST(JunkCreatorTest, NoTrainForZeroOrNegativeCount) {
  for (int64_t count : {0, -1}) {
    auto creator = NewJunkCreator(junkCfg(count, 10, 20));
    ASSERT_TRUE(creator.ok());
    std::vector<std::vector<uint8_t>> packets;
    EXPECT_FALSE(creator->CreateJunkPackets(packets));
    EXPECT_TRUE(packets.empty());
  }
}

TEST(JunkCreatorTest, CollapsedRangeYieldsMinimum) {
  // What a failed pass can leave behind: never a division by zero.
  for (auto [min, max] : {std::pair<int64_t, int64_t>{30, 30}, {30, 10}}) {
    // With min 30 and max 30 or 10, randomPacketSize returns min, so every datagram is 30 bytes
    // long.
    auto creator = NewJunkCreator(junkCfg(3, min, max));
    ASSERT_TRUE(creator.ok());
    std::vector<std::vector<uint8_t>> packets;
    ASSERT_FALSE(creator->CreateJunkPackets(packets));
    for (const auto& p : packets) {
      EXPECT_EQ(p.size(), 30u);
    }
  }
}

TEST(JunkCreatorTest, AppendJunkAddsExactlyThatMany) {
  // A zero count still gets a generator from NewJunkCreator, so AppendJunk works.
  auto creator = NewJunkCreator(junkCfg(0, 0, 0));
  ASSERT_TRUE(creator.ok());
  std::vector<uint8_t> buf = {9, 9};
  ASSERT_FALSE(creator->AppendJunk(buf, 100));
  ASSERT_EQ(buf.size(), 102u);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(buf[1], 9);
  // 100 random bytes all zero would mean the generator wrote nothing.
  EXPECT_NE(std::count(buf.begin() + 2, buf.end(), 0), 100);
  // A zero-length append succeeds and leaves the buffer as it was.
  ASSERT_FALSE(creator->AppendJunk(buf, 0));
  EXPECT_EQ(buf.size(), 102u);
}

TEST(JunkCreatorTest, CreatorWithoutGeneratorFails) {
  const junkCreator empty;
  std::vector<uint8_t> buf;
  // A default-constructed creator has no generator. The text shows the wrapping, and buf stays
  // empty because the failed append shrinks it back.
  EXPECT_EQ(empty.AppendJunk(buf, 4).Text(), "create header junk: junk creator has no generator");
  EXPECT_TRUE(buf.empty());
  // Passing nullptr to the other constructor gives the same generator-less state.
  const junkCreator noRand(junkCfg(2, 1, 5), nullptr);
  std::vector<std::vector<uint8_t>> packets;
  EXPECT_EQ(noRand.CreateJunkPackets(packets).Text(),
            "create junk packet: junk creator has no generator");
  EXPECT_TRUE(packets.empty());
}

TEST(JunkCreatorTest, KeepsItsOwnCopyOfTheParameters) {
  tavikSecCfgType cfg = junkCfg(2, 10, 11);
  auto creator = NewJunkCreator(cfg);
  ASSERT_TRUE(creator.ok());
  // Changing the caller's copy after construction does not change the count the creator uses.
  cfg.JunkPacketCount = 9;
  std::vector<std::vector<uint8_t>> packets;
  ASSERT_FALSE(creator->CreateJunkPackets(packets));
  EXPECT_EQ(packets.size(), 2u);
}

TEST(JunkCreatorTest, ConcurrentDrawsAreSerialised) {
  auto creator = NewJunkCreator(junkCfg(8, 16, 64));
  ASSERT_TRUE(creator.ok());
  // Four threads share one const creator for 200 rounds each; the const methods still draw from
  // the generator, so they rely on the creator's own lock.
  const junkCreator& shared = *creator;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 200; ++i) {
        std::vector<std::vector<uint8_t>> packets;
        EXPECT_FALSE(shared.CreateJunkPackets(packets));
        std::vector<uint8_t> prefix;
        EXPECT_FALSE(shared.AppendJunk(prefix, 12));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
}

}  // namespace
}  // namespace orvane::tavik
