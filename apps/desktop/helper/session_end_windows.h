// Windows: the end of the user's session (log-off, shut-down, a restart for
// an update) ends the helper as the quit marker does.
//
// A GUI-subsystem program gets no console events; Windows tells it through
// its top-level windows (WM_QUERYENDSESSION, then WM_ENDSESSION). So a
// SessionEndWatch keeps a hidden top-level window, of class
// SessionEndWindowClass, on a thread of its own. It never vetoes the end
// (WM_QUERYENDSESSION answers TRUE). On WM_ENDSESSION for an ending session
// it requests a quit (RequestQuit, runtime.h) and then holds the message,
// at most `cleanupLimit`, until ControllerFinished: Windows may end the
// process as soon as the message returns, and the controller's cleanup
// (routes undone, markers removed) must be done by then. A cleanup that
// takes longer is left to the undo record.
//
// Thread-safety: construct and destroy on one thread; ControllerFinished
// from any thread. The destructor calls ControllerFinished, closes the
// window and joins its thread.
#pragma once

#include <chrono>
#include <thread>

#include "engine/base/clock.h"
#include "engine/base/notification.h"

namespace orvane::helper {

inline constexpr wchar_t SessionEndWindowClass[] = L"OrvaneTunnelSessionEnd";
// Windows shows its "apps are preventing shut-down" screen after about
// five seconds, but a cleanup of many routes may need more.
inline constexpr base::Duration SessionEndCleanupLimit = std::chrono::seconds(20);

class SessionEndWatch {
 public:
  // Returns once the window exists, or could not be made (Watching() false:
  // the helper then runs on without it).
  explicit SessionEndWatch(base::Duration cleanupLimit = SessionEndCleanupLimit);
  ~SessionEndWatch();
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

  [[nodiscard]] bool Watching() const { return window_ != nullptr; }
  // The controller has returned: a waiting WM_ENDSESSION may return.
  void ControllerFinished() { finished_.Notify(); }

 private:
  void run();

  const base::Duration cleanupLimit_;
  base::Notification finished_;
  base::Notification started_;
  void* window_ = nullptr;  // the HWND, set before started_
  unsigned long threadId_ = 0;
  std::thread thread_;

  friend struct SessionEndWindowProc;
};

}  // namespace orvane::helper
