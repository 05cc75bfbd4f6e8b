// The file operations the controller's runtime-directory protocol is made of.
//
// "Exists" means a status query on the name itself succeeds (a link there
// counts, and is never followed); every failure counts as absent. Files the
// helper writes are created owner-only (0600 on POSIX; on Windows a
// protected DACL for the helper's user, SYSTEM and Administrators, see
// files_windows.cpp). The helper runs elevated in a directory its caller
// owns, so nothing it opens is taken on trust: a symbolic link (on Windows
// any reparse point) at the name is neither read nor written through, only
// a regular file with no other hard link is used (a FIFO or device is never
// waited on: opens do not block and the type is checked before any data
// moves), and what is read is bounded. Paths are UTF-8 everywhere.
// Stateless functions are thread-safe; an AppendFile and a DirectoryLock
// are used by one owner (ControllerLog and EngineLog serialise their
// writes).
#pragma once

#include <cstddef>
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

// "mtime-ns:size" (modification time in nanoseconds since the Unix epoch)
// of the name itself, or "" when its status cannot be read.
[[nodiscard]] std::string confStamp(const std::string& p);

// The most a configuration file or undo record may hold.
inline constexpr size_t MaxReadBytes = size_t{1} << 20;

// Creates or truncates `p` (0600 when created) and writes `data`.
[[nodiscard]] base::Error WriteFileOwnerOnly(const std::string& p, std::string_view data);

[[nodiscard]] base::Error RemoveFile(const std::string& p);

// Gives `from` the name `to`, replacing what is there (a link at `to` is
// replaced, never followed; a directory there is not replaced).
[[nodiscard]] base::Error RenameFile(const std::string& from, const std::string& to);

// The whole of the regular file `p`, refused when it holds more than
// `maxBytes` or is anything else (a link, FIFO, device, directory, a file
// with other hard links).
[[nodiscard]] base::Result<std::string> ReadFile(const std::string& p,
                                                 size_t maxBytes = MaxReadBytes);

[[nodiscard]] int64_t ProcessId();

// A file opened write-only in append mode, created owner-only if missing.
// On Windows it is shared for reading, writing and deleting, so a reader
// that lets writers in (the desktop application showing a log) never keeps
// it from opening nor is refused while it is open; a reader that lets no
// writer in makes Open fail while it holds the file.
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
  // The file's size now, counting what others appended; 0 when not open.
  [[nodiscard]] uint64_t Size() const;
  void Close();

 private:
  intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
};

// Held while a helper uses a runtime directory: one holder per directory
// across all processes, released when the holder goes (also when the
// process dies). POSIX: an advisory lock (flock) on the directory itself;
// Windows: "orvane-tunnel.lock" in it, opened exclusively and deleted on
// close.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock() { Release(); }
  DirectoryLock(DirectoryLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Fails with ErrDirectoryInUse while another holder has it, and with the
  // reason when `dir` is missing, not a directory or not writable.
  [[nodiscard]] static base::Result<DirectoryLock> Acquire(const std::string& dir);
  void Release();

 private:
  explicit DirectoryLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
};

inline const base::Error ErrDirectoryInUse = base::Error::New("in use");

// Writes to the process's standard error.
void WriteStderr(std::string_view data);

// Writes all of `data` to the process's standard output; false when the
// process has none (a GUI-subsystem program started without one) or a
// write fails (a pipe nobody reads any more).
[[nodiscard]] bool WriteStdout(std::string_view data);

}  // namespace orvane::helper
