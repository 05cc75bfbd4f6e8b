// Windows: the Wintun adapter, the registered-I/O transport and the
// netsh/route/powershell host plan, with the system tools taken from the
// system directory only.
#include <windows.h>

#include "apps/desktop/helper/hostnet/netsh_plan.h"
#include "apps/desktop/helper/tunnel_run.h"
#include "engine/base/windows/utf16.h"
#include "engine/tun/wintun/native_tun.h"

namespace orvane::helper {
namespace {

// Where netsh, route and powershell live ("C:\Windows\system32"); "" if
// Windows cannot say, and then every tool fails to start, which the plan
// logs.
std::string systemDirectory() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  return base::WideToUtf8(std::wstring_view(buf, n));
}

}  // namespace

SystemTunnelPlatform::SystemTunnelPlatform(ControllerLog& log, const std::string& undoRecord,
                                           const std::string& engineLog)
    : runner_(NewProcessRunner()),
      record_(std::make_unique<UndoRecord>(undoRecord, log)),
      host_(std::make_unique<NetshPlan>(*runner_, log, systemDirectory(), *record_, AdapterName)) {
  platform_.createTUN = [](const std::string& name, int mtu) {
    return tun::wintun::CreateTUNWithRequestedGUID(name, tun::wintun::WintunStaticRequestedGUID, mtu);
  };
  wireEngine(log, engineLog);
}

SystemTunnelPlatform::~SystemTunnelPlatform() = default;

}  // namespace orvane::helper
