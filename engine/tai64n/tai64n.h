// TAI64N timestamps as sealed into handshake initiations.
//
// A Timestamp is the 12-byte big-endian label: 8 bytes of seconds offset by
// 2^62 + 10, then 4 bytes of nanoseconds with the low 24 bits cleared. The
// whitening keeps the label from revealing the sender's clock precisely and
// makes it advance in steps of 2^24 ns; two stamps within one step are equal.
// Receivers use After to refuse initiations that do not move time forward.
//
// Everything here is a value computation and safe from any thread; Now reads
// the system wall clock.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::tai64n {

inline constexpr size_t TimestampSize = 12;

// The wire bytes themselves, so a stamp can be copied into and out of
// messages like any byte array.
struct Timestamp : std::array<uint8_t, TimestampSize> {
  // Strictly greater as an unsigned byte string; equal stamps give false.
  [[nodiscard]] bool After(const Timestamp& other) const;

  // Local date and time, e.g. "2024-03-01 14:05:09.016777216 +0100 CET".
  // For log text only. A label outside the calendar's range is shown as
  // "@<unix seconds>.<nanoseconds>".
  [[nodiscard]] std::string String() const;
};

// The stamp of an instant given in nanoseconds since the Unix epoch (UTC).
[[nodiscard]] Timestamp Stamp(int64_t unixNanos);

// The stamp of the current wall-clock time.
[[nodiscard]] Timestamp Now();

}  // namespace orvane::tai64n
