// orvane-tunnel.exe: the tunnel helper the desktop application starts with a
// configuration file and a runtime directory. A GUI-subsystem program, so no
// console window opens; the arguments come from the wide command line, so
// paths in any script reach the helper intact as UTF-8. The end of the
// user's session ends it as the quit marker does.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "apps/desktop/helper/helper_main.h"
#include "apps/desktop/helper/session_end_windows.h"
#include "engine/base/windows/utf16.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // From the first moment, and until the controller has cleaned up.
  const orvane::helper::SessionEndWatch sessionEnd;
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> argv;
  for (int i = 0; wargv != nullptr && i < argc; ++i) {
    argv.push_back(orvane::base::WideToUtf8(wargv[i]));
  }
  LocalFree(wargv);
  return orvane::helper::HelperMain(argv);
}
