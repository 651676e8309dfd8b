/*
 * Points enumerate_displays at a chosen display server and checks what it returns. The environment
 * steers it: one variable forces X11 or Wayland, and DISPLAY names a virtual server started for
 * the test or a number with no server behind it. ScopedEnv objects are declared after the server
 * object, so DISPLAY has its old value back before that server object is destroyed. Tests that
 * need a server skip themselves when its display string is empty.
 */
#include "kestrel/capture/display.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command.h"
#include "platform/resolutions.h"
#include "xvfb.h"

namespace kestrel::common {
namespace {

using wyq_common::IoErrorKind;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
    // unset variable leaves old_ empty, which is distinct from one set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// std::get throws if the display holds another alternative, so a wrong kind of display fails the
// test instead of being misread.
const X11Display& x11(const Display& d) { return std::get<X11Display>(d); }

class X11Enumeration : public ::testing::Test {
 protected:
  // As a fixture member this is set before each test body and restored after it.
  ScopedEnv server_{"TARNOVEL_FORCED_DISPLAY_SERVER", "x11"};

  // The geometry is width/mm x height/mm + x + y, and "none" ties the monitor to no output. The
  // function returns void because ASSERT_TRUE needs that; a failure leaves this helper only, not
  // the calling test.
  static void set_monitor(const std::string& display, const std::string& name, const std::string& geometry) {
    auto out = platform::run_program("/usr/bin/xrandr", {"-d", display, "--setmonitor", name, geometry, "none"});
    ASSERT_TRUE(out && out->exit_ok) << "xrandr --setmonitor " << name;
  }
};

TEST_F(X11Enumeration, ScreensInOrderShareOneConnectionAndDepthSixteenIsRgb565) {
  test_support::Xvfb xvfb({"1280x720x24", "800x600x16"});
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ScopedEnv display("DISPLAY", xvfb.display());

  auto displays = enumerate_displays();
  ASSERT_TRUE(displays) << displays.error().message;
  ASSERT_EQ(displays->size(), 2u);
  const X11Display& first = x11((*displays)[0]);
  const X11Display& second = x11((*displays)[1]);
  EXPECT_EQ(first.name, "screen");
  EXPECT_EQ(first.width, 1280);
  EXPECT_EQ(first.height, 720);
  EXPECT_EQ(first.pixel_format, PixelFormat::BGRA);
  EXPECT_EQ(second.width, 800);
  EXPECT_EQ(second.height, 600);
  EXPECT_EQ(second.pixel_format, PixelFormat::RGB565LE);
  EXPECT_NE(first.root, second.root);
  // Checked before the comparison below, because two null connections would also compare equal.
  ASSERT_NE(first.connection, nullptr);
  EXPECT_EQ(first.connection, second.connection);
}

TEST_F(X11Enumeration, AddedMonitorsComeWithNamesRectanglesAndThePrimary) {
  test_support::Xvfb xvfb({"1280x720x24"});
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ScopedEnv display("DISPLAY", xvfb.display());
  set_monitor(xvfb.display(), "left", "640/100x720/100+0+0");
  // The star marks the monitor as primary and is not part of its name. 640/100x700/100+640+20
  // becomes x 640, y 20, width 640, height 700 in the expected list.
  set_monitor(xvfb.display(), "*right", "640/100x700/100+640+20");

  auto displays = enumerate_displays();
  ASSERT_TRUE(displays) << displays.error().message;
  struct Expected {
    std::string name;
    int16_t x, y;
    uint16_t width, height;
    bool primary;
  };
  // The server lists the primary monitor first.
  const std::vector<Expected> expected{
      {"right", 640, 20, 640, 700, true},
      {"left", 0, 0, 640, 720, false},
      {"screen", 0, 0, 1280, 720, false},
  };
  ASSERT_EQ(displays->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const X11Display& d = x11((*displays)[i]);
    EXPECT_EQ(d.name, expected[i].name);
    EXPECT_EQ(d.x, expected[i].x);
    EXPECT_EQ(d.y, expected[i].y);
    EXPECT_EQ(d.width, expected[i].width);
    EXPECT_EQ(d.height, expected[i].height);
    EXPECT_EQ(d.primary, expected[i].primary);
  }
  EXPECT_EQ(primary_index(*displays), 0u);
}

// The modes read on the connection are xrandr's list for the output of the same
// name; a monitor that no output is named after has none.
TEST_F(X11Enumeration, OutputModesAreXrandrsAndOnlyForANamedOutput) {
  test_support::Xvfb xvfb({"1280x720x24"});
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ScopedEnv display("DISPLAY", xvfb.display());
  set_monitor(xvfb.display(), "left", "640/100x720/100+0+0");
  auto displays = enumerate_displays();
  ASSERT_TRUE(displays) << displays.error().message;
  ASSERT_EQ(displays->size(), 2u);
  const X11Display& left = x11((*displays)[0]);
  const X11Display& screen = x11((*displays)[1]);
  ASSERT_EQ(screen.name, "screen");
  const auto modes = x11_output_modes(screen);
  ASSERT_TRUE(modes.has_value());
  std::vector<platform::linux::Resolution> read;
  for (auto [w, h] : *modes) read.push_back({w, h});
  const auto listed = platform::linux::display_resolutions("screen");
  // Without this check two empty lists would compare equal and prove nothing.
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(read, listed);
  EXPECT_EQ(x11_output_modes(left), std::nullopt);
  EXPECT_EQ(x11_output_modes(X11Display{}), std::nullopt);
}

// A display number with no server behind it, checked against the socket directory.
std::string unused_display() {
  // Tries 59999 down to 59001 and returns the first number without a socket file, for example
  // ":59999".
  for (int n = 59999; n > 59000; --n)
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) return ":" + std::to_string(n);
  return ":59999";
}

TEST_F(X11Enumeration, UnreachableServerIsConnectionRefused) {
  // Covers a well-formed name without a server, an empty name and a malformed one. All elements
  // must be std::string for the braced list to have one deducible type.
  for (const std::string& value : {unused_display(), std::string(), std::string("no display here")}) {
    SCOPED_TRACE(value);
    ScopedEnv display("DISPLAY", value);
    auto displays = enumerate_displays();
    ASSERT_FALSE(displays);
    EXPECT_EQ(displays.error().kind, IoErrorKind::ConnectionRefused);
  }
}

// The error kind reveals the branch taken: X11 fails with ConnectionRefused on the unused display,
// while Wayland without an installed enumerator fails with Other. Case and trailing spaces
// therefore count in the comparison.
TEST(DisplayServerBranch, OnlyExactlyWaylandTakesTheWaylandBranch) {
  ScopedEnv display("DISPLAY", unused_display());
  struct Case {
    std::string server;
    IoErrorKind kind;
  };
  const std::vector<Case> cases{
      {"x11", IoErrorKind::ConnectionRefused},
      {"", IoErrorKind::ConnectionRefused},
      {"Wayland", IoErrorKind::ConnectionRefused},
      {"wayland ", IoErrorKind::ConnectionRefused},
      {"wayland", IoErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.server + "'");
    ScopedEnv server("TARNOVEL_FORCED_DISPLAY_SERVER", c.server);
    auto displays = enumerate_displays();
    ASSERT_FALSE(displays);
    EXPECT_EQ(displays.error().kind, c.kind);
    if (c.kind == IoErrorKind::Other) {
      EXPECT_EQ(displays.error().message, "Wayland screen capture is not available");
    }
  }
}

TEST(DisplayServerBranch, WaylandUsesTheInstalledEnumerator) {
  ScopedEnv server("TARNOVEL_FORCED_DISPLAY_SERVER", "wayland");
  set_wayland_enumerator([] {
    PipeWireDisplay d;
    d.path = 42;
    return IoResult<std::vector<Display>>(std::vector<Display>{d});
  });
  auto displays = enumerate_displays();
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the
  // enumerator installed for later tests. The last line of the test confirms that enumeration
  // fails again.
  set_wayland_enumerator(nullptr);
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ(std::get<PipeWireDisplay>((*displays)[0]).path, 42u);
  EXPECT_FALSE(enumerate_displays());
}

TEST(PrimaryIndex, FirstMarkedElseZero) {
  auto list = [](std::vector<bool> flags) {
    std::vector<Display> out;
    for (bool f : flags) {
      X11Display d;
      d.primary = f;
      out.emplace_back(d);
    }
    return out;
  };
  struct Case {
    std::vector<bool> flags;
    size_t index;
  };
  // {false, true, true} gives 1, as the first mark wins. An empty list also gives 0, so a result
  // of 0 doesn't prove that an element exists.
  const std::vector<Case> cases{{{}, 0}, {{false, false}, 0}, {{false, true, true}, 1}, {{false, false, true}, 2}};
  for (const auto& c : cases) EXPECT_EQ(primary_index(list(c.flags)), c.index);
}

}  // namespace
}  // namespace kestrel::common
