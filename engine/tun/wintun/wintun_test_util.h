// For the Wintun tests: the notices that arrive while a recorder lives, and
// the controls of the test double of wintun.dll
// (testing/wintun_double_windows.cpp), which the tests find beside
// themselves. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/notice.h"

namespace orvane::tun::wintun {

class NoticeRecorder {
 public:
  NoticeRecorder() {
    base::SetNoticeSink([this](std::string_view m) {
      base::MutexLock l(mu_);
      got_.emplace_back(m);
    });
  }
  ~NoticeRecorder() { base::SetNoticeSink(nullptr); }
  NoticeRecorder(const NoticeRecorder&) = delete;
  NoticeRecorder& operator=(const NoticeRecorder&) = delete;

  std::vector<std::string> Take() {
    base::MutexLock l(mu_);
    return std::exchange(got_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> got_ ORVANE_GUARDED_BY(mu_);
};

// The double's own exports, for driving its session.
struct DoubleControls {
  BOOL(WINAPI* Inject)(const BYTE* data, DWORD size);
  BOOL(WINAPI* TakeSent)(BYTE* out, DWORD room, DWORD* size);
  BOOL(WINAPI* Set)(LONG sendRingRoom, DWORD receiveError, DWORD allocateError);
  BOOL(WINAPI* Remove)(BOOL signal);
  BOOL(WINAPI* AwaitEmptyReceive)();

  // Resolved from the wintun_double.dll loaded beside the test (loading it
  // here too keeps it loaded; the library under test shares the module).
  static DoubleControls Get() {
    HMODULE dll = LoadLibraryW(L"wintun_double.dll");
    DoubleControls c{};
    if (dll == nullptr) return c;
    c.Inject = reinterpret_cast<decltype(c.Inject)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "WintunDoubleInject")));
    c.TakeSent = reinterpret_cast<decltype(c.TakeSent)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "WintunDoubleTakeSent")));
    c.Set = reinterpret_cast<decltype(c.Set)>(reinterpret_cast<void*>(GetProcAddress(dll, "WintunDoubleSet")));
    c.Remove =
        reinterpret_cast<decltype(c.Remove)>(reinterpret_cast<void*>(GetProcAddress(dll, "WintunDoubleRemove")));
    c.AwaitEmptyReceive = reinterpret_cast<decltype(c.AwaitEmptyReceive)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "WintunDoubleAwaitEmptyReceive")));
    return c;
  }
};

}  // namespace orvane::tun::wintun
