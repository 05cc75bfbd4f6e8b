/*
 * Gives IPCError its text and wraps new ones in a shared, immutable Error.
 */
#include "engine/base/ipc_error.h"

#include <memory>

namespace orvane::base {

std::string IPCError::Text() const { return Sprintf("IPC error %d: %v", code, err); }

Error NewIPCError(int64_t code, Error err) {
  return Error(std::make_shared<const IPCError>(code, std::move(err)));
}

}  // namespace orvane::base
