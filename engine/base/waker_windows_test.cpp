#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "engine/base/waker.h"
#include "engine/base/waker_test_channel.h"
#include "engine/base/windows/winsock.h"

namespace orvane::base {

namespace {

UniqueSocket loopbackSocket(sockaddr_in& addr) {
  EXPECT_EQ(StartWinsock(), 0);
  UniqueSocket s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  EXPECT_TRUE(s.Valid());
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  EXPECT_EQ(::bind(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return s;
}

// Two UDP sockets on the loopback address; the first becomes readable when
// the second sends it a datagram. Two, because Wine's WSAPoll reports one
// interest only for a socket listed twice.
class LoopbackPair final : public TestChannel {
 public:
  LoopbackPair() : read_(loopbackSocket(readAddr_)), write_(loopbackSocket(writeAddr_)) {}
  NativeHandle Readable() const override { return static_cast<NativeHandle>(read_.Get()); }
  NativeHandle Writable() const override { return static_cast<NativeHandle>(write_.Get()); }
  void Fill() override {
    const char b = 1;
    EXPECT_EQ(::sendto(write_.Get(), &b, 1, 0, reinterpret_cast<const sockaddr*>(&readAddr_), sizeof readAddr_), 1);
  }

 private:
  sockaddr_in readAddr_{};
  sockaddr_in writeAddr_{};
  UniqueSocket read_;
  UniqueSocket write_;
};

}  // namespace

std::unique_ptr<TestChannel> MakeTestChannel() { return std::make_unique<LoopbackPair>(); }

}  // namespace orvane::base
