#include "engine/conn/std_net_bind.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/mutex.h"
#include "testing/watchdog.h"

namespace orvane::conn {
namespace {

using namespace std::chrono_literals;

// Closes the bind if the test is still running at the deadline, so that a
// lost datagram fails the test instead of hanging it.
struct Received {
  IOResult result;
  std::vector<uint8_t> bytes;
  std::shared_ptr<Endpoint> from;
};

Received receiveOne(const ReceiveFunc& fn) {
  std::vector<uint8_t> storage(2016);
  const std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(storage)};
  std::array<int, 1> sizes{};
  std::array<std::shared_ptr<Endpoint>, 1> eps{};
  Received r;
  r.result = fn(bufs, sizes, eps);
  if (!r.result.err && r.result.n == 1) {
    r.bytes.assign(storage.begin(), storage.begin() + sizes[0]);
    r.from = eps[0];
  }
  return r;
}

base::Error sendText(StdNetBind& bind, Endpoint& to, const std::vector<std::string>& texts) {
  std::vector<std::span<const uint8_t>> bufs;
  for (const std::string& t : texts) {
    bufs.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  }
  return bind.Send(bufs, to);
}

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::shared_ptr<Endpoint> endpoint(StdNetBind& bind, const std::string& s) {
  auto ep = bind.ParseEndpoint(s);
  EXPECT_TRUE(ep.ok()) << s;
  return ep.ok() ? *ep : nullptr;
}

TEST(StdNetBindTest, OpenOnPortZeroBindsBothFamiliesToOnePort) {
  StdNetBind bind;
  auto open = bind.Open(0);
  ASSERT_TRUE(open.ok()) << open.error().Text();
  ASSERT_EQ(open->recvFns.size(), 2u);
  EXPECT_EQ(open->recvFns[0].PrettyName(), "v4");
  EXPECT_EQ(open->recvFns[1].PrettyName(), "v6");
  const uint16_t port = open->selectedPort;
  ASSERT_NE(port, 0);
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

TEST(StdNetBindTest, ExchangesDatagramsOverBothFamilies) {
  struct Case {
    const char* loopback;
    size_t fn;
  } cases[] = {{"127.0.0.1", 0}, {"::1", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loopback);
    StdNetBind a;
    StdNetBind b;
    auto openA = a.Open(0);
    auto openB = b.Open(0);
    ASSERT_TRUE(openA.ok() && openB.ok());
    testing::Watchdog dog([&] {
      (void)a.Close();
      (void)b.Close();
    });
    const base::Addr lo = *base::Addr::Parse(c.loopback);
    StdNetEndpoint toB(base::AddrPort(lo, openB->selectedPort));
    ASSERT_FALSE(sendText(a, toB, {"ping"}));

    Received atB = receiveOne(openB->recvFns[c.fn]);
    ASSERT_FALSE(atB.result.err) << atB.result.err.Text();
    ASSERT_EQ(atB.result.n, 1);
    EXPECT_EQ(text(atB.bytes), "ping");
    ASSERT_NE(atB.from, nullptr);
    EXPECT_EQ(atB.from->DstToString(), base::AddrPort(lo, openA->selectedPort).String());
    EXPECT_EQ(atB.from->DstIP(), lo);

    // The sender's endpoint as received is good for the reply.
    ASSERT_FALSE(sendText(b, *atB.from, {"pong"}));
    Received atA = receiveOne(openA->recvFns[c.fn]);
    ASSERT_FALSE(atA.result.err) << atA.result.err.Text();
    EXPECT_EQ(text(atA.bytes), "pong");
  }
}

TEST(StdNetBindTest, AnIPv4MappedEndpointIsReached) {
  StdNetBind a;
  StdNetBind b;
  auto openA = a.Open(0);
  auto openB = b.Open(0);
  ASSERT_TRUE(openA.ok() && openB.ok());
  testing::Watchdog dog([&] {
    (void)a.Close();
    (void)b.Close();
  });
  auto toB = endpoint(a, "[::ffff:127.0.0.1]:" + std::to_string(openB->selectedPort));
  ASSERT_FALSE(sendText(a, *toB, {"mapped"}));
  Received atB = receiveOne(openB->recvFns[0]);
  ASSERT_FALSE(atB.result.err) << atB.result.err.Text();
  EXPECT_EQ(text(atB.bytes), "mapped");
}

TEST(StdNetBindTest, SendsALongBatchInOrder) {
  // More than one 128-slot message vector: a junk train has no upper bound.
  constexpr int count = 150;
  StdNetBind a;
  StdNetBind b;
  auto openA = a.Open(0);
  auto openB = b.Open(0);
  ASSERT_TRUE(openA.ok() && openB.ok());
  testing::Watchdog dog([&] { (void)b.Close(); });

  std::vector<std::string> batch;
  for (int i = 0; i < count; ++i) {
    batch.push_back("datagram " + std::to_string(i));
  }
  StdNetEndpoint toB(base::AddrPort(*base::Addr::Parse("127.0.0.1"), openB->selectedPort));
  ASSERT_FALSE(sendText(a, toB, batch));
  for (int i = 0; i < count; ++i) {
    Received r = receiveOne(openB->recvFns[0]);
    ASSERT_FALSE(r.result.err) << r.result.err.Text();
    ASSERT_EQ(text(r.bytes), batch[static_cast<size_t>(i)]);
  }
}

TEST(StdNetBindTest, EmptyDatagramLeavesTheEndpointSlotAlone) {
  StdNetBind a;
  StdNetBind b;
  auto openA = a.Open(0);
  auto openB = b.Open(0);
  ASSERT_TRUE(openA.ok() && openB.ok());
  testing::Watchdog dog([&] { (void)b.Close(); });
  StdNetEndpoint toB(base::AddrPort(*base::Addr::Parse("127.0.0.1"), openB->selectedPort));
  ASSERT_FALSE(sendText(a, toB, {""}));

  std::vector<uint8_t> storage(2016);
  const std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(storage)};
  std::array<int, 1> sizes{-1};
  auto marker = std::make_shared<StdNetEndpoint>(base::AddrPort());
  std::array<std::shared_ptr<Endpoint>, 1> eps{marker};
  IOResult r = openB->recvFns[0](bufs, sizes, eps);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 1);
  EXPECT_EQ(sizes[0], 0);
  EXPECT_EQ(eps[0], marker);
}

TEST(StdNetBindTest, CloseUnblocksBlockedReceivers) {
  StdNetBind bind;
  auto open = bind.Open(0);
  ASSERT_TRUE(open.ok());
  std::vector<ReceiveFunc> fns = open->recvFns;
  ASSERT_EQ(fns.size(), 2u);

  std::atomic<int> started{0};
  std::vector<IOResult> results(fns.size());
  std::vector<std::thread> receivers;
  base::Mutex mu;
  base::CondVar cv;
  for (size_t i = 0; i < fns.size(); ++i) {
    receivers.emplace_back([&, i] {
      {
        base::MutexLock l(mu);
        started.fetch_add(1);
        cv.SignalAll();
      }
      results[i] = receiveOne(fns[i]).result;
    });
  }
  {
    base::MutexLock l(mu);
    while (started.load() < static_cast<int>(fns.size())) cv.Wait(mu);
  }
  EXPECT_FALSE(bind.Close());
  for (std::thread& t : receivers) t.join();
  for (const IOResult& r : results) {
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(r.err.Is(ErrNetClosed)) << r.err.Text();
    const NetError* ne = r.err.As<NetError>();
    ASSERT_NE(ne, nullptr);
    EXPECT_FALSE(ne->Temporary());
  }

  // The old functions stay closed, even after the bind is opened again.
  EXPECT_FALSE(bind.Close());
  ASSERT_TRUE(bind.Open(0).ok());
  EXPECT_TRUE(receiveOne(fns[0]).result.err.Is(ErrNetClosed));
  EXPECT_FALSE(bind.Close());
}

TEST(StdNetBindTest, OpenTwiceFailsAndCloseIsSafeAnyTime) {
  StdNetBind bind;
  EXPECT_FALSE(bind.Close()) << "closing a bind never opened";
  ASSERT_TRUE(bind.Open(0).ok());
  auto again = bind.Open(0);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrBindAlreadyOpen));
  EXPECT_EQ(again.error().Text(), "bind is already open");
  EXPECT_FALSE(bind.Close());
  EXPECT_FALSE(bind.Close());
  EXPECT_TRUE(bind.Open(0).ok());
}

TEST(StdNetBindTest, OpenOnAPortInUseFails) {
  // IPv4 taken: the first socket already fails.
  auto v4 = UdpSocket::Listen(Family::IPv4, 0, 0);
  ASSERT_TRUE(v4.ok());
  StdNetBind bind;
  auto open = bind.Open((*v4)->LocalPort());
  ASSERT_FALSE(open.ok());
  EXPECT_TRUE(open.error().Is(ErrAddrInUse)) << open.error().Text();
  EXPECT_NE(open.error().As<NetError>(), nullptr);

  // IPv6 taken on a requested port: no retry, and the IPv4 socket is let go.
  auto v6 = UdpSocket::Listen(Family::IPv6, 0, 0);
  ASSERT_TRUE(v6.ok());
  const uint16_t port = (*v6)->LocalPort();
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
  int v4Calls = 0;
  int v6Calls = 0;
  std::vector<uint16_t> v4Ports;
  std::vector<uint16_t> v6Requested;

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
    EXPECT_EQ(sys.v4Calls, 4);
    EXPECT_EQ(sys.v6Requested.back(), sys.v4Ports.back()) << "IPv6 must ask for the IPv4 socket's port";
    EXPECT_EQ(open->selectedPort, sys.v4Ports.back());
    // The IPv4 sockets of the failed rounds were closed.
    for (size_t i = 0; i + 1 < sys.v4Ports.size(); ++i) {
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

TEST(StdNetBindTest, ParseEndpointAndTextForms) {
  StdNetBind bind;
  struct Good {
    const char* in;
    const char* text;
  } good[] = {
      {"192.0.2.1:80", "192.0.2.1:80"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"[fe80::1%eth0]:1", "[fe80::1%eth0]:1"},
      // Unmapped: the IPv6 socket is IPv6-only.
      {"[::ffff:192.0.2.1]:7", "192.0.2.1:7"},
  };
  for (const Good& g : good) {
    auto ep = bind.ParseEndpoint(g.in);
    ASSERT_TRUE(ep.ok()) << g.in << ": " << ep.error().Text();
    EXPECT_EQ((*ep)->DstToString(), g.text);
    EXPECT_NE(dynamic_cast<StdNetEndpoint*>(ep->get()), nullptr);
  }
  for (const char* bad : {"", "192.0.2.1", "2001:db8::1:80", "[2001:db8::1]", "192.0.2.1:65536", "host:80",
                          "192.0.2.256:1", "[::1:80"}) {
    EXPECT_FALSE(bind.ParseEndpoint(bad).ok()) << bad;
  }
}

TEST(StdNetBindTest, DstToBytesIsAddressZoneThenPortLittleEndian) {
  struct Case {
    const char* in;
    std::vector<uint8_t> want;
  } cases[] = {
      {"192.0.2.1:80", {0xc0, 0x00, 0x02, 0x01, 0x50, 0x00}},
      {"[2001:db8::1]:258", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x01}},
      {"[fe80::1%lo]:1", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 'l', 'o', 0x01, 0x00}},
  };
  StdNetBind bind;
  for (const Case& c : cases) {
    auto ep = bind.ParseEndpoint(c.in);
    ASSERT_TRUE(ep.ok()) << c.in;
    const EndpointBytes b = (*ep)->DstToBytes();
    EXPECT_EQ(std::vector<uint8_t>(b.View().begin(), b.View().end()), c.want) << c.in;
  }
}

class ForeignEndpoint : public Endpoint {
 public:
  void ClearSrc() override {}
  base::Addr DstIP() const override { return *base::Addr::Parse("127.0.0.1"); }
  EndpointBytes DstToBytes() const override { return {}; }
  std::string DstToString() const override { return "127.0.0.1:9"; }
  base::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }
};

TEST(StdNetBindTest, SendRefusesForeignEndpointsAndNeedsAnOpenSocket) {
  StdNetBind bind;
  ForeignEndpoint foreign;
  StdNetEndpoint local(base::AddrPort(*base::Addr::Parse("127.0.0.1"), 9));
  EXPECT_TRUE(sendText(bind, local, {"x"}).Is(ErrAddrFamilyNotSupported)) << "not open";
  ASSERT_TRUE(bind.Open(0).ok());
  EXPECT_TRUE(sendText(bind, foreign, {"x"}).Is(ErrWrongEndpointType));
  EXPECT_FALSE(sendText(bind, local, {"x"}));
  EXPECT_FALSE(bind.SetMark(42));
}

TEST(StdNetBindTest, SendAndCloseFromManyThreads) {
  StdNetBind a;
  StdNetBind b;
  auto openA = a.Open(0);
  auto openB = b.Open(0);
  ASSERT_TRUE(openA.ok() && openB.ok());
  StdNetEndpoint toB(base::AddrPort(*base::Addr::Parse("127.0.0.1"), openB->selectedPort));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        base::Error err = sendText(a, toB, {"load"});
        if (err) {
          EXPECT_TRUE(err.Is(ErrNetClosed) || err.Is(ErrAddrFamilyNotSupported)) << err.Text();
          return;
        }
      }
    });
  }
  std::thread receiver([&] {
    for (;;) {
      Received r = receiveOne(openB->recvFns[0]);
      if (r.result.err) {
        EXPECT_TRUE(r.result.err.Is(ErrNetClosed)) << r.result.err.Text();
        return;
      }
    }
  });
  // Close only once traffic is flowing.
  Received first = receiveOne(openB->recvFns[0]);
  EXPECT_FALSE(first.result.err);
  EXPECT_FALSE(b.Close());
  receiver.join();
  EXPECT_FALSE(a.Close());
  stop.store(true);
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace orvane::conn
