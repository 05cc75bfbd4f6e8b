// The file operations the controller's runtime-directory protocol is made of.
//
// "Exists" means a status query succeeds; every failure counts as absent.
// Files the helper writes are created owner-only (0600 on POSIX; on Windows
// a protected DACL for the helper's user, SYSTEM and Administrators, see
// files_windows.cpp). The helper runs elevated in a directory its caller
// names, so it never writes through a symbolic link (or, on Windows, any
// reparse point): a link planted at one of its file names makes the write
// fail instead of reaching the link's target. Paths are UTF-8 everywhere.
// Stateless functions are thread-safe; an AppendFile is used by one owner
// (ControllerLog serialises its writes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace orvane::helper {

#ifdef _WIN32
inline constexpr char PathSeparator = '\\';
#else
inline constexpr char PathSeparator = '/';
#endif

// Lexical clean-up of a path: repeated separators, "." and inner ".."
// elements go; the empty path becomes ".". With '\\' as separator, '/' is
// read as a separator too and the volume is kept as it stands: a drive
// (C:), a share (\\server\share) or a device path (\\?\C:).
[[nodiscard]] std::string CleanPath(std::string_view path, char sep = PathSeparator);

// `dir` and `name` joined with `sep` and cleaned; an empty element is left
// out ("." joined with "x" is "x").
[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name,
                                   char sep = PathSeparator);

[[nodiscard]] bool fileExists(const std::string& p);

// "mtime-ns:size" (modification time in nanoseconds since the Unix epoch),
// or "" when the file's status cannot be read.
[[nodiscard]] std::string confStamp(const std::string& p);

// Creates or truncates `p` (0600 when created) and writes `data`.
[[nodiscard]] base::Error WriteFileOwnerOnly(const std::string& p, std::string_view data);

[[nodiscard]] base::Error RemoveFile(const std::string& p);

[[nodiscard]] base::Result<std::string> ReadFile(const std::string& p);

[[nodiscard]] int64_t ProcessId();

// A file opened write-only in append mode, created owner-only if missing;
// on Windows others may read it while it is open.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // On failure a file already open stays open.
  [[nodiscard]] base::Error Open(const std::string& p);
  [[nodiscard]] bool IsOpen() const { return handle_ != -1; }
  // One write call per line, so lines never interleave with other writers.
  // Fails when the file is not open or not all of `data` was written.
  [[nodiscard]] base::Error Write(std::string_view data);
  void Close();

 private:
  intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
};

// Writes to the process's standard error.
void WriteStderr(std::string_view data);

}  // namespace orvane::helper
