// The built viewer's mouse and key commands against the built `--server`: the
// pointer moves and the key goes down on the server's own X display, as a plain
// X client there sees it. Needs root (the processes get a private /tmp each).

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rendezvous_test_server.h"
#include "server_box.h"
#include "viewer_box.h"
#include "xvfb.h"

// Last: its X11 macros (None, Bool, Status) clash with the headers above.
// clang-format off
#include "x_desk.h"
// clang-format on

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPassword = "Input-Pass-4kd";

TEST(ViewerInput, MouseMoveAndKeyArriveOnTheServersDisplay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the viewer and the server get a private /tmp each";
  test_support::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no Xvfb";
  test::Watcher watch(xvfb.display());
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
