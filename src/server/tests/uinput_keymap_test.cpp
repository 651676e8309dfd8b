// The keymap readers against real servers: the Xwayland reader on Xvfb with
// two layouts, the Wayland reader against weston (x11 back end on Xvfb with a
// seat, headless without one), and the tables built from what they return.

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run_program.h"
#include "server/input/uinput/layout/cache.h"
#include "server/input/uinput/layout/wayland.h"
#include "weston_fixture.h"
#include "xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace server::uinput::layout;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(XwaylandKeymap, OnlyLocalDisplaysAreTried) {
  struct Case {
    std::optional<std::string> display;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {":0", ""}, {"unix:0", ""}, {"unix/:0", ""}, {":12.0", ""},
      {"", "Xwayland DISPLAY is empty"},
      {"localhost:0", "Xwayland layout detection requires a local DISPLAY"},
      {"desktop.example:1", "Xwayland layout detection requires a local DISPLAY"},
      {"/tmp/launch:0", "Xwayland layout detection requires a local DISPLAY"},
  };
  for (const auto& c : cases) {
    auto r = check_local_display(c.display ? c.display->c_str() : nullptr);
    if (c.error.empty()) EXPECT_TRUE(r) << *c.display;
    else {
      ASSERT_FALSE(r) << *c.display;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // The reader refuses a remote display before connecting anywhere.
  ScopedEnv env("DISPLAY", "localhost:0");
  auto r = read_xwayland_keymap();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Xwayland layout detection requires a local DISPLAY");
}

TEST(XwaylandKeymap, TwoLayoutsWithTheSecondLockedGiveGroupOne) {
  test_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  if (::access("/usr/bin/setxkbmap", X_OK) != 0) GTEST_SKIP() << "setxkbmap is not installed";
  ASSERT_EQ(test::run({"/usr/bin/setxkbmap", "-display", x.display(), "-layout", "us,de"}).status, 0);
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  ASSERT_TRUE(XkbLockGroup(dpy, XkbUseCoreKbd, 1));
  XSync(dpy, False);
  XCloseDisplay(dpy);

  ScopedEnv env("DISPLAY", x.display());
  auto r = read_xwayland_keymap();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->group, 1u);
  ASSERT_FALSE(r->keymap.empty());
  EXPECT_EQ(r->keymap.back(), '\0');
  EXPECT_EQ(std::count(r->keymap.begin(), r->keymap.end(), '\0'), 1);
  EXPECT_NE(r->keymap.find("xkb_keymap"), std::string::npos);

  // The text compiles again, and the group decides the tables.
  auto de = build_key_tables(*r);
  ASSERT_TRUE(de) << de.error().message;
  EXPECT_EQ(de->tables[0].at(U'z'), (KeyStroke{{}, marlow::Key::raw(29)}));
  auto us = build_key_tables(XwaylandKeymap{0, r->keymap});
  ASSERT_TRUE(us);
  EXPECT_EQ(us->tables[0].at(U'z'), (KeyStroke{{}, marlow::Key::raw(52)}));

  struct Case {
    std::optional<uint32_t> group;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "Cannot determine the active XKB group"},
                                        {2, "The detected keyboard layout group is absent from the keymap"}}) {
    auto t = build_key_tables(WaylandKeymap{c.group, r->keymap});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, c.error);
  }
}

TEST(WaylandKeymap, ACompositorWithASeatHandsItsKeymap) {
  test_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  test_support::Weston w("x11-backend.so", x.display());
  if (!w.ready()) GTEST_SKIP() << "weston with the x11 back end cannot start here";
  ScopedEnv rt("XDG_RUNTIME_DIR", w.runtime_dir().string());
  ScopedEnv wd("WAYLAND_DISPLAY", "pt-wl");
  ScopedEnv ws("WAYLAND_SOCKET", std::nullopt);
  auto r = read_wayland_keymap();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->back(), '\0');
  EXPECT_EQ(std::count(r->begin(), r->end(), '\0'), 1);
  auto tables = build_key_tables(WaylandKeymap{std::nullopt, *r});
  ASSERT_TRUE(tables) << tables.error().message;
  EXPECT_TRUE(tables->tables[0].count(U'a'));
}

TEST(WaylandKeymap, WithoutASeatTheReadTimesOut) {
  test_support::Weston w("headless-backend.so", "");
  if (!w.ready()) GTEST_SKIP() << "weston with the headless back end cannot start here";
  ScopedEnv rt("XDG_RUNTIME_DIR", w.runtime_dir().string());
  ScopedEnv wd("WAYLAND_DISPLAY", "pt-wl");
  ScopedEnv ws("WAYLAND_SOCKET", std::nullopt);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = read_wayland_keymap();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Timed out reading the Wayland keyboard map");
  EXPECT_GE(took, std::chrono::milliseconds(990));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(WaylandKeymap, NoCompositorIsAnError) {
  std::string tmpl = (fs::temp_directory_path() / "pt-wl-none-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  ScopedEnv rt("XDG_RUNTIME_DIR", tmpl);
  ScopedEnv wd("WAYLAND_DISPLAY", "nobody-here");
  ScopedEnv ws("WAYLAND_SOCKET", std::nullopt);
  auto r = read_wayland_keymap();
  EXPECT_FALSE(r);
  fs::remove_all(tmpl);
}

}  // namespace
