// POSIX side of the runtime-directory file operations.
//
// Every open names O_NOFOLLOW (a link at the name fails with ELOOP) and
// O_NONBLOCK (a FIFO without a peer neither blocks the open nor, being
// refused next, any read or write), then checks with fstat that the file is
// regular with a single link before a byte moves; a file to rewrite is
// truncated only after that check.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/desktop/helper/files.h"
#include "engine/base/posix/io.h"
#include "engine/base/posix/unique_fd.h"

namespace orvane::helper {
namespace {

base::Error osError(std::string_view op, const std::string& p, int err) {
  return base::Errorf("%s %s: %s", op, p, std::strerror(err));
}

// `p` opened with `flags` (plus no-follow, non-blocking, close-on-exec),
// refused unless it is a regular file with one link.
base::Result<base::UniqueFd> openRegular(const std::string& p, int flags) {
  base::UniqueFd fd = base::OpenOwnerOnly(p, flags | O_NONBLOCK);
  if (!fd.Valid()) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return base::Errorf("open %s: a symbolic link, not followed", p);
    }
    return osError("open", p, err);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return osError("stat", p, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Errorf("open %s: not a regular file", p);
  }
  if (st.st_nlink != 1) {
    return base::Errorf("open %s: has other hard links", p);
  }
  return fd;
}

}  // namespace

bool fileExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string confStamp(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    return "";
  }
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                        static_cast<int64_t>(st.st_mtim.tv_nsec);
  return base::Sprintf("%d:%d", mtime, static_cast<int64_t>(st.st_size));
}

base::Error WriteFileOwnerOnly(const std::string& p, std::string_view data) {
  base::Result<base::UniqueFd> fd = openRegular(p, O_WRONLY | O_CREAT);
  if (!fd.ok()) {
    return fd.error();
  }
  if (::ftruncate(fd->Get(), 0) != 0) {
    return osError("truncate", p, errno);
  }
  if (const int err = base::WriteAll(fd->Get(), data)) {
    return osError("write", p, err);
  }
  if (const int err = fd->Close()) {
    return osError("close", p, err);
  }
  return {};
}

base::Error RemoveFile(const std::string& p) {
  if (::unlink(p.c_str()) != 0) {
    return osError("remove", p, errno);
  }
  return {};
}

base::Result<std::string> ReadFile(const std::string& p, size_t maxBytes) {
  base::Result<base::UniqueFd> fd = openRegular(p, O_RDONLY);
  if (!fd.ok()) {
    return fd.error();
  }
  const base::Error tooLarge = base::Errorf("read %s: larger than %d bytes", p, maxBytes);
  struct stat st {};
  if (::fstat(fd->Get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > maxBytes) {
    return tooLarge;
  }
  // The file may grow meanwhile: one byte more than allowed tells.
  std::string out;
  char buf[8192];
  while (out.size() <= maxBytes) {
    const size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    const ssize_t n = ::read(fd->Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return osError("read", p, errno);
    }
    if (n == 0) {
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return tooLarge;
}

base::Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Errorf("rename %s %s: %s", from, to, std::strerror(errno));
  }
  return {};
}

int64_t ProcessId() { return static_cast<int64_t>(::getpid()); }

base::Error AppendFile::Open(const std::string& p) {
  base::Result<base::UniqueFd> fd = openRegular(p, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd.ok()) {
    return fd.error();
  }
  Close();
  handle_ = fd->Release();
  return {};
}

base::Error AppendFile::Write(std::string_view data) {
  if (!IsOpen()) {
    return base::Error::New("write: file not open");
  }
  if (const int err = base::WriteAll(static_cast<int>(handle_), data)) {
    return base::Errorf("write: %s", std::strerror(err));
  }
  return {};
}

uint64_t AppendFile::Size() const {
  struct stat st {};
  if (!IsOpen() || ::fstat(static_cast<int>(handle_), &st) != 0) {
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

void AppendFile::Close() {
  if (IsOpen()) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

// The directory path is the caller's own choice, so it may be reached
// through links; what lies inside is what is distrusted.
base::Result<DirectoryLock> DirectoryLock::Acquire(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) {
    return base::Error::New(std::strerror(errno));
  }
  // access(2) sees a read-only mount and an immutable directory, which
  // root's permission bits do not show.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return base::Errorf("not writable: %s", std::strerror(errno));
  }
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return ErrDirectoryInUse;
    }
    if (errno != EINTR) {
      return base::Errorf("lock: %s", std::strerror(errno));
    }
  }
  return DirectoryLock(fd.Release());
}

void DirectoryLock::Release() {
  if (handle_ != -1) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

void WriteStderr(std::string_view data) { (void)base::WriteAll(STDERR_FILENO, data); }

// SIGPIPE must be ignored (the helper does) for a reader gone to show here
// as EPIPE.
bool WriteStdout(std::string_view data) { return base::WriteAll(STDOUT_FILENO, data) == 0; }

}  // namespace orvane::helper
