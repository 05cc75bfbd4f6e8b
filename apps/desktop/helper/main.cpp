// orvane-tunnel: the tunnel helper the desktop application starts with a
// configuration file and a runtime directory.
#include <string>
#include <vector>

#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/options.h"
#include "apps/desktop/helper/runtime.h"
#include "engine/base/clock.h"

namespace {

// The tunnel run needs the engine device; until it is linked in, every run
// fails cleanly and the controller waits for a configuration change.
orvane::base::Error runTunnel(const std::string&, const std::string&, const std::string&,
                              const std::string&) {
  return orvane::base::Error::New("engine not available in this build");
}

}  // namespace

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
  RunController(
      paths, runTunnel, StdLog(),
      [](orvane::base::Duration d) { orvane::base::SystemClock::Get().SleepFor(d); }, ProcessId());
  return 0;
}
