/*
 * Runs one shared set of gtest cases against any transport's conn::Bind, chosen by a BindTarget
 * whose factory builds a BindNetwork. SetUp makes that network and skips the case when it gives a
 * reason it cannot run. Each case opens binds on any port through openBind, learns where they
 * receive from ReceivesAt, sends with sendAll through an endpoint parsed by the sending bind, and
 * reads back through receive, which fills Slots sized to the device's buffer. A Watchdog from
 * closeOnExpiry closes the binds if a datagram never arrives, so a blocked receive fails instead
 * of hanging.
 */
#include "testing/bind_contract.h"

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/notification.h"
#include "testing/watchdog.h"

namespace orvane::testing {

void BindContract::SetUp() {
  net_ = GetParam().makeNetwork();
  // An empty reason means the host can run the suite; any other text becomes the skip message.
  if (std::string why = net_->Unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
}

namespace {

// The device's receive buffer size.
constexpr size_t kMaxMessageSize = 2016;

// A bind opened on any port, and where it receives.
struct Opened {
  std::unique_ptr<conn::Bind> bind;
  conn::Bind::OpenResult open;
  // Addresses from ReceivesAt, index-aligned with open.recvFns; left empty when Open failed.
  std::vector<base::Addr> at;
  // Whether Open worked and gave one receive function per address.
  bool ok = false;

  // Pairs address i with the port Open selected; i is not checked against at.size().
  [[nodiscard]] base::AddrPort Where(size_t i) const { return base::AddrPort(at[i], open.selectedPort); }
  [[nodiscard]] const conn::ReceiveFunc& Fn(size_t i) const { return open.recvFns[i]; }
};

Opened openBind(BindNetwork& net) {
  Opened o;
  o.bind = net.NewBind();
  // Port 0 asks the transport to choose a port, which comes back as selectedPort.
  auto open = o.bind->Open(0);
  EXPECT_TRUE(open.ok()) << open.error().Text();
  // On failure ok stays false, so the caller's ASSERT_TRUE stops the case.
  if (!open.ok()) return o;
  o.open = *open;
  o.at = net.ReceivesAt(*o.bind);
  EXPECT_EQ(o.open.recvFns.size(), o.at.size()) << "one receive function per address";
  // Needs at least one address, so index 0 and the per-address loops have something to use.
  o.ok = !o.at.empty() && o.open.recvFns.size() == o.at.size();
  return o;
}

std::shared_ptr<conn::Endpoint> endpointTo(conn::Bind& bind, const base::AddrPort& to) {
  // The sending bind parses the endpoint, so Send later sees an endpoint of its own type;
  // AddrPort::String gives the text form ParseEndpoint must accept.
  auto ep = bind.ParseEndpoint(to.String());
  EXPECT_TRUE(ep.ok()) << to.String() << ": " << ep.error().Text();
  // nullptr on failure, which callers check with ASSERT_NE.
  return ep.ok() ? *ep : nullptr;
}

using Datagrams = std::vector<std::vector<uint8_t>>;

base::Error sendAll(conn::Bind& from, conn::Endpoint& to, const Datagrams& datagrams) {
  // Each vector converts to a read-only span over its bytes; the datagrams belong to the caller
  // and outlive the call.
  std::vector<std::span<const uint8_t>> bufs(datagrams.begin(), datagrams.end());
  return from.Send(bufs, to);
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> pattern(size_t size, size_t seed) {
  std::vector<uint8_t> out(size);
  // Byte i is seed + 7i modulo 256: seed 1 gives 1, 8, 15, ...; a different seed shifts every
  // byte, so payloads of different seeds differ.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

struct Received {
  std::vector<uint8_t> bytes;
  std::shared_ptr<conn::Endpoint> from;
};

// Receive buffers of the device's size.
struct Slots {
  // One kMaxMessageSize buffer per slot; sizes start at -1 so an entry left unset stands out. The
  // spans in bufs point into storage, which is never resized afterwards.
  explicit Slots(size_t n) : storage(n, std::vector<uint8_t>(kMaxMessageSize)), sizes(n, -1), eps(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  // A receive fills the first r.n entries of bufs, sizes and eps.
  conn::IOResult Receive(const conn::ReceiveFunc& fn) { return fn(bufs, sizes, eps); }

  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
  std::vector<std::shared_ptr<conn::Endpoint>> eps;
};

// The next `count` datagrams at `fn`, read `batch` slots at a time; fewer
// (and a failure) when a receive fails.
std::vector<Received> receive(const conn::ReceiveFunc& fn, size_t count, int batch = 1) {
  std::vector<Received> out;
  Slots s(static_cast<size_t>(batch));
  while (out.size() < count) {
    conn::IOResult r = s.Receive(fn);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_GE(r.n, 1);
    EXPECT_LE(r.n, batch);
    // Stops at the first failure, so a bind closed by the watchdog ends the loop instead of
    // spinning; the caller then sees fewer results than asked for.
    if (r.err || r.n < 1) break;
    for (size_t k = 0; k < static_cast<size_t>(r.n); ++k) {
      // Copied out, trimmed to the reported size, because the next Receive reuses the same slots.
      out.push_back({{s.storage[k].begin(), s.storage[k].begin() + s.sizes[k]}, s.eps[k]});
    }
  }
  return out;
}

// Closes the binds if a datagram is lost, so that the blocked receive
// returns and the test fails instead of hanging.
Watchdog closeOnExpiry(std::initializer_list<conn::Bind*> binds) {
  // The pointers are copied into the lambda because the initializer_list's array ends with this
  // call; Close's error is ignored, as a bind may already be closed.
  return Watchdog([list = std::vector<conn::Bind*>(binds)] {
    for (conn::Bind* b : list) (void)b->Close();
  });
}

TEST_P(BindContract, OpenOnAnyPortReceivesAtThatPortInEveryFamily) {
  Opened a = openBind(*net_);
  Opened b = openBind(*net_);
  ASSERT_TRUE(a.ok && b.ok);
  // Declared after the binds, so it is destroyed before them and its callback never sees a
  // destroyed bind.
  Watchdog dog = closeOnExpiry({a.bind.get(), b.bind.get()});
  EXPECT_GE(b.bind->BatchSize(), 1);
  // Where builds the peer's address from selectedPort, so Open must report the real port, not 0.
  EXPECT_NE(b.open.selectedPort, 0);
  for (size_t i = 0; i < b.at.size(); ++i) {
    SCOPED_TRACE(b.Where(i).String());
    auto to = endpointTo(*a.bind, b.Where(i));
    ASSERT_NE(to, nullptr);
    ASSERT_FALSE(sendAll(*a.bind, *to, {bytes("hello")}));
    std::vector<Received> got = receive(b.Fn(i), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, bytes("hello"));
    ASSERT_NE(got[0].from, nullptr);
    // The sender seen by b is a's receiving address at a's selected port, which assumes index i
    // names the same family on both binds.
    EXPECT_EQ(got[0].from->DstToString(), a.Where(i).String());
    EXPECT_EQ(got[0].from->DstIP(), a.at[i]);
  }
}

TEST_P(BindContract, OpenTwiceFailsAndCloseIsHarmlessAtAnyTime) {
  std::unique_ptr<conn::Bind> bind = net_->NewBind();
  // Close on a bind never opened returns no error.
  EXPECT_FALSE(bind->Close()) << "closing a bind never opened";
  ASSERT_TRUE(bind->Open(0).ok());
  auto again = bind->Open(0);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(conn::ErrBindAlreadyOpen)) << again.error().Text();
  EXPECT_FALSE(bind->Close());
  // A second Close is a no-op as well.
  EXPECT_FALSE(bind->Close());
  // A closed bind can be opened again.
  auto reopened = bind->Open(0);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Text();
  EXPECT_FALSE(reopened->recvFns.empty());
  EXPECT_FALSE(bind->Close());
}

TEST_P(BindContract, CloseEndsBlockedReceivesWithTheClosedError) {
  Opened b = openBind(*net_);
  ASSERT_TRUE(b.ok);
  Watchdog dog = closeOnExpiry({b.bind.get()});
  const size_t n = b.open.recvFns.size();
  std::vector<conn::IOResult> results(n);
  // std::deque holds n default-constructed notifications at fixed addresses, so the references
  // threads take stay valid.
  std::deque<base::Notification> started(n);
  std::vector<std::thread> receivers;
  for (size_t i = 0; i < n; ++i) {
    receivers.emplace_back([&, i] {
      // Notify comes just before Receive, so Close may land before the thread blocks; the receive
      // must report closed either way.
      started[i].Notify();
      results[i] = Slots(1).Receive(b.Fn(i));
    });
  }
  for (auto& s : started) s.WaitForNotification();
  EXPECT_FALSE(b.bind->Close());
  for (std::thread& t : receivers) t.join();
  for (const conn::IOResult& r : results) {
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(r.err.Is(conn::ErrNetClosed)) << r.err.Text();
  }

  // Functions of an earlier opening stay closed once the bind is open again.
  ASSERT_TRUE(b.bind->Open(0).ok());
  for (size_t i = 0; i < n; ++i) {
    // The new Open started a new generation, so the old functions report closed at once instead of
    // blocking.
    EXPECT_TRUE(Slots(1).Receive(b.Fn(i)).err.Is(conn::ErrNetClosed));
  }
  EXPECT_FALSE(b.bind->Close());
}

TEST_P(BindContract, DatagramsOfEverySizeGoThereAndBack) {
  Opened a = openBind(*net_);
  Opened b = openBind(*net_);
  ASSERT_TRUE(a.ok && b.ok);
  Watchdog dog = closeOnExpiry({a.bind.get(), b.bind.get()});
  for (size_t i = 0; i < b.at.size(); ++i) {
    // From a single byte up to the device's full buffer; anything longer would be cut by Slots.
    for (size_t size : {size_t{1}, size_t{148}, size_t{1280}, kMaxMessageSize}) {
      SCOPED_TRACE(b.Where(i).String() + " size " + std::to_string(size));
      auto to = endpointTo(*a.bind, b.Where(i));
      ASSERT_NE(to, nullptr);
      // Seed i gives each address its own payload.
      const std::vector<uint8_t> there = pattern(size, i);
      ASSERT_FALSE(sendAll(*a.bind, *to, {there}));
      std::vector<Received> got = receive(b.Fn(i), 1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].bytes, there);

      // The sender as received is the endpoint to answer.
      const std::vector<uint8_t> back = pattern(size, i + 1);
      // got[0].from was made by b's receive, so it is an endpoint b may send to.
      ASSERT_FALSE(sendAll(*b.bind, *got[0].from, {back}));
      got = receive(a.Fn(i), 1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].bytes, back);
    }
  }
}

TEST_P(BindContract, ABatchArrivesWholeAndInOrder) {
  // More than one batch of the portable transport's slots: a junk train has
  // no upper bound.
  constexpr size_t count = conn::IdealBatchSize + 22;
  Opened a = openBind(*net_);
  Opened b = openBind(*net_);
  ASSERT_TRUE(a.ok && b.ok);
  Watchdog dog = closeOnExpiry({a.bind.get(), b.bind.get()});
  Datagrams batch;
  for (size_t i = 0; i < count; ++i) batch.push_back(bytes("datagram " + std::to_string(i)));
  auto to = endpointTo(*a.bind, b.Where(0));
  ASSERT_NE(to, nullptr);
  ASSERT_FALSE(sendAll(*a.bind, *to, batch));
  // Reads with b's own batch size; with count 22 above conn::IdealBatchSize, a bind whose batch
  // size is IdealBatchSize needs at least two receives.
  std::vector<Received> got = receive(b.Fn(0), count, b.bind->BatchSize());
  ASSERT_EQ(got.size(), count);
  // Order matters: datagram i carries its own index in its text.
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(got[i].bytes, batch[i]) << i;
}

TEST_P(BindContract, RunsOfOneSizeArriveAsTheyWereSent) {
  // A transport may send (and receive) a run of datagrams of one size as one
  // unit: every boundary must survive, across the runs' limits (64
  // datagrams, 64 KiB) and with a shorter datagram ending a run. Each send
  // is received before the next, so that no socket buffer has to hold more
  // than one.
  size_t seed = 0;
  // Each datagram takes the next seed, so neighbours of one size still differ and a misplaced
  // boundary shows.
  const auto run = [&seed](Datagrams& into, size_t count, size_t size) {
    for (size_t i = 0; i < count; ++i) into.push_back(pattern(size, seed++));
  };
  std::vector<Datagrams> sends(3);
  // 70 datagrams of 148 bytes pass the 64-datagram limit of a run.
  run(sends[0], 70, 148);
  // 50 × 1452 = 72600 bytes, past 64 KiB (65536), then a 100-byte datagram ends the run short.
  run(sends[1], 50, 1452);
  run(sends[1], 1, 100);
  // 34 × 2016 = 68544 bytes, past 64 KiB, followed by short runs of 1, 2 and 5 datagrams of other
  // sizes.
  run(sends[2], 34, kMaxMessageSize);
  run(sends[2], 1, 1);
  run(sends[2], 2, 1452);
  run(sends[2], 5, 64);
  Opened a = openBind(*net_);
  Opened b = openBind(*net_);
  ASSERT_TRUE(a.ok && b.ok);
  Watchdog dog = closeOnExpiry({a.bind.get(), b.bind.get()});
  for (size_t i = 0; i < b.at.size(); ++i) {
    auto to = endpointTo(*a.bind, b.Where(i));
    ASSERT_NE(to, nullptr);
    for (size_t k = 0; k < sends.size(); ++k) {
      SCOPED_TRACE(b.Where(i).String() + " send " + std::to_string(k));
      const Datagrams& batch = sends[k];
      ASSERT_FALSE(sendAll(*a.bind, *to, batch));
      // Fewer slots than a run holds, so that what arrives joined is handed
      // out over several receives.
      std::vector<Received> got = receive(b.Fn(i), batch.size(), 7);
      ASSERT_EQ(got.size(), batch.size());
      for (size_t d = 0; d < batch.size(); ++d) EXPECT_EQ(got[d].bytes, batch[d]) << d;
    }
  }
}

TEST_P(BindContract, ASendToNobodyLeavesReceivingAlone) {
  Opened a = openBind(*net_);
  Opened b = openBind(*net_);
  Opened gone = openBind(*net_);
  ASSERT_TRUE(a.ok && b.ok && gone.ok);
  // Closing gone frees its address, so nothing listens at gone.Where(i) any more.
  ASSERT_FALSE(gone.bind->Close());
  Watchdog dog = closeOnExpiry({a.bind.get(), b.bind.get()});
  for (size_t i = 0; i < a.at.size(); ++i) {
    SCOPED_TRACE(a.Where(i).String());
    // Nobody listens there any more: a UDP host answers with an ICMP
    // port-unreachable that must not surface at a's receive.
    auto nobody = endpointTo(*a.bind, gone.Where(i));
    ASSERT_NE(nobody, nullptr);
    // The send itself should not fail, but the case goes on to check receiving if it does.
    EXPECT_FALSE(sendAll(*a.bind, *nobody, {bytes("anyone?")}));
    auto toA = endpointTo(*b.bind, a.Where(i));
    ASSERT_NE(toA, nullptr);
    ASSERT_FALSE(sendAll(*b.bind, *toA, {bytes("still here")}));
    // The first result at a must be b's datagram, not an error from the unreachable port.
    std::vector<Received> got = receive(a.Fn(i), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, bytes("still here"));
  }
}

TEST_P(BindContract, ParseEndpointRoundTripsTheTextForms) {
  std::unique_ptr<conn::Bind> bind = net_->NewBind();
  for (const char* text : {"192.0.2.1:51820", "[2001:db8::1]:51820", "10.0.0.1:1"}) {
    auto ep = bind->ParseEndpoint(text);
    ASSERT_TRUE(ep.ok()) << text << ": " << ep.error().Text();
    // Formatting gives back the exact input text, so IPv6 keeps its brackets and compressed form.
    EXPECT_EQ((*ep)->DstToString(), text);
    EXPECT_EQ((*ep)->DstIP(), base::AddrPort::Parse(text)->Addr());
  }
  // Rejected: empty text, a missing port, IPv6 without brackets, port 65536, an octet of 256, a
  // host name and an unclosed bracket.
  for (const char* bad :
       {"", "192.0.2.1", "[2001:db8::1]", "2001:db8::1:80", "192.0.2.1:65536", "192.0.2.256:1", "host:80", "[::1:80"}) {
    EXPECT_FALSE(bind->ParseEndpoint(bad).ok()) << bad;
  }
}

TEST_P(BindContract, DstToBytesIsTheAddressThenThePortLittleEndian) {
  struct Case {
    const char* text;
    std::vector<uint8_t> want;
  } cases[] = {
      {"192.0.2.1:80", {0xc0, 0x00, 0x02, 0x01, 0x50, 0x00}},
      {"[2001:db8::1]:258", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x01}},
  };
  std::unique_ptr<conn::Bind> bind = net_->NewBind();
  for (const Case& c : cases) {
    auto ep = bind->ParseEndpoint(c.text);
    ASSERT_TRUE(ep.ok()) << c.text;
    const conn::EndpointBytes b = (*ep)->DstToBytes();
    // Compared as vectors, so a mismatch prints both byte lists.
    EXPECT_EQ(std::vector<uint8_t>(b.View().begin(), b.View().end()), c.want) << c.text;
  }
}

// An Endpoint the bind did not make, returning fixed values, so Send must refuse it by its type
// rather than by what it says.
class ForeignEndpoint final : public conn::Endpoint {
 public:
  void ClearSrc() override {}
  base::Addr DstIP() const override { return *base::Addr::Parse("127.0.0.1"); }
  conn::EndpointBytes DstToBytes() const override { return {}; }
  std::string DstToString() const override { return "127.0.0.1:9"; }
  base::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }
};

TEST_P(BindContract, SendNeedsAnOpenBindAndAnEndpointOfItsOwn) {
  std::unique_ptr<conn::Bind> bind = net_->NewBind();
  // Parsing works on a bind that is not yet open.
  auto to = endpointTo(*bind, *base::AddrPort::Parse("127.0.0.1:9"));
  ASSERT_NE(to, nullptr);
  base::Error err = sendAll(*bind, *to, {bytes("x")});
  EXPECT_TRUE(err.Is(conn::ErrNetClosed)) << "before Open: " << err.Text();

  ASSERT_TRUE(bind->Open(0).ok());
  ForeignEndpoint foreign;
  err = sendAll(*bind, foreign, {bytes("x")});
  EXPECT_TRUE(err.Is(conn::ErrWrongEndpointType)) << err.Text();

  ASSERT_FALSE(bind->Close());
  err = sendAll(*bind, *to, {bytes("x")});
  EXPECT_TRUE(err.Is(conn::ErrNetClosed)) << "after Close: " << err.Text();
}

// The device's shape: a receive routine, peers sending from several threads,
// and Close arriving in the middle of both.
TEST_P(BindContract, SendsReceiveAndCloseRunAtOnce) {
  Opened a = openBind(*net_);
  Opened b = openBind(*net_);
  ASSERT_TRUE(a.ok && b.ok);
  auto toB = endpointTo(*a.bind, b.Where(0));
  ASSERT_NE(toB, nullptr);

  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    // Each sender loops until a send fails; the only accepted failure is ErrNetClosed, once a is
    // closed.
    senders.emplace_back([&] {
      for (;;) {
        base::Error err = sendAll(*a.bind, *toB, {bytes("load")});
        if (err) {
          EXPECT_TRUE(err.Is(conn::ErrNetClosed)) << err.Text();
          return;
        }
      }
    });
  }
  Watchdog dog = closeOnExpiry({a.bind.get(), b.bind.get()});
  base::Notification flowing;
  conn::IOResult last;
  std::thread receiver([&] {
    // Slots of the bind's full batch size, while the senders keep datagrams arriving.
    Slots s(static_cast<size_t>(b.bind->BatchSize()));
    do {
      last = s.Receive(b.Fn(0));
      flowing.Notify();
    } while (!last.err);
  });
  // Close only once traffic flows.
  flowing.WaitForNotification();
  // Closed while the senders still send to b; their sends may keep succeeding, since only a's
  // closing ends them.
  EXPECT_FALSE(b.bind->Close());
  receiver.join();
  // The receive loop stops at its first error, which must be the close.
  EXPECT_TRUE(last.err.Is(conn::ErrNetClosed)) << last.err.Text();
  // Closing a is what stops the senders, so they are joined only afterwards.
  EXPECT_FALSE(a.bind->Close());
  for (std::thread& t : senders) t.join();
}

}  // namespace
}  // namespace orvane::testing
