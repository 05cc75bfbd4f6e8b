/*
 * Checks the Winsock-specific behaviour of UdpSocket on real sockets: that sockets are not
 * inheritable, that IPv6 sockets are IPv6-only, that an oversized datagram is dropped without
 * ending receiving, and how Winsock error codes map to NetError sentinels and temporariness.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/conn/conn.h"
#include "engine/conn/socket.h"
#include "testing/watchdog.h"

namespace orvane::conn {
namespace {

// Port 0 lets the system choose a free port; on failure the error text is recorded and a null
// pointer is returned so each test can assert on it.
std::unique_ptr<UdpSocket> listen(Family f) {
  auto s = UdpSocket::Listen(f, 0, 1 << 20);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(UdpSocketWindowsTest, SocketsAreNotInheritedAndIPv6ServesIPv6Only) {
  for (Family f : {Family::IPv4, Family::IPv6}) {
    std::unique_ptr<UdpSocket> s = listen(f);
    ASSERT_NE(s, nullptr);
    DWORD flags = HANDLE_FLAG_INHERIT;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s->NativeHandle()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "a child process would inherit the socket";
    if (f == Family::IPv6) {
      DWORD v6Only = 0;
      int len = sizeof v6Only;
      ASSERT_EQ(getsockopt(static_cast<SOCKET>(s->NativeHandle()), IPPROTO_IPV6, IPV6_V6ONLY,
                           reinterpret_cast<char*>(&v6Only), &len),
                0);
      EXPECT_EQ(v6Only, 1u);
    }
  }
}

TEST(UdpSocketWindowsTest, ADatagramLongerThanTheBufferIsDroppedAndReceivingGoesOn) {
  std::unique_ptr<UdpSocket> a = listen(Family::IPv4);
  std::unique_ptr<UdpSocket> b = listen(Family::IPv4);
  ASSERT_TRUE(a && b);
  // If a receive blocks too long, the watchdog closes b, which makes the blocked RecvFrom return.
  testing::Watchdog dog([&] { (void)b->Close(); });
  const base::AddrPort toB(*base::Addr::Parse("127.0.0.1"), b->LocalPort());
  // 3000 bytes cannot fit the 2016-byte buffer below, so recvPlatform gets WSAEMSGSIZE, discards
  // that datagram and loops to read "after".
  const std::vector<uint8_t> tooLong(3000, 0x55);
  const std::string after = "after";
  ASSERT_FALSE(a->SendTo(tooLong, toB));
  ASSERT_FALSE(a->SendTo(std::span(reinterpret_cast<const uint8_t*>(after.data()), after.size()), toB));

  std::vector<uint8_t> buf(2016);
  size_t n = 0;
  base::AddrPort from;
  base::Error err = b->RecvFrom(buf, n, from);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), after);
  EXPECT_EQ(from.Port(), a->LocalPort());
}

// WSAEMSGSIZE and WSAEACCES are absent from isTemporary's list, so they must come out permanent;
// only the two codes with sentinels may match them.
TEST(UdpSocketWindowsTest, WinsockErrorsMapToTheSentinelsAndTheirKind) {
  struct Case {
    int code;
    base::Error sentinel;
    bool temporary;
  } cases[] = {
      {WSAEADDRINUSE, ErrAddrInUse, false},
      {WSAEAFNOSUPPORT, ErrAddrFamilyNotSupported, false},
      {WSAECONNRESET, {}, true},
      {WSAENETUNREACH, {}, true},
      {WSAEHOSTUNREACH, {}, true},
      {WSAENOBUFS, {}, true},
      {WSAETIMEDOUT, {}, true},
      {WSAEACCES, {}, false},
      {WSAEMSGSIZE, {}, false},
      {WSAENOTSOCK, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const base::Error err = SystemNetError("write udp4 0.0.0.0:1", c.code);
    const NetError* ne = err.As<NetError>();
    ASSERT_NE(ne, nullptr);
    EXPECT_EQ(ne->Temporary(), c.temporary);
    // The op passed in must prefix the text, followed by ": " and the system message.
    EXPECT_EQ(err.Text().rfind("write udp4 0.0.0.0:1: ", 0), 0u) << err.Text();
    if (c.sentinel) {
      EXPECT_TRUE(err.Is(c.sentinel));
    } else {
      EXPECT_FALSE(err.Is(ErrAddrInUse) || err.Is(ErrAddrFamilyNotSupported));
    }
  }
}

}  // namespace
}  // namespace orvane::conn
