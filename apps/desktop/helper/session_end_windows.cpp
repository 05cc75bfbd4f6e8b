// The hidden window that hears of the end of the user's session.
#include <windows.h>

#include "apps/desktop/helper/runtime.h"
#include "apps/desktop/helper/session_end_windows.h"

namespace orvane::helper {

struct SessionEndWindowProc {
  static LRESULT CALLBACK Handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    const auto* watch = reinterpret_cast<const SessionEndWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // FALSE: someone vetoed, the session goes on.
        if (wParam && watch != nullptr) {
          RequestQuit();
          (void)watch->finished_.WaitForNotificationWithTimeout(watch->cleanupLimit_);
        }
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
  }
};

SessionEndWatch::SessionEndWatch(base::Duration cleanupLimit)
    : cleanupLimit_(cleanupLimit), thread_([this] { run(); }) {
  started_.WaitForNotification();
}

SessionEndWatch::~SessionEndWatch() {
  ControllerFinished();
  // WM_CLOSE destroys the window, whose end ends the loop; a thread whose
  // window never came has no loop to end.
  if (window_ != nullptr && !PostMessageW(static_cast<HWND>(window_), WM_CLOSE, 0, 0)) {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
  }
  thread_.join();
}

void SessionEndWatch::run() {
  threadId_ = GetCurrentThreadId();
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &SessionEndWindowProc::Handle;
  wc.hInstance = instance;
  wc.lpszClassName = SessionEndWindowClass;
  // A later watch in the same process finds the class there already.
  if (RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
    // Top-level, never shown: a message-only window hears no broadcasts.
    window_ = CreateWindowExW(0, SessionEndWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, instance, this);
  }
  started_.Notify();
  if (window_ == nullptr) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    DispatchMessageW(&msg);
  }
}

}  // namespace orvane::helper
