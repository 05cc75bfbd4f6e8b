// POSIX: the signals that end the helper as the quit marker does. The
// handler only sets the flag the controller's polls read.
#include <signal.h>

#include "apps/desktop/helper/runtime.h"

namespace orvane::helper {
namespace {

void onQuitSignal(int) { RequestQuit(); }

}  // namespace

void CatchQuitSignals() {
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  // Interrupted calls resume; the next poll sees the request.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace orvane::helper
