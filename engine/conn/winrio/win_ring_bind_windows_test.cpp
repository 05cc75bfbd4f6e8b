#include "engine/conn/winrio/win_ring_bind.h"

#include <winsock2.h>
#include <iphlpapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/conn/default_bind.h"
#include "engine/conn/socket.h"
#include "engine/conn/std_net_bind.h"
#include "engine/conn/underlay.h"
#include "testing/bind_contract.h"
#include "testing/rio_double_windows.h"
#include "testing/wine_windows.h"
#include "testing/watchdog.h"

namespace orvane::conn {
namespace {

using ::testing::IsEmpty;
using testing::BindContract;
using testing::RioDouble;

bool hasIPv6() { return UdpSocket::Listen(Family::IPv6, 0, 0).ok(); }

// Binds over the double; when the suite is done with them, every buffer,
// queue and request they made must be gone, with no misuse on the way.
class DoubleNetwork final : public testing::BindNetwork {
 public:
  ~DoubleNetwork() override {
    EXPECT_EQ(rio_.Live(), 0) << "registered I/O left behind";
    EXPECT_THAT(rio_.Misuses(), IsEmpty());
  }
  std::string Unavailable() override { return hasIPv6() ? "" : "this host has no IPv6"; }
  std::unique_ptr<Bind> NewBind() override { return std::make_unique<WinRingBind>(rio_.Table()); }
  std::vector<base::Addr> ReceivesAt(Bind&) override {
    return {*base::Addr::Parse("127.0.0.1"), *base::Addr::Parse("::1")};
  }

 private:
  RioDouble rio_;
};

// The host's own registered I/O, where it has one (not under Wine).
class SystemNetwork final : public testing::BindNetwork {
 public:
  std::string Unavailable() override {
    if (!winrio::Initialize()) return "registered I/O is unavailable on this host";
    return hasIPv6() ? "" : "this host has no IPv6";
  }
  std::unique_ptr<Bind> NewBind() override { return std::make_unique<WinRingBind>(winrio::SystemTable()); }
  std::vector<base::Addr> ReceivesAt(Bind&) override {
    return {*base::Addr::Parse("127.0.0.1"), *base::Addr::Parse("::1")};
  }
};

INSTANTIATE_TEST_SUITE_P(
    WinRingBind, BindContract,
    ::testing::Values(testing::BindTarget{"Double", [] { return std::make_unique<DoubleNetwork>(); }},
                      testing::BindTarget{"System", [] { return std::make_unique<SystemNetwork>(); }}),
    testing::BindTargetName);

// A datagram of `size` bytes whose content names `seq`.
std::vector<uint8_t> datagram(size_t seq, size_t size = 16) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seq * 31 + i);
  std::memcpy(out.data(), &seq, std::min(size, sizeof seq));
  return out;
}

base::Error sendOne(Bind& bind, Endpoint& to, const std::vector<uint8_t>& d) {
  const std::array<std::span<const uint8_t>, 1> bufs{std::span<const uint8_t>(d)};
  return bind.Send(bufs, to);
}

class WinRingBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto open = bind_.Open(0);
    ASSERT_TRUE(open.ok()) << open.error().Text();
    open_ = *open;
    auto sink = UdpSocket::Listen(Family::IPv4, 0, 0);
    ASSERT_TRUE(sink.ok()) << sink.error().Text();
    sink_ = std::move(*sink);
    auto to = bind_.ParseEndpoint("127.0.0.1:" + std::to_string(sink_->LocalPort()));
    ASSERT_TRUE(to.ok());
    toSink_ = *to;
  }
  void TearDown() override {
    EXPECT_FALSE(bind_.Close());
    EXPECT_EQ(rio_.Live(), 0) << "registered I/O left behind";
    EXPECT_THAT(rio_.Misuses(), IsEmpty());
  }

  // Receives one datagram at the IPv4 function into `buf`.
  IOResult receiveInto(std::span<uint8_t> buf, int& size) {
    const std::array<std::span<uint8_t>, 1> bufs{buf};
    std::array<int, 1> sizes{-1};
    std::array<std::shared_ptr<Endpoint>, 1> eps{};
    IOResult r = open_.recvFns[0](bufs, sizes, eps);
    size = sizes[0];
    return r;
  }

  base::Error sendFromSink(const std::vector<uint8_t>& d) {
    return sink_->SendTo(d, base::AddrPort(*base::Addr::Parse("127.0.0.1"), open_.selectedPort));
  }

  RioDouble rio_;
  WinRingBind bind_{rio_.Table()};
  Bind::OpenResult open_;
  // A plain socket that sends to the bind and takes (without reading) what
  // the bind sends it.
  std::unique_ptr<UdpSocket> sink_;
  std::shared_ptr<Endpoint> toSink_;
};

// The pin reaches both sockets, the IPv4 one's index in network byte order
// and the IPv6 one's in host order as the system reads them back, and the
// sockets of the next Open too; 0 lifts it.
TEST_F(WinRingBindTest, SetUnderlayPinsBothSocketsNowAndAtTheNextOpen) {
  // Any interface will do: nothing is sent through the pin here.
  DWORD lo = 0;
  ASSERT_EQ(GetBestInterface(htonl(INADDR_LOOPBACK), &lo), static_cast<DWORD>(NO_ERROR));
  // IPv4 socket's, then IPv6 socket's.
  auto pinned = [this] {
    std::vector<uint32_t> out(2, ~0u);
    for (uintptr_t s : rio_.Sockets()) {
      sockaddr_storage local{};
      int len = sizeof local;
      EXPECT_EQ(::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&local), &len), 0);
      base::Result<uint32_t> index =
          PinnedInterface(static_cast<intptr_t>(s), local.ss_family == AF_INET ? Family::IPv4 : Family::IPv6);
      EXPECT_TRUE(index.ok()) << index.error().Text();
      out[local.ss_family == AF_INET ? 0 : 1] = index.ok() ? *index : ~0u;
    }
    return out;
  };
  // Wine hands the IPv6 index to Linux unconverted, where it reads as
  // network byte order: refused there, taken on Windows.
  const bool wine = testing::UnderWine();
  std::vector<uint32_t> want = {lo, lo};
  if (wine) want = {lo, 0};
  const base::Error err = bind_.SetUnderlay(lo);
  EXPECT_EQ(static_cast<bool>(err), wine) << err.Text();
  EXPECT_EQ(pinned(), want);

  ASSERT_FALSE(bind_.Close());
  auto open = bind_.Open(0);
  ASSERT_TRUE(open.ok()) << open.error().Text();
  EXPECT_EQ(pinned(), want);
  ASSERT_FALSE(bind_.SetUnderlay(0));
  EXPECT_EQ(pinned(), (std::vector<uint32_t>{0, 0}));
}

TEST_F(WinRingBindTest, ADatagramLongerThanASlotIsDroppedAndTheNextDelivered) {
  testing::Watchdog dog([&] { (void)bind_.Close(); });
  ASSERT_FALSE(sendFromSink(datagram(1, 3000)));
  ASSERT_FALSE(sendFromSink(datagram(2, 100)));
  std::vector<uint8_t> buf(4096);
  int size = 0;
  const IOResult r = receiveInto(buf, size);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(size, 100);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), datagram(2, 100));
}

TEST_F(WinRingBindTest, NothingIsCopiedFromPastTheSlotWhateverTheQueueReports) {
  testing::Watchdog dog([&] { (void)bind_.Close(); });
  rio_.InjectFault(RioDouble::Fault::OverlongReceive);
  const std::vector<uint8_t> full = datagram(7, WinRingBind::bytesPerPacket);
  ASSERT_FALSE(sendFromSink(full));
  std::vector<uint8_t> buf(4096, 0xEE);
  int size = 0;
  const IOResult r = receiveInto(buf, size);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(size, static_cast<int>(WinRingBind::bytesPerPacket));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + size), full);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + size, buf.end()), std::vector<uint8_t>(buf.size() - size, 0xEE))
      << "bytes from beyond the slot reached the caller";
}

TEST_F(WinRingBindTest, ASenderWaitsOnlyWhileEverySlotIsInFlightAndSlotsComeBack) {
  testing::Watchdog dog([&] { (void)bind_.Close(); });
  rio_.RecordSends();
  rio_.HoldSends();
  size_t seq = 0;
  for (; seq < WinRingBind::packetsPerRing; ++seq) {
    ASSERT_FALSE(sendOne(bind_, *toSink_, datagram(seq))) << seq;
  }

  std::atomic<bool> returned{false};
  base::Error lastErr;
  std::thread sender([&] {
    lastErr = sendOne(bind_, *toSink_, datagram(WinRingBind::packetsPerRing));
    returned = true;
  });
  // The sender has found the ring full and is waiting for a completion.
  rio_.AwaitNotifies(1);
  EXPECT_FALSE(returned.load());
  rio_.ReleaseSends();
  sender.join();
  ASSERT_FALSE(lastErr) << lastErr.Text();
  ++seq;

  // Reclaimed slots serve several rings' worth of further sends.
  for (; seq < 4 * WinRingBind::packetsPerRing; ++seq) {
    ASSERT_FALSE(sendOne(bind_, *toSink_, datagram(seq))) << seq;
  }
  const std::vector<std::vector<uint8_t>> sent = rio_.Sent();
  ASSERT_EQ(sent.size(), seq);
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i], datagram(i)) << "slot of datagram " << i << " was overwritten while in flight";
  }
}

TEST_F(WinRingBindTest, CloseReleasesASenderWaitingForASlot) {
  testing::Watchdog dog([&] { (void)bind_.Close(); });
  rio_.HoldSends();
  for (size_t seq = 0; seq < WinRingBind::packetsPerRing; ++seq) {
    ASSERT_FALSE(sendOne(bind_, *toSink_, datagram(seq)));
  }
  base::Error err;
  std::thread sender([&] { err = sendOne(bind_, *toSink_, datagram(0)); });
  rio_.AwaitNotifies(1);
  EXPECT_FALSE(bind_.Close());
  sender.join();
  EXPECT_TRUE(err.Is(ErrNetClosed)) << err.Text();
  // TearDown: the held sends were aborted with their socket before their
  // slots were released.
}

TEST_F(WinRingBindTest, SendRefusesWhatNoSlotHoldsAndIgnoresEndpointsOfNoFamily) {
  rio_.RecordSends();
  const std::vector<uint8_t> fits = datagram(1, WinRingBind::bytesPerPacket);
  const std::vector<uint8_t> tooLong = datagram(2, WinRingBind::bytesPerPacket + 1);
  const std::array<std::span<const uint8_t>, 2> bufs{std::span<const uint8_t>(fits), std::span<const uint8_t>(tooLong)};
  const base::Error err = bind_.Send(bufs, *toSink_);
  EXPECT_TRUE(err.Is(ErrShortBuffer)) << err.Text();
  EXPECT_EQ(rio_.Sent(), std::vector<std::vector<uint8_t>>{fits}) << "the datagram before the long one goes";

  WinRingEndpoint nobody;
  EXPECT_FALSE(bind_.Send(bufs, nobody));
  EXPECT_EQ(rio_.Sent().size(), 1u);
}

TEST_F(WinRingBindTest, AFailedOpenReleasesEverythingItMade) {
  const int before = rio_.Live();
  WinRingBind other(rio_.Table());
  // IPv4 is free on this port but IPv6 is taken: a requested port is never
  // traded for another, and the IPv4 half must go too.
  auto v6 = UdpSocket::Listen(Family::IPv6, 0, 0);
  ASSERT_TRUE(v6.ok());
  const uint16_t port = (*v6)->LocalPort();
  if (!UdpSocket::Listen(Family::IPv4, port, 0).ok()) GTEST_SKIP() << "IPv4 port " << port << " is taken";
  auto open = other.Open(port);
  ASSERT_FALSE(open.ok());
  EXPECT_TRUE(open.error().Is(ErrAddrInUse)) << open.error().Text();
  EXPECT_TRUE(UdpSocket::Listen(Family::IPv4, port, 0).ok()) << "the IPv4 socket was kept";
  EXPECT_EQ(rio_.Live(), before);
  // The IPv6 port is taken, so the requested port fails again: the failed
  // Open left the bind closed, not half open.
  open = other.Open(port);
  EXPECT_TRUE(open.error().Is(ErrAddrInUse)) << open.error().Text();
}

TEST(WinRingEndpointTest, ParsesNumericAddressesIntoTheSystemsLayout) {
  RioDouble rio;
  WinRingBind bind(rio.Table());
  struct Case {
    const char* in;
    const char* text;
    uint16_t family;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", AF_INET, {0xc0, 0x00, 0x02, 0x01, 0x6c, 0xca}},
      {"[fe80::1%12]:258", "[fe80::1%12]:258", AF_INET6,
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x01}},
      // The IPv6 socket serves IPv6 only: a mapped address goes out over IPv4.
      {"[::ffff:192.0.2.1]:7", "192.0.2.1:7", AF_INET, {0xc0, 0x00, 0x02, 0x01, 0x07, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ep = bind.ParseEndpoint(c.in);
    ASSERT_TRUE(ep.ok()) << ep.error().Text();
    const auto* w = dynamic_cast<const WinRingEndpoint*>(ep->get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Raw().family, c.family);
    EXPECT_EQ(w->DstToString(), c.text);
    const EndpointBytes b = w->DstToBytes();
    EXPECT_EQ(std::vector<uint8_t>(b.View().begin(), b.View().end()), c.bytes);
  }
  for (const char* bad : {"localhost:80", "192.0.2.1:http", "192.0.2.1:-1"}) {
    EXPECT_FALSE(bind.ParseEndpoint(bad).ok()) << bad;
  }
  const WinRingEndpoint nobody;
  EXPECT_EQ(nobody.DstToString(), "");
  EXPECT_FALSE(nobody.DstIP().IsValid());
  EXPECT_EQ(nobody.DstToBytes().len, 0);
}

// Damage only a broken system can cause stops the process rather than
// reading or handing out memory that is not a free slot.
TEST(WinRingBindDeathTest, ADamagedCompletionQueueIsFatal) {
  struct Case {
    const char* name;
    RioDouble::Fault fault;
    bool sending;
  } cases[] = {
      {"corrupt queue, receiving", RioDouble::Fault::CorruptQueue, false},
      {"corrupt queue, sending", RioDouble::Fault::CorruptQueue, true},
      {"completion for no slot", RioDouble::Fault::StrayCompletion, false},
      {"more send completions than sends", RioDouble::Fault::ExtraSendCompletion, true},
      // A later request completing first would leave the slot of the earlier
      // one, still in flight, to be handed out again.
      {"receives completed out of order", RioDouble::Fault::OutOfOrder, false},
      {"sends completed out of order", RioDouble::Fault::OutOfOrder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto provoke = [&c] {
      RioDouble rio;
      WinRingBind bind(rio.Table());
      auto open = bind.Open(0);
      auto sink = UdpSocket::Listen(Family::IPv4, 0, 0);
      auto to = bind.ParseEndpoint("127.0.0.1:" + std::to_string(sink.ok() ? (*sink)->LocalPort() : 9));
      rio.InjectFault(c.fault);
      if (!open.ok() || !sink.ok() || !to.ok()) {
        std::fputs("cannot set up\n", stderr);
      } else if (c.sending) {
        // Two completions wait together when the third send reclaims slots.
        rio.HoldSends();
        for (int i = 0; i < 2; ++i) (void)sendOne(bind, **to, datagram(i));
        rio.ReleaseSends();
        (void)sendOne(bind, **to, datagram(2));
      } else {
        const base::AddrPort self(*base::Addr::Parse("127.0.0.1"), open->selectedPort);
        for (int i = 0; i < 2; ++i) (void)(*sink)->SendTo(datagram(i), self);
        rio.AwaitCompletions(2);
        std::vector<uint8_t> buf(2016);
        const std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(buf)};
        std::array<int, 1> sizes{};
        std::array<std::shared_ptr<Endpoint>, 1> eps{};
        (void)open->recvFns[0](bufs, sizes, eps);
      }
    };
    EXPECT_DEATH(provoke(), "cq is corrupt");
  }
}

TEST(NewWinRingBindTest, GivesAWorkingTransportWithOrWithoutRegisteredIO) {
  std::unique_ptr<Bind> bind = NewWinRingBind();
  if (winrio::Initialize()) {
    EXPECT_NE(dynamic_cast<WinRingBind*>(bind.get()), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<StdNetBind*>(bind.get()), nullptr) << "no registered I/O, yet not the portable transport";
  }
  auto open = bind->Open(0);
  ASSERT_TRUE(open.ok()) << open.error().Text();
  testing::Watchdog dog([&] { (void)bind->Close(); });
  auto self = bind->ParseEndpoint("127.0.0.1:" + std::to_string(open->selectedPort));
  ASSERT_TRUE(self.ok());
  ASSERT_FALSE(sendOne(*bind, **self, datagram(5)));
  std::vector<uint8_t> buf(2016);
  const std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(buf)};
  std::array<int, 1> sizes{};
  std::array<std::shared_ptr<Endpoint>, 1> eps{};
  const IOResult r = open->recvFns[0](bufs, sizes, eps);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + sizes[0]), datagram(5));
  EXPECT_FALSE(bind->Close());
}

}  // namespace
}  // namespace orvane::conn
