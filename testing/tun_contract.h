// The adapter contract suite: the cases every adapter (tun.h) passes, so
// that a new adapter or platform proves itself by passing the same ones.
// An adapter joins by linking orvane_testing_tun_contract and naming an
// AdapterTarget:
//   INSTANTIATE_TEST_SUITE_P(Memory, AdapterContract, ::testing::Values(target),
//                            AdapterTargetName);
// The cases talk to the adapter through its host: the host sends UDP
// datagrams from HostAddr:HostPort to PeerAddr:PeerPort, which the adapter
// reads as IPv4 packets, and receives at HostAddr:HostPort the ones the
// adapter writes. Cases that only one adapter has stay in its own tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tun/tun.h"

namespace orvane::testing {

inline constexpr const char* HostAddr = "10.77.0.1";
inline constexpr const char* PeerAddr = "10.77.0.2";
inline constexpr uint16_t HostPort = 9998;
inline constexpr uint16_t PeerPort = 9999;

// An adapter and the host it serves.
class AdapterHost {
 public:
  virtual ~AdapterHost() = default;
  [[nodiscard]] virtual tun::Device& Adapter() = 0;
  // What the adapter was made with.
  [[nodiscard]] virtual std::string WantName() const = 0;
  [[nodiscard]] virtual int WantMTU() const = 0;
  // Sends one datagram carrying `payload` to PeerAddr:PeerPort. The adapter
  // then reads it, possibly among packets the host sends of its own.
  virtual void Send(std::string_view payload) = 0;
  // The payload of the next datagram that reached HostAddr:HostPort; empty,
  // with a test failure, when none comes.
  [[nodiscard]] virtual std::string Receive() = 0;
};

struct AdapterTarget {
  std::string name;
  // Called inside `run`.
  std::function<std::unique_ptr<AdapterHost>()> makeHost;
  // Runs each case's body: the calling thread when empty. It may skip the
  // test (GTEST_SKIP) when the adapter cannot be made on this host.
  std::function<void(const std::function<void()>&)> run;
  // Whether the adapter grants held reads (tun.h); the held-read cases
  // skip the others.
  bool holdsReads = false;
};

inline void PrintTo(const AdapterTarget& t, std::ostream* os) { *os << t.name; }
inline std::string AdapterTargetName(const ::testing::TestParamInfo<AdapterTarget>& info) { return info.param.name; }

class AdapterContract : public ::testing::TestWithParam<AdapterTarget> {
 protected:
  // Makes the host and runs `body` with it, as the target says.
  void Run(const std::function<void(AdapterHost&)>& body);
};

// An IPv4 packet carrying one UDP datagram (UDP checksum 0, which IPv4
// allows), after `offset` bytes of 0xee.
[[nodiscard]] std::vector<uint8_t> UdpPacket(std::string_view src, uint16_t srcPort, std::string_view dst,
                                             uint16_t dstPort, std::string_view payload, size_t offset = 0);

struct UdpDatagram {
  std::string src;
  uint16_t srcPort = 0;
  std::string dst;
  uint16_t dstPort = 0;
  std::string payload;
};

// Holds `tun`'s read once its reader waits for packets (only a parked
// reader's read can be held); false when that does not happen in 20 s.
[[nodiscard]] bool HoldOnceParked(tun::Device& tun);

// The datagram in an IPv4 packet of exactly `packet.size()` bytes; empty for
// anything else.
[[nodiscard]] std::optional<UdpDatagram> ParseUdpPacket(std::span<const uint8_t> packet);

}  // namespace orvane::testing
