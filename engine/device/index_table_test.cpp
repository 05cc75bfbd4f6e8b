/*
 * Exercises the index table with scripted random draws: an index's life from handshake to keypair
 * to deletion, the rule that zero is never issued, retry on collision, failure of the random
 * source, reset, and uniqueness under concurrent use. Fake peers need no real object, and
 * use_count checks show which references the table still holds.
 */
#include "engine/device/index_table.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orvane::device {
namespace {

// The table never dereferences its peers and handshakes: stand-ins that share
// ownership with a real object are enough.
std::shared_ptr<Peer> fakePeer(int id) {
  auto owner = std::make_shared<int>(id);
  // The aliasing constructor shares the int's ownership while pointing at it as a Peer, so
  // use_count counts every copy the table keeps.
  return std::shared_ptr<Peer>(owner, reinterpret_cast<Peer*>(owner.get()));
}
// Each fake peer yields a distinct handshake pointer, its own address.
Handshake* fakeHandshake(std::shared_ptr<Peer>& peer) { return reinterpret_cast<Handshake*>(peer.get()); }

std::shared_ptr<Keypair> newKeypair(uint32_t localIndex) {
  std::array<uint8_t, 32> key{};
  // Zero keys and a zero creation time are enough here; only localIndex varies between keypairs.
  return std::make_shared<Keypair>(key, key, true, base::Duration{0}, localIndex, 0);
}

// Hands out the scripted indices in order; fails when told to.
IndexTable::RandomSource scripted(std::deque<std::optional<uint32_t>> values) {
  // Held by shared_ptr so that every copy of the std::function consumes one queue; each test
  // scripts at least as many values as the draws it causes.
  auto state = std::make_shared<std::deque<std::optional<uint32_t>>>(std::move(values));
  return [state](std::span<uint8_t> out) {
    auto v = state->front();
    state->pop_front();
    if (!v) return false;
    // Writes the value little-endian, so the table's LoadLittleEndian32 reads it back unchanged:
    // 77 becomes bytes 77, 0, 0, 0.
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(*v >> (8 * i));
    return true;
  };
}

TEST(IndexTableTest, LookupOfUnknownIndexIsEmpty) {
  IndexTable table;
  auto e = table.Lookup(1234);
  EXPECT_EQ(e.peer, nullptr);
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, nullptr);
}

TEST(IndexTableTest, IndexLifeFromHandshakeToKeypair) {
  IndexTable table(scripted({77u}));
  auto peer = fakePeer(1);
  auto index = table.NewIndexForHandshake(peer, fakeHandshake(peer));
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index.value(), 77u);

  auto e = table.Lookup(77);
  EXPECT_EQ(e.peer, peer);
  EXPECT_EQ(e.handshake, fakeHandshake(peer));
  EXPECT_EQ(e.keypair, nullptr);

  auto kp = newKeypair(77);
  table.SwapIndexForKeypair(77, kp);
  e = table.Lookup(77);
  EXPECT_EQ(e.peer, peer);
  EXPECT_EQ(e.handshake, nullptr) << "a response to this index must find no handshake";
  EXPECT_EQ(e.keypair, kp);

  table.Delete(77);
  EXPECT_EQ(table.Lookup(77).peer, nullptr);
  // Deleting an index that is already absent is a no-op.
  table.Delete(77);
  EXPECT_EQ(table.Lookup(77).peer, nullptr);
}

TEST(IndexTableTest, ZeroMeansNoneAndIsNeverDrawn) {
  // The two zero draws are skipped, so the third draw, 3, is issued.
  IndexTable table(scripted({0u, 0u, 3u}));
  auto peer = fakePeer(1);
  EXPECT_EQ(table.NewIndexForHandshake(peer, fakeHandshake(peer)).value(), 3u);
  EXPECT_EQ(table.Lookup(0).peer, nullptr);
  // Deleting "none" (a cleared handshake's index) touches nothing.
  table.Delete(0);
  EXPECT_EQ(table.Lookup(3).peer, peer);
}

TEST(IndexTableTest, SwapOfDeletedIndexLeavesTableUnchanged) {
  IndexTable table(scripted({42u}));
  auto peer = fakePeer(1);
  ASSERT_TRUE(table.NewIndexForHandshake(peer, fakeHandshake(peer)).ok());
  table.Delete(42);
  auto kp = newKeypair(42);
  table.SwapIndexForKeypair(42, kp);
  EXPECT_EQ(table.Lookup(42).keypair, nullptr);
  // A count of one means the swap dropped its copy of the keypair when it found no entry.
  EXPECT_EQ(kp.use_count(), 1) << "the table must not keep the keypair";
}

TEST(IndexTableTest, CollidingDrawIsRetried) {
  // The second registration draws 7, finds it taken, and retries with 9.
  IndexTable table(scripted({7u, 7u, 9u}));
  auto a = fakePeer(1);
  auto b = fakePeer(2);
  EXPECT_EQ(table.NewIndexForHandshake(a, fakeHandshake(a)).value(), 7u);
  EXPECT_EQ(table.NewIndexForHandshake(b, fakeHandshake(b)).value(), 9u);
  EXPECT_EQ(table.Lookup(7).peer, a);
  EXPECT_EQ(table.Lookup(9).peer, b);
}

TEST(IndexTableTest, RandomFailureRegistersNothing) {
  IndexTable table(scripted({std::nullopt}));
  auto peer = fakePeer(1);
  auto index = table.NewIndexForHandshake(peer, fakeHandshake(peer));
  EXPECT_FALSE(index.ok());
  // A count of one means the table neither stored nor kept the peer it was passed.
  EXPECT_EQ(peer.use_count(), 1) << "nothing may hold the peer after a failed registration";
}

TEST(IndexTableTest, InitForgetsEverything) {
  IndexTable table(scripted({5u}));
  auto peer = fakePeer(1);
  ASSERT_TRUE(table.NewIndexForHandshake(peer, fakeHandshake(peer)).ok());
  table.Init();
  EXPECT_EQ(table.Lookup(5).peer, nullptr);
}

// Uses the real random source: four threads draw 500 indices each and swap every odd one to a
// keypair. Nothing is deleted until all threads finish, so any repeated index would be a collision
// between live entries.
TEST(IndexTableTest, ConcurrentUseKeepsIndicesUnique) {
  IndexTable table;
  constexpr int threads = 4, perThread = 500;
  std::mutex mu;
  std::set<uint32_t> seen;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      auto peer = fakePeer(t);
      std::vector<uint32_t> mine;
      for (int i = 0; i < perThread; i++) {
        auto index = table.NewIndexForHandshake(peer, fakeHandshake(peer));
        ASSERT_TRUE(index.ok());
        mine.push_back(index.value());
        ASSERT_EQ(table.Lookup(index.value()).peer, peer);
        if (i % 2) {
          table.SwapIndexForKeypair(index.value(), newKeypair(index.value()));
          ASSERT_NE(table.Lookup(index.value()).keypair, nullptr);
        }
      }
      std::lock_guard l(mu);
      for (auto x : mine) ASSERT_TRUE(seen.insert(x).second) << "index handed out twice: " << x;
    });
  }
  for (auto& w : workers) w.join();
  // 4 × 500 = 2000 distinct indices in all.
  EXPECT_EQ(seen.size(), size_t{threads * perThread});
  for (auto x : seen) table.Delete(x);
  for (auto x : seen) ASSERT_EQ(table.Lookup(x).peer, nullptr);
}

}  // namespace
}  // namespace orvane::device
