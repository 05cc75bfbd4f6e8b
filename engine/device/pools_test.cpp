/*
 * Tests WaitPool with and without a bound, and checks that DevicePools unlocks taken containers
 * and clears references in returned objects. Other tests check that flushing a peer queue waits
 * for a container still being sealed, and that an autodraining queue gives its contents back when
 * destroyed. One test checks that the in-flight lock keeps production order whatever order workers
 * finish in, and one that a DeviceQueue closes when its writer count reaches zero yet still
 * delivers what it holds.
 */
#include "engine/device/pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "engine/device/keypair.h"
#include "engine/device/queues.h"

namespace orvane::device {
namespace {

// With no bound, Count stays 0, and every Get that finds the free list empty builds a new object.
TEST(WaitPoolTest, UnboundedPoolConstructsWithoutCounting) {
  int made = 0;
  WaitPool<int> pool(0, [&] {
    made++;
    return std::make_unique<int>(made);
  });
  int* a = pool.Get();
  int* b = pool.Get();
  EXPECT_EQ(made, 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.Count(), 0u);
  pool.Put(a);
  EXPECT_EQ(pool.Count(), 0u);
  // The free list hands back the most recently returned object.
  EXPECT_EQ(pool.Get(), a) << "a returned object is reused";
  pool.Put(a);
  pool.Put(b);
}

// With a bound of 2, the third Get blocks in its condition wait until Put(a) lowers the count.
TEST(WaitPoolTest, BoundedPoolWaitsForAPut) {
  WaitPool<int> pool(2, [] { return std::make_unique<int>(0); });
  int* a = pool.Get();
  int* b = pool.Get();
  int* third = nullptr;
  std::thread waiter([&] { third = pool.Get(); });
  pool.Put(a);
  waiter.join();
  // Had the third Get not waited, it would have found the free list empty and
  // constructed a new object.
  EXPECT_EQ(third, a);
  pool.Put(b);
  pool.Put(third);
  // Every Get has been matched by a Put, so the count is back to zero.
  EXPECT_EQ(pool.Count(), 0u);
}

struct PoolsTest : ::testing::Test {
  DevicePools pools{[] { return 4; }};
};

TEST_F(PoolsTest, ContainerReturnedLockedComesBackUnlocked) {
  auto* c = pools.GetOutboundElementsContainer();
  c->mutex.Lock();
  pools.PutOutboundElementsContainer(c);
  auto* again = pools.GetOutboundElementsContainer();
  ASSERT_EQ(again, c);
  // TryLock succeeds only if Get reset the lock left held by the earlier Lock.
  EXPECT_TRUE(again->mutex.TryLock());
  pools.PutOutboundElementsContainer(again);
}

TEST_F(PoolsTest, ReturnedElementsAndContainersHoldNoReferences) {
  auto keypair = std::make_shared<Keypair>(std::array<uint8_t, 32>{}, std::array<uint8_t, 32>{}, true,
                                           base::Duration{0}, 1, 2);
  // The pools never touch a peer: a stand-in that shares ownership will do.
  auto owner = std::make_shared<int>(1);
  // The aliasing constructor shares owner's control block, so use_count shows whether the
  // container let go; the pointer is never dereferenced.
  const std::shared_ptr<Peer> peer(owner, reinterpret_cast<Peer*>(owner.get()));
  auto* c = pools.GetOutboundElementsContainer();
  // The reserve comes from batchSize, which the fixture fixes at 4.
  EXPECT_EQ(c->elems.capacity(), 4u);
  c->peer = peer;
  // Six elements exceed the four reserved, so the vector grows, and the test then checks that
  // giving the container back keeps the grown capacity.
  for (int i = 0; i < 6; i++) {
    auto* e = pools.GetOutboundElement();
    e->buffer = pools.GetMessageBuffer();
    e->packet = std::span<uint8_t>(*e->buffer).subspan(16, 100);
    e->keypair = keypair;
    e->nonce = 77;
    c->elems.push_back(e);
  }
  const size_t grown = c->elems.capacity();
  for (auto* e : c->elems) {
    pools.PutMessageBuffer(e->buffer);
    pools.PutOutboundElement(e);
    EXPECT_EQ(e->buffer, nullptr);
    EXPECT_TRUE(e->packet.empty());
    EXPECT_EQ(e->keypair, nullptr);
    EXPECT_EQ(e->nonce, 77u) << "the nonce is left as it was";
  }
  // Only the test's own reference remains, so all six elements dropped theirs.
  EXPECT_EQ(keypair.use_count(), 1);
  pools.PutOutboundElementsContainer(c);
  EXPECT_TRUE(c->elems.empty());
  EXPECT_EQ(c->elems.capacity(), grown);
  EXPECT_EQ(c->peer, nullptr);
  EXPECT_EQ(owner.use_count(), 2) << "only the test's own references are left";

  auto* in = pools.GetInboundElement();
  in->keypair = keypair;
  in->endpoint = nullptr;
  in->counter = 9;
  pools.PutInboundElement(in);
  EXPECT_EQ(in->keypair, nullptr);
  EXPECT_EQ(in->counter, 9u);
}

// Helper that builds a container of n elements, each with its own buffer whose first byte holds
// the element's index, so buffers can be told apart later.
QueueOutboundElementsContainer* containerWithPackets(DevicePools& pools, int n) {
  auto* c = pools.GetOutboundElementsContainer();
  for (int i = 0; i < n; i++) {
    auto* e = pools.GetOutboundElement();
    e->buffer = pools.GetMessageBuffer();
    (*e->buffer)[0] = static_cast<uint8_t>(i);
    c->elems.push_back(e);
  }
  return c;
}

TEST_F(PoolsTest, FlushOfEmptyQueueReturnsAtOnce) {
  base::BoundedQueue<QueueOutboundElementsContainer*> q(8);
  flushOutboundQueue(q, pools);
  EXPECT_EQ(q.Len(), 0u);
}

TEST_F(PoolsTest, FlushWaitsForTheWorkerStillSealing) {
  base::BoundedQueue<QueueOutboundElementsContainer*> q(8);
  auto* c = containerWithPackets(pools, 3);
  std::set<MessageBuffer*> buffers;
  for (auto* e : c->elems) buffers.insert(e->buffer);
  c->mutex.Lock();
  ASSERT_TRUE(q.TrySend(c));

  std::atomic<bool> workerDone{false};
  // The flag is set before the unlock, so it can only read false if flush took the container
  // without waiting for the lock.
  std::thread worker([&] {
    workerDone = true;
    c->mutex.Unlock();
  });
  flushOutboundQueue(q, pools);
  EXPECT_TRUE(workerDone) << "flush returned before the worker let go of the container";
  worker.join();
  EXPECT_EQ(q.Len(), 0u);
  std::set<MessageBuffer*> returned;
  // Taking as many buffers as were queued must yield exactly the flushed ones.
  for (size_t i = 0; i < buffers.size(); i++) returned.insert(pools.GetMessageBuffer());
  EXPECT_EQ(returned, buffers) << "buffers went back to the pool";
  for (auto* b : returned) pools.PutMessageBuffer(b);
}

TEST_F(PoolsTest, AutodrainingQueueFlushesWhenDestroyed) {
  MessageBuffer* buffer;
  {
    auto q = newAutodrainingInboundQueue(pools);
    auto* c = pools.GetInboundElementsContainer();
    auto* e = pools.GetInboundElement();
    e->buffer = buffer = pools.GetMessageBuffer();
    c->elems.push_back(e);
    ASSERT_TRUE(q->c.TrySend(c));
  }
  // The queue's destruction at the end of the scope flushed the container, so the buffer is back
  // at the top of the free list.
  EXPECT_EQ(pools.GetMessageBuffer(), buffer);
  pools.PutMessageBuffer(buffer);
}

TEST_F(PoolsTest, SequentialConsumerKeepsProductionOrder) {
  // Producer -> peer queue and device queue; workers finish in reverse order;
  // the sequential routine must still see production order.
  constexpr int n = 16;
  base::BoundedQueue<QueueOutboundElementsContainer*> peerQueue(n), deviceQueue(n);
  for (int i = 0; i < n; i++) {
    auto* c = containerWithPackets(pools, 1);
    (*c->elems[0]->buffer)[0] = static_cast<uint8_t>(i);
    c->mutex.Lock();
    ASSERT_TRUE(peerQueue.TrySend(c));
    ASSERT_TRUE(deviceQueue.TrySend(c));
  }
  peerQueue.Close();

  std::vector<int> order;
  std::thread sequential([&] {
    // Lock waits for each container's worker in queue order, so the recorded order follows the
    // queue, not the order in which workers unlock.
    while (auto c = peerQueue.Receive()) {
      (*c)->mutex.Lock();
      order.push_back((*(*c)->elems[0]->buffer)[0]);
      for (auto* e : (*c)->elems) {
        pools.PutMessageBuffer(e->buffer);
        pools.PutOutboundElement(e);
      }
      pools.PutOutboundElementsContainer(*c);
    }
  });
  std::vector<QueueOutboundElementsContainer*> taken;
  while (auto c = deviceQueue.TryReceive()) taken.push_back(*c);
  std::vector<std::thread> workers;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    // Unlocks run from the last container to the first, so later batches are released before
    // earlier ones.
    workers.emplace_back([c = *it] { c->mutex.Unlock(); });
  }
  for (auto& w : workers) w.join();
  sequential.join();
  ASSERT_EQ(order.size(), size_t{n});
  for (int i = 0; i < n; i++) EXPECT_EQ(order[i], i);
}

TEST(DeviceQueueTest, ClosesWhenTheLastWriterLeavesAndStillDelivers) {
  auto q = newHandshakeQueue();
  // The device's own share makes 1, so the count reaches 3 and the queue closes on the third Done.
  q->wg.Add(2);  // two producers
  QueueHandshakeElement first, second;
  first.msgType = 1;
  second.msgType = 2;
  ASSERT_TRUE(q->c.TrySend(first));
  q->wg.Done();  // the device lets go
  q->wg.Done();  // one producer leaves
  ASSERT_TRUE(q->c.TrySend(second)) << "open while a producer remains";
  q->wg.Done();
  auto a = q->c.Receive();
  auto b = q->c.Receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->msgType, 1u);
  EXPECT_EQ(b->msgType, 2u);
  // Receive on a closed queue still returns what was queued, then nothing.
  EXPECT_FALSE(q->c.Receive()) << "closed and drained";
}

}  // namespace
}  // namespace orvane::device
