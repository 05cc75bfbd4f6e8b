#include "apps/desktop/helper/runtime.h"

#include <ctime>

#include "engine/base/local_time.h"
#include "engine/base/notice.h"

namespace orvane::helper {

base::Error ControllerLog::OpenFile(const std::string& path) {
  base::MutexLock l(mu_);
  return file_.Open(path);
}

void ControllerLog::Close() {
  base::MutexLock l(mu_);
  file_.Close();
}

void ControllerLog::Print(std::string_view message) {
  const int64_t nanos = clock_.UnixNanos();
  const auto secs = static_cast<std::time_t>(nanos / 1000000000LL);
  const std::tm tm = base::ToLocalTime(secs).value_or(base::LocalTime{}).fields;
  std::string line = base::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += message;
  if (!message.ends_with('\n')) {
    line += '\n';
  }
  base::MutexLock l(mu_);
  if (file_.IsOpen()) {
    (void)file_.Write(line);
  } else {
    WriteStderr(line);
  }
}

ControllerLog& StdLog() {
  static ControllerLog* const log = new ControllerLog(base::SystemClock::Get());
  return *log;
}

RuntimePaths MakeRuntimePaths(std::string_view dir, std::string_view conf) {
  RuntimePaths p;
  p.log = JoinPath(dir, "orvane-tunnel.log");
  p.running = JoinPath(dir, "orvane-tunnel.running");
  p.ready = JoinPath(dir, "orvane-tunnel.ready");
  p.stop = JoinPath(dir, "orvane-tunnel.stop");
  p.quit = JoinPath(dir, "orvane-tunnel.quit");
  p.undo = JoinPath(dir, "orvane-tunnel.undo");
  p.conf = conf.empty() ? JoinPath(dir, "Orvane.conf") : std::string(conf);
  return p;
}

void Supervise(const RuntimePaths& paths, const RunOperation& run, ControllerLog& log,
               const Sleeper& sleep) {
  while (true) {
    if (fileExists(paths.quit)) {
      log.Print("quit");
      return;
    }
    if (!fileExists(paths.conf)) {
      sleep(SupervisePollInterval);
      continue;
    }
    const std::string stamp = confStamp(paths.conf);
    if (base::Error err = run(paths.conf, paths.stop, paths.ready, paths.quit)) {
      log.Print("tunnel: " + err.Text());
    }
    if (fileExists(paths.quit)) {
      return;
    }
    // A finished run is not repeated until the file changes.
    while (true) {
      const std::string now = confStamp(paths.conf);
      if (now.empty() || now != stamp) {
        break;
      }
      if (fileExists(paths.quit)) {
        return;
      }
      sleep(SupervisePollInterval);
    }
  }
}

void RunController(const RuntimePaths& paths, const RunOperation& run, ControllerLog& log,
                   const Sleeper& sleep, int64_t pid, const std::function<void()>& undoLeftovers) {
  (void)log.OpenFile(paths.log);
  base::SetNoticeSink([&log](std::string_view message) { log.Print(message); });
  (void)RemoveFile(paths.quit);
  (void)WriteFileOwnerOnly(paths.running, base::Sprintf("%d", pid));
  if (undoLeftovers) undoLeftovers();
  Supervise(paths, run, log, sleep);
  (void)RemoveFile(paths.ready);
  (void)RemoveFile(paths.running);
  base::SetNoticeSink(nullptr);
  log.Close();
}

}  // namespace orvane::helper
