// The obfuscation state of a device and the operations over it: applying a
// configuration pass, classifying received datagrams, and building what the
// senders put on the wire before and around handshake messages.
//
// Locking: everything here runs under the device's obfuscation settings lock
// (`TavikSecMux`), which the caller holds: exclusively for ApplyPostConfig,
// shared for the classification and the sender helpers. The functions take
// no lock of their own beyond the junk generator's draw lock and the special
// junk timing lock, so the device methods are thin wrappers that hold the
// lock and call in.
//
// The size tables (`packetSizeToMsgType`, `msgTypeToJunkSize`) and the
// type values are process-wide, like the device itself: the process runs one.
// The tables hold at most four entries each, so a lookup is a short scan.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/error.h"
#include "engine/base/fatal.h"
#include "engine/base/logger.h"
#include "engine/base/mutex.h"
#include "engine/device/tavik/junk.h"
#include "engine/device/tavik/message_types.h"
#include "engine/device/tavik/special_junk.h"

namespace orvane::tavik {

// The obfuscation mode of a device.
using Version = uint8_t;
inline constexpr Version VersionDefault = 0;
inline constexpr Version VersionTavik = 1;
inline constexpr Version VersionTavikSpecialHandshake = 2;

// A map of at most four entries; inserting an existing key replaces its value.
// The tables are process-wide while each device guards them with its own
// settings lock, so a second device in the same process (tests) may read
// one while another replaces it: entries are atomics, and such a reader sees
// a table that is briefly part old, part new, never a torn value.
template <class K, class V>
class SizeTable {
 public:
  SizeTable() = default;
  SizeTable(const SizeTable& other) { *this = other; }
  SizeTable& operator=(const SizeTable& other) {
    if (this == &other) return *this;
    const size_t n = other.size();
    for (size_t i = 0; i < n; ++i) {
      keys_[i].store(other.keys_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
      values_[i].store(other.values_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    n_.store(n, std::memory_order_release);
    return *this;
  }

  void insert(K key, V value) {
    const size_t n = size();
    for (size_t i = 0; i < n; ++i) {
      if (keys_[i].load(std::memory_order_relaxed) == key) {
        values_[i].store(value, std::memory_order_relaxed);
        return;
      }
    }
    if (n == keys_.size()) {
      base::Fatal("size table is full");
    }
    keys_[n].store(key, std::memory_order_relaxed);
    values_[n].store(value, std::memory_order_relaxed);
    n_.store(n + 1, std::memory_order_release);
  }
  [[nodiscard]] std::optional<V> find(K key) const {
    const size_t n = size();
    for (size_t i = 0; i < n; ++i) {
      if (keys_[i].load(std::memory_order_relaxed) == key) {
        return values_[i].load(std::memory_order_relaxed);
      }
    }
    return std::nullopt;
  }
  [[nodiscard]] size_t size() const { return n_.load(std::memory_order_acquire); }
  [[nodiscard]] bool empty() const { return size() == 0; }

 private:
  std::array<std::atomic<K>, 4> keys_{};
  std::array<std::atomic<V>, 4> values_{};
  std::atomic<size_t> n_{0};
};

using PacketSizeTable = SizeTable<int64_t, uint32_t>;
using JunkSizeTable = SizeTable<uint32_t, int64_t>;

// Empty until the first pass that rebuilds them; replaced whole by each such
// pass and never cleared. Read and written under TavikSecMux.
inline PacketSizeTable packetSizeToMsgType;
inline JunkSizeTable msgTypeToJunkSize;

struct Protocol {
  // Whether the last pass set any parameter away from its neutral value.
  // Informational only.
  std::atomic<bool> IsTavikSecOn{false};
  base::ReaderPreferringRWMutex TavikSecMux;
  tavikSecCfgType TavikSecCfg;
  junkCreator JunkCreator;
  SpecialHandshakeHandler HandshakeHandler;
};

// What a configuration pass writes: the device's record and mode, and the
// process-wide type values and tables (replaceable for tests).
struct ConfigTarget {
  Protocol& tavik;
  std::atomic<Version>& version;
  std::array<std::atomic<uint32_t>*, 4> messageTypes = {
      &MessageInitiationType, &MessageResponseType, &MessageCookieReplyType,
      &MessageTransportType};
  PacketSizeTable& packetSizes = packetSizeToMsgType;
  JunkSizeTable& junkSizes = msgTypeToJunkSize;
};

// Whether a transaction carried any obfuscation key; without one the pass
// changes nothing and needs no lock.
[[nodiscard]] inline bool NeedsPostConfig(const Protocol& temp) {
  return temp.TavikSecCfg.IsSet || temp.HandshakeHandler.IsSet;
}

// Validates the transaction's record `temp` and applies it to `target`,
// collecting every problem; never stops early and rolls nothing back. The
// caller holds the device's TavikSecMux exclusively. Returns the problems
// joined one per line (each an IPCError with IpcErrorInvalid, except a
// failure to seed the generator), or success. May change `temp` (a junk
// range of one length is widened to [min, min+1)).
[[nodiscard]] base::Error ApplyPostConfig(const ConfigTarget& target, Protocol& temp,
                                          const base::Logger& log);

// How a received datagram is to be handled: its message type and where the
// message starts (the length of the stripped prefix).
struct Classified {
  uint32_t type = 0;
  size_t offset = 0;
};

// Classifies one received datagram by its length and leading type value, or
// returns none to drop it. The caller holds TavikSecMux shared for the batch.
[[nodiscard]] std::optional<Classified> ClassifyDatagram(
    std::span<const uint8_t> datagram, Version version, const base::Logger& log,
    const PacketSizeTable& sizes = packetSizeToMsgType,
    const JunkSizeTable& junkSizes = msgTypeToJunkSize);

enum class TaggedJunkKind : uint8_t { None, Special, Controlled };

struct TaggedJunk {
  TaggedJunkKind kind = TaggedJunkKind::None;
  std::vector<std::vector<uint8_t>> packets;
};

// The head of an initiation's junk train in mode VersionTavikSpecialHandshake:
// the special junk when due, else the controlled junk, else nothing. The
// caller holds TavikSecMux shared and logs "%v - Special junks sent" or
// "%v - Controlled junks sent" by `kind`.
[[nodiscard]] TaggedJunk GenerateTaggedJunk(SpecialHandshakeHandler& handler, base::Clock& clock);

// `message` behind a random prefix of `prefixSize` bytes (none when 0), in
// one buffer ready to send as one datagram. The caller holds TavikSecMux
// shared.
[[nodiscard]] base::Result<std::vector<uint8_t>> PrefixedMessage(
    const junkCreator& creator, int64_t prefixSize, std::span<const uint8_t> message);

}  // namespace orvane::tavik
