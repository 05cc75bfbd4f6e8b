// Sizes and limits shared by the whole device: buffers, MTU bounds, queue
// capacities and the counter limit of a session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/device/tavik/wire_sizes.h"

namespace orvane::device {

// Every datagram and adapter packet in flight lives in one buffer of this size.
inline constexpr size_t MaxMessageSize = tavik::MaxSegmentSize;
inline constexpr size_t MaxSegmentSize = MaxMessageSize;
// Largest MTU the device accepts.
inline constexpr int MaxContentSize = 1984;

inline constexpr size_t QueueStagedSize = 128;
inline constexpr size_t QueueOutboundSize = 1024;
inline constexpr size_t QueueInboundSize = 1024;
inline constexpr size_t QueueHandshakeSize = 1024;
// Batches a peer's sequential sender or receiver hands on before it lets
// other peers' turn come on the shared threads.
inline constexpr int SequentialBatchesPerRun = 16;
// The most of the host's answers a writer takes from the adapter per write
// (tun.h); the reader wakes for the rest.
inline constexpr size_t AnswerSlots = 16;
// A bound of 0 means the pools never block or count.
inline constexpr uint32_t PreallocatedBuffersPerPool = 0;

inline constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
// 2^64 - 2^13 - 1: a send counter at or above it is never used, a received
// one never accepted.
inline constexpr uint64_t RejectAfterMessageCount = ~uint64_t{0} - (uint64_t{1} << 13);

inline constexpr int MaxPeers = 65536;

}  // namespace orvane::device
