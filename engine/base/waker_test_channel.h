// For the waker's portable tests: handles that each platform's test file
// makes (a pipe on POSIX, a loopback socket on Windows).
#pragma once

#include <memory>

#include "engine/base/waker.h"

namespace orvane::base {

class TestChannel {
 public:
  virtual ~TestChannel() = default;
  // Ready for reading only once Fill has run.
  [[nodiscard]] virtual NativeHandle Readable() const = 0;
  // Ready for writing at all times.
  [[nodiscard]] virtual NativeHandle Writable() const = 0;
  virtual void Fill() = 0;
};

[[nodiscard]] std::unique_ptr<TestChannel> MakeTestChannel();

}  // namespace orvane::base
