#pragma once

// The overlay's window toolkit on plain Xlib: one event loop on the main thread that
// waits on the X connection and on an eventfd that posted events ring, ARGB windows
// (override-redirect, input shape emptied with XFixes), and a presenter that puts
// each frame with MIT-SHM (plain image requests when the server lacks it). Without
// a compositor (no owner of _NET_WM_CM_S0) each frame also sets the window's
// bounding shape to its drawn pixels, so the desktop beside them stays visible.

#include <functional>
#include <memory>
#include <mutex>

#include "whiteboard/linux/overlay.h"
#include "whiteboard/loop_proxy.h"
#include "wyq_common/error.h"

namespace whiteboard::linux {

// Posts user events to a loop from any thread; false once the loop has ended.
class X11LoopProxy final : public LoopProxy {
 public:
  struct Mailbox;
  explicit X11LoopProxy(std::shared_ptr<Mailbox> mailbox) : mailbox_(std::move(mailbox)) {}
  bool post(EventPair pair) override;

 private:
  std::shared_ptr<Mailbox> mailbox_;
};

class X11Loop final : public RunningLoop {
 public:
  // Connects to the X server of DISPLAY.
  static wyq_common::Result<std::unique_ptr<X11Loop>> open();
  ~X11Loop() override;
  X11Loop(const X11Loop&) = delete;
  X11Loop& operator=(const X11Loop&) = delete;

  std::shared_ptr<LoopProxy> proxy() const;
  // The presenter's context on this loop's display connection.
  wyq_common::Result<std::unique_ptr<Context>> make_context();
  // Runs until the handler asks the loop to exit; returns that exit code.
  wyq_common::Result<int> run(const std::function<void(Notification&&, RunningLoop&)>& handler);

  wyq_common::Result<std::shared_ptr<Window>> create_window(const WindowAttributes& attributes) override;
  void exit(int code) override;
  void wake_at(MonoTime at) override;

  struct State;

 private:
  explicit X11Loop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace whiteboard::linux
