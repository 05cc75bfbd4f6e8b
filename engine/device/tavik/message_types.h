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
