// Windows: route and interface change notifications, and the default routes
// from the forwarding table with their interfaces' metrics. Reads only.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>

#include "apps/desktop/helper/hostnet/route_watch.h"
#include "engine/base/netip.h"
#include "engine/base/windows/system_error.h"
#include "engine/base/windows/utf16.h"

namespace orvane::helper {
namespace {

base::Error sysError(const char* op, DWORD code) {
  return base::Errorf("route watch: %s: %s", op, base::SystemErrorText(code));
}

// The callbacks run on a system thread; they only raise the event.
VOID WINAPI onRouteChange(PVOID event, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
  SetEvent(static_cast<HANDLE>(event));
}

VOID WINAPI onInterfaceChange(PVOID event, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  SetEvent(static_cast<HANDLE>(event));
}

// The IPv4 interface metrics (the automatic one where no metric was set),
// by interface index; none when the system cannot list them (Wine 8 answers
// ERROR_NOT_SUPPORTED), and then routes rank by their own metric alone.
// The whole table in one call: GetIpInterfaceEntry, one interface at a
// time, is missing from Wine, where calling it ends the process.
std::map<NET_IFINDEX, ULONG> interfaceMetrics() {
  std::map<NET_IFINDEX, ULONG> out;
  MIB_IPINTERFACE_TABLE* table = nullptr;
  if (GetIpInterfaceTable(AF_INET, &table) != NO_ERROR) return out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPINTERFACE_ROW& row = table->Table[i];
    if (row.Family == AF_INET) out[row.InterfaceIndex] = row.Metric;
  }
  FreeMibTable(table);
  return out;
}

class WindowsRouteWatcher final : public RouteWatcher {
 public:
  WindowsRouteWatcher() = default;
  ~WindowsRouteWatcher() override {
    // Each waits for a callback in progress, so the event outlives them.
    if (routes_ != nullptr) CancelMibChangeNotify2(routes_);
    if (interfaces_ != nullptr) CancelMibChangeNotify2(interfaces_);
    if (event_ != nullptr) CloseHandle(event_);
  }
  WindowsRouteWatcher(const WindowsRouteWatcher&) = delete;
  WindowsRouteWatcher& operator=(const WindowsRouteWatcher&) = delete;

  base::Error Start() {
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event_ == nullptr) return sysError("CreateEvent", GetLastError());
    if (const DWORD e = NotifyRouteChange2(AF_INET, onRouteChange, event_, FALSE, &routes_)) {
      routes_ = nullptr;
      return sysError("NotifyRouteChange2", e);
    }
    // A cable pulled changes the interface first; its routes may stay.
    if (const DWORD e = NotifyIpInterfaceChange(AF_INET, onInterfaceChange, event_, FALSE, &interfaces_)) {
      interfaces_ = nullptr;
      return sysError("NotifyIpInterfaceChange", e);
    }
    return {};
  }

  bool Wait(base::Duration timeout) override {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    const DWORD wait = ms >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    return WaitForSingleObject(event_, wait) == WAIT_OBJECT_0;
  }

  std::vector<DefaultRoute> DefaultRoutes() override {
    std::vector<DefaultRoute> out;
    MIB_IPFORWARD_TABLE2* table = nullptr;
    if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR) return out;
    const std::map<NET_IFINDEX, ULONG> ifMetrics = interfaceMetrics();
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      if (row.DestinationPrefix.PrefixLength != 0 || row.NextHop.si_family != AF_INET) continue;
      DefaultRoute r;
      std::array<uint8_t, 4> gw{};
      std::memcpy(gw.data(), &row.NextHop.Ipv4.sin_addr, 4);
      r.gateway = base::Addr::From4(gw).String();
      r.ifIndex = row.InterfaceIndex;
      r.metric = row.Metric;
      if (const auto m = ifMetrics.find(row.InterfaceIndex); m != ifMetrics.end()) {
        r.interfaceMetric = m->second;
      }
      MIB_IF_ROW2 ifRow{};
      ifRow.InterfaceLuid = row.InterfaceLuid;
      if (GetIfEntry2(&ifRow) == NO_ERROR) r.linkUp = ifRow.OperStatus == IfOperStatusUp;
      std::array<wchar_t, NDIS_IF_MAX_STRING_SIZE + 1> alias{};
      if (ConvertInterfaceLuidToAlias(&row.InterfaceLuid, alias.data(), alias.size()) == NO_ERROR) {
        r.ifName = base::WideToUtf8(alias.data());
      }
      out.push_back(std::move(r));
    }
    FreeMibTable(table);
    return out;
  }

 private:
  HANDLE event_ = nullptr;
  HANDLE routes_ = nullptr;
  HANDLE interfaces_ = nullptr;
};

}  // namespace

base::Result<std::unique_ptr<RouteWatcher>> NewSystemRouteWatcher() {
  auto w = std::make_unique<WindowsRouteWatcher>();
  if (base::Error err = w->Start()) return err;
  return std::unique_ptr<RouteWatcher>(std::move(w));
}

}  // namespace orvane::helper
