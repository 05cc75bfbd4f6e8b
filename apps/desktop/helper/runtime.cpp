/*
 * Timestamps log lines and writes them to a file, or to standard error while the file cannot be
 * opened, keeping a bounded backlog that is flushed once it opens. A quit is requested by an
 * atomic flag or by a marker file. ClaimRuntimeDirectory locks the directory and names the other
 * holder's process id. Supervise repeats tunnel runs only when the configuration's stamp changes,
 * and RunController surrounds it with marker setup and teardown.
 */
#include "apps/desktop/helper/runtime.h"

#include <atomic>
#include <ctime>
#include <utility>

#include "engine/base/decimal.h"
#include "engine/base/local_time.h"
#include "engine/base/notice.h"

namespace orvane::helper {

base::Error ControllerLog::OpenFile(const std::string& path) {
  base::MutexLock l(mu_);
  base::Error err = file_.Open(path);
  // A failed open while an earlier file is still open records no path to retry, so lines keep
  // going to that earlier file.
  pendingPath_ = err && !file_.IsOpen() ? path : std::string();
  return err;
}

void ControllerLog::Close() {
  base::MutexLock l(mu_);
  (void)retryOpenLocked();
  file_.Close();
  pendingPath_.clear();
  kept_.clear();
  keptBytes_ = 0;
}

bool ControllerLog::retryOpenLocked() {
  if (file_.IsOpen()) return true;
  // A non-empty error from Open means the file is still closed, so the kept lines stay kept; with
  // no pending path there is nothing to try.
  if (pendingPath_.empty() || file_.Open(pendingPath_)) return false;
  // Everything pending is cleared before the single write, so each kept line reaches the file at
  // most once.
  pendingPath_.clear();
  std::string all;
  all.reserve(keptBytes_);
  for (const std::string& line : kept_) {
    all += line;
  }
  kept_.clear();
  keptBytes_ = 0;
  (void)file_.Write(all);
  return true;
}

void ControllerLog::Print(std::string_view message) {
  const int64_t nanos = clock_.UnixNanos();
  // Integer division truncates: 1797339845000000000 ns gives 1797339845 s.
  const auto secs = static_cast<std::time_t>(nanos / 1000000000LL);
  // If the local-time conversion fails, the default fields are used instead.
  const std::tm tm = base::ToLocalTime(secs).value_or(base::LocalTime{}).fields;
  std::string line = base::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += message;
  if (!message.ends_with('\n')) {
    line += '\n';
  }
  base::MutexLock l(mu_);
  if (retryOpenLocked()) {
    (void)file_.Write(line);
    return;
  }
  WriteStderr(line);
  // Lines are kept only while a file is awaited; after Close, or without OpenFile, they go to
  // standard error alone.
  if (pendingPath_.empty()) return;
  keptBytes_ += line.size();
  kept_.push_back(std::move(line));
  // Drops the oldest whole lines, but always keeps the newest even if it alone exceeds the bound.
  // With 1024-byte lines, 64 fit exactly in 65536 bytes; the 65th brings the total to 66560 and
  // drops the first.
  while (keptBytes_ > MaxKeptLogBytes && kept_.size() > 1) {
    keptBytes_ -= kept_.front().size();
    kept_.pop_front();
  }
}

ControllerLog& StdLog() {
  // Never deleted, so the log stays usable during static destruction.
  static ControllerLog* const log = new ControllerLog(base::SystemClock::Get());
  return *log;
}

namespace {

// Set from signal handlers: it must be lock-free.
std::atomic<bool> quitRequest{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void RequestQuit() { quitRequest.store(true, std::memory_order_relaxed); }

bool quitRequested(const std::string& quit) {
  return quitRequest.load(std::memory_order_relaxed) || fileExists(quit);
}

void ClearQuitRequest() { quitRequest.store(false, std::memory_order_relaxed); }

base::Result<DirectoryLock> ClaimRuntimeDirectory(const RuntimePaths& paths) {
  base::Result<DirectoryLock> lock = DirectoryLock::Acquire(paths.dir);
  if (lock.ok()) return lock;
  if (!lock.error().Is(ErrDirectoryInUse)) {
    return base::Errorf("runtime directory %s: %v", paths.dir, lock.error());
  }
  // The other helper's file: read as little as a process id needs.
  base::Result<std::string> pid = ReadFile(paths.running, 20);
  // The read stops at 20 bytes; a longer, non-numeric or unreadable file counts as a syntax fault.
  const base::ParsedUint n =
      pid.ok() ? base::ParseUint64(*pid) : base::ParsedUint{0, base::NumFault::Syntax};
  if (n.fault != base::NumFault::None || n.value == 0) {
    return base::Error::New("runtime directory in use by another process");
  }
  return base::Errorf("runtime directory in use by process %d", n.value);
}

RuntimePaths MakeRuntimePaths(std::string_view dir, std::string_view conf) {
  RuntimePaths p;
  p.dir = CleanPath(dir);
  p.log = JoinPath(dir, "orvane-tunnel.log");
  p.running = JoinPath(dir, "orvane-tunnel.running");
  p.ready = JoinPath(dir, "orvane-tunnel.ready");
  p.stop = JoinPath(dir, "orvane-tunnel.stop");
  p.quit = JoinPath(dir, "orvane-tunnel.quit");
  p.undo = JoinPath(dir, "orvane-tunnel.undo");
  p.engineLog = JoinPath(dir, "orvane-tunnel-engine.log");
  // Unlike the other paths, an explicit `conf` is used as given, not joined to `dir`.
  p.conf = conf.empty() ? JoinPath(dir, "Orvane.conf") : std::string(conf);
  return p;
}

void Supervise(const RuntimePaths& paths, const RunOperation& run, ControllerLog& log,
               const Sleeper& sleep) {
  while (true) {
    if (quitRequested(paths.quit)) {
      log.Print("quit");
      return;
    }
    if (!fileExists(paths.conf)) {
      sleep(SupervisePollInterval);
      continue;
    }
    // The stamp is taken before the run, so a change made during the run starts a new run as soon
    // as it ends.
    const std::string stamp = confStamp(paths.conf);
    if (base::Error err = run(paths.conf, paths.stop, paths.ready, paths.quit)) {
      log.Print("tunnel: " + err.Text());
    }
    if (quitRequested(paths.quit)) {
      return;
    }
    // A finished run is not repeated until the file changes.
    while (true) {
      const std::string now = confStamp(paths.conf);
      // An empty stamp means the file is gone: the outer loop then waits for it to appear again.
      if (now.empty() || now != stamp) {
        break;
      }
      if (quitRequested(paths.quit)) {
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
  // Only a run's own ready marker may tell the desktop application that the
  // tunnel is up.
  (void)RemoveFile(paths.ready);
  if (undoLeftovers) undoLeftovers();
  Supervise(paths, run, log, sleep);
  (void)RemoveFile(paths.ready);
  (void)RemoveFile(paths.running);
  // The sink holds `log` by reference, so it is removed before the log is closed.
  base::SetNoticeSink(nullptr);
  log.Close();
}

}  // namespace orvane::helper
