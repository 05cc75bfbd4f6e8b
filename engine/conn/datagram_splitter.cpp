/*
 * Holds up to `messages` joined receives, each in its own 64 KiB room of one slab, and hands their
 * datagrams out segment by segment, keeping the message and offset reached between Take calls.
 */
#include "engine/conn/datagram_splitter.h"

#include <algorithm>

namespace orvane::conn {

// Pages are touched only as datagrams arrive.
DatagramSplitter::DatagramSplitter(size_t messages)
    : slab_(std::make_unique_for_overwrite<uint8_t[]>(messages * RoomPerMessage)), messages_(messages) {}

std::span<uint8_t> DatagramSplitter::Room(size_t i) { return {slab_.get() + i * RoomPerMessage, RoomPerMessage}; }

void DatagramSplitter::Received(size_t i, size_t size, size_t segment, const base::AddrPort& from) {
  // Sizes over the room are capped so Take never reads past it; count_ becomes i + 1, so messages
  // must be reported in order from 0.
  messages_[i] = Message{std::min(size, RoomPerMessage), segment, from};
  count_ = i + 1;
}

size_t DatagramSplitter::Take(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              std::span<base::AddrPort> from) {
  size_t n = 0;
  while (n < bufs.size() && current_ < count_) {
    const Message& m = messages_[current_];
    const size_t left = m.size - offset_;
    // A segment of 0 makes the whole rest one datagram; a size of 340 with segment 100 yields 100,
    // 100, 100, 40.
    const size_t datagram = m.segment == 0 ? left : std::min(m.segment, left);
    const size_t copied = std::min(datagram, bufs[n].size());
    std::copy_n(slab_.get() + current_ * RoomPerMessage + offset_, copied, bufs[n].data());
    sizes[n] = copied;
    from[n] = m.from;
    ++n;
    // The offset moves by the whole datagram even when the slot held less, so a too-long datagram
    // is cut and not split across slots.
    offset_ += datagram;
    if (offset_ >= m.size) {
      ++current_;
      offset_ = 0;
    }
  }
  if (current_ == count_) {
    current_ = count_ = 0;
  }
  return n;
}

}  // namespace orvane::conn
