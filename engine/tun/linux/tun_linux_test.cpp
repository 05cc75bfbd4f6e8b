#include "engine/tun/linux/tun_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/mutex.h"
#include "engine/tun/offload.h"
#include "testing/tun_contract.h"
#include "testing/watchdog.h"

namespace orvane::tun {
namespace {

using namespace std::chrono_literals;

// Bytes left free before each packet in every buffer, so every packet index below is relative to
// data() + offset; 2016-byte buffers leave 2000 bytes of room, above any MTU used here.
constexpr int offset = 16;

// Reads errno when called, so callers take it before any other system call can overwrite it (as
// sendIntoTunnel does before close).
std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::error_code(errno, std::system_category()).message();
}

// Why these tests cannot run here, or "" when they can.
std::string missingPrivilege() {
  // Only the effective uid is checked; a non-root process with CAP_NET_ADMIN is skipped as well.
  if (::geteuid() != 0) return "needs root to create TUN interfaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  return "";
}

// Runs `body` on a thread of its own inside a fresh network namespace, so
// that nothing the test creates touches the host. Every descriptor the body
// opens belongs to that namespace. Returns why it could not, or "".
std::string runInPrivateNetns(const std::function<void()>& body) {
  std::string why;
  // unshare(CLONE_NEWNET) moves only the calling thread, so a thread of its own keeps the test's
  // main thread in the host namespace; threads the body starts inherit the new namespace. `why` is
  // read only after join, which orders the write before it.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = errnoText("unshare(CLONE_NEWNET)");
      return;
    }
    body();
  });
  t.join();
  return why;
}

// Skips the calling test when the namespace cannot be had; GTEST_SKIP in a
// helper marks the test skipped and returns from the helper.
void runInPrivateNetnsOrSkip(const std::function<void()>& body) {
  // The caller's lambda is never run when the privilege or /dev/net/tun is missing.
  if (std::string why = missingPrivilege(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (std::string why = runInPrivateNetns(body); !why.empty()) {
    GTEST_SKIP() << "cannot make a private network namespace: " << why;
  }
}

// Closes the adapter if the test is still running at the deadline, so that a
// missing packet or event fails the test instead of hanging it.
// Interface ioctls through a socket of the calling thread's namespace.
class Ifctl {
 public:
  // The socket belongs to the namespace of the constructing thread, so an Ifctl must be made
  // inside the body to reach the test's interfaces.
  Ifctl() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) { EXPECT_GE(fd_, 0) << errnoText("socket"); }
  ~Ifctl() { ::close(fd_); }

  void SetUp(const std::string& name, bool up) {
    ifreq ifr = request(name);
    ASSERT_EQ(::ioctl(fd_, SIOCGIFFLAGS, &ifr), 0) << errnoText("SIOCGIFFLAGS");
    // Read-modify-write of the flags, so that only IFF_UP changes and every other flag is kept.
    ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    ASSERT_EQ(::ioctl(fd_, SIOCSIFFLAGS, &ifr), 0) << errnoText("SIOCSIFFLAGS");
  }
  void SetMTU(const std::string& name, int mtu) {
    ifreq ifr = request(name);
    ifr.ifr_mtu = mtu;
    ASSERT_EQ(::ioctl(fd_, SIOCSIFMTU, &ifr), 0) << errnoText("SIOCSIFMTU");
  }
  void SetAddr(const std::string& name, const char* addr, const char* mask) {
    ifreq ifr = request(name);
    // The netmask ioctl reads the same address slot, so the second inet_pton rewrites it in place
    // before SIOCSIFNETMASK.
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, addr, &sin->sin_addr), 1);
    ASSERT_EQ(::ioctl(fd_, SIOCSIFADDR, &ifr), 0) << errnoText("SIOCSIFADDR");
    ASSERT_EQ(::inet_pton(AF_INET, mask, &sin->sin_addr), 1);
    ASSERT_EQ(::ioctl(fd_, SIOCSIFNETMASK, &ifr), 0) << errnoText("SIOCSIFNETMASK");
  }
  void Rename(const std::string& from, const std::string& to) {
    ifreq ifr = request(from);
    // The request is zero-initialised, so a new name shorter than the field stays NUL-terminated.
    std::memcpy(ifr.ifr_newname, to.data(), to.size());
    ASSERT_EQ(::ioctl(fd_, SIOCSIFNAME, &ifr), 0) << errnoText("SIOCSIFNAME");
  }

 private:
  static ifreq request(const std::string& name) {
    ifreq ifr{};
    // At most 15 bytes are copied; the last byte of the field keeps the zero from
    // value-initialisation.
    std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
    return ifr;
  }
  int fd_;
};

// Records a non-fatal failure and returns null when creation fails, so callers ASSERT_NE against
// null before using it.
std::unique_ptr<Device> create(const std::string& name, int mtu = 1420, Offload offload = Offload::On) {
  auto tun = CreateTUN(name, mtu, offload);
  EXPECT_TRUE(tun.ok()) << tun.error().Text();
  return tun.ok() ? std::move(*tun) : nullptr;
}

// Takes events until one carries `want`; false once the queue is closed.
bool waitForEvent(Device& tun, Event want) {
  // An Event may carry several flags at once, hence the bit test; Receive gives an empty optional
  // once Close has closed the queue, which ends the loop with false.
  while (std::optional<Event> e = tun.Events().Receive()) {
    if ((*e & want) != 0) return true;
  }
  return false;
}

// Brings `name` up with 10.77.0.1/24 and waits until the kernel says so.
void upWithAddress(Device& tun, const std::string& name) {
  Ifctl ctl;
  ctl.SetAddr(name, "10.77.0.1", "255.255.255.0");
  ctl.SetUp(name, true);
  ASSERT_TRUE(waitForEvent(tun, EventUp));
}

TEST(NativeTunTest, CreatesByNameWithTheMTUAsked) {
  runInPrivateNetnsOrSkip([] {
    auto tun = create("orvtest0", 1380);
    ASSERT_NE(tun, nullptr);
    EXPECT_EQ(tun->Name().value(), "orvtest0");
    EXPECT_EQ(tun->MTU().value(), 1380);
    EXPECT_EQ(tun->BatchSize(), NativeTun::batchSize);
    EXPECT_GE(tun->File(), 0);

    // An MTU of 0 asks for DefaultMTU.
    auto dflt = create("orvtest1", 0);
    ASSERT_NE(dflt, nullptr);
    EXPECT_EQ(dflt->MTU().value(), DefaultMTU);

    // "%d" lets the kernel pick a free number; rfind(..., 0) == 0 tests for the prefix.
    auto numbered = create("orv%d", 1420);
    ASSERT_NE(numbered, nullptr);
    EXPECT_EQ(numbered->Name().value().rfind("orv", 0), 0u);
    EXPECT_NE(numbered->Name().value(), "orv%d");

    // 19 bytes, over the 15-byte limit, so creation fails and the error carries the common prefix.
    auto tooLong = CreateTUN("a-name-far-too-long", 1420);
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().Text().rfind("Error creating interface: ", 0), 0u) << tooLong.error().Text();
  });
}

// Takes CAP_NET_ADMIN out of the calling thread's effective set (the
// thread's alone: capabilities are per thread on Linux).
void dropNetAdmin() {
  // Version 3 of the capability ABI takes _LINUX_CAPABILITY_U32S_3 data words, and pid 0 in the
  // header means the calling thread.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0) << errnoText("capget");
  // CAP_TO_INDEX picks the 32-bit word holding the bit; only the effective set loses it, permitted
  // stays as it was.
  data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
  ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0) << errnoText("capset");
}

TEST(NativeTunTest, ErrorsSayWhyTheInterfaceCannotBeHad) {
  runInPrivateNetnsOrSkip([] {
    // `held` keeps orvtest0 open, so a second create of that name meets EBUSY; the TAP is made
    // with a raw TUNSETIFF so that an interface of that kind exists under a known name.
    auto held = create("orvtest0");
    ASSERT_NE(held, nullptr);
    const int tapFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tapFd, 0) << errnoText("open");
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "orvtap0");
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    ASSERT_EQ(::ioctl(tapFd, TUNSETIFF, &ifr), 0) << errnoText("TUNSETIFF");

    struct Case {
      std::string name;
      std::string why;
      // The system's error, still there after it; empty when none was asked.
      std::string cause;
    };
    // `why` must follow the prefix and `cause` must end the text; for names refused before any
    // system call the cause is empty, and ends_with("") always holds.
    const std::vector<Case> cases = {
        {"orvtest0", "the TUN interface \"orvtest0\" is in use by another process",
         "ioctl TUNSETIFF: Device or resource busy"},
        {"lo", "an interface named \"lo\" exists and is not a TUN", "ioctl TUNSETIFF: Invalid argument"},
        {"orvtap0", "an interface named \"orvtap0\" exists and is a TAP, not a TUN",
         "ioctl TUNSETIFF: Invalid argument"},
        {"", "invalid interface name \"\": empty", ""},
        {"a-name-far-too-long", "invalid interface name \"a-name-far-too-long\": longer than 15 bytes", ""},
        {"..", "invalid interface name \"..\": a directory name", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto tun = CreateTUN(c.name, 1420);
      ASSERT_FALSE(tun.ok());
      const std::string text = tun.error().Text();
      EXPECT_EQ(text.rfind("Error creating interface: " + c.why, 0), 0u) << text;
      EXPECT_TRUE(text.ends_with(c.cause)) << text;
    }
    // Space, slash, colon, tab, an embedded NUL (the length 5 keeps the NUL and the x), and a
    // trailing byte 0xa0; each must be refused by the name check.
    const std::vector<std::string> invalid = {"a b", "a/b", "a:1", "tab\there", std::string("nul\0x", 5), "nbsp\xa0"};
    for (const std::string& name : invalid) {
      auto tun = CreateTUN(name, 1420);
      ASSERT_FALSE(tun.ok());
      EXPECT_NE(tun.error().Text().find("invalid interface name"), std::string::npos) << tun.error().Text();
    }
    ::close(tapFd);

    // Without the privilege, on a thread of its own so that the test's
    // other threads keep theirs.
    std::thread([] {
      // A fatal failure inside dropNetAdmin returns only from this lambda, so CreateTUN is not
      // tried with the capability still held.
      ASSERT_NO_FATAL_FAILURE(dropNetAdmin());
      auto tun = CreateTUN("orvtest1", 1420);
      ASSERT_FALSE(tun.ok());
      // The exact text: the known cause first, then the wrapped EPERM from TUNSETIFF.
      EXPECT_EQ(tun.error().Text(),
                "Error creating interface: interface \"orvtest1\" needs root or CAP_NET_ADMIN (or, if it persists, "
                "to be its owner): ioctl TUNSETIFF: Operation not permitted");
    }).join();
  });
}

TEST(NativeTunTest, FollowsRenameAndReportsMTUChanges) {
  runInPrivateNetnsOrSkip([] {
    auto tun = create("orvtest0", 1420);
    ASSERT_NE(tun, nullptr);
    testing::Watchdog dog([&] { (void)tun->Close(); });
    Ifctl ctl;
    ctl.SetMTU("orvtest0", 1300);
    ASSERT_TRUE(waitForEvent(*tun, EventMTUUpdate));
    // The MTU query goes to the kernel, so it reflects the ioctl once the netlink listener has
    // seen the change.
    EXPECT_EQ(tun->MTU().value(), 1300);

    ctl.Rename("orvtest0", "orvrenamed");
    // The name is looked up by interface index, so the adapter follows a rename made behind its
    // back.
    EXPECT_EQ(tun->Name().value(), "orvrenamed");
    ctl.SetMTU("orvrenamed", 1280);
    ASSERT_TRUE(waitForEvent(*tun, EventMTUUpdate));
    EXPECT_EQ(tun->MTU().value(), 1280);
  });
}

TEST(NativeTunTest, ReportsLinkUpAndDown) {
  runInPrivateNetnsOrSkip([] {
    auto tun = create("orvtest0");
    ASSERT_NE(tun, nullptr);
    testing::Watchdog dog([&] { (void)tun->Close(); });
    // Nothing is announced at creation because the interface starts down and only differences from
    // the last announced state are posted.
    EXPECT_EQ(tun->Events().Len(), 0u) << "a new interface is down: nothing to announce";
    Ifctl ctl;
    ctl.SetUp("orvtest0", true);
    ASSERT_TRUE(waitForEvent(*tun, EventUp));
    ctl.SetUp("orvtest0", false);
    ASSERT_TRUE(waitForEvent(*tun, EventDown));
  });
}

TEST(NativeTunTest, AnInterfaceAlreadyUpAnnouncesEventUp) {
  runInPrivateNetnsOrSkip([] {
    {
      auto first = create("orvtest0");
      ASSERT_NE(first, nullptr);
      testing::Watchdog dog([&] { (void)first->Close(); });
      // TUNSETPERSIST makes the interface outlive this descriptor, so it stays up when `first` is
      // destroyed at the end of the block.
      ASSERT_EQ(::ioctl(static_cast<int>(first->File()), TUNSETPERSIST, 1), 0) << errnoText("TUNSETPERSIST");
      Ifctl().SetUp("orvtest0", true);
      ASSERT_TRUE(waitForEvent(*first, EventUp));
    }
    auto again = create("orvtest0");
    ASSERT_NE(again, nullptr);
    testing::Watchdog dog([&] { (void)again->Close(); });
    // Reattaching to an interface that is already up must still announce EventUp once.
    EXPECT_TRUE(waitForEvent(*again, EventUp));
    // Clears persistence so the interface goes away when `again` closes and later tests can reuse
    // the name.
    EXPECT_EQ(::ioctl(static_cast<int>(again->File()), TUNSETPERSIST, 0), 0) << errnoText("TUNSETPERSIST");
  });
}

// `payload` from the host to 10.77.0.2:9999, which the interface set up by
// upWithAddress routes into the adapter: one datagram, or with `segment`
// one send that the host cuts into datagrams of that many bytes (the test
// is skipped where the host cannot).
void sendIntoTunnel(const std::string& payload, int segment = 0) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0) << errnoText("socket");
  // With UDP_SEGMENT the kernel cuts one send into datagrams of `segment` bytes; GTEST_SKIP
  // returns only from this helper, so callers check IsSkipped themselves.
  if (segment != 0 && ::setsockopt(s, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0) {
    ::close(s);
    GTEST_SKIP() << "no UDP segmentation here: " << errnoText("setsockopt UDP_SEGMENT");
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  ASSERT_EQ(::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr), 1);
  const ssize_t n = ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Taken before close, which could overwrite errno.
  const std::string why = errnoText("sendto");
  ::close(s);
  ASSERT_EQ(n, static_cast<ssize_t>(payload.size())) << why;
}

TEST(NativeTunTest, ReadTakesQueuedPacketsInOneCall) {
  runInPrivateNetnsOrSkip([] {
    auto tun = create("orvtest0");
    ASSERT_NE(tun, nullptr);
    testing::Watchdog dog([&] { (void)tun->Close(); });
    upWithAddress(*tun, "orvtest0");

    constexpr int sent = 5;
    for (int i = 0; i < sent; i++) {
      // Five one-byte payloads 0..4, all queued before the first Read.
      ASSERT_NO_FATAL_FAILURE(sendIntoTunnel(std::string(1, static_cast<char>(i))));
    }

    constexpr size_t slots = NativeTun::batchSize;
    std::vector<std::vector<uint8_t>> storage(slots, std::vector<uint8_t>(2016));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<int> sizes(slots);
    std::vector<int> order;
    int calls = 0;
    while (order.size() < static_cast<size_t>(sent)) {
      IOResult r = tun->Read(bufs, sizes, offset);
      ASSERT_FALSE(r.err) << r.err.Text();
      ASSERT_GE(r.n, 1);
      bool any = false;
      for (int i = 0; i < r.n; i++) {
        const uint8_t* ip = storage[static_cast<size_t>(i)].data() + offset;
        // 29 bytes = 20 of IPv4 header + 8 of UDP header + 1 payload byte at ip[28]; anything else
        // is the host's own traffic and is skipped.
        if (sizes[static_cast<size_t>(i)] != 29 || ip[0] >> 4 != 4 || ip[9] != IPPROTO_UDP) continue;
        order.push_back(ip[28]);
        any = true;
      }
      // Only calls that brought at least one of the five datagrams count, so the kernel's own
      // packets do not inflate the number.
      calls += any ? 1 : 0;
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // Queued before the first Read, so they do not come one per call.
    EXPECT_LT(calls, sent);
  });
}

TEST(NativeTunTest, APacketLongerThanTheRoomIsCutToFit) {
  for (const Offload offload : {Offload::Off, Offload::On}) {
    SCOPED_TRACE(offload == Offload::On ? "offload" : "no offload");
    runInPrivateNetnsOrSkip([offload] {
      auto tun = create("orvtest0", 1420, offload);
      ASSERT_NE(tun, nullptr);
      testing::Watchdog dog([&] { (void)tun->Close(); });
      upWithAddress(*tun, "orvtest0");
      const std::string payload(1000, 'p');
      ASSERT_NO_FATAL_FAILURE(sendIntoTunnel(payload));

      // 100 bytes of room after the offset, then a guard the read must not
      // reach.
      constexpr size_t room = 100;
      // 16 + 100 + 64 = 180 bytes, all 0xaa; the span handed to Read ends at 116, leaving a
      // 64-byte guard behind it.
      std::vector<uint8_t> storage(offset + room + 64, 0xaa);
      std::span<uint8_t> buf[] = {std::span(storage).first(offset + room)};
      int sizes[1] = {};
      for (;;) {
        IOResult r = tun->Read(buf, sizes, offset);
        ASSERT_FALSE(r.err) << r.err.Text();
        ASSERT_EQ(r.n, 1);
        ASSERT_GE(sizes[0], 0);
        ASSERT_LE(static_cast<size_t>(sizes[0]), room);
        const uint8_t* ip = storage.data() + offset;
        // The host's own packets (router solicitations) may come first.
        if (ip[0] >> 4 != 4 || ip[9] != IPPROTO_UDP) continue;
        // The 1028-byte packet (20 + 8 + 1000) is cut to exactly 100 bytes, so it holds 72 payload
        // bytes after the two headers.
        EXPECT_EQ(static_cast<size_t>(sizes[0]), room);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip + 28), room - 28), payload.substr(0, room - 28));
        break;
      }
      for (size_t i = offset + room; i < storage.size(); ++i) ASSERT_EQ(storage[i], 0xaa) << i;
    });
  }
}

// The host's checksum, as a receiver checks it: the IPv4 header's and the
// UDP datagram's over its pseudo-header.
bool udpChecksumsValid(const uint8_t* ip, size_t n) {
  const auto sum = [](const uint8_t* p, size_t len, uint32_t acc) {
    // A one's-complement sum of big-endian 16-bit words; an odd last byte counts as the high byte
    // of a word, and carries are folded back until 16 bits remain.
    for (size_t i = 0; i + 1 < len; i += 2) acc += base::LoadBigEndian16(p + i);
    if (len % 2) acc += static_cast<uint32_t>(p[len - 1]) << 8;
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return acc;
  };
  // The IHL nibble counts 32-bit words, e.g. 0x45 gives 5 * 4 = 20 bytes; a valid header, its
  // checksum field included, sums to 0xffff.
  const size_t ihl = static_cast<size_t>(ip[0] & 15) * 4;
  if (sum(ip, ihl, 0) != 0xffff) return false;
  // Pseudo-header: the source and destination addresses (8 bytes from ip + 12), the protocol, and
  // the UDP length n - ihl.
  const uint32_t pseudo = sum(ip + 12, 8, 0) + IPPROTO_UDP + static_cast<uint32_t>(n - ihl);
  return sum(ip + ihl, n - ihl, pseudo) == 0xffff;
}

TEST(NativeTunTest, ReadCutsTheHostsSegmentedSendIntoValidDatagrams) {
  runInPrivateNetnsOrSkip([] {
    auto tun = create("orvtest0");
    ASSERT_NE(tun, nullptr);
    testing::Watchdog dog([&] { (void)tun->Close(); });
    upWithAddress(*tun, "orvtest0");

    // Seven datagrams of 1000 bytes and one of 333 in one send.
    std::string payload;
    // 7333 bytes; with 1000-byte segments that gives seven datagrams of 1000 and a last one of
    // 333.
    for (int i = 0; i < 7 * 1000 + 333; i++) payload.push_back(static_cast<char>('a' + i % 23));
    ASSERT_NO_FATAL_FAILURE(sendIntoTunnel(payload, 1000));
    if (::testing::Test::IsSkipped()) return;

    // Fewer slots than datagrams: the rest comes with the next Read.
    constexpr size_t slots = 3;
    std::vector<std::vector<uint8_t>> storage(slots, std::vector<uint8_t>(2016));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<int> sizes(slots);
    std::string got;
    int datagrams = 0;
    while (got.size() < payload.size()) {
      IOResult r = tun->Read(bufs, sizes, offset);
      ASSERT_FALSE(r.err) << r.err.Text();
      for (int i = 0; i < r.n; i++) {
        const uint8_t* ip = storage[static_cast<size_t>(i)].data() + offset;
        const auto n = static_cast<size_t>(sizes[static_cast<size_t>(i)]);
        // ip[22] is the high byte of the UDP destination port (offset 20 + 2), which tells this
        // test's datagrams apart from other traffic.
        if (n < 28 || ip[0] >> 4 != 4 || ip[9] != IPPROTO_UDP || ip[22] != (9999 >> 8)) continue;  // not ours
        SCOPED_TRACE(datagrams);
        // 1028 = 20 + 8 + 1000 and 361 = 20 + 8 + 333; with three slots, eight datagrams take at
        // least three Reads, so segments are carried over between calls.
        EXPECT_EQ(n, datagrams < 7 ? 1028u : 361u);
        EXPECT_TRUE(udpChecksumsValid(ip, n));
        got.append(reinterpret_cast<const char*>(ip + 28), n - 28);
        datagrams++;
      }
    }
    EXPECT_EQ(datagrams, 8);
    EXPECT_EQ(got, payload);
  });
}

TEST(NativeTunTest, QueriesReportClosedAfterClose) {
  runInPrivateNetnsOrSkip([] {
    auto tun = create("orvtest0");
    ASSERT_NE(tun, nullptr);
    // An empty Error means success, so false here is a successful Close.
    EXPECT_FALSE(tun->Close());
    EXPECT_TRUE(tun->MTU().error().Is(ErrClosed));
    EXPECT_TRUE(tun->Name().error().Is(ErrClosed));
  });
}

// A thread reading the adapter until it has `want` bytes of UDP payload to
// port 9999; the times it has gone to sleep, as the kernel counts them, can
// be read while it runs.
class CountedReader {
 public:
  // thread_ is declared after tid_ and got_, so both are built before the thread that uses them
  // starts.
  CountedReader(Device& tun, size_t want) : thread_([this, &tun, want] { run(tun, want); }) {}
  ~CountedReader() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the reader sleeps (in its wait for packets); its sleeps so
  // far, or -1 when it does not sleep within 20 s.
  long SleepingSleeps() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const int t = tid_.load();
      if (t != 0) {
        // The state letter follows the ") " that ends the command name; rfind finds the last ')',
        // so a name containing parentheses still parses. 'S' is an interruptible sleep.
        const std::string st = read("/proc/self/task/" + std::to_string(t) + "/stat");
        const size_t close = st.rfind(')');
        if (close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'S') return sleeps(t);
      }
      // Busy-polls with yield until the deadline.
      std::this_thread::yield();
    }
    return -1;
  }
  // Joins; what it read.
  std::string Join() {
    thread_.join();
    return got_;
  }

 private:
  static std::string read(const std::string& path) {
    std::string out(4096, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An unreadable file yields "", which the callers treat as not sleeping or -1.
    if (fd < 0) return "";
    const ssize_t n = ::read(fd, out.data(), out.size());
    ::close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  static long sleeps(int tid) {
    const std::string st = read("/proc/self/task/" + std::to_string(tid) + "/status");
    const size_t at = st.find("voluntary_ctxt_switches:");
    // 24 is the length of the label; stol skips the white space after it.
    return at == std::string::npos ? -1 : std::stol(st.substr(at + 24));
  }
  void run(Device& tun, size_t want) {
    // Stored first, so SleepingSleeps can find the thread; 0 means it has not started.
    tid_.store(static_cast<int>(::syscall(SYS_gettid)));
    std::vector<std::vector<uint8_t>> storage(4, std::vector<uint8_t>(2016));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<int> sizes(storage.size());
    while (got_.size() < want) {
      const IOResult r = tun.Read(bufs, sizes, offset);
      // An error from Read, such as ErrClosed after a Close, ends the loop with whatever has
      // arrived.
      if (r.err) break;
      for (size_t i = 0; i < static_cast<size_t>(r.n); i++) {
        const uint8_t* ip = storage[i].data() + offset;
        const auto n = static_cast<size_t>(sizes[i]);
        if (n < 28 || ip[0] >> 4 != 4 || ip[9] != IPPROTO_UDP || ip[22] != (9999 >> 8)) continue;
        got_.append(reinterpret_cast<const char*>(ip + 28), n - 28);
      }
    }
  }

  std::atomic<int> tid_{0};
  std::string got_;
  std::thread thread_;
};

// The interface's IPv6 chatter (solicitations, reports) would wake the
// reader of its own accord.
void noIPv6() {
  // Applies only to interfaces created afterwards, so callers run it before create.
  const int fd = ::open("/proc/sys/net/ipv6/conf/default/disable_ipv6", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, "1", 1), 1);
    ::close(fd);
  }
}

// An ICMP echo request from 10.77.0.2 to the host at 10.77.0.1, after
// `offset` bytes.
std::vector<uint8_t> echoRequest(uint16_t id) {
  // 36 bytes = a 20-byte IPv4 header (0x45: version 4, five words) + 8 of ICMP header + 8 of data;
  // TTL 64.
  std::vector<uint8_t> b(offset + 36, 0);
  uint8_t* ip = b.data() + offset;
  ip[0] = 0x45;
  base::StoreBigEndian16(ip + 2, 36);
  ip[8] = 64;
  ip[9] = IPPROTO_ICMP;
  const uint8_t src[4] = {10, 77, 0, 2}, dst[4] = {10, 77, 0, 1};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  const auto fill = [](uint8_t* at, std::span<const uint8_t> over) {
    // Each checksum is summed while its field is still zero from the vector's initialisation, then
    // stored into that field.
    const uint16_t c = static_cast<uint16_t>(~offload::ChecksumFold(offload::ChecksumAdd(over, 0)));
    std::memcpy(at, &c, 2);
  };
  fill(ip + 10, std::span<const uint8_t>(ip, 20));
  uint8_t* icmp = ip + 20;
  icmp[0] = 8;  // echo request
  base::StoreBigEndian16(icmp + 4, id);
  // ICMP identifier at bytes 4-5 and sequence number 1 at bytes 6-7; the checksum below covers the
  // header and the data, 16 bytes.
  base::StoreBigEndian16(icmp + 6, 1);
  std::memcpy(icmp + 8, "orvane!!", 8);
  fill(icmp + 2, std::span<const uint8_t>(icmp, 16));
  return b;
}

TEST(NativeTunTest, AHolderTakesTheHostsAnswerToItsWriteAndTheReaderSleepsOn) {
  for (const Offload offload : {Offload::Off, Offload::On}) {
    SCOPED_TRACE(offload == Offload::On ? "offload" : "no offload");
    runInPrivateNetnsOrSkip([offload] {
      noIPv6();
      auto tun = create("orvtest0", 1420, offload);
      ASSERT_NE(tun, nullptr);
      testing::Watchdog dog([&] { (void)tun->Close(); });
      upWithAddress(*tun, "orvtest0");

      // The reader runs until it has 4 payload bytes to port 9999, the size of the "last" datagram
      // sent at the end.
      CountedReader reader(*tun, 4);
      ASSERT_TRUE(testing::HoldOnceParked(*tun));
      const long before = reader.SleepingSleeps();
      ASSERT_GE(before, 0);
      std::vector<uint8_t> request = echoRequest(0x4f52);
      const std::span<uint8_t> one[] = {request};
      // Written while the read is held, so the host's answer lands on a descriptor that is out of
      // the reader's epoll interest.
      const IOResult w = tun->Write(one, offset);
      ASSERT_FALSE(w.err) << w.err.Text();
      // The host answers inside the write: the reply is queued already.
      std::vector<std::vector<uint8_t>> storage(4, std::vector<uint8_t>(2016));
      std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<int> sizes(storage.size());
      const IOResult r = tun->ReadHeld(bufs, sizes, offset);
      // Released before the assertions, so a failing check does not leave the reader shut out.
      tun->ReleaseRead();
      ASSERT_FALSE(r.err) << r.err.Text();
      ASSERT_EQ(r.n, 1);
      const uint8_t* reply = storage[0].data() + offset;
      EXPECT_EQ(sizes[0], 36);
      EXPECT_EQ(reply[9], IPPROTO_ICMP);
      EXPECT_EQ(reply[20], 0) << "an echo reply";
      // Type 0 is an echo reply, and the identifier at bytes 24-25 shows it answers this request.
      EXPECT_EQ(base::LoadBigEndian16(reply + 24), 0x4f52);
      // A wake-up would have made it runnable inside the write; it would
      // sleep again only after one more sleep.
      EXPECT_EQ(reader.SleepingSleeps(), before) << "the reader was woken";

      ASSERT_NO_FATAL_FAILURE(sendIntoTunnel("last"));
      // Only "last" reached the reader, so the reply went to the holder alone.
      EXPECT_EQ(reader.Join(), "last");
    });
  }
}

TEST(NativeTunTest, SegmentsAHolderLeavesGoToTheReader) {
  runInPrivateNetnsOrSkip([] {
    noIPv6();
    auto tun = create("orvtest0");
    ASSERT_NE(tun, nullptr);
    testing::Watchdog dog([&] { (void)tun->Close(); });
    upWithAddress(*tun, "orvtest0");

    std::string payload;
    // 4000 bytes sent as one send with 1000-byte segments: four datagrams.
    for (int i = 0; i < 4 * 1000; i++) payload.push_back(static_cast<char>('a' + i % 23));
    CountedReader reader(*tun, 3000);
    ASSERT_TRUE(testing::HoldOnceParked(*tun));
    ASSERT_NO_FATAL_FAILURE(sendIntoTunnel(payload, 1000));
    if (::testing::Test::IsSkipped()) {
      // Released and closed so that the reader, blocked in Read, gets ErrClosed and its
      // destructor's join returns.
      tun->ReleaseRead();
      (void)tun->Close();
      return;
    }
    std::vector<uint8_t> storage(2016);
    const std::span<uint8_t> one[] = {storage};
    int size = 0;
    const IOResult r = tun->ReadHeld(one, std::span(&size, 1), offset);
    tun->ReleaseRead();
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.n, 1);
    // The holder takes only the first 1028-byte datagram into its single slot.
    ASSERT_EQ(size, 1028);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage.data() + offset + 28), 1000), payload.substr(0, 1000));
    // The three segments the holder left over reach the reader, bringing its 3000 bytes.
    EXPECT_EQ(reader.Join(), payload.substr(1000));
  });
}

// The host side of the adapter contract: orvtest0 up with HostAddr/24, and a
// socket of the host's at HostAddr:HostPort.
class LinuxHost final : public testing::AdapterHost {
 public:
  static constexpr int mtu = 1380;

  template <Offload offload>
  static std::unique_ptr<testing::AdapterHost> Make() {
    // A fatal failure inside upWithAddress returns only from that helper, so HasFatalFailure is
    // checked before the host is built.
    auto tun = create("orvtest0", mtu, offload);
    if (tun == nullptr) return nullptr;
    upWithAddress(*tun, "orvtest0");
    if (::testing::Test::HasFatalFailure()) return nullptr;
    auto host = std::unique_ptr<LinuxHost>(new LinuxHost(std::move(tun)));
    sockaddr_in local = sockaddrOf(testing::HostAddr, testing::HostPort);
    // On failure the host is destroyed on return, which closes its socket.
    if (::bind(host->sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ADD_FAILURE() << errnoText("bind");
      return nullptr;
    }
    return host;
  }
  ~LinuxHost() override { ::close(sock_); }

  Device& Adapter() override { return *tun_; }
  std::string WantName() const override { return "orvtest0"; }
  int WantMTU() const override { return mtu; }
  void Send(std::string_view payload) override {
    const sockaddr_in to = sockaddrOf(testing::PeerAddr, testing::PeerPort);
    EXPECT_EQ(::sendto(sock_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()))
        << errnoText("sendto");
  }
  std::string Receive() override {
    // A safety net only: the datagram is normally there already.
    pollfd p{sock_, POLLIN, 0};
    // Waits up to 30 s, then records a failure instead of blocking in recv.
    if (::poll(&p, 1, 30000) != 1) {
      ADD_FAILURE() << "nothing arrived";
      return "";
    }
    char got[2048];
    const ssize_t n = ::recv(sock_, got, sizeof got, 0);
    EXPECT_GE(n, 0) << errnoText("recv");
    return n > 0 ? std::string(got, static_cast<size_t>(n)) : "";
  }

 private:
  explicit LinuxHost(std::unique_ptr<Device> tun)
      : tun_(std::move(tun)), sock_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

  static sockaddr_in sockaddrOf(const char* addr, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, addr, &sin.sin_addr), 1);
    return sin;
  }

  std::unique_ptr<Device> tun_;
  const int sock_;
};

using testing::AdapterContract;

// The same host and namespace runner run the contract twice: with offload on, and with one packet
// per system call.
INSTANTIATE_TEST_SUITE_P(NativeTun, AdapterContract,
                         ::testing::Values(testing::AdapterTarget{"Linux", LinuxHost::Make<Offload::On>,
                                                                  runInPrivateNetnsOrSkip, true},
                                           testing::AdapterTarget{"LinuxWithoutOffload",
                                                                  LinuxHost::Make<Offload::Off>,
                                                                  runInPrivateNetnsOrSkip, true}),
                         testing::AdapterTargetName);

}  // namespace
}  // namespace orvane::tun
