// Where the helper's engine log goes: the device's lines ("DEBUG: orvane:
// ...", "ERROR: orvane: ...") are written to standard output, where the
// starter may collect them. A GUI-subsystem helper usually has none
// (Windows starts it without one), and a pipe may lose its reader; so once
// standard output is missing or a write to it fails, the lines go, for the
// rest of the process, to a file of their own in the runtime directory
// ("orvane-tunnel-engine.log"). The controller log never gets them.
//
// The file is opened as the controller log is (append, owner-only, never
// through a link, shared for reading) at its first line, and again at the
// next line if that failed (the line is then lost). It is bounded: before
// it would grow beyond half of the limit it becomes "<name>.1" (replacing
// the older half) and a new one is begun, so the two together never hold
// more than the limit and the oldest half goes when it is reached; a line
// longer than half of the limit is dropped. If the rename fails (a reader
// that does not share deletion holds the file), lines are dropped until it
// succeeds.
//
// Thread-safety: Write may be called from any thread (the device's
// routines); each line is written whole under a lock held for one write,
// or for a close, a rename and an open once per half of the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "apps/desktop/helper/files.h"
#include "engine/base/logger.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::helper {

inline constexpr uint64_t MaxEngineLogBytes = uint64_t{1} << 20;

class EngineLog {
 public:
  // Writes a line to standard output and says whether all of it went.
  using Output = std::function<bool(std::string_view line)>;

  explicit EngineLog(std::string path, Output out = WriteStdout,
                     uint64_t maxBytes = MaxEngineLogBytes);
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  // One whole line, newline included.
  void Write(std::string_view line) ORVANE_EXCLUDES(mu_);

  // The engine's logger (verbose level, prefix "orvane: ") writing here;
  // this object must outlive it.
  [[nodiscard]] base::Logger NewLogger();

 private:
  const std::string path_;
  const Output out_;
  const uint64_t half_;
  base::Mutex mu_;
  bool toFile_ ORVANE_GUARDED_BY(mu_) = false;
  AppendFile file_ ORVANE_GUARDED_BY(mu_);
  uint64_t size_ ORVANE_GUARDED_BY(mu_) = 0;
};

}  // namespace orvane::helper
