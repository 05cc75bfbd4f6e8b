// orvane-tunnel: the tunnel helper the desktop application starts with a
// configuration file and a runtime directory.
#include <string>
#include <vector>

#include "apps/desktop/helper/helper_main.h"
#include "apps/desktop/helper/runtime.h"

int main(int argc, char** argv) {
  // From the first moment: a stop signal ends the helper as the quit
  // marker does, with everything undone.
  orvane::helper::CatchQuitSignals();
  return orvane::helper::HelperMain(std::vector<std::string>(argv, argv + argc));
}
