// orvane-tunnel: the tunnel helper the desktop application starts with a
// configuration file and a runtime directory.
#include <string>
#include <vector>

#include "apps/desktop/helper/helper_main.h"

int main(int argc, char** argv) {
  return orvane::helper::HelperMain(std::vector<std::string>(argv, argv + argc));
}
