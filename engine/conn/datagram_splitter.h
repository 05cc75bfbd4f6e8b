// Datagrams the system handed over joined (Linux's UDP_GRO: a run of one
// size from one sender, the last possibly shorter, as one message), cut
// apart again and handed out one per slot, carrying over what does not fit
// to the next receive. Only the receiving caller touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/base/netip.h"

namespace orvane::conn {

class DatagramSplitter {
 public:
  // Room for one joined message: at most 64 KiB of datagrams.
  static constexpr size_t RoomPerMessage = 65536;

  explicit DatagramSplitter(size_t messages);

  [[nodiscard]] size_t Messages() const { return messages_.size(); }
  // Where message i of the next receive goes; only while Empty().
  [[nodiscard]] std::span<uint8_t> Room(size_t i);
  // Message i (in order, from 0) brought `size` bytes from `from`: datagrams
  // of `segment` bytes each, or one datagram when `segment` is 0.
  void Received(size_t i, size_t size, size_t segment, const base::AddrPort& from);
  [[nodiscard]] bool Empty() const { return current_ == count_; }
  // Hands out the datagrams not yet taken, one per slot and cut to fit as
  // any receive cuts; returns how many. `sizes` and `from` are at least as
  // long as `bufs`.
  size_t Take(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<base::AddrPort> from);

 private:
  struct Message {
    size_t size = 0;
    size_t segment = 0;
    base::AddrPort from;
  };

  std::unique_ptr<uint8_t[]> slab_;
  std::vector<Message> messages_;
  // Messages received, the one being handed out and the offset in it.
  size_t count_ = 0;
  size_t current_ = 0;
  size_t offset_ = 0;
};

}  // namespace orvane::conn
