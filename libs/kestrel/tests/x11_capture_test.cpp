#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/capture/x11.h"
#include "kestrel/capture/capturer.h"
#include "kestrel/x11/shm.h"
#include "platform/command.h"
#include "scoped_env.h"
#include "xvfb.h"

namespace kestrel::common {
namespace {

using namespace std::chrono_literals;
using wyq_common::IoErrorKind;

// Draws on an X server through a connection of its own; returns once the server
// has done it, so the next grab sees it.
class Painter {
 public:
  explicit Painter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~Painter() { xcb_disconnect(c_); }

  void fill(int screen, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t pixel) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, root, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, root, gc, 1, &r);
    xcb_free_gc(c_, gc);
    sync(c_);
  }

  static void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

 private:
  xcb_connection_t* c_;
};

class X11Capture : public ::testing::Test {
 protected:
  test::ScopedEnv server_{"TARNOVEL_FORCED_DISPLAY_SERVER", "x11"};

  // The displays of a private server; empty when Xvfb cannot start.
  static std::vector<X11Display> displays_of(const test_support::Xvfb& xvfb) {
    test::ScopedEnv display("DISPLAY", xvfb.display());
    auto displays = enumerate_displays();
    EXPECT_TRUE(displays) << displays.error().message;
    std::vector<X11Display> out;
    if (displays)
      for (auto& d : *displays) out.push_back(std::get<X11Display>(d));
    return out;
  }

  static std::unique_ptr<Capturer> capturer(const X11Display& d) {
    auto c = Capturer::create(d);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : nullptr;
  }

  static void expect_unchanged(Capturer& c) {
    auto f = c.frame(0ms);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, IoErrorKind::WouldBlock) << f.error().message;
  }
};

std::vector<uint8_t> pixel_at(const Frame& f, size_t x, size_t y) {
  const size_t bpp = bytes_per_pixel(f.pixel_format);
  const auto* p = f.data.data() + y * f.stride[0] + x * bpp;
  return {p, p + bpp};
}

TEST_F(X11Capture, DepthGivesFormatAndStrideAndOnlyChangesArePictures) {
  struct Case {
    std::string screen;
    PixelFormat format;
    size_t stride;
    uint32_t pixel;
    std::vector<uint8_t> bytes;  // the pixel in memory; the fourth BGRA byte is not compared
  };
  const std::vector<Case> cases{
      {"640x480x24", PixelFormat::BGRA, 640 * 4, 0x00FF8040, {0x40, 0x80, 0xFF}},
      {"640x480x16", PixelFormat::RGB565LE, 640 * 2, 0xF81F, {0x1F, 0xF8}},
      // Rows are padded to 32 bits, so an odd width at 16 bits is not width × 2.
      {"321x200x16", PixelFormat::RGB565LE, 644, 0x07E0, {0xE0, 0x07}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    test_support::Xvfb xvfb({c.screen});
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
    auto displays = displays_of(xvfb);
    ASSERT_EQ(displays.size(), 1u);
    auto cap = capturer(displays[0]);
    ASSERT_TRUE(cap);

    auto first = cap->frame(0ms);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->pixel_format, c.format);
    EXPECT_EQ(first->width, displays[0].width);
    EXPECT_EQ(first->height, displays[0].height);
    ASSERT_EQ(first->stride.size(), 1u);
    EXPECT_EQ(first->stride[0], c.stride);
    EXPECT_EQ(first->data.size(), c.stride * first->height);
    expect_unchanged(*cap);

    Painter(xvfb.display()).fill(0, 5, 7, 3, 2, c.pixel);
    auto changed = cap->frame(0ms);
    ASSERT_TRUE(changed) << changed.error().message;
    for (auto [x, y] : {std::pair<size_t, size_t>{5, 7}, {7, 8}}) {
      auto got = pixel_at(*changed, x, y);
      got.resize(c.bytes.size());
      EXPECT_EQ(got, c.bytes) << "at " << x << "," << y;
    }
    EXPECT_NE(pixel_at(*changed, 8, 7), pixel_at(*changed, 7, 7));
    expect_unchanged(*cap);
  }
}

TEST_F(X11Capture, AWaitForChangeEndsAtTheDrawingAndTheNextFrameHasIt) {
  test_support::Xvfb xvfb({"320x240x24"});
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
  auto displays = displays_of(xvfb);
  ASSERT_EQ(displays.size(), 1u);
  // The damage watch opens its own connection to the process's display.
  test::ScopedEnv display("DISPLAY", xvfb.display());
  auto cap = capturer(displays[0]);
  ASSERT_TRUE(cap);
  ASSERT_TRUE(cap->waits_for_change());
  ASSERT_TRUE(cap->frame(0ms));
  expect_unchanged(*cap);
  // A still screen: the wait runs out.
  EXPECT_FALSE(cap->wait_for_change(50ms));
  // The same colour drawn again: reported, yet no new picture.
  Painter painter(xvfb.display());
  const auto before = std::chrono::steady_clock::now();
  painter.fill(0, 10, 10, 20, 20, 0x00102030);
  EXPECT_TRUE(cap->wait_for_change(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  auto drawn = cap->frame(0ms);
  ASSERT_TRUE(drawn) << drawn.error().message;
  EXPECT_EQ(pixel_at(*drawn, 15, 15)[0], 0x30);
  painter.fill(0, 10, 10, 20, 20, 0x00102030);
  EXPECT_TRUE(cap->wait_for_change(10s));
  expect_unchanged(*cap);
  // Each picture is compared with the last one, whichever half it came in.
  painter.fill(0, 10, 10, 20, 20, 0x00405060);
  auto again = cap->frame(0ms);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(pixel_at(*again, 15, 15)[0], 0x60);
  expect_unchanged(*cap);
}

// The warm-up grabs into both halves of the segment; its pictures must not count
// as the last one, or the still screen's first picture would be lost.
TEST_F(X11Capture, AfterTheWarmUpTheStillScreenIsStillTheFirstPicture) {
  test_support::Xvfb xvfb({"320x240x24"});
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
  auto displays = displays_of(xvfb);
  ASSERT_EQ(displays.size(), 1u);
  test::ScopedEnv display("DISPLAY", xvfb.display());
  auto cap = capturer(displays[0]);
  ASSERT_TRUE(cap);
  Painter painter(xvfb.display());
  painter.fill(0, 10, 10, 20, 20, 0x00102030);
  cap->warm_up();
  auto first = cap->frame(0ms);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(pixel_at(*first, 15, 15)[0], 0x30);
  expect_unchanged(*cap);
  painter.fill(0, 10, 10, 20, 20, 0x00405060);
  auto drawn = cap->frame(0ms);
  ASSERT_TRUE(drawn) << drawn.error().message;
  EXPECT_EQ(pixel_at(*drawn, 15, 15)[0], 0x60);
}

TEST_F(X11Capture, TwoScreensAreCapturedApart) {
  test_support::Xvfb xvfb({"640x480x24", "320x240x16"});
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
  auto displays = displays_of(xvfb);
  ASSERT_EQ(displays.size(), 2u);
  auto first = capturer(displays[0]);
  auto second = capturer(displays[1]);
  ASSERT_TRUE(first && second);
  displays.clear();  // the capturers keep the connection

  auto a = first->frame(0ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pixel_format, PixelFormat::BGRA);
  EXPECT_EQ(a->data.size(), 640u * 4 * 480);
  auto b = second->frame(0ms);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->pixel_format, PixelFormat::RGB565LE);
  EXPECT_EQ(b->stride[0], 320u * 2);
  EXPECT_EQ(b->data.size(), 320u * 2 * 240);

  Painter(xvfb.display()).fill(1, 0, 0, 10, 10, 0xFFFF);
  expect_unchanged(*first);
  auto painted = second->frame(0ms);
  ASSERT_TRUE(painted) << painted.error().message;
  EXPECT_EQ(pixel_at(*painted, 9, 9), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST_F(X11Capture, AMonitorGrabsOnlyItsRectangle) {
  test_support::Xvfb xvfb({"640x480x24"});
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
  for (auto [name, geometry] : {std::pair<const char*, const char*>{"left", "320/100x480/100+0+0"},
                                {"right", "320/100x480/100+320+0"}}) {
    auto out = platform::run_program("/usr/bin/xrandr", {"-d", xvfb.display(), "--setmonitor", name, geometry, "none"});
    ASSERT_TRUE(out && out->exit_ok) << "xrandr --setmonitor " << name;
  }
  std::unique_ptr<Capturer> left, right;
  for (const auto& d : displays_of(xvfb)) {
    if (d.name == "left") left = capturer(d);
    if (d.name == "right") right = capturer(d);
  }
  ASSERT_TRUE(left && right);
  ASSERT_TRUE(left->frame(0ms));
  auto before = right->frame(0ms);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->width, 320u);
  EXPECT_EQ(before->stride[0], 320u * 4);

  Painter(xvfb.display()).fill(0, 330, 10, 1, 1, 0x00123456);
  expect_unchanged(*left);
  auto after = right->frame(0ms);
  ASSERT_TRUE(after) << after.error().message;
  auto got = pixel_at(*after, 10, 10);
  got.resize(3);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x56, 0x34, 0x12}));
}

TEST_F(X11Capture, BadDisplaysAreRefusedAndARefusedGrabIsAnError) {
  test_support::Xvfb xvfb({"640x480x24"});
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
  auto displays = displays_of(xvfb);
  ASSERT_EQ(displays.size(), 1u);
  const X11Display base = displays[0];

  struct Case {
    const char* what;
    X11Display display;
    bool created;
    IoErrorKind kind;
  };
  auto with = [&](auto change) {
    X11Display d = base;
    change(d);
    return d;
  };
  const std::vector<Case> cases{
      {"zero width", with([](X11Display& d) { d.width = 0; }), false, IoErrorKind::InvalidInput},
      {"zero height", with([](X11Display& d) { d.height = 0; }), false, IoErrorKind::InvalidInput},
      {"no connection", with([](X11Display& d) { d.connection.reset(); }), false, IoErrorKind::InvalidInput},
      {"unknown root window", with([](X11Display& d) { d.root = 0x7FFFFFF; }), false, IoErrorKind::Other},
      // The server refuses a rectangle that leaves the root window.
      {"past the right edge", with([](X11Display& d) { d.x = 600; d.width = 100; }), true, IoErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cap = Capturer::create(c.display);
    if (!c.created) {
      ASSERT_FALSE(cap);
      EXPECT_EQ(cap.error().kind, c.kind) << cap.error().message;
      continue;
    }
    ASSERT_TRUE(cap) << cap.error().message;
    for (int i = 0; i < 2; ++i) {
      auto f = (*cap)->frame(0ms);
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().kind, c.kind) << f.error().message;
    }
  }
  // None of the refusals broke the shared connection.
  auto good = capturer(base);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->frame(0ms));
}

TEST_F(X11Capture, DepthsOtherThanSixteenTwentyFourAndThirtyTwoAreRefused) {
  for (const char* screen : {"640x480x8", "640x480x15"}) {
    SCOPED_TRACE(screen);
    test_support::Xvfb xvfb({screen});
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
    auto displays = displays_of(xvfb);
    ASSERT_EQ(displays.size(), 1u);
    auto cap = Capturer::create(displays[0]);
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().kind, IoErrorKind::InvalidData);
    EXPECT_NE(cap.error().message.find("depth"), std::string::npos) << cap.error().message;
  }
}

TEST_F(X11Capture, WithoutMitShmCreationFailsAndTheConnectionLives) {
  test_support::Xvfb xvfb({"640x480x24"}, {"-extension", "MIT-SHM"});
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
  auto displays = displays_of(xvfb);
  ASSERT_EQ(displays.size(), 1u);
  const XcbConnection& connection = *displays[0].connection;
  auto available = x11::shm_available(connection);
  ASSERT_FALSE(available);
  EXPECT_EQ(available.error(), x11::X11Error::UnsupportedExtension);
  EXPECT_EQ(x11::x11_error_name(available.error()), "UnsupportedExtension");

  auto cap = Capturer::create(displays[0]);
  ASSERT_FALSE(cap);
  EXPECT_NE(cap.error().kind, IoErrorKind::WouldBlock);
  EXPECT_NE(cap.error().message.find("MIT-SHM"), std::string::npos) << cap.error().message;
  EXPECT_EQ(xcb_connection_has_error(connection.get()), 0);
  Painter::sync(connection.get());
  EXPECT_EQ(xcb_connection_has_error(connection.get()), 0);
}

// The System V segments this process created, with whether each is marked for removal.
std::vector<bool> own_segments_marked() {
  std::vector<bool> out;
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key = 0, id = 0, size = 0;
    unsigned perms = 0;
    long cpid = 0;
    fields >> key >> id >> std::oct >> perms >> std::dec >> size >> cpid;
    if (cpid == ::getpid()) out.push_back((perms & 01000) != 0);  // SHM_DEST
  }
  return out;
}

TEST_F(X11Capture, SegmentIsMarkedForRemovalOnceAttachedAndGoneAfterDrop) {
  test_support::Xvfb xvfb({"320x240x24"});
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
  auto displays = displays_of(xvfb);
  ASSERT_EQ(displays.size(), 1u);
  ASSERT_TRUE(own_segments_marked().empty());
  auto cap = capturer(displays[0]);
  ASSERT_TRUE(cap);
  EXPECT_EQ(own_segments_marked(), std::vector<bool>{true});
  cap.reset();
  // Once the server has handled the detach, the last attachment is gone.
  Painter::sync(displays[0].connection->get());
  EXPECT_TRUE(own_segments_marked().empty());
}

TEST(CheckFrameChanged, EqualBytesWouldBlockElseTheCopyFollows) {
  struct Case {
    std::string saved, next;
    bool changed;
  };
  const std::vector<Case> cases{
      {"", "", false}, {"", "abc", true}, {"abc", "abc", false}, {"abc", "abd", true}, {"abcd", "abc", true},
      {"ab", "abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved + " -> " + c.next);
    std::vector<uint8_t> saved(c.saved.begin(), c.saved.end());
    const std::vector<uint8_t> next(c.next.begin(), c.next.end());
    auto r = check_frame_changed(saved, next);
    EXPECT_EQ(r.has_value(), c.changed);
    if (!r) {
      EXPECT_EQ(r.error().kind, IoErrorKind::WouldBlock);
    }
    EXPECT_EQ(saved, next);
  }
}

}  // namespace
}  // namespace kestrel::common
