#include "apps/desktop/helper/engine_log.h"

#include <utility>

namespace orvane::helper {

EngineLog::EngineLog(std::string path, Output out, uint64_t maxBytes)
    : path_(std::move(path)), out_(std::move(out)), half_(maxBytes / 2) {}

void EngineLog::Write(std::string_view line) {
  base::MutexLock l(mu_);
  if (!toFile_) {
    if (out_(line)) return;
    toFile_ = true;
  }
  if (line.size() > half_) return;
  if (!file_.IsOpen()) {
    if (file_.Open(path_)) return;
    size_ = file_.Size();
  }
  if (size_ + line.size() > half_) {
    // A rename is one step whatever the size, where keeping the newer half
    // in one file would copy it every time.
    file_.Close();
    if (RenameFile(path_, path_ + ".1") || file_.Open(path_)) return;
    size_ = file_.Size();
    if (size_ + line.size() > half_) return;  // someone put a file back at once
  }
  (void)file_.Write(line);
  size_ += line.size();
}

base::Logger EngineLog::NewLogger() {
  return base::NewLoggerTo(base::LogLevelVerbose, "orvane: ",
                           [this](std::string_view line) { Write(line); });
}

}  // namespace orvane::helper
