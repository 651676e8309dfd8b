#pragma once

// The controlled desktop as the tests see it from outside: a painted screen, the
// viewer's picture of it compared by PSNR, and a window watching what input
// reaches the display. Include it last: the X11 macros (None, Bool, Status) clash
// with other headers.

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_program.h"
#include "viewer_box.h"

// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace test {

// Coloured blocks on the root window of the display, so that the picture has edges.
inline bool paint_screen(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  const unsigned long colours[] = {0x204080, 0xe0c020, 0x20a040, 0xc03030, 0xf0f0f0, 0x303030};
  for (int i = 0; i < 24; ++i) {
    XSetForeground(dpy, gc, colours[i % 6]);
    XFillRectangle(dpy, root, gc, (i % 6) * 200 + 20, (i / 6) * 170 + 20, 170, 140);
  }
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

// The PSNR in dB of the viewer's picture, dumped to `png`, against the screen
// `xwd` (from `xwd -root`), once it reaches 30 dB or when `limit` has passed.
// The stream sharpens over its first frames: dumps until the picture is close enough.
inline double picture_psnr(Viewer& v, const std::string& xwd, const std::filesystem::path& png,
                           std::chrono::milliseconds limit) {
  double psnr = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (psnr < 30 && std::chrono::steady_clock::now() < deadline) {
    // A sharper picture comes as more tiles; a still one may send none.
    if (psnr > 0) (void)v.wait_event("tile", std::chrono::seconds(2));
    v.send({{"cmd", "dump"}, {"path", png.string()}});
    EXPECT_FALSE(v.wait_event("dumped").is_null()) << v.seen_text();
    const auto r = run({"/usr/bin/python3", std::string(PT_FIXTURES) + "/frame_psnr.py", "--png", png.string(), xwd});
    EXPECT_EQ(r.status, 0) << r.out;
    if (r.status != 0) return 0;
    psnr = nlohmann::json::parse(r.out, nullptr, false).value("psnr", 0.0);
  }
  return psnr;
}

// A window over the whole screen that has the input focus and reports what reaches it.
class Watcher {
 public:
  explicit Watcher(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    const int screen = DefaultScreen(dpy_);
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0, DisplayWidth(dpy_, screen),
                               DisplayHeight(dpy_, screen), 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | PointerMotionMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    mapped_ = wait([](const XEvent& e) { return e.type == MapNotify; }, std::chrono::seconds(10));
    XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }
  ~Watcher() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr && mapped_; }

  // Waits for the X server to deliver a matching event.
  bool wait(const std::function<bool(const XEvent&)>& match,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (match(e)) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, win_, &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

 private:
  Display* dpy_;
  Window win_ = 0;
  bool mapped_ = false;
};

}  // namespace test
