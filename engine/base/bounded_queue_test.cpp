/*
 * Checks BoundedQueue on one thread for order, capacity, closing and who keeps the item after a
 * failed send. It also checks it across threads for wakeups on Close and for delivery with many
 * producers and consumers. In the concurrent test a WaitGroup closes the queue once the last
 * producer is done, so every consumer ends on nullopt.
 */
#include "engine/base/bounded_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "engine/base/wait_group.h"

namespace orvane::base {
namespace {

TEST(BoundedQueueTest, FirstInFirstOutWithinCapacity) {
  BoundedQueue<int> q(3);
  EXPECT_EQ(q.Cap(), 3u);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.Send(2));
  EXPECT_TRUE(q.TrySend(3));
  // With three items queued the capacity is reached, so TrySend refuses at once instead of
  // blocking.
  EXPECT_FALSE(q.TrySend(4));
  EXPECT_EQ(q.Len(), 3u);
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_TRUE(q.TrySend(4));  // wraps around the ring
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), 3);
  EXPECT_EQ(q.TryReceive(), 4);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(BoundedQueueTest, CloseStillDeliversQueuedItems) {
  BoundedQueue<std::unique_ptr<int>> q(4);
  ASSERT_TRUE(q.Send(std::make_unique<int>(1)));
  ASSERT_TRUE(q.Send(std::make_unique<int>(2)));
  q.Close();
  q.Close();
  EXPECT_TRUE(q.Closed());
  auto refused = std::make_unique<int>(3);
  EXPECT_FALSE(q.Send(std::move(refused)));
  // std::move is only a cast; neither call queued the item, so the pointer still owns its value.
  EXPECT_FALSE(q.TrySend(std::move(refused)));
  ASSERT_NE(refused, nullptr);  // still the caller's, e.g. to return to a pool
  EXPECT_EQ(*refused, 3);
  std::optional<std::unique_ptr<int>> first = q.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 1);
  EXPECT_EQ(**q.TryReceive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(BoundedQueueTest, FailedTrySendLeavesTheItemWithTheCaller) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.TrySend(std::make_unique<int>(1)));
  auto second = std::make_unique<int>(2);
  EXPECT_FALSE(q.TrySend(std::move(second)));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(**q.TryReceive(), 1);
  EXPECT_TRUE(q.TrySend(std::move(second)));
  EXPECT_EQ(second, nullptr);
}

TEST(BoundedQueueTest, CloseWakesBlockedReceiver) {
  BoundedQueue<int> q(1);
  std::optional<int> got = 0;
  // Receive may start before or after Close; with nothing queued it ends with nullopt either way.
  std::thread receiver([&] { got = q.Receive(); });
  q.Close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(BoundedQueueTest, CloseWakesBlockedSender) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  bool sent = true;
  // The queue is full, so Send blocks until Close, or sees the queue already closed; both give
  // false, and the queued 1 is still delivered.
  std::thread sender([&] { sent = q.Send(2); });
  q.Close();
  sender.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(BoundedQueueTest, BlockedSenderProceedsWhenRoomAppears) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  // Send blocks on the full queue until the first Receive frees the only slot.
  std::thread sender([&] { EXPECT_TRUE(q.Send(2)); });
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  sender.join();
}

TEST(BoundedQueueTest, ManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kItems = 2000;
  BoundedQueue<int> q(8);
  // The last producer to leave closes the queue, as the device queues do.
  WaitGroup writers([&] { q.Close(); });
  writers.Add(kProducers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        // Each value is unique and names its producer as item / kItems; producer 2's item 5 is
        // 4005.
        EXPECT_TRUE(q.Send(p * kItems + i));
      }
      writers.Done();
    });
  }
  std::vector<std::vector<int>> received(kConsumers);
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      // Ends only once the queue is closed and drained, so no consumer exits early.
      while (std::optional<int> item = q.Receive()) {
        received[c].push_back(*item);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // Every count must come out as 1, so no item is lost or delivered twice.
  std::vector<int> seen(kProducers * kItems, 0);
  for (const std::vector<int>& items : received) {
    std::vector<int> lastOfProducer(kProducers, -1);
    for (int item : items) {
      ++seen[item];
      // Each consumer sees a producer's items in the order they were sent.
      EXPECT_GT(item, lastOfProducer[item / kItems]);
      lastOfProducer[item / kItems] = item;
    }
  }
  for (int count : seen) {
    ASSERT_EQ(count, 1);
  }
}

}  // namespace
}  // namespace orvane::base
