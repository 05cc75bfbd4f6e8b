// The process-wide message-type values and datagram counter.
//
// Every message builder writes the current type value into a message and every
// parser compares against it. The obfuscation settings change them in a
// configuration pass; closing the device puts the defaults back. They are
// process-wide because the process runs one device. Reads on the packet paths
// are relaxed atomic loads: a configuration pass that changes them also changes
// what the peer must speak, so ordering against in-flight packets is moot.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane::tavik {

// Wire sizes, signed like the user-given values they are checked against.
inline constexpr int64_t MaxSegmentSize = 2016;
inline constexpr int64_t MessageInitiationSize = 148;
inline constexpr int64_t MessageResponseSize = 92;
inline constexpr int64_t MessageCookieReplySize = 64;
inline constexpr int64_t MessageTransportSize = 32;
// The most junk datagrams before one initiation. Each is allocated and the
// train goes out in one transport call, so the count needs a bound; 128, the
// transports' largest batch, is far above what obfuscation uses.
inline constexpr int64_t MaxJunkPacketCount = 128;

inline constexpr uint32_t DefaultMessageInitiationType = 1;
inline constexpr uint32_t DefaultMessageResponseType = 2;
inline constexpr uint32_t DefaultMessageCookieReplyType = 3;
inline constexpr uint32_t DefaultMessageTransportType = 4;

inline std::atomic<uint32_t> MessageInitiationType{DefaultMessageInitiationType};
inline std::atomic<uint32_t> MessageResponseType{DefaultMessageResponseType};
inline std::atomic<uint32_t> MessageCookieReplyType{DefaultMessageCookieReplyType};
inline std::atomic<uint32_t> MessageTransportType{DefaultMessageTransportType};

// Datagrams sent through the counted send and tagged junk generated since the
// process started; never reset.
inline std::atomic<uint64_t> PacketCounter{0};

// Puts the four type values back to their defaults.
inline void resetProtocol() {
  MessageInitiationType.store(DefaultMessageInitiationType, std::memory_order_relaxed);
  MessageResponseType.store(DefaultMessageResponseType, std::memory_order_relaxed);
  MessageCookieReplyType.store(DefaultMessageCookieReplyType, std::memory_order_relaxed);
  MessageTransportType.store(DefaultMessageTransportType, std::memory_order_relaxed);
}

}  // namespace orvane::tavik
