// The sizes of the wire messages and of the largest datagram, in bytes: the
// one home of these numbers. The obfuscation sits below the device and
// checks user-given (signed) lengths against them, so they are signed here;
// the device's records (messages.h) and buffers (constants.h) take their
// unsigned sizes from these.
#pragma once

#include <cstdint>

namespace orvane::tavik {

inline constexpr int64_t MaxSegmentSize = 2016;
inline constexpr int64_t MessageInitiationSize = 148;
inline constexpr int64_t MessageResponseSize = 92;
inline constexpr int64_t MessageCookieReplySize = 64;
inline constexpr int64_t MessageTransportSize = 32;

}  // namespace orvane::tavik
