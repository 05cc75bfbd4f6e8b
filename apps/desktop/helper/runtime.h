// The controller's side of the runtime directory: the controller log, the
// marker files and the supervise loop that starts tunnel runs.
//
// The desktop application drives the helper only through files: it writes
// the configuration file, creates "orvane-tunnel.stop" to end a run and
// "orvane-tunnel.quit" to end the process; the helper announces itself in
// "orvane-tunnel.running" and reports an up tunnel with "orvane-tunnel.ready";
// "orvane-tunnel.undo" is the host plan's record of routes to remove
// (hostnet/undo_record.h).
// A run is started when the configuration file appears and again only after
// it changes (modification time or size).
//
// Thread-safety: ControllerLog may be used from any thread. Supervise and
// RunController run on the caller's thread, which they block in the run
// operation and in the injected sleeps; failures to write or remove runtime
// files are ignored by design, never reported.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "apps/desktop/helper/files.h"
#include "engine/base/clock.h"
#include "engine/base/error.h"
#include "engine/base/format.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::helper {

// Between polls of the configuration file and the quit marker.
inline constexpr base::Duration SupervisePollInterval = std::chrono::milliseconds(200);

// What the controller log keeps, at most, while its file cannot be opened.
inline constexpr size_t MaxKeptLogBytes = 64 * 1024;

// The process-wide controller log: "YYYY/MM/DD hh:mm:ss message\n" in local
// time, to the log file once opened, else to standard error.
//
// A log file that cannot be opened (on Windows: the desktop application
// reads it and lets no writer in) is not given up: until it opens, lines go
// to standard error and are kept too (the newest MaxKeptLogBytes, whole
// lines), and the open is tried again before each line and at Close; once
// it opens, the kept lines are written first, in order.
class ControllerLog {
 public:
  explicit ControllerLog(base::Clock& clock) : clock_(clock) {}
  ControllerLog(const ControllerLog&) = delete;
  ControllerLog& operator=(const ControllerLog&) = delete;

  // Switches the output to `path` (append, created 0600). On failure the
  // output stays where it was, and `path` is tried again as said above.
  [[nodiscard]] base::Error OpenFile(const std::string& path) ORVANE_EXCLUDES(mu_);
  // Back to standard error, after a last try to write what is kept.
  void Close() ORVANE_EXCLUDES(mu_);

  void Print(std::string_view message) ORVANE_EXCLUDES(mu_);

  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    Print(base::Sprintf(fmt, args...));
  }

 private:
  // Opens the file not yet open and writes what was kept; true when open.
  bool retryOpenLocked() ORVANE_REQUIRES(mu_);

  base::Clock& clock_;
  base::Mutex mu_;
  AppendFile file_ ORVANE_GUARDED_BY(mu_);
  std::string pendingPath_ ORVANE_GUARDED_BY(mu_);  // a file still to open
  std::deque<std::string> kept_ ORVANE_GUARDED_BY(mu_);
  size_t keptBytes_ ORVANE_GUARDED_BY(mu_) = 0;
};

// The log the helper executable writes, on the system clock.
[[nodiscard]] ControllerLog& StdLog();

struct RuntimePaths {
  std::string dir;
  std::string log;
  std::string running;
  std::string ready;
  std::string stop;
  std::string quit;
  std::string undo;       // the host plan's undo record (hostnet/undo_record.h)
  std::string engineLog;  // the engine's log when it has no standard output (engine_log.h)
  std::string conf;
};

// The runtime files inside `dir`; `conf` empty means "Orvane.conf" there.
[[nodiscard]] RuntimePaths MakeRuntimePaths(std::string_view dir, std::string_view conf);

// Before anything else is done in `paths.dir`: the directory must exist and
// be writable, and no other helper may be using it. The lock is held until
// it is destroyed. Errors, for standard error: "runtime directory DIR:
// REASON" and "runtime directory in use by process N" (N read from the
// other helper's running file; "by another process" when that cannot be
// read).
[[nodiscard]] base::Result<DirectoryLock> ClaimRuntimeDirectory(const RuntimePaths& paths);

// A request to end the process as the quit marker does; async-signal-safe.
void RequestQuit();
// Whether the quit marker exists or a quit was requested: every wait of
// the controller checks this where it checks the quit marker.
[[nodiscard]] bool quitRequested(const std::string& quit);
// Forgets a request; for tests, which share one process.
void ClearQuitRequest();
#ifndef _WIN32
// SIGTERM, SIGINT and SIGHUP request a quit from now on.
void CatchQuitSignals();
#endif

// One tunnel run: configuration path and the stop, ready and quit markers
// in. Success means a run was up and ended by a stop or quit marker.
using RunOperation = std::function<base::Error(const std::string& conf, const std::string& stop,
                                               const std::string& ready, const std::string& quit)>;

// A plain sleep; production passes the system clock's, tests script it.
using Sleeper = std::function<void(base::Duration)>;

// Starts runs until the quit marker appears: waits for the configuration
// file, runs, then waits for the file's stamp to change.
void Supervise(const RuntimePaths& paths, const RunOperation& run, ControllerLog& log,
               const Sleeper& sleep);

// The controller's whole life after the runtime directory is claimed:
// opens the log, makes it the process's notice sink (base/notice.h: library
// messages become log lines), clears the quit marker, writes the process
// id, removes a ready marker an earlier process left, undoes what that
// process left on the host (`undoLeftovers`, when set), supervises, and on
// the way out removes the ready and running files, the sink and the log, in
// that order.
void RunController(const RuntimePaths& paths, const RunOperation& run, ControllerLog& log,
                   const Sleeper& sleep, int64_t pid,
                   const std::function<void()>& undoLeftovers = nullptr);

}  // namespace orvane::helper
