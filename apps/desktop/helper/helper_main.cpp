/*
 * Turns the command line into an exit status. It parses the options, claims the runtime directory,
 * then runs the controller with a tunnel runner built on the system platform. Option errors return
 * their own status with a message on stderr, a failed claim returns 1, and otherwise the result is
 * 0 once the controller returns.
 */
#include "apps/desktop/helper/helper_main.h"

#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/options.h"
#include "apps/desktop/helper/runtime.h"
#include "apps/desktop/helper/tunnel_run.h"
#include "engine/base/clock.h"

namespace orvane::helper {

int HelperMain(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? "orvane-tunnel" : argv.front();
  // Drops the program name; an empty argv gives no arguments and the default program name.
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const OptionsOutcome parsedArgs = ParseOptions(args, program);
  if (parsedArgs.exitStatus) {
    WriteStderr(parsedArgs.message);
    return *parsedArgs.exitStatus;
  }
  const RuntimePaths paths = MakeRuntimePaths(parsedArgs.options.dir, parsedArgs.options.conf);
  // Nothing is touched, no adapter made and no route added, in a directory
  // that cannot record it or that another helper uses.
  const base::Result<DirectoryLock> claimed = ClaimRuntimeDirectory(paths);
  if (!claimed.ok()) {
    WriteStderr(claimed.error().Text() + "\n");
    return 1;
  }
  const SystemTunnelPlatform platform(StdLog(), paths.undo, paths.engineLog);
  // claimed and platform live until this function returns, so both outlast the whole controller
  // run that the lambdas reference.
  RunController(
      paths,
      [&platform](const std::string& conf, const std::string& stop, const std::string& ready,
                  const std::string& quit) {
        return runTunnel(platform.Get(), conf, stop, ready, quit);
      },
      StdLog(), [](base::Duration d) { base::SystemClock::Get().SleepFor(d); }, ProcessId(),
      [&platform] { platform.UndoLeftovers(); });
  return 0;
}

}  // namespace orvane::helper
