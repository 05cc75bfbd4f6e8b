/*
 * Loads the Wintun DLL into a Library and creates Adapters from its function table. Load holds the
 * mutex for the whole attempt, so concurrent first callers load only once. Only full success sets
 * loaded_, so a failed attempt frees the DLL and the next call tries again. After loading it
 * routes the library's log lines into notices. CreateAdapter calls Load on every use and wraps
 * either failure as an interface error.
 */
#include <utility>

#include "engine/base/notice.h"
#include "engine/base/windows/system_error.h"
#include "engine/base/windows/utf16.h"
#include "engine/tun/wintun/wintun.h"

namespace orvane::tun::wintun {
namespace {

// Not in every SDK's headers; the values are the documented ones.
constexpr DWORD loadLibrarySearchApplicationDir = 0x00000200;
constexpr DWORD loadLibrarySearchSystem32 = 0x00000800;

// Level and timestamp are dropped; a null message becomes an empty notice.
void WINAPI toNotice(LoggerLevel, DWORD64, const wchar_t* message) {
  base::Notice(base::WideToUtf8(message != nullptr ? message : L""));
}

// Writes `slot` only on success, cast to the slot's own pointer type; the failure text names the
// missing function.
template <class F>
base::Error resolve(HMODULE dll, const char* function, F& slot) {
  FARPROC p = GetProcAddress(dll, function);
  if (p == nullptr) {
    return base::Errorf("Error getting %v address: %w", function,
                        base::Error::New(base::SystemErrorText(GetLastError())));
  }
  slot = reinterpret_cast<F>(reinterpret_cast<void*>(p));
  return {};
}

}  // namespace

base::Result<const Api*> Library::Load() {
  base::MutexLock l(mu_);
  if (loaded_) return &api_;
  // Searches only the application directory and System32.
  HMODULE dll = LoadLibraryExW(file_.c_str(), nullptr,
                               loadLibrarySearchApplicationDir | loadLibrarySearchSystem32);
  if (dll == nullptr) {
    const base::Error cause = base::Errorf("Unable to load library: %w",
                                           base::Error::New(base::SystemErrorText(GetLastError())));
    return base::Errorf("Error loading %v DLL: %w", name_, cause);
  }
  Api api{};
  // The || chain stops at the first resolve that returns an error, and that is the one reported.
  // Example: a DLL lacking only WintunSendPacket reports that name.
  base::Error err;
  (err = resolve(dll, "WintunCreateAdapter", api.WintunCreateAdapter)) ||
      (err = resolve(dll, "WintunCloseAdapter", api.WintunCloseAdapter)) ||
      (err = resolve(dll, "WintunStartSession", api.WintunStartSession)) ||
      (err = resolve(dll, "WintunEndSession", api.WintunEndSession)) ||
      (err = resolve(dll, "WintunGetReadWaitEvent", api.WintunGetReadWaitEvent)) ||
      (err = resolve(dll, "WintunReceivePacket", api.WintunReceivePacket)) ||
      (err = resolve(dll, "WintunReleaseReceivePacket", api.WintunReleaseReceivePacket)) ||
      (err = resolve(dll, "WintunAllocateSendPacket", api.WintunAllocateSendPacket)) ||
      (err = resolve(dll, "WintunSendPacket", api.WintunSendPacket)) ||
      (err = resolve(dll, "WintunSetLogger", api.WintunSetLogger));
  if (err) {
    // The partial table is discarded and the DLL freed, so nothing half-resolved is ever
    // published.
    FreeLibrary(dll);
    return err;
  }
  // The logger is set before the table is published, so library messages from any adapter become
  // notices.
  api.WintunSetLogger(toNotice);
  api_ = api;
  loaded_ = true;
  return &api_;
}

Library& System() {
  // Never destroyed, so the table stays valid until the process exits.
  static Library* const library = new Library("wintun", L"wintun.dll");
  return *library;
}

base::Result<std::unique_ptr<Adapter>> CreateAdapter(Library& library, const std::string& name,
                                                     const std::string& tunnelType, const GUID* requestedGUID) {
  base::Result<const Api*> api = library.Load();
  if (!api.ok()) return base::Errorf("Error creating interface: %w", api.error());
  const Api& fns = **api;
  // Both names are converted to UTF-16; the temporaries live until the call returns.
  AdapterHandle handle = fns.WintunCreateAdapter(base::Utf8ToWide(name).c_str(),
                                                 base::Utf8ToWide(tunnelType).c_str(), requestedGUID);
  if (handle == nullptr) {
    return base::Errorf("Error creating interface: %w",
                        base::Error::New(base::SystemErrorText(GetLastError())));
  }
  // The Adapter holds a reference to the Library's table, which stays valid once loaded.
  return std::make_unique<Adapter>(fns, handle);
}

}  // namespace orvane::tun::wintun
