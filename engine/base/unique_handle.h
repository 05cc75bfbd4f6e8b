// Sole ownership of one operating-system handle (a POSIX file descriptor, a
// Windows HANDLE or SOCKET): it is closed when its owner goes, so no error
// path leaks one. Each platform names its kinds with a traits type
//   struct Traits {
//     using Value = ...;
//     static constexpr Value Invalid();
//     static int Close(Value);  // 0 or the system's error code
//   };
// (posix/unique_fd.h: UniqueFd).
//
// Move-only. Not thread-safe: the owner closes or releases it while no other
// thread uses the handle.
#pragma once

#include <utility>

namespace orvane::base {

template <typename Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() = default;
  explicit UniqueHandle(Value v) : v_(v) {}
  ~UniqueHandle() { (void)Close(); }
  UniqueHandle(UniqueHandle&& other) noexcept : v_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      (void)Close();
      v_ = other.Release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  [[nodiscard]] Value Get() const { return v_; }
  [[nodiscard]] bool Valid() const { return v_ != Traits::Invalid(); }

  // Hands the handle over without closing it; this owner is then empty.
  [[nodiscard]] Value Release() { return std::exchange(v_, Traits::Invalid()); }

  // Closes the handle now: 0 or the system's error code. Nothing to close
  // is success.
  int Close() { return Valid() ? Traits::Close(Release()) : 0; }

 private:
  Value v_ = Traits::Invalid();
};

}  // namespace orvane::base
