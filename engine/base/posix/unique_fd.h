// POSIX only: the owner of a file descriptor (unique_handle.h).
#pragma once

#include "engine/base/unique_handle.h"

namespace orvane::base {

struct FdTraits {
  using Value = int;
  static constexpr int Invalid() { return -1; }
  // close(2); 0 or errno.
  static int Close(int fd);
};

using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace orvane::base
