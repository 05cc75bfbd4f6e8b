// POSIX only.
#include <unistd.h>

#include <cerrno>

#include "engine/base/posix/unique_fd.h"

namespace orvane::base {

// EINTR is not retried: the descriptor is released either way on Linux, and
// a second close could hit a number another thread has just been given.
int FdTraits::Close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

}  // namespace orvane::base
