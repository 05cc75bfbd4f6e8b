/*
 * Checks ClassifyReceived against tables of built datagrams, once in the default version with
 * default wire values and once in the tavik version after applying junk prefixes and custom type
 * values; each case gives the expected kind, type, message offset and at most one log line.
 */
#include "engine/device/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/device/constants.h"
#include "engine/device/messages.h"
#include "engine/device/tavik/protocol.h"

namespace orvane::device {
namespace {

// Every byte is 0xee except the type stored little-endian at typeOffset, so only that offset holds
// a recognisable type.
std::vector<uint8_t> datagram(size_t size, size_t typeOffset, uint32_t type) {
  std::vector<uint8_t> d(size, 0xee);
  base::StoreLittleEndian32(d.data() + typeOffset, type);
  return d;
}

struct Case {
  const char* name;
  std::vector<uint8_t> in;
  ReceivedDatagram::Kind kind;
  uint32_t type = 0;
  // Where the classified message must begin within in; it runs to the end.
  size_t offset = 0;
  // The one log line expected; empty means none may be written.
  std::string log = {};
};

void check(const std::vector<Case>& cases, tavik::Version mode, const tavik::WireState& wire) {
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logs;
    const base::Logger log([&](std::string_view m) { logs.emplace_back(m); }, nullptr);
    const ReceivedDatagram d = ClassifyReceived(c.in, mode, wire, log);
    EXPECT_EQ(d.kind, c.kind);
    if (c.kind != ReceivedDatagram::Drop) {
      EXPECT_EQ(d.type, c.type);
      // The message must point into the case's own bytes at offset, not into a copy.
      EXPECT_EQ(d.message.data(), c.in.data() + c.offset);
      EXPECT_EQ(d.message.size(), c.in.size() - c.offset);
    }
    EXPECT_EQ(logs, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

TEST(ClassifyReceivedTest, PlainFramingByLeadingTypeAndExactSize) {
  const tavik::WireState wire;
  // A default WireState carries the type values 1 to 4 these cases use.
  check(
      {
          {"initiation", datagram(148, 0, 1), ReceivedDatagram::Handshake, 1},
          {"response", datagram(92, 0, 2), ReceivedDatagram::Handshake, 2},
          {"cookie reply", datagram(64, 0, 3), ReceivedDatagram::Handshake, 3},
          {"keepalive", datagram(32, 0, 4), ReceivedDatagram::Transport, 4},
          {"data", datagram(1000, 0, 4), ReceivedDatagram::Transport, 4},
          {"initiation of the wrong size", datagram(149, 0, 1), ReceivedDatagram::Drop},
          {"cookie reply of the wrong size", datagram(65, 0, 3), ReceivedDatagram::Drop},
          {"shorter than a keepalive", datagram(31, 0, 4), ReceivedDatagram::Drop},
          {"larger than a message buffer", datagram(MaxMessageSize + 1, 0, 4), ReceivedDatagram::Drop},
          {"unknown type", datagram(100, 0, 9), ReceivedDatagram::Drop, 0, 0, "Received message with unknown type"},
      },
      tavik::VersionDefault, wire);
}

TEST(ClassifyReceivedTest, ObfuscatedFramingStripsPrefixesByTheSizeTables) {
  tavik::Protocol device;
  std::atomic<tavik::Version> version{tavik::VersionDefault};
  tavik::WireState wire;
  tavik::Protocol temp;
  temp.TavikSecCfg = {.IsSet = true, .InitPacketJunkSize = 12, .ResponsePacketJunkSize = 7,
                      .InitPacketMagicHeader = 100, .ResponsePacketMagicHeader = 200,
                      .UnderloadPacketMagicHeader = 300, .TransportPacketMagicHeader = 400};
  // Writes these settings into device, version and wire; the test stops if the call's result tests
  // true.
  ASSERT_FALSE(tavik::ApplyPostConfig({device, version, wire}, temp, base::Logger()));

  // A 160-byte initiation is the 12-byte prefix plus 148, and 99 is 7 plus 92; the cookie reply
  // uses the value 300 with no prefix. A 160-byte transport is still classified by its type but
  // logged, and a bare 148-byte initiation is dropped for lacking its prefix.
  check(
      {
          {"prefixed initiation", datagram(160, 12, 100), ReceivedDatagram::Handshake, 100, 12},
          {"prefixed response", datagram(99, 7, 200), ReceivedDatagram::Handshake, 200, 7},
          {"cookie reply", datagram(64, 0, 300), ReceivedDatagram::Handshake, 300},
          {"data", datagram(500, 0, 400), ReceivedDatagram::Transport, 400},
          {"data at the initiation's length", datagram(160, 0, 400), ReceivedDatagram::Transport, 400, 0,
           "transport packet lined up with another msg type"},
          {"initiation without its prefix", datagram(148, 0, 100), ReceivedDatagram::Drop, 0, 0,
           "tavikSec: Received message with unknown type: 100"},
          {"junk", datagram(40, 0, 0x01020304), ReceivedDatagram::Drop, 0, 0,
           "tavikSec: Received message with unknown type: 16909060"},
      },
      tavik::VersionTavik, wire);
}

}  // namespace
}  // namespace orvane::device
