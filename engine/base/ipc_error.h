// IPCError: the typed error of the configuration protocol.
//
// It carries a negative errno-style `code` and the error `err` that caused
// it. Its text is
// "IPC error <code>: <err>" and Unwrap() yields `err`. Find it in a chain
// with err.As<IPCError>(). Immutable; safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace orvane::base {

inline constexpr int64_t IpcErrorIO = -5;
inline constexpr int64_t IpcErrorProtocol = -71;
inline constexpr int64_t IpcErrorInvalid = -22;
inline constexpr int64_t IpcErrorPortInUse = -98;

class IPCError final : public ErrorBase {
 public:
  IPCError(int64_t code, Error err) : code(code), err(std::move(err)) {}

  [[nodiscard]] std::string Text() const override;
  [[nodiscard]] Error Unwrap() const override { return err; }
  [[nodiscard]] int64_t ErrorCode() const { return code; }

  const int64_t code;
  const Error err;
};

[[nodiscard]] Error NewIPCError(int64_t code, Error err);

// An IPCError whose cause is Errorf(fmt, args...).
template <class... A>
[[nodiscard]] Error ipcErrorf(int64_t code, std::string_view fmt, const A&... args) {
  return NewIPCError(code, Errorf(fmt, args...));
}

}  // namespace orvane::base
