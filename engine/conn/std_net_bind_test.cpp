/*
 * Tests StdNetBind against the shared bind contract on loopback, then on its own behaviour: port
 * sharing across families, closed errors, endpoint parsing and bytes, batching and endpoint reuse.
 * Most cases use real loopback sockets; FakeSystem goes through the ListenFunc seam to inject
 * address-in-use and family-not-supported failures and to count and record the listen calls.
 * LoopbackPair and BindSlots set up two open binds and caller receive slots for the batch tests,
 * with a watchdog closing the binds so a lost datagram ends a blocked receive instead of hanging.
 */
#include "engine/conn/std_net_bind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "testing/bind_contract.h"
#include "testing/watchdog.h"

namespace orvane::conn {
namespace {

using testing::BindContract;

// Sockets on the loopback addresses of this host.
class LoopbackNetwork final : public testing::BindNetwork {
 public:
  // An empty string means the contract cases can run; the test probes by opening, and at once
  // discarding, an IPv6 socket.
  std::string Unavailable() override {
    // The one-family fallback has its own case below (WorksWithOneFamilyMissing).
    return UdpSocket::Listen(Family::IPv6, 0, 0).ok() ? "" : "this host has no IPv6";
  }
  std::unique_ptr<Bind> NewBind() override { return std::make_unique<StdNetBind>(); }
  // Both loopback addresses, since the bind receives through one socket per family.
  std::vector<base::Addr> ReceivesAt(Bind&) override {
    return {*base::Addr::Parse("127.0.0.1"), *base::Addr::Parse("::1")};
  }
};

INSTANTIATE_TEST_SUITE_P(StdNetBind, BindContract,
                         ::testing::Values(testing::BindTarget{
                             "Loopback", [] { return std::make_unique<LoopbackNetwork>(); }}),
                         testing::BindTargetName);

// The spans point into `texts`, which outlives the Send call here.
base::Error sendText(StdNetBind& bind, Endpoint& to, const std::vector<std::string>& texts) {
  std::vector<std::span<const uint8_t>> bufs;
  for (const std::string& t : texts) {
    bufs.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  }
  return bind.Send(bufs, to);
}

// A parse failure is recorded as a non-fatal failure and yields null.
std::shared_ptr<Endpoint> endpoint(StdNetBind& bind, const std::string& s) {
  auto ep = bind.ParseEndpoint(s);
  EXPECT_TRUE(ep.ok()) << s;
  return ep.ok() ? *ep : nullptr;
}

// If either family could listen on the port, the two sockets would not share it; after Close both
// families must be able to take it again.
TEST(StdNetBindTest, HoldsItsPortInBothFamiliesUntilClosed) {
  StdNetBind bind;
  auto open = bind.Open(0);
  ASSERT_TRUE(open.ok()) << open.error().Text();
  ASSERT_EQ(open->recvFns.size(), 2u);
  EXPECT_EQ(open->recvFns[0].PrettyName(), "v4");
  EXPECT_EQ(open->recvFns[1].PrettyName(), "v6");
  const uint16_t port = open->selectedPort;
  for (Family f : {Family::IPv4, Family::IPv6}) {
    auto other = UdpSocket::Listen(f, port, 0);
    ASSERT_FALSE(other.ok()) << "port " << port << " is free in one family";
    EXPECT_TRUE(other.error().Is(ErrAddrInUse)) << other.error().Text();
  }
  EXPECT_FALSE(bind.Close());
  for (Family f : {Family::IPv4, Family::IPv6}) {
    EXPECT_TRUE(UdpSocket::Listen(f, port, 0).ok()) << "Close left the port bound";
  }
}

TEST(StdNetBindTest, TheClosedErrorIsAPermanentNetError) {
  StdNetBind bind;
  auto open = bind.Open(0);
  ASSERT_TRUE(open.ok());
  ASSERT_FALSE(bind.Close());
  std::vector<uint8_t> storage(2016);
  const std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(storage)};
  std::array<int, 1> sizes{};
  std::array<std::shared_ptr<Endpoint>, 1> eps{};
  // recvFns[0] is the IPv4 receive function; after Close it must return the closed error at once
  // instead of blocking.
  const IOResult r = open->recvFns[0](bufs, sizes, eps);
  ASSERT_TRUE(r.err.Is(ErrNetClosed)) << r.err.Text();
  const NetError* ne = r.err.As<NetError>();
  ASSERT_NE(ne, nullptr);
  EXPECT_FALSE(ne->Temporary());
  // The op names the read, the family and the wildcard local address.
  EXPECT_EQ(ne->Op().rfind("read udp4 0.0.0.0:", 0), 0u) << ne->Op();
}

TEST(StdNetBindTest, AnIPv4MappedEndpointIsReached) {
  StdNetBind a;
  StdNetBind b;
  auto openA = a.Open(0);
  auto openB = b.Open(0);
  ASSERT_TRUE(openA.ok() && openB.ok());
  testing::Watchdog dog([&] { (void)b.Close(); });
  // ParseEndpoint unmaps the address, so a sends from its IPv4 socket and the datagram arrives at
  // b's IPv4 receive function.
  ASSERT_FALSE(sendText(a, *endpoint(a, "[::ffff:127.0.0.1]:" + std::to_string(openB->selectedPort)), {"mapped"}));
  std::vector<uint8_t> storage(2016);
  const std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(storage)};
  std::array<int, 1> sizes{};
  std::array<std::shared_ptr<Endpoint>, 1> eps{};
  const IOResult r = openB->recvFns[0](bufs, sizes, eps);  // the IPv4 socket's
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(std::string(storage.begin(), storage.begin() + sizes[0]), "mapped");
}

TEST(StdNetBindTest, EmptyDatagramLeavesTheEndpointSlotAlone) {
  StdNetBind a;
  StdNetBind b;
  auto openA = a.Open(0);
  auto openB = b.Open(0);
  ASSERT_TRUE(openA.ok() && openB.ok());
  StdNetEndpoint toB(base::AddrPort(*base::Addr::Parse("127.0.0.1"), openB->selectedPort));
  ASSERT_FALSE(sendText(a, toB, {""}));

  std::vector<uint8_t> storage(2016);
  const std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(storage)};
  // -1 and the marker endpoint show whether the receive wrote each slot: the size must become 0
  // while the endpoint slot keeps the marker.
  std::array<int, 1> sizes{-1};
  auto marker = std::make_shared<StdNetEndpoint>(base::AddrPort());
  std::array<std::shared_ptr<Endpoint>, 1> eps{marker};
  IOResult r = openB->recvFns[0](bufs, sizes, eps);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 1);
  EXPECT_EQ(sizes[0], 0);
  EXPECT_EQ(eps[0], marker);
}

TEST(StdNetBindTest, OpenOnAPortInUseFails) {
  // IPv4 taken: the first socket already fails.
  auto v4 = UdpSocket::Listen(Family::IPv4, 0, 0);
  ASSERT_TRUE(v4.ok());
  StdNetBind bind;
  // The port is busy for IPv4, so Open fails on its first listen and the NetError from
  // UdpSocket::Listen comes back unchanged.
  auto open = bind.Open((*v4)->LocalPort());
  ASSERT_FALSE(open.ok());
  EXPECT_TRUE(open.error().Is(ErrAddrInUse)) << open.error().Text();
  EXPECT_NE(open.error().As<NetError>(), nullptr);

  // IPv6 taken on a requested port: no retry, and the IPv4 socket is let go.
  auto v6 = UdpSocket::Listen(Family::IPv6, 0, 0);
  ASSERT_TRUE(v6.ok());
  const uint16_t port = (*v6)->LocalPort();
  // A nonzero port is never retried, so the IPv6 clash is returned at once after the IPv4 socket
  // on that port is closed.
  open = bind.Open(port);
  ASSERT_FALSE(open.ok());
  EXPECT_TRUE(open.error().Is(ErrAddrInUse)) << open.error().Text();
  EXPECT_TRUE(UdpSocket::Listen(Family::IPv4, port, 0).ok()) << "IPv4 socket left open";
  EXPECT_TRUE(bind.Open(0).ok()) << "a failed Open must leave the bind closed";
}
// A system seam: IPv6 fails with `v6Error` for the first `v6Failures` calls.
struct FakeSystem {
  // `v6Failures` < 0 fails every IPv6 call.
  FakeSystem(base::Error v4Error, base::Error v6Error, int v6Failures = -1)
      : v4Error(std::move(v4Error)), v6Error(std::move(v6Error)), v6Failures(v6Failures) {}

  const base::Error v4Error;
  const base::Error v6Error;
  const int v6Failures;
  // Counters and ports recorded for assertions: v4Ports holds only ports of IPv4 sockets that
  // opened, v6Requested every port IPv6 asked for.
  int v4Calls = 0;
  int v6Calls = 0;
  std::vector<uint16_t> v4Ports;
  std::vector<uint16_t> v6Requested;

  // The lambda captures `this`, so each FakeSystem is declared before its bind and outlives it.
  StdNetBind::ListenFunc Listen() {
    return [this](Family f, uint16_t port) -> base::Result<std::unique_ptr<UdpSocket>> {
      if (f == Family::IPv4) {
        ++v4Calls;
        if (v4Error) return v4Error;
        auto s = UdpSocket::Listen(f, port, StdNetBind::socketBufferSize);
        if (s.ok()) v4Ports.push_back((*s)->LocalPort());
        return s;
      }
      ++v6Calls;
      v6Requested.push_back(port);
      // With v6Failures 3, calls 1 to 3 fail and call 4 reaches the real system.
      if (v6Error && (v6Failures < 0 || v6Calls <= v6Failures)) return v6Error;
      return UdpSocket::Listen(f, port, StdNetBind::socketBufferSize);
    };
  }
};

TEST(StdNetBindTest, PortZeroRetriesWhenIPv6ClashesThenGivesUp) {
  const base::Error inUse = NetError::Make("listen udp6", ErrAddrInUse, false);
  {
    FakeSystem sys({}, inUse, 3);
    StdNetBind bind(sys.Listen());
    auto open = bind.Open(0);
    ASSERT_TRUE(open.ok()) << open.error().Text();
    // Three failed rounds plus the successful one make four IPv4 listens.
    EXPECT_EQ(sys.v4Calls, 4);
    EXPECT_EQ(sys.v6Requested.back(), sys.v4Ports.back()) << "IPv6 must ask for the IPv4 socket's port";
    EXPECT_EQ(open->selectedPort, sys.v4Ports.back());
    // The IPv4 sockets of the failed rounds were closed.
    for (size_t i = 0; i + 1 < sys.v4Ports.size(); ++i) {
      // A failed round's port may be handed out again to the final socket, which still holds it,
      // so that port is skipped.
      if (sys.v4Ports[i] == sys.v4Ports.back()) continue;
      EXPECT_TRUE(UdpSocket::Listen(Family::IPv4, sys.v4Ports[i], 0).ok()) << sys.v4Ports[i];
    }
  }
  {
    FakeSystem sys({}, inUse);
    StdNetBind bind(sys.Listen());
    auto open = bind.Open(0);
    ASSERT_FALSE(open.ok());
    EXPECT_TRUE(open.error().Is(ErrAddrInUse));
    // One first attempt plus 100 retries.
    EXPECT_EQ(sys.v6Calls, 101);
    EXPECT_TRUE(bind.Open(0).error().Is(ErrAddrInUse)) << "the bind must stay closed";
  }
  {
    FakeSystem sys({}, inUse);
    StdNetBind bind(sys.Listen());
    auto open = bind.Open(51820);
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(sys.v6Calls, 1) << "a requested port is never retried";
  }
}

TEST(StdNetBindTest, WorksWithOneFamilyMissing) {
  const base::Error noFamily = NetError::Make("listen", ErrAddrFamilyNotSupported, false);
  {
    FakeSystem sys({}, noFamily);
    StdNetBind bind(sys.Listen());
    auto open = bind.Open(0);
    ASSERT_TRUE(open.ok()) << open.error().Text();
    ASSERT_EQ(open->recvFns.size(), 1u);
    EXPECT_EQ(open->recvFns[0].PrettyName(), "v4");
    // IPv4 opened alone, yet the reported port is 0 because it comes from the IPv6 socket.
    EXPECT_EQ(open->selectedPort, 0) << "the port reported is the IPv6 socket's";
    EXPECT_TRUE(sendText(bind, *endpoint(bind, "[::1]:9"), {"x"}).Is(ErrAddrFamilyNotSupported));
    // An IPv4-mapped endpoint is unmapped when parsed and goes out over IPv4.
    EXPECT_FALSE(sendText(bind, *endpoint(bind, "[::ffff:127.0.0.1]:9"), {"x"}));
  }
  {
    FakeSystem sys(noFamily, {});
    StdNetBind bind(sys.Listen());
    auto open = bind.Open(0);
    ASSERT_TRUE(open.ok()) << open.error().Text();
    ASSERT_EQ(open->recvFns.size(), 1u);
    EXPECT_EQ(open->recvFns[0].PrettyName(), "v6");
    EXPECT_NE(open->selectedPort, 0);
    EXPECT_TRUE(sendText(bind, *endpoint(bind, "127.0.0.1:9"), {"x"}).Is(ErrAddrFamilyNotSupported));
  }
  {
    FakeSystem sys(noFamily, noFamily);
    StdNetBind bind(sys.Listen());
    EXPECT_TRUE(bind.Open(0).error().Is(ErrAddrFamilyNotSupported));
  }
  {
    // Any other IPv4 failure ends Open before IPv6 is tried.
    FakeSystem sys(base::Error::New("permission denied"), {});
    StdNetBind bind(sys.Listen());
    EXPECT_TRUE(bind.Open(0).error().Is(sys.v4Error));
    EXPECT_EQ(sys.v6Calls, 0);
  }
}

TEST(StdNetBindTest, ZonesKeepTheirTextAndBytesAndMappedAddressesAreUnmapped) {
  struct Case {
    const char* in;
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"[fe80::1%lo]:1", "[fe80::1%lo]:1",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 'l', 'o', 0x01, 0x00}},
      {"[fe80::1%12]:1", "[fe80::1%12]:1",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, '1', '2', 0x01, 0x00}},
      // The IPv6 socket is IPv6-only: a mapped address would never arrive.
      {"[::ffff:192.0.2.1]:7", "192.0.2.1:7", {0xc0, 0x00, 0x02, 0x01, 0x07, 0x00}},
  };
  StdNetBind bind;
  for (const Case& c : cases) {
    auto ep = bind.ParseEndpoint(c.in);
    ASSERT_TRUE(ep.ok()) << c.in << ": " << ep.error().Text();
    EXPECT_EQ((*ep)->DstToString(), c.text);
    const EndpointBytes b = (*ep)->DstToBytes();
    EXPECT_EQ(std::vector<uint8_t>(b.View().begin(), b.View().end()), c.bytes) << c.in;
  }
  EXPECT_FALSE(bind.SetMark(42)) << "marks are accepted and have no effect";
}

// Two binds open on IPv4 loopback, a's endpoint for b, and a watchdog that
// closes both if a datagram goes missing.
struct LoopbackPair {
  StdNetBind a;
  StdNetBind b;
  Bind::OpenResult openA;
  Bind::OpenResult openB;
  std::shared_ptr<Endpoint> toB;
  // Declared after a and b, so it is built after them and destroyed before them; its closure never
  // reaches a destroyed bind.
  testing::Watchdog dog{[this] {
    (void)a.Close();
    (void)b.Close();
  }};

  LoopbackPair() {
    auto ra = a.Open(0);
    auto rb = b.Open(0);
    EXPECT_TRUE(ra.ok() && rb.ok());
    // On failure toB stays null, which the tests assert against before sending.
    if (!ra.ok() || !rb.ok()) return;
    openA = *ra;
    openB = *rb;
    toB = endpoint(a, "127.0.0.1:" + std::to_string(openB.selectedPort));
  }
};

// Receive slots of the device's buffer size.
struct BindSlots {
  // Sizes start at -1 so a slot the receive did not write stays visible.
  explicit BindSlots(size_t n) : storage(n, std::vector<uint8_t>(2016)), sizes(n, -1), eps(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  IOResult Receive(const ReceiveFunc& fn) { return fn(bufs, sizes, eps); }
  std::string Text(size_t i) const { return std::string(storage[i].begin(), storage[i].begin() + sizes[i]); }

  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
  std::vector<std::shared_ptr<Endpoint>> eps;
};

// The next `count` datagrams' texts, `slots` at a time.
std::vector<std::string> receiveTexts(const ReceiveFunc& fn, size_t count, size_t slots) {
  std::vector<std::string> out;
  BindSlots s(slots);
  while (out.size() < count) {
    const IOResult r = s.Receive(fn);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_GE(r.n, 1);
    // The count is bounded by both the caller's slots and the socket's batch size; on Winsock
    // every receive gives one.
    EXPECT_LE(static_cast<size_t>(r.n), std::min(slots, UdpSocket::BatchSize()));
    // Stopping on an error or an empty result keeps the loop from spinning forever.
    if (r.err || r.n < 1) break;
    for (size_t i = 0; i < static_cast<size_t>(r.n); ++i) out.push_back(s.Text(i));
  }
  return out;
}

TEST(StdNetBindTest, AnyNumberOfSlotsReceivesABatchWholeAndInOrder) {
  // More datagrams than one system call moves, so that both ends go round.
  constexpr size_t count = 200;
  std::vector<std::string> batch;
  for (size_t i = 0; i < count; ++i) batch.push_back("datagram " + std::to_string(i));
  // Slot counts below, at and above 128, and 200 datagrams, so both sending and receiving need
  // several rounds.
  for (size_t slots : {size_t{1}, size_t{3}, size_t{128}, size_t{300}}) {
    SCOPED_TRACE("slots " + std::to_string(slots));
    LoopbackPair p;
    ASSERT_NE(p.toB, nullptr);
    ASSERT_FALSE(sendText(p.a, *p.toB, batch));
    EXPECT_EQ(receiveTexts(p.openB.recvFns[0], count, slots), batch);
  }
}

TEST(StdNetBindTest, ADatagramThatFailsStopsTheBatchThere) {
  LoopbackPair p;
  ASSERT_NE(p.toB, nullptr);
  // Too long for any IPv4 datagram: the system refuses it, not the ones
  // before it.
  const std::string tooLong(70000, 'x');
  const base::Error err = sendText(p.a, *p.toB, {"first", "second", tooLong, "never"});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrNetClosed)) << err.Text();
  ASSERT_FALSE(sendText(p.a, *p.toB, {"after"}));
  // "after" arriving third shows "never" was not sent once the batch stopped at the long datagram.
  EXPECT_EQ(receiveTexts(p.openB.recvFns[0], 3, 128), (std::vector<std::string>{"first", "second", "after"}));
}

TEST(StdNetBindTest, ASlotKeepsItsEndpointWhileTheSenderStaysTheSame) {
  LoopbackPair p;
  StdNetBind c;
  auto openC = c.Open(0);
  ASSERT_TRUE(openC.ok() && p.toB != nullptr);
  // Parsed on c, so c sends to b from a third port.
  auto fromC = endpoint(c, p.toB->DstToString());
  BindSlots s(1);
  ASSERT_FALSE(sendText(p.a, *p.toB, {"a1", "a2"}));
  ASSERT_EQ(s.Receive(p.openB.recvFns[0]).n, 1);
  const std::shared_ptr<Endpoint> first = s.eps[0];
  ASSERT_EQ(s.Receive(p.openB.recvFns[0]).n, 1);
  // Same sender, so receiveBatch kept the slot's endpoint object instead of allocating a new one.
  EXPECT_EQ(s.eps[0], first);
  ASSERT_FALSE(sendText(c, *fromC, {"c1"}));
  ASSERT_EQ(s.Receive(p.openB.recvFns[0]).n, 1);
  // A new sender replaces the slot's endpoint with one for c's address.
  EXPECT_NE(s.eps[0], first);
  EXPECT_EQ(s.eps[0]->DstToString(), "127.0.0.1:" + std::to_string(openC->selectedPort));
}

}  // namespace
}  // namespace orvane::conn
