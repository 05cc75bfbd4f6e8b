// orvane-tunnel: the tunnel helper the desktop application starts with a
// configuration file and a runtime directory.
#include <string>
#include <vector>

#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/options.h"
#include "apps/desktop/helper/runtime.h"
#include "apps/desktop/helper/tunnel_run.h"
#include "engine/base/clock.h"

int main(int argc, char** argv) {
  using namespace orvane::helper;
  const std::string program = argc > 0 ? argv[0] : "orvane-tunnel";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const OptionsOutcome parsedArgs = ParseOptions(args, program);
  if (parsedArgs.exitStatus) {
    WriteStderr(parsedArgs.message);
    return *parsedArgs.exitStatus;
  }
  const RuntimePaths paths = MakeRuntimePaths(parsedArgs.options.dir, parsedArgs.options.conf);
  const SystemTunnelPlatform platform(StdLog());
  RunController(
      paths,
      [&platform](const std::string& conf, const std::string& stop, const std::string& ready,
                  const std::string& quit) {
        return runTunnel(platform.Get(), conf, stop, ready, quit);
      },
      StdLog(), [](orvane::base::Duration d) { orvane::base::SystemClock::Get().SleepFor(d); },
      ProcessId());
  return 0;
}
