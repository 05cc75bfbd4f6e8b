/*
 * Exercises MemoryBind and MemoryNetwork: first the shared BindContract suite runs over memory
 * binds, then tests check what only this bind offers: ports, loss and overflow, hooks, capture,
 * roaming, marks and concurrency. Each test builds its own MemoryNetwork and binds, opens them
 * with OpenOne, sends with SendText (one datagram per string), and reads back through Slots or
 * ReceiveTexts. Results are checked against the bind's Stats counters and its capture log. Error
 * values are tested as booleans throughout: ASSERT_FALSE or EXPECT_FALSE on an Error means the
 * call succeeded.
 */
#include "testing/memory_bind.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/bind_contract.h"

namespace orvane::testing {
namespace {

// Every payload in these tests is far smaller than this, so each fits one slot whole.
constexpr size_t kMaxMessageSize = 2016;

// The parse result is dereferenced unchecked, so callers pass only well-formed literals.
base::Addr Ip(std::string_view s) { return *base::Addr::Parse(s); }
base::AddrPort At(std::string_view s) { return *base::AddrPort::Parse(s); }

// Bytes and Text convert byte for byte, so payloads can be compared as plain strings.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Receive buffers of the device's size, `n` slots.
struct Slots {
  // bufs are spans into storage, so storage must never be resized after construction; sizes start
  // at -1 and Got is only meaningful for slots a receive call filled.
  explicit Slots(size_t n) : storage(n), sizes(n, -1), eps(n) {
    for (auto& s : storage) {
      bufs.emplace_back(s);
    }
  }
  // Hands over every slot at once; the receive function reports in n how many it filled, from slot
  // 0 on.
  conn::IOResult Receive(const conn::ReceiveFunc& fn) { return fn(bufs, sizes, eps); }
  std::string Got(size_t i) const { return Text(std::span(storage[i]).first(static_cast<size_t>(sizes[i]))); }

  std::vector<std::array<uint8_t, kMaxMessageSize>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
  std::vector<std::shared_ptr<conn::Endpoint>> eps;
};

// owned keeps the bytes alive for the whole Send call; the order of texts is the order of
// datagrams.
base::Error SendText(MemoryBind& from, conn::Endpoint& to, std::vector<std::string> texts) {
  std::vector<std::vector<uint8_t>> owned;
  for (const auto& t : texts) {
    owned.push_back(Bytes(t));
  }
  std::vector<std::span<const uint8_t>> bufs(owned.begin(), owned.end());
  return from.Send(bufs, to);
}

// at(0) rather than [0], so an empty function list throws instead of reading past the end.
conn::ReceiveFunc OpenOne(MemoryBind& b, uint16_t port) {
  auto r = b.Open(port);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->recvFns.size(), 1u);
  return r->recvFns.at(0);
}

// Everything one bind receives, one datagram per call.
std::vector<std::string> ReceiveTexts(const conn::ReceiveFunc& fn, size_t count) {
  // Reads through a single slot until `count` texts are in; on an error it stops early, so the
  // result comes up short and the caller's comparison fails.
  std::vector<std::string> out;
  Slots s(1);
  while (out.size() < count) {
    conn::IOResult r = s.Receive(fn);
    EXPECT_FALSE(r.err) << r.err.Text();
    if (r.err) break;
    out.push_back(s.Got(0));
  }
  return out;
}

// Each bind of the network at an address of its own, reporting `batchSize`.
class MemoryBindNetwork final : public BindNetwork {
 public:
  explicit MemoryBindNetwork(int batchSize) : batchSize_(batchSize) {}
  std::unique_ptr<conn::Bind> NewBind() override {
    auto b = std::make_unique<MemoryBind>(net_, base::Addr::From4({10, 0, 0, ++last_}));
    b->SetBatchSize(batchSize_);
    return b;
  }
  std::vector<base::Addr> ReceivesAt(conn::Bind& bind) override {
    // The reference cast throws std::bad_cast for a bind that is not a MemoryBind; only binds from
    // NewBind come here.
    return {dynamic_cast<MemoryBind&>(bind).LocalAddr().Addr()};
  }

 private:
  const int batchSize_;
  MemoryNetwork net_;
  uint8_t last_ = 0;
};

// The contract runs twice, with BatchSize reporting 1 and 8.
INSTANTIATE_TEST_SUITE_P(
    Memory, BindContract,
    ::testing::Values(BindTarget{"OneAtATime", [] { return std::make_unique<MemoryBindNetwork>(1); }},
                      BindTarget{"Batches", [] { return std::make_unique<MemoryBindNetwork>(8); }}),
    BindTargetName);

TEST(MemoryBindTest, ClosingLeavesTheNetworkAndReopeningReturnsToIt) {
  MemoryNetwork net;
  MemoryBind a(net, Ip("10.0.0.1"));
  MemoryBind b(net, Ip("10.0.0.2"));
  (void)OpenOne(a, 0);
  (void)OpenOne(b, 51820);
  EXPECT_TRUE(net.IsOpen(At("10.0.0.2:51820")));
  EXPECT_FALSE(b.Close());
  EXPECT_FALSE(b.IsOpen());
  EXPECT_FALSE(net.IsOpen(At("10.0.0.2:51820")));

  // Datagrams sent while it was away are lost; the new function gets later ones.
  MemoryEndpoint toB(At("10.0.0.2:51820"));
  ASSERT_FALSE(SendText(a, toB, {"lost"}));
  conn::ReceiveFunc fresh = OpenOne(b, 51820);
  ASSERT_FALSE(SendText(a, toB, {"x"}));
  EXPECT_EQ(ReceiveTexts(fresh, 1), std::vector<std::string>{"x"});
  // Only "lost" counts; "x" reached the reopened inbox.
  EXPECT_EQ(a.Stats().lost, 1u);
}

TEST(MemoryBindTest, OpenRefusesATakenPortOfTheSameAddress) {
  MemoryNetwork net;
  MemoryBind a(net, Ip("10.0.0.1"));
  MemoryBind b(net, Ip("10.0.0.1"));
  MemoryBind elsewhere(net, Ip("10.0.0.9"));
  (void)OpenOne(a, 51820);

  auto taken = b.Open(51820);
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().Is(ErrAddrInUse));
  EXPECT_FALSE(b.IsOpen());

  EXPECT_EQ(elsewhere.Open(51820)->selectedPort, 51820) << "the same port on another address is free";
  ASSERT_FALSE(a.Close());
  // b's refused Open left it closed, so it may Open again once a has detached.
  EXPECT_EQ(b.Open(51820)->selectedPort, 51820) << "a closed bind gives its port back";
}

TEST(MemoryBindTest, PortZeroPicksDistinctFreePorts) {
  MemoryNetwork net;
  MemoryBind fixed(net, Ip("10.0.0.1"));
  (void)OpenOne(fixed, MemoryNetwork::FirstEphemeralPort);
  std::vector<std::unique_ptr<MemoryBind>> binds;
  // fixed already holds FirstEphemeralPort and it is seeded into the set, so Open(0) must skip it
  // rather than hand out 40000 again.
  std::set<uint16_t> ports{MemoryNetwork::FirstEphemeralPort};
  for (int i = 0; i < 4; ++i) {
    binds.push_back(std::make_unique<MemoryBind>(net, Ip("10.0.0.1")));
    auto r = binds.back()->Open(0);
    ASSERT_TRUE(r.ok());
    EXPECT_GE(r->selectedPort, MemoryNetwork::FirstEphemeralPort);
    EXPECT_EQ(binds.back()->LocalAddr().Port(), r->selectedPort);
    EXPECT_TRUE(ports.insert(r->selectedPort).second) << r->selectedPort;
  }
}

TEST(MemoryBindTest, UndeliverableDatagramsVanishLikeUdp) {
  MemoryNetwork net;
  MemoryBind a(net, Ip("10.0.0.1"));
  // Capacity 2: of "1", "2", "3" the third finds the inbox full.
  MemoryBind b(net, Ip("10.0.0.2"), /*inboxCapacity=*/2);
  (void)OpenOne(a, 0);
  conn::ReceiveFunc recvB = OpenOne(b, 51820);

  MemoryEndpoint nobody(At("10.0.0.3:51820"));
  EXPECT_FALSE(SendText(a, nobody, {"lost"}));
  MemoryEndpoint toB(b.LocalAddr());
  EXPECT_FALSE(SendText(a, toB, {"1", "2", "3"}));

  EXPECT_EQ(ReceiveTexts(recvB, 2), (std::vector<std::string>{"1", "2"}));
  MemoryBind::Counters sent = a.Stats();
  // Trace: "lost" has no route (lost 1), "1" and "2" are delivered, "3" overflows (lost 2, b's
  // overflowed 1); 1 + 3 = 4 sent.
  EXPECT_EQ(sent.sent, 4u);
  EXPECT_EQ(sent.delivered, 2u);
  EXPECT_EQ(sent.lost, 2u);
  MemoryBind::Counters got = b.Stats();
  EXPECT_EQ(got.received, 2u);
  EXPECT_EQ(got.overflowed, 1u);
}

TEST(MemoryBindTest, ReceiveFillsSeveralSlotsWithoutWaitingForMore) {
  MemoryNetwork net;
  MemoryBind a(net, Ip("10.0.0.1"));
  MemoryBind b(net, Ip("10.0.0.2"));
  b.SetBatchSize(8);
  EXPECT_EQ(b.BatchSize(), 8);
  (void)OpenOne(a, 0);
  conn::ReceiveFunc recv = OpenOne(b, 51820);
  MemoryEndpoint toB(b.LocalAddr());
  ASSERT_FALSE(SendText(a, toB, {"a", "bb", "ccc", "dddd", "eeeee"}));

  Slots three(3);
  // b reports a batch size of 8, yet three slots get three datagrams.
  ASSERT_EQ(three.Receive(recv).n, 3);
  EXPECT_EQ(three.Got(0), "a");
  EXPECT_EQ(three.Got(2), "ccc");
  Slots eight(8);
  conn::IOResult r = eight.Receive(recv);
  // Only two remain, and the call returns them without waiting to fill eight slots; each slot's
  // endpoint names the sender's local address.
  ASSERT_EQ(r.n, 2);
  EXPECT_EQ(eight.Got(0), "dddd");
  EXPECT_EQ(eight.sizes[1], 5);
  EXPECT_EQ(eight.eps[1]->DstToString(), a.LocalAddr().String());
}

// Four datagrams "0".."3" from a to b through `hook`; what b then holds.
struct HookCase {
  const char* name;
  MemoryBind::Hook hook;
  std::vector<std::string> want;
  struct {
    // Counts are a's sending-side counters; want is the order b reads.
    uint64_t sent, delivered, dropped, duplicated, held;
  } counts;
};

TEST(MemoryBindTest, HookDropsDuplicatesAndHoldsBack) {
  using V = MemoryBind::Verdict;
  // Reads the single digit of the one-byte payloads "0".."3".
  auto odd = [](const Datagram& d) { return (d.bytes[0] - '0') % 2 == 1; };
  const HookCase cases[] = {
      {"drop odd", [&](Datagram& d) { return odd(d) ? V::Drop : V::Deliver; }, {"0", "2"}, {4, 2, 2, 0, 0}},
      {"duplicate odd", [&](Datagram& d) { return odd(d) ? V::Duplicate : V::Deliver; },
       {"0", "1", "1", "2", "3", "3"}, {4, 6, 0, 2, 0}},
      // Held datagrams are released after the others: reordering.
      {"hold even",
       [&](Datagram& d) { return odd(d) ? V::Deliver : V::Hold; },
       {"1", "3", "0", "2"}, {4, 4, 0, 0, 2}},
      {"rewrite",
       [](Datagram& d) {
         // The hook runs after capture, so b gets "0!" while Sent() still shows "0".
         d.bytes.push_back('!');
         return V::Deliver;
       },
       {"0!", "1!", "2!", "3!"}, {4, 4, 0, 0, 0}},
  };
  // A fresh network and fresh binds per case, so counters and logs start at zero.
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryNetwork net;
    MemoryBind a(net, Ip("10.0.0.1"));
    MemoryBind b(net, Ip("10.0.0.2"));
    (void)OpenOne(a, 0);
    conn::ReceiveFunc recv = OpenOne(b, 51820);
    a.SetHook(c.hook);
    MemoryEndpoint toB(b.LocalAddr());
    // Two Send calls of two datagrams each; in the capture log their call field tells the batches
    // apart.
    ASSERT_FALSE(SendText(a, toB, {"0", "1"}));
    ASSERT_FALSE(SendText(a, toB, {"2", "3"}));
    EXPECT_EQ(a.HeldCount(), c.counts.held);
    // ReleaseHeld returns how many it delivered: 2 for "hold even", 0 elsewhere. For "hold even",
    // 1 and 3 were delivered at send time and 0, 2 follow in hold order, so delivered still ends
    // at 4.
    EXPECT_EQ(a.ReleaseHeld(), c.counts.held);
    EXPECT_EQ(a.HeldCount(), 0u);

    // "duplicate odd" trace: 1 and 3 each arrive twice back to back, 6 delivered, 2 extra copies.
    EXPECT_EQ(ReceiveTexts(recv, c.want.size()), c.want);
    const MemoryBind::Counters got = a.Stats();
    EXPECT_EQ(got.sent, c.counts.sent);
    EXPECT_EQ(got.delivered, c.counts.delivered);
    EXPECT_EQ(got.dropped, c.counts.dropped);
    EXPECT_EQ(got.duplicated, c.counts.duplicated);
    EXPECT_EQ(got.held, c.counts.held);
    // The capture log holds what was sent, whatever the hook made of it.
    std::vector<std::string> captured;
    for (const Datagram& d : a.Sent()) {
      captured.push_back(Text(d.bytes));
      EXPECT_EQ(d.source, a.LocalAddr());
      EXPECT_EQ(d.destination, b.LocalAddr());
    }
    EXPECT_EQ(captured, (std::vector<std::string>{"0", "1", "2", "3"}));
  }
}

TEST(MemoryBindTest, ClearingTheHookRestoresDelivery) {
  MemoryNetwork net;
  MemoryBind a(net, Ip("10.0.0.1"));
  MemoryBind b(net, Ip("10.0.0.2"));
  (void)OpenOne(a, 0);
  conn::ReceiveFunc recv = OpenOne(b, 51820);
  MemoryEndpoint toB(b.LocalAddr());
  // Every datagram is dropped until the hook is cleared, so "kept" is the only text b can read.
  a.SetHook([](Datagram&) { return MemoryBind::Verdict::Drop; });
  ASSERT_FALSE(SendText(a, toB, {"dropped"}));
  a.SetHook(nullptr);
  ASSERT_FALSE(SendText(a, toB, {"kept"}));
  EXPECT_EQ(ReceiveTexts(recv, 1), std::vector<std::string>{"kept"});
}

TEST(MemoryBindTest, CaptureLogCanBeAwaitedAndCleared) {
  MemoryNetwork net;
  MemoryBind a(net, Ip("10.0.0.1"));
  (void)OpenOne(a, 0);
  // Nobody is open here: every datagram is lost, yet still logged, since capture happens before
  // delivery.
  MemoryEndpoint nowhere(At("10.0.0.2:51820"));
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(SendText(a, nowhere, {std::string(static_cast<size_t>(i) + 1, 'x')}));
    }
  });
  // Blocks until the sender thread's three datagrams are logged; lengths 1, 2, 3 mark their order,
  // so sent[2] has 3 bytes.
  EXPECT_TRUE(a.WaitForSent(3));
  sender.join();
  std::vector<Datagram> sent = a.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].bytes.size(), 3u);
  a.ClearSent();
  EXPECT_TRUE(a.Sent().empty());
  // Nothing is sent after ClearSent, so a 1 ms wait times out and returns false.
  EXPECT_FALSE(a.WaitForSent(1, std::chrono::milliseconds(1)));
}

TEST(MemoryBindTest, RoamingChangesTheSourceTheReceiverSees) {
  MemoryNetwork net;
  MemoryBind client(net, Ip("10.0.0.1"));
  MemoryBind server(net, Ip("10.0.0.2"));
  MemoryBind squatter(net, Ip("10.0.0.7"));
  conn::ReceiveFunc toClient = OpenOne(client, 40100);
  conn::ReceiveFunc toServer = OpenOne(server, 51820);
  (void)OpenOne(squatter, 40100);
  MemoryEndpoint serverEp(server.LocalAddr());

  Slots s(1);
  ASSERT_FALSE(SendText(client, serverEp, {"before"}));
  ASSERT_EQ(s.Receive(toServer).n, 1);
  std::shared_ptr<conn::Endpoint> oldClient = s.eps[0];
  EXPECT_EQ(oldClient->DstToString(), "10.0.0.1:40100");

  EXPECT_TRUE(client.SetLocalAddr(At("10.0.0.7:40100")).Is(ErrAddrInUse));
  // Moving while open re-attaches at once: the old address is free at once and the next datagram
  // carries the new source.
  ASSERT_FALSE(client.SetLocalAddr(At("192.168.1.5:40200")));
  EXPECT_FALSE(net.IsOpen(At("10.0.0.1:40100")));
  ASSERT_FALSE(SendText(client, serverEp, {"after"}));
  ASSERT_EQ(s.Receive(toServer).n, 1);
  EXPECT_EQ(s.Got(0), "after");
  std::shared_ptr<conn::Endpoint> newClient = s.eps[0];
  EXPECT_EQ(newClient->DstToString(), "192.168.1.5:40200");

  // Replies to the old address are lost; the same receive function gets the new ones.
  ASSERT_FALSE(SendText(server, *oldClient, {"stale"}));
  ASSERT_FALSE(SendText(server, *newClient, {"fresh"}));
  EXPECT_EQ(ReceiveTexts(toClient, 1), std::vector<std::string>{"fresh"});
  EXPECT_EQ(server.Stats().lost, 1u);
}

TEST(MemoryEndpointTest, CountsClearSrcAndBindRecordsTheMark) {
  MemoryEndpoint ep(At("1.2.3.4:51820"));
  ep.ClearSrc();
  ep.ClearSrc();
  EXPECT_EQ(ep.ClearSrcCalls(), 2);
  // No local source is ever remembered.
  EXPECT_FALSE(ep.SrcIP().IsValid());
  EXPECT_EQ(ep.SrcToString(), "");
  MemoryNetwork net;
  MemoryBind b(net, Ip("10.0.0.1"));
  // SetMark only records the value, which Mark reads back.
  EXPECT_FALSE(b.SetMark(0x51820));
  EXPECT_EQ(b.Mark(), 0x51820u);
}

// Senders on several threads keep their own order while the receiver reads
// in batches; then Close lands while sends are still in flight.
TEST(MemoryBindTest, ConcurrentSendersReceiverAndClose) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 400;
  MemoryNetwork net;
  MemoryBind server(net, Ip("10.0.0.100"));
  conn::ReceiveFunc recv = OpenOne(server, 51820);
  MemoryEndpoint toServer(server.LocalAddr());
  std::vector<std::unique_ptr<MemoryBind>> clients;
  for (int i = 0; i < kSenders; ++i) {
    clients.push_back(std::make_unique<MemoryBind>(net, Ip("10.0.0." + std::to_string(i + 1))));
    (void)OpenOne(*clients.back(), 0);
  }

  auto runSenders = [&](int perSender, std::vector<std::thread>& threads) {
    for (int i = 0; i < kSenders; ++i) {
      threads.emplace_back([&, i, perSender] {
        for (int seq = 0; seq < perSender; ++seq) {
          // Sender index in byte 0, then the raw int sequence number; the receiver decodes with
          // the same memcpy.
          uint8_t msg[5] = {static_cast<uint8_t>(i)};
          std::memcpy(msg + 1, &seq, sizeof seq);
          std::span<const uint8_t> one[1] = {msg};
          base::Error err = clients[static_cast<size_t>(i)]->Send(one, toServer);
          // In the second round Send may race with Close, so ErrNetClosed is accepted as well as
          // success.
          EXPECT_TRUE(!err || err.Is(conn::ErrNetClosed)) << err.Text();
        }
      });
    }
  };

  // next[i] is the sequence expected next from sender i; each sender sends in turn on one thread,
  // so its datagrams must arrive in order.
  std::vector<int> next(kSenders, 0);
  std::thread receiver([&] {
    Slots s(8);
    int total = 0;
    // 4 x 400 = 1600 datagrams, under the default inbox capacity of 4096, so none overflows even
    // if this reader falls behind, and the count ends at exactly 1600.
    while (total < kSenders * kPerSender) {
      conn::IOResult r = s.Receive(recv);
      ASSERT_FALSE(r.err) << r.err.Text();
      for (int k = 0; k < r.n; ++k) {
        const auto& buf = s.storage[static_cast<size_t>(k)];
        int seq;
        std::memcpy(&seq, buf.data() + 1, sizeof seq);
        EXPECT_EQ(seq, next[buf[0]]++) << "sender " << int(buf[0]);
        // The source endpoint's address identifies the sender: sender i is at 10.0.0.(i+1).
        EXPECT_EQ(s.eps[static_cast<size_t>(k)]->DstIP(), Ip("10.0.0." + std::to_string(buf[0] + 1)));
      }
      total += r.n;
    }
  });
  std::vector<std::thread> senders;
  runSenders(kPerSender, senders);
  for (auto& t : senders) t.join();
  receiver.join();
  EXPECT_EQ(server.Stats().received, static_cast<uint64_t>(kSenders * kPerSender));

  // Second round: close the server and one client while everyone is busy.
  std::atomic<int> received{0};
  conn::IOResult last;
  std::thread drainer([&] {
    Slots s(4);
    for (;;) {
      // Reads until a receive call reports an error; closing the server produces it.
      last = s.Receive(recv);
      if (last.err) return;
      received += last.n;
    }
  });
  senders.clear();
  // Clearing the log makes WaitForSent count only second-round sends, so the closes below land
  // about halfway through client 0's run.
  clients[0]->ClearSent();
  runSenders(kPerSender, senders);
  ASSERT_TRUE(clients[0]->WaitForSent(kPerSender / 2));
  EXPECT_FALSE(server.Close());
  // Its remaining Sends fail with ErrNetClosed, which the sender threads accept.
  EXPECT_FALSE(clients[1]->Close());
  for (auto& t : senders) t.join();
  drainer.join();
  EXPECT_TRUE(last.err.Is(conn::ErrNetClosed));
  // Only an upper bound: datagrams sent after the server closed are lost.
  EXPECT_LE(received.load(), kSenders * kPerSender);
}

}  // namespace
}  // namespace orvane::testing
