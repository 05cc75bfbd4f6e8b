// The wire records of the handshake and transport messages.
//
// Every integer is little-endian and fields are packed. The records are plain
// values; `marshal` writes exactly the message's size, `unmarshal` reads it.
// The `Type` written and compared is always the value in force (see
// the device's tavik::WireState), never a constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/base/endian.h"
#include "engine/device/tavik/wire_sizes.h"

namespace orvane::device {

// The sizes come from the obfuscation's wire_sizes.h, their one home.
inline constexpr size_t MessageInitiationSize = tavik::MessageInitiationSize;
inline constexpr size_t MessageHandshakeSize = MessageInitiationSize;
inline constexpr size_t MessageResponseSize = tavik::MessageResponseSize;
inline constexpr size_t MessageCookieReplySize = tavik::MessageCookieReplySize;
// Type, receiver index and counter fill the transport header, 4 + 4 + 8 bytes, which is why the
// content offset below is also 16.
inline constexpr size_t MessageTransportHeaderSize = 16;
inline constexpr size_t MessageTransportSize = tavik::MessageTransportSize;
// Keepalive and minimum sizes both equal the transport size.
inline constexpr size_t MessageKeepaliveSize = MessageTransportSize;
inline constexpr size_t MinMessageSize = MessageKeepaliveSize;
// Byte offsets in a transport message: the receiver index comes after the 4-byte type, the 8-byte
// counter after that, and the content starts where the header ends.
inline constexpr size_t MessageTransportOffsetReceiver = 4;
inline constexpr size_t MessageTransportOffsetCounter = 8;
inline constexpr size_t MessageTransportOffsetContent = 16;

// Layout: type at 0, sender at 4, ephemeral at 8, static at 40, timestamp at 88, MAC1 at 116 and
// MAC2 at 132, ending at byte 148.
struct MessageInitiation {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  std::array<uint8_t, 32> Ephemeral{};
  // Array sizes are written as sums; 32 + 16 = 48 is the count copied for Static below.
  std::array<uint8_t, 32 + 16> Static{};
  std::array<uint8_t, 12 + 16> Timestamp{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  // The offsets are written out by hand, so resizing a field above means shifting every later
  // offset here and in unmarshal.
  void marshal(std::span<uint8_t, MessageInitiationSize> out) const {
    uint8_t* p = out.data();
    base::StoreLittleEndian32(p, Type);
    base::StoreLittleEndian32(p + 4, Sender);
    std::memcpy(p + 8, Ephemeral.data(), 32);
    std::memcpy(p + 40, Static.data(), 48);
    std::memcpy(p + 88, Timestamp.data(), 28);
    std::memcpy(p + 116, MAC1.data(), 16);
    std::memcpy(p + 132, MAC2.data(), 16);
  }
  // Checks neither Type nor any other field; it only copies bytes into place.
  static MessageInitiation unmarshal(std::span<const uint8_t, MessageInitiationSize> in) {
    const uint8_t* p = in.data();
    MessageInitiation m;
    m.Type = base::LoadLittleEndian32(p);
    m.Sender = base::LoadLittleEndian32(p + 4);
    std::memcpy(m.Ephemeral.data(), p + 8, 32);
    std::memcpy(m.Static.data(), p + 40, 48);
    std::memcpy(m.Timestamp.data(), p + 88, 28);
    std::memcpy(m.MAC1.data(), p + 116, 16);
    std::memcpy(m.MAC2.data(), p + 132, 16);
    return m;
  }
};

// Layout: type at 0, sender at 4, receiver at 8, ephemeral at 12, empty at 44, MAC1 at 60 and MAC2
// at 76, ending at byte 92.
struct MessageResponse {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 32> Ephemeral{};
  std::array<uint8_t, 16> Empty{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  // Sender and Receiver are stored little-endian like Type.
  void marshal(std::span<uint8_t, MessageResponseSize> out) const {
    uint8_t* p = out.data();
    base::StoreLittleEndian32(p, Type);
    base::StoreLittleEndian32(p + 4, Sender);
    base::StoreLittleEndian32(p + 8, Receiver);
    std::memcpy(p + 12, Ephemeral.data(), 32);
    std::memcpy(p + 44, Empty.data(), 16);
    std::memcpy(p + 60, MAC1.data(), 16);
    std::memcpy(p + 76, MAC2.data(), 16);
  }
  static MessageResponse unmarshal(std::span<const uint8_t, MessageResponseSize> in) {
    const uint8_t* p = in.data();
    MessageResponse m;
    m.Type = base::LoadLittleEndian32(p);
    m.Sender = base::LoadLittleEndian32(p + 4);
    m.Receiver = base::LoadLittleEndian32(p + 8);
    std::memcpy(m.Ephemeral.data(), p + 12, 32);
    std::memcpy(m.Empty.data(), p + 44, 16);
    std::memcpy(m.MAC1.data(), p + 60, 16);
    std::memcpy(m.MAC2.data(), p + 76, 16);
    return m;
  }
};

// Layout: type at 0, receiver at 4, nonce at 8 and cookie at 32, ending at byte 64.
struct MessageCookieReply {
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 24> Nonce{};
  std::array<uint8_t, 16 + 16> Cookie{};

  void marshal(std::span<uint8_t, MessageCookieReplySize> out) const {
    uint8_t* p = out.data();
    base::StoreLittleEndian32(p, Type);
    base::StoreLittleEndian32(p + 4, Receiver);
    std::memcpy(p + 8, Nonce.data(), 24);
    std::memcpy(p + 32, Cookie.data(), 32);
  }
  static MessageCookieReply unmarshal(std::span<const uint8_t, MessageCookieReplySize> in) {
    const uint8_t* p = in.data();
    MessageCookieReply m;
    m.Type = base::LoadLittleEndian32(p);
    m.Receiver = base::LoadLittleEndian32(p + 4);
    std::memcpy(m.Nonce.data(), p + 8, 24);
    std::memcpy(m.Cookie.data(), p + 32, 32);
    return m;
  }
};

}  // namespace orvane::device
