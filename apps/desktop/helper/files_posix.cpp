// POSIX side of the runtime-directory file operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apps/desktop/helper/files.h"
#include "engine/base/posix/unique_fd.h"

namespace orvane::helper {
namespace {

base::Error osError(std::string_view op, const std::string& p, int err) {
  return base::Errorf("%s %s: %s", op, p, std::strerror(err));
}

// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

bool fileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string confStamp(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return "";
  }
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                        static_cast<int64_t>(st.st_mtim.tv_nsec);
  return base::Sprintf("%d:%d", mtime, static_cast<int64_t>(st.st_size));
}

base::Error WriteFileOwnerOnly(const std::string& p, std::string_view data) {
  base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    return osError("open", p, errno);
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return osError("write", p, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (const int err = fd.Close()) {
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

base::Result<std::string> ReadFile(const std::string& p) {
  const base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    return osError("open", p, errno);
  }
  std::string out;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return osError("read", p, errno);
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int64_t ProcessId() { return static_cast<int64_t>(::getpid()); }

base::Error AppendFile::Open(const std::string& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return osError("open", p, errno);
  }
  Close();
  handle_ = fd;
  return {};
}

base::Error AppendFile::Write(std::string_view data) {
  if (!IsOpen()) {
    return base::Error::New("write: file not open");
  }
  if (const int err = writeAll(static_cast<int>(handle_), data)) {
    return base::Errorf("write: %s", std::strerror(err));
  }
  return {};
}

void AppendFile::Close() {
  if (IsOpen()) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

void WriteStderr(std::string_view data) { (void)writeAll(STDERR_FILENO, data); }

}  // namespace orvane::helper
