// What one device's obfuscation settings put on the wire: the four
// message-type values written into and compared against every message, the
// two size tables that tell received datagrams apart, and the datagram
// counter that the "c" tag reads.
//
// Each device owns one. The type values and the counter are atomics, read
// without a lock on the packet paths; a configuration pass that changes the
// type values also changes what the peer must speak, so ordering against
// packets in flight is moot. The tables are read and replaced only under the
// owner's obfuscation settings lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/base/fatal.h"
#include "engine/device/tavik/wire_sizes.h"

namespace orvane::tavik {

// The most junk datagrams before one initiation. Each is allocated and the
// train goes out in one transport call, so the count needs a bound; 128, the
// transports' largest batch, is far above what obfuscation uses.
inline constexpr int64_t MaxJunkPacketCount = 128;

inline constexpr uint32_t DefaultMessageInitiationType = 1;
inline constexpr uint32_t DefaultMessageResponseType = 2;
inline constexpr uint32_t DefaultMessageCookieReplyType = 3;
inline constexpr uint32_t DefaultMessageTransportType = 4;

// A map of at most four entries; inserting an existing key replaces its
// value. Four entries make a lookup a short scan.
template <class K, class V>
class SizeTable {
 public:
  void insert(K key, V value) {
    for (size_t i = 0; i < n_; ++i) {
      if (entries_[i].key == key) {
        entries_[i].value = value;
        return;
      }
    }
    if (n_ == entries_.size()) base::Fatal("size table is full");
    entries_[n_++] = {key, value};
  }
  [[nodiscard]] std::optional<V> find(K key) const {
    for (size_t i = 0; i < n_; ++i) {
      if (entries_[i].key == key) return entries_[i].value;
    }
    return std::nullopt;
  }
  [[nodiscard]] size_t size() const { return n_; }
  [[nodiscard]] bool empty() const { return n_ == 0; }

 private:
  struct entry {
    K key{};
    V value{};
  };
  std::array<entry, 4> entries_{};
  size_t n_ = 0;
};

using PacketSizeTable = SizeTable<int64_t, uint32_t>;
using JunkSizeTable = SizeTable<uint32_t, int64_t>;

struct WireState {
  std::atomic<uint32_t> MessageInitiationType{DefaultMessageInitiationType};
  std::atomic<uint32_t> MessageResponseType{DefaultMessageResponseType};
  std::atomic<uint32_t> MessageCookieReplyType{DefaultMessageCookieReplyType};
  std::atomic<uint32_t> MessageTransportType{DefaultMessageTransportType};

  // Empty until the first pass that rebuilds them; replaced whole by each
  // such pass and never cleared.
  PacketSizeTable packetSizeToMsgType;
  JunkSizeTable msgTypeToJunkSize;

  // Datagrams sent through the counted send and tagged junk generated since
  // the device was made; never reset.
  std::atomic<uint64_t> PacketCounter{0};

  // The type values in the order initiation, response, cookie reply,
  // transport.
  [[nodiscard]] std::array<std::atomic<uint32_t>*, 4> types() {
    return {&MessageInitiationType, &MessageResponseType, &MessageCookieReplyType, &MessageTransportType};
  }

  // Puts the four type values back to their defaults.
  void resetProtocol() {
    MessageInitiationType.store(DefaultMessageInitiationType, std::memory_order_relaxed);
    MessageResponseType.store(DefaultMessageResponseType, std::memory_order_relaxed);
    MessageCookieReplyType.store(DefaultMessageCookieReplyType, std::memory_order_relaxed);
    MessageTransportType.store(DefaultMessageTransportType, std::memory_order_relaxed);
  }
};

}  // namespace orvane::tavik
