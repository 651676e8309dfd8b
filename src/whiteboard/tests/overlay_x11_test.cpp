// The overlay process on a private X server with two monitors, fed over its real
// "_whiteboard" channel: its window as xprop and xwininfo see it, a click that
// falls through to the window below, the arrow on the screen and the desktop
// around it, with and without a compositor; and the process ending.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "eventually.h"
#include "fixture_process.h"
#include "ipc/connection.h"
#include "ipc_channel_support.h"
#include "platform/session.h"
#include "run_program.h"
#include "scoped_env.h"
#include "whiteboard/server.h"
#include "whiteboard_events/events.h"
#include "xvfb.h"

// Last: its X11 macros clash with the headers above.
// clang-format off
#include "x_desktop.h"
// clang-format on

namespace {

using namespace std::chrono_literals;

using test::Desktop;
using test::kDesktopBlue;

std::string tool_output(std::vector<std::string> argv) { return test::run(argv).out; }

class OverlayProcess : public ipc_test::ChannelTest {
 protected:
  // Starts the overlay on an X11 desktop at `display` and dials its channel.
  std::optional<ipc::Connection> start_overlay(const std::string& display) {
    return start_overlay_with({"DISPLAY=" + display, "TARNOVEL_FORCED_DISPLAY_SERVER=x11"});
  }
  std::optional<ipc::Connection> start_overlay_with(std::vector<std::string> env) {
    env.push_back("HOME=" + home().string());
    env.push_back("PATH=/usr/bin:/bin");
    overlay_ = std::make_unique<test::FixtureProcess>(std::vector<std::string>{PT_OVERLAY_RUNNER, app_}, env);
    for (int i = 0; i < 400; ++i) {
      auto c = test::run(io_, ipc::connect(1000, whiteboard::server::kChannel));
      if (c) return std::move(*c);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  bool send(ipc::Connection& c, whiteboard::EventPair pair) {
    return test::run(io_, c.send(ipc::Data{ipc::Data::Whiteboard{std::move(pair)}})).has_value();
  }
  void check_overlay(bool with_compositor);

  asio::io_context io_;
  std::unique_ptr<test::FixtureProcess> overlay_;
};

void OverlayProcess::check_overlay(bool with_compositor) {
  test_support::Xvfb xvfb({"3200x1080x24"});
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
  for (auto [name, geometry] : {std::pair{"left", "1920/0x1080/0+0+0"}, std::pair{"right", "1280/0x1024/0+1920+0"}}) {
    ASSERT_EQ(test::run({"/usr/bin/xrandr", "-d", xvfb.display(), "--setmonitor", name, geometry, "none"}).status, 0);
  }
  // xdotool finds the server through DISPLAY.
  test::ScopedEnv display_env("DISPLAY", xvfb.display());
  Desktop desktop(xvfb.display());
  ASSERT_TRUE(desktop.ok());
  std::unique_ptr<test::FixtureProcess> compositor;
  if (with_compositor) {
    if (::access("/usr/bin/xcompmgr", X_OK) != 0) GTEST_SKIP() << "xcompmgr is not installed";
    compositor = std::make_unique<test::FixtureProcess>(std::vector<std::string>{"/usr/bin/xcompmgr"},
                                                        std::vector<std::string>{"DISPLAY=" + xvfb.display()}, true);
    compositor->set_grace(0ms);  // it never reads its input: no waiting for it to end
    ASSERT_TRUE(test::eventually([&] { return desktop.compositor_running(); }, 5s));
  }
  ASSERT_TRUE(desktop.pixel_becomes(1500, 800, kDesktopBlue));

  auto conn = start_overlay(xvfb.display());
  ASSERT_TRUE(conn) << "no overlay listening";
  const std::string display_arg = xvfb.display();
  std::string info;
  ASSERT_TRUE(test::eventually([&] {
    info = tool_output({"/usr/bin/xwininfo", "-display", display_arg, "-name", "Tarnovel whiteboard"});
    return info.find("Map State: IsViewable") != std::string::npos;
  }));
  EXPECT_NE(info.find("Absolute upper-left X:  0\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  0\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 3200\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 1080\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Depth: 32\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Override Redirect State: yes"), std::string::npos) << info;
  const std::string props = tool_output({"/usr/bin/xprop", "-display", display_arg, "-name", "Tarnovel whiteboard"});
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DOCK\n"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Tarnovel whiteboard\""), std::string::npos) << props;

  // The arrow in the peer's colour at its point; the desktop stays visible around it.
  ASSERT_TRUE(send(*conn, whiteboard::cursor_event("3-cursor", {600, 400, 0xFF00FF00, 0, "anna"})));
  EXPECT_TRUE(desktop.pixel_becomes(604, 414, 0x00FF00)) << std::hex << desktop.pixel(604, 414);
  EXPECT_TRUE(desktop.pixel_becomes(650, 422, 0xFFFFFF)) << "label box " << std::hex << desktop.pixel(650, 422);
  EXPECT_EQ(desktop.pixel(1500, 800), kDesktopBlue);
  EXPECT_EQ(desktop.pixel(590, 400), kDesktopBlue);

  // A click goes through the overlay to the window below.
  ASSERT_EQ(test::run({"/usr/bin/xdotool", "mousemove", "700", "300", "click", "1"}).status, 0);
  auto click = desktop.next_click(5s);
  ASSERT_TRUE(click);
  EXPECT_EQ(*click, (std::pair{700, 300}));

  // A click mark shows and is gone after its half second. While it shows, the arrow
  // stays on top of it and no part of it is the window's bare black background, with
  // or without a compositor: the screen is read every few milliseconds.
  ASSERT_TRUE(send(*conn, whiteboard::cursor_event("3-cursor", {1000, 600, 0xFF00FF00, 1, "anna"})));
  EXPECT_TRUE(test::eventually([&] { return desktop.pixel(985, 600) != kDesktopBlue; }, 2s));
  // Without a compositor the screen cannot blend: every pixel of the mark is then
  // the desktop or the mark's full red, never a darkened red.
  int black = 0, arrow_hidden = 0, dark = 0;
  unsigned long darkest = 0;
  const auto is_full_red = [](unsigned long p) {
    return (p >> 16) >= 0xC0 && ((p >> 8) & 0xFF) <= 0x60 && (p & 0xFF) <= 0x60;
  };
  const auto mark_end = std::chrono::steady_clock::now() + 400ms;
  while (std::chrono::steady_clock::now() < mark_end) {
    if (desktop.pixel(990, 600) == 0x000000) ++black;
    if (desktop.pixel(1004, 614) != 0x00FF00) ++arrow_hidden;
    if (!with_compositor) {
      for (int d = 2; d < 45; d += 6) {
        const unsigned long p = desktop.pixel(1000 - d, 600);
        if (p != kDesktopBlue && !is_full_red(p)) {
          ++dark;
          darkest = p;
        }
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(black, 0) << "samples of the mark showing black";
  EXPECT_EQ(arrow_hidden, 0) << "samples with the arrow hidden under the mark";
  EXPECT_EQ(dark, 0) << "samples of the mark neither the desktop nor its red, as " << std::hex << darkest;
  EXPECT_TRUE(desktop.pixel_becomes(985, 600, kDesktopBlue, 2s));
  // Clear takes the arrow away.
  ASSERT_TRUE(send(*conn, whiteboard::clear_event("3-cursor")));
  EXPECT_TRUE(desktop.pixel_becomes(1004, 614, kDesktopBlue));

  if (with_compositor) {
    // The client dies without a word: the overlay ends all the same.
    conn.reset();
  } else {
    ASSERT_TRUE(send(*conn, whiteboard::exit_event()));
  }
  EXPECT_EQ(overlay_->wait_exit(3s), 0);
  EXPECT_TRUE(tool_output({"/usr/bin/xwininfo", "-display", display_arg, "-name", "Tarnovel whiteboard"}).empty());
}

// An X server that calls itself Xwayland, on a display number it is given.
class NamedXwayland {
 public:
  NamedXwayland() {
    for (int n = 140; n < 200 && display_.empty(); ++n) {
      const std::string name = ":" + std::to_string(n);
      if (reachable(name)) continue;
      // -noreset: a server that resets when its last client leaves refuses a client
      // that comes right after (the probe below is such a last client), about one in
      // two hundred times on an idle machine.
      std::vector<std::string> args = {"/usr/bin/Xwayland", name,      "-nolisten", "tcp",
                                       "-noreset",          "-screen", "0",         "800x600x24"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      if (posix_spawn(&pid_, "/usr/bin/Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
      posix_spawn_file_actions_destroy(&fa);
      if (pid_ <= 0) return;
      bool ended = false;
      test::eventually([&] { return reachable(name) || (ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_); }, 5s);
      // Another server may have taken the number meanwhile: it is ours only while
      // our process still runs.
      if (!ended && reachable(name) && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
        display_ = name;
      } else {
        stop();
      }
    }
  }
  ~NamedXwayland() { stop(); }
  NamedXwayland(const NamedXwayland&) = delete;
  NamedXwayland& operator=(const NamedXwayland&) = delete;
  const std::string& display() const { return display_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static bool reachable(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (d != nullptr) XCloseDisplay(d);
    return d != nullptr;
  }
  pid_t pid_ = -1;
  std::string display_;
};

// Also without any font: the arrow shows, the label does not; and the overlay ends
// when its X server does.
TEST_F(OverlayProcess, OnAWaylandSessionItDrawsOnTheUsersOwnXwayland) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not available";
  if (platform::linux::xwayland_display_of_user(::getuid())) GTEST_SKIP() << "another Xwayland of this user runs";
  NamedXwayland xwayland;
  if (xwayland.display().empty()) GTEST_SKIP() << "no free display number";
  // The process list shows the server under the name it was given.
  ASSERT_EQ(platform::linux::xwayland_display_of_user(::getuid()), xwayland.display());
  std::optional<Desktop> screen;
  screen.emplace(xwayland.display());
  ASSERT_TRUE(screen->ok());
  ASSERT_TRUE(screen->pixel_becomes(150, 122, kDesktopBlue));
  const std::string no_fonts = (home() / "no-fonts.conf").string();
  std::ofstream(no_fonts) << "<?xml version=\"1.0\"?><fontconfig><dir>/nonexistent-font-dir</dir></fontconfig>";
  auto conn = start_overlay_with(
      {"WAYLAND_DISPLAY=wayland-test", "TARNOVEL_FORCED_DISPLAY_SERVER=wayland", "FONTCONFIG_FILE=" + no_fonts});
  ASSERT_TRUE(conn);
  EXPECT_TRUE(test::eventually([&] {
    return tool_output({"/usr/bin/xwininfo", "-display", xwayland.display(), "-name", "Tarnovel whiteboard"})
               .find("Map State: IsViewable") != std::string::npos;
  }));
  ASSERT_TRUE(send(*conn, whiteboard::cursor_event("3-cursor", {100, 100, 0xFF00FF00, 0, "anna"})));
  EXPECT_TRUE(screen->pixel_becomes(104, 114, 0x00FF00));
  EXPECT_EQ(screen->pixel(150, 122), kDesktopBlue);
  // The X server goes away under it: the overlay ends, reporting the failure.
  screen.reset();
  xwayland.stop();
  EXPECT_EQ(overlay_->wait_exit(3s), 1);
}

TEST_F(OverlayProcess, DrawsClearsLetsClicksThroughAndEndsWithoutACompositor) { check_overlay(false); }

TEST_F(OverlayProcess, DrawsClearsLetsClicksThroughAndEndsWithACompositor) { check_overlay(true); }

}  // namespace
