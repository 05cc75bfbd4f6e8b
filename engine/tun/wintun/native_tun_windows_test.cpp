/*
 * Tests the Wintun device against wintun_double.dll, a test double reached through its own Library
 * and steered by its exported controls. The controls put packets in the receive ring, take them
 * from the send ring, shrink send room, force errors or remove the adapter. The fixture makes a
 * fresh device for each test and closes it at teardown. Standalone tests cover creation and
 * adapter removal, and WintunHost runs the same device through the shared adapter contract suite.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/windows/system_error.h"
#include "engine/tun/wintun/native_tun.h"
#include "engine/tun/wintun/wintun_test_util.h"
#include "testing/tun_contract.h"
#include "testing/watchdog.h"

namespace orvane::tun::wintun {
namespace {

// With the 2016-byte read buffer this leaves 2000 bytes of room per packet.
constexpr int offset = 16;

Library& doubleLibrary() {
  // One Library for every test, so the double is loaded once and later Loads reuse its table.
  static Library* const lib = new Library("wintun", L"wintun_double.dll");
  return *lib;
}

std::vector<uint8_t> packet(size_t size, uint8_t seed) {
  std::vector<uint8_t> p(size);
  // Byte i is seed + i modulo 256, so packets with different lengths or seeds compare unequal.
  for (size_t i = 0; i < size; i++) p[i] = static_cast<uint8_t>(seed + i);
  return p;
}

// One Read into a 2016-byte buffer at the usual offset.
std::pair<IOResult, std::vector<uint8_t>> readPacket(tun::Device& tun) {
  // Larger than the MTU but smaller than the 3000-byte packet that the truncation test injects.
  std::vector<uint8_t> storage(2016);
  const std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(storage)};
  std::array<int, 1> sizes{};
  const IOResult r = tun.Read(bufs, sizes, offset);
  std::vector<uint8_t> got;
  // Only a successful read copies out the bytes after the offset; otherwise `got` stays empty.
  if (r.n == 1) got.assign(storage.begin() + offset, storage.begin() + offset + sizes[0]);
  return {r, got};
}

// Writes `packets`, each after `offset` bytes of room.
IOResult writePackets(tun::Device& tun, const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  for (const auto& p : packets) {
    // Each buffer gets `offset` zero bytes ahead of its packet, and Write skips them.
    storage.emplace_back(offset, 0);
    storage.back().insert(storage.back().end(), p.begin(), p.end());
  }
  for (auto& s : storage) bufs.emplace_back(s);
  return tun.Write(bufs, offset);
}

class NativeTunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails early if the double's exports could not be resolved.
    ASSERT_NE(controls.Inject, nullptr);
    auto made = CreateTUNWithRequestedGUID("Orvane", WintunStaticRequestedGUID, 1420, doubleLibrary());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    tun = *made;
  }
  void TearDown() override {
    // Close is idempotent, so tests that closed the device already are unaffected.
    if (tun) (void)tun->Close();
  }

  std::pair<IOResult, std::vector<uint8_t>> read() { return readPacket(*tun); }
  IOResult write(const std::vector<std::vector<uint8_t>>& packets) { return writePackets(*tun, packets); }

  // Drains every packet the device wrote, in send order, each up to 65536 bytes.
  std::vector<std::vector<uint8_t>> takeSent() {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(65536);
    DWORD size = 0;
    while (controls.TakeSent(buf.data(), static_cast<DWORD>(buf.size()), &size)) {
      out.emplace_back(buf.begin(), buf.begin() + size);
    }
    return out;
  }

  DoubleControls controls = DoubleControls::Get();
  std::shared_ptr<tun::Device> tun;
};

TEST(NativeTunCreation, ReportsItsNameAndMTUAndOneAtATime) {
  struct Case {
    int mtu;
    int reported;
  } cases[] = {{1420, 1420}, {0, 1420}, {-5, 1420}, {1280, 1280}, {9000, 9000}};
  for (const Case& c : cases) {
    auto made = CreateTUNWithRequestedGUID("Orvane", nullptr, c.mtu, doubleLibrary());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    EXPECT_EQ(*(*made)->MTU(), c.reported) << c.mtu;
    EXPECT_EQ(*(*made)->Name(), "Orvane");
    EXPECT_EQ((*made)->BatchSize(), 1);
    // File reports a handle that nothing opens.
    EXPECT_EQ((*made)->File(), reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE));
  }
}

TEST(NativeTunCreation, FailuresCloseWhatWasMadeAndSayWhy) {
  NoticeRecorder notices;
  // The double refuses an adapter named "fail" with access denied.
  auto refused = CreateTUNWithRequestedGUID("fail", nullptr, 1420, doubleLibrary());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "Error creating interface: " + base::SystemErrorText(ERROR_ACCESS_DENIED));

  // "nosession" gets an adapter but no session; the "close nosession" notice shows that creation
  // released the adapter itself.
  auto noSession = CreateTUNWithRequestedGUID("nosession", nullptr, 1420, doubleLibrary());
  ASSERT_FALSE(noSession.ok());
  EXPECT_EQ(noSession.error().Text(), "Error starting session: " + base::SystemErrorText(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(notices.Take(), (std::vector<std::string>{"double: create fail", "double: create nosession",
                                                       "double: close nosession"}));
}

TEST_F(NativeTunTest, PacketsGoBothWaysInOrder) {
  for (uint8_t i = 1; i <= 3; i++) {
    // Lengths 61, 62 and 63 with seeds 1, 2 and 3.
    const auto p = packet(60 + i, i);
    ASSERT_TRUE(controls.Inject(p.data(), static_cast<DWORD>(p.size())));
  }
  for (uint8_t i = 1; i <= 3; i++) {
    auto [r, got] = read();
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.n, 1);
    // Packets come out in the order they were injected.
    EXPECT_EQ(got, packet(60 + i, i));
  }
  // The 1420-byte packet fills the full MTU and still goes through whole.
  const std::vector<std::vector<uint8_t>> out = {packet(100, 7), packet(1420, 8)};
  const IOResult w = write(out);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 2);
  EXPECT_EQ(takeSent(), out);
}

TEST_F(NativeTunTest, APacketLongerThanTheRoomIsCutToFit) {
  const auto big = packet(3000, 1);
  ASSERT_TRUE(controls.Inject(big.data(), static_cast<DWORD>(big.size())));
  auto [r, got] = read();
  ASSERT_EQ(r.n, 1);
  // 3000 bytes into 2000 bytes of room: only the first 2000 arrive.
  EXPECT_EQ(got, std::vector<uint8_t>(big.begin(), big.begin() + (2016 - offset)));
}

TEST_F(NativeTunTest, AFullSendRingDropsOnlyWhatDoesNotFit) {
  // The first argument caps the send ring at two packets, so the third and fourth are dropped yet
  // still counted in n = 4.
  ASSERT_TRUE(controls.Set(2, 0, 0));
  const std::vector<std::vector<uint8_t>> out = {packet(80, 1), packet(81, 2), packet(82, 3), packet(83, 4)};
  const IOResult w = write(out);
  EXPECT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, 4);
  EXPECT_EQ(takeSent(), (std::vector<std::vector<uint8_t>>{out[0], out[1]}));
}

TEST_F(NativeTunTest, LibraryErrorsBecomeTheContractsErrors) {
  struct Case {
    DWORD receiveError;
    DWORD allocateError;
    std::string want;
  } cases[] = {
      {ERROR_HANDLE_EOF, 0, ErrClosed.Text()},
      {ERROR_INVALID_DATA, 0, "Send ring corrupt"},
      {ERROR_ACCESS_DENIED, 0, "Read failed: " + base::SystemErrorText(ERROR_ACCESS_DENIED)},
      {0, ERROR_HANDLE_EOF, ErrClosed.Text()},
      {0, ERROR_ACCESS_DENIED, "Write failed: " + base::SystemErrorText(ERROR_ACCESS_DENIED)},
  };
  for (const Case& c : cases) {
    // Receive-error cases are driven by a read, allocate-error cases by a two-packet write; n 0
    // shows the write failed on its first packet.
    ASSERT_TRUE(controls.Set(-1, c.receiveError, c.allocateError));
    const IOResult r = c.receiveError != 0 ? read().first : write({packet(90, 1), packet(91, 2)});
    EXPECT_EQ(r.n, 0) << c.want;
    EXPECT_EQ(r.err.Text(), c.want);
    if (c.want == ErrClosed.Text()) {
      // ErrClosed must also match by Is, not only by its text.
      EXPECT_TRUE(r.err.Is(ErrClosed));
    }
  }
}

TEST_F(NativeTunTest, CloseWakesABlockedReaderAndReleasesEverythingOnce) {
  NoticeRecorder notices;
  IOResult blocked;
  // This reader finds the ring empty and waits on the event until Close signals it.
  std::thread reader([&] { blocked = read().first; });
  ASSERT_FALSE(tun->Close());
  reader.join();
  EXPECT_TRUE(blocked.err.Is(ErrClosed)) << blocked.err.Text();
  // The second Close also succeeds, and the notices show the session ended and the adapter closed
  // exactly once, in that order.
  ASSERT_FALSE(tun->Close());
  EXPECT_EQ(notices.Take(), (std::vector<std::string>{"double: end session", "double: close Orvane"}));

  // After Close, Read and Write both give ErrClosed, Write reports 0 packets, and the event queue
  // is closed.
  EXPECT_TRUE(read().first.err.Is(ErrClosed));
  const IOResult w = write({packet(90, 1)});
  EXPECT_EQ(w.n, 0);
  EXPECT_TRUE(w.err.Is(ErrClosed));
  EXPECT_FALSE(tun->Events().Receive().has_value()) << "no event, and the queue is closed";
}

// The library reports an adapter going away (removed, or its driver
// unloading) through the next receive; whether it also signals the read-wait
// event is not documented. A reader blocked on an idle ring must learn it
// either way, so that the device ends.
TEST(NativeTunRemoval, ABlockedReaderLearnsTheAdapterIsGoneWhetherOrNotTheEventFires) {
  const DoubleControls controls = DoubleControls::Get();
  ASSERT_NE(controls.Remove, nullptr);
  // Covers both ways the double can report removal, with and without setting the event.
  for (const bool signalled : {true, false}) {
    SCOPED_TRACE(signalled ? "event signalled" : "event not signalled");
    auto made = CreateTUNWithRequestedGUID("Orvane", nullptr, 1420, doubleLibrary());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    const std::shared_ptr<tun::Device> tun = *made;
    // A reader that never learns is ended by closing, and the test fails.
    orvane::testing::Watchdog dog([&] { (void)tun->Close(); });
    // n starts at -1 so that a reader that never stores a result fails the n check.
    IOResult result{-1, base::Error()};
    std::thread reader([&] { result = readPacket(*tun).first; });
    // The reader has found the ring empty and waits for the event.
    EXPECT_TRUE(controls.AwaitEmptyReceive());
    // Without the signal, the reader sees end of file on its next receive once its bounded wait of
    // idleRecheckMillis runs out.
    EXPECT_TRUE(controls.Remove(signalled));
    reader.join();
    EXPECT_EQ(result.n, 0);
    EXPECT_TRUE(result.err.Is(ErrClosed)) << result.err.Text();
    // Once the adapter is gone, Write also reports ErrClosed.
    EXPECT_TRUE(writePackets(*tun, {packet(60, 1)}).err.Is(ErrClosed));
    // Close still succeeds on a device whose adapter was removed.
    EXPECT_FALSE(tun->Close());
  }
}

// The adapter contract's host: what it sends goes into the double's
// receive ring, what the adapter writes is taken from its send ring.
class WintunHost final : public orvane::testing::AdapterHost {
 public:
  // On a creation failure it records the failure and returns null.
  static std::unique_ptr<orvane::testing::AdapterHost> Make() {
    auto made = CreateTUNWithRequestedGUID("Orvane", nullptr, 1420, doubleLibrary());
    if (!made.ok()) {
      ADD_FAILURE() << made.error().Text();
      return nullptr;
    }
    return std::unique_ptr<orvane::testing::AdapterHost>(new WintunHost(*made));
  }
  tun::Device& Adapter() override { return *tun_; }
  std::string WantName() const override { return "Orvane"; }
  int WantMTU() const override { return 1420; }
  void Send(std::string_view payload) override {
    using namespace orvane::testing;
    // Puts a UDP datagram from host to peer into the receive ring, for the adapter to read.
    const std::vector<uint8_t> p = UdpPacket(HostAddr, HostPort, PeerAddr, PeerPort, payload);
    EXPECT_TRUE(controls_.Inject(p.data(), static_cast<DWORD>(p.size())));
  }
  std::string Receive() override {
    std::vector<uint8_t> buf(65536);
    DWORD size = 0;
    // Takes one packet that the adapter wrote and accepts it only as a datagram addressed to the
    // host's address and port.
    if (!controls_.TakeSent(buf.data(), static_cast<DWORD>(buf.size()), &size)) {
      ADD_FAILURE() << "nothing written";
      return "";
    }
    buf.resize(size);
    const auto d = orvane::testing::ParseUdpPacket(buf);
    if (!d || d->dst != orvane::testing::HostAddr || d->dstPort != orvane::testing::HostPort) {
      ADD_FAILURE() << "not a datagram for the host";
      return "";
    }
    return d->payload;
  }

 private:
  explicit WintunHost(std::shared_ptr<tun::Device> tun) : tun_(std::move(tun)) {}

  std::shared_ptr<tun::Device> tun_;
  DoubleControls controls_ = DoubleControls::Get();
};

using orvane::testing::AdapterContract;

// Runs the shared adapter contract against the double through WintunHost.
INSTANTIATE_TEST_SUITE_P(Wintun, AdapterContract,
                         ::testing::Values(orvane::testing::AdapterTarget{"Double", WintunHost::Make, nullptr}),
                         orvane::testing::AdapterTargetName);

}  // namespace
}  // namespace orvane::tun::wintun
