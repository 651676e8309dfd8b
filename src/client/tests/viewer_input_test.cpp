// The built viewer's mouse and key commands against the built `--server`: the
// pointer moves and the key goes down on the server's own X display, as a plain
// X client there sees it. Needs root (the processes get a private /tmp each).

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rendezvous_test_server.h"
#include "server_box.h"
#include "viewer_box.h"
#include "xvfb.h"

// Last: its macros (None, Bool, Status) clash with the headers above.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPassword = "Input-Pass-4kd";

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
    mapped_ = wait([](const XEvent& e) { return e.type == MapNotify; }, 10s);
    XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }
  ~Watcher() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr && mapped_; }

  // Waits for the X server to deliver a matching event.
  bool wait(const std::function<bool(const XEvent&)>& match, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (match(e)) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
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

TEST(ViewerInput, MouseMoveAndKeyArriveOnTheServersDisplay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the viewer and the server get a private /tmp each";
  test_support::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no Xvfb";
  Watcher watch(xvfb.display());
  ASSERT_TRUE(watch.ok());

  test::DirectServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(xvfb.display(), kPassword));
  auto& box = server.box;

  test::Viewer v(server.target(), kPassword);
  ASSERT_FALSE(v.wait_event("peer").is_null()) << v.seen_text() << box.log_text();
  ASSERT_FALSE(v.wait_event("connected").is_null()) << v.seen_text();

  v.send({{"cmd", "mouse"}, {"mask", 0}, {"x", 321}, {"y", 234}});
  EXPECT_TRUE(watch.wait([](const XEvent& e) {
    return e.type == MotionNotify && e.xmotion.x_root == 321 && e.xmotion.y_root == 234;
  })) << box.log_text();
  EXPECT_EQ(watch.pointer(), std::make_pair(321, 234));

  // "KeyA" goes as the peer's native code: X11 key code 38 for this Linux server.
  v.send({{"cmd", "key"}, {"code", "KeyA"}, {"down", true}});
  EXPECT_TRUE(watch.wait([](const XEvent& e) { return e.type == KeyPress && e.xkey.keycode == 38; })) << box.log_text();

  v.send({{"cmd", "close"}});
  EXPECT_FALSE(v.wait_event("ended").is_null()) << v.seen_text();
  EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
}

}  // namespace
