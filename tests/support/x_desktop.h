#pragma once

// The desktop below the whiteboard overlay: a window of one colour over the
// screen that reports the clicks reaching it, and the screen's pixels as a client
// of the X server reads them (with a compositor, what it painted). Include it
// last: the X11 macros (None, Bool, Status) clash with other headers.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "eventually.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace test {

inline constexpr unsigned long kDesktopBlue = 0x2040C0;

class Desktop {
 public:
  explicit Desktop(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    const int screen = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen);
    win_ = XCreateSimpleWindow(dpy_, root_, 0, 0, DisplayWidth(dpy_, screen), DisplayHeight(dpy_, screen), 0, 0,
                               kDesktopBlue);
    XSelectInput(dpy_, win_, ButtonPressMask | ExposureMask);
    XMapWindow(dpy_, win_);
    XSync(dpy_, False);
  }
  ~Desktop() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  // 0xRRGGBB; 0xFFFFFFFF when it cannot be read.
  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(dpy_, root_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return 0xFFFFFFFF;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }
  bool pixel_becomes(int x, int y, unsigned long want, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return eventually([&] { return pixel(x, y) == want; }, limit);
  }
  // The position of the next click that reaches this window.
  std::optional<std::pair<int, int>> next_click(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == ButtonPress) return std::pair{ev.xbutton.x, ev.xbutton.y};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  bool compositor_running() { return XGetSelectionOwner(dpy_, XInternAtom(dpy_, "_NET_WM_CM_S0", False)) != 0; }

 private:
  Display* dpy_;
  Window root_ = 0;
  Window win_ = 0;
};

}  // namespace test
