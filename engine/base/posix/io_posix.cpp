/*
 * Defines WriteAll, which loops write(2) over what remains of the buffer, and OpenOwnerOnly, which
 * adds no-follow and close-on-exec flags and mode 0600.
 */
#include <fcntl.h>
#include <unistd.h>

#include "engine/base/posix/io.h"

namespace orvane::base {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    // Zero bytes written means no progress, so the loop ends with EIO.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

UniqueFd OpenOwnerOnly(const std::string& path, int flags) {
  return UniqueFd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
}

}  // namespace orvane::base
