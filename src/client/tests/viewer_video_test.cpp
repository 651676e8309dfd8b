// The built viewer (headless) against the fake controlled device sending VP9 made
// by vpxenc: the display and first-frame events, the picture put together from the
// tiles against vpxdec, tiles of changes only, and a frame above the size cap.
// The viewer runs in a private HOME and /tmp (a mount namespace), so these need root.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clipboard/png.h"
#include "fake_controlled.h"
#include "rendezvous_test_server.h"
#include "server_box.h"
#include "viewer_box.h"
#include "vp9_stream.h"
#include "wyq_common/base64.h"
#include "xvfb.h"

// Last: its X11 macros (None, Bool, Status) clash with the headers above.
// clang-format off
#include "x_desk.h"
#include <X11/Xutil.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string to_base64(const std::vector<uint8_t>& data) {
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

Json video_frame(const std::vector<uint8_t>& data) {
  return {{"video_frame",
           {{"display", 0}, {"vp9s", {{"frames", {{{"data", to_base64(data)}, {"key", test::vp9_is_key(data)}}}}}}}}};
}

bool is_ev(const Json& e, const char* ev) { return e.value("ev", "") == ev; }

class ViewerVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the viewer gets a private /tmp";
  }
  // Logged in to the device, which announces one display.
  void log_in(test::Viewer& v) {
    ASSERT_EQ(device_.accept({{"mode", "signed"}, {"kx", 1}})["ev"], "accepted");
    ASSERT_EQ(device_.next().value("ev", ""), "public_key") << v.seen_text();
    ASSERT_EQ(device_.call({{"cmd", "hash"}, {"salt", "s4lt"}, {"challenge", "ch4llenge"}, {"password", "abc"}})["ev"],
              "sent");
    ASSERT_EQ(device_.next().value("type", ""), "login_request") << v.seen_text();
    const Json peer_info = {{"username", "u"},
                            {"hostname", "h"},
                            {"platform", "Linux"},
                            {"version", "1.5.1"},
                            {"displays", {{{"x", 0}, {"y", 0}, {"width", 64}, {"height", 64}, {"name", "d0"}}}}};
    ASSERT_EQ(device_.call({{"cmd", "send"}, {"msg", {{"login_response", {{"peer_info", peer_info}}}}}})["ev"], "sent");
    ASSERT_FALSE(v.wait_event("peer").is_null()) << v.seen_text();
  }
  void send(const Json& msg) { ASSERT_EQ(device_.call({{"cmd", "send"}, {"msg", msg}})["ev"], "sent"); }
  std::string target() const { return "127.0.0.1:" + std::to_string(device_.port()); }

  test::FakeControlled device_;
  test::ScratchDir dir_;
};

TEST_F(ViewerVideo, TheRemotePictureIsTheReferenceDecodersAndChangesSendOneTile) {
  const auto small = test::vpxenc_lossless({test::pattern(64, 64)}, dir_);
  auto a = test::pattern(192, 128);
  auto b = a, c = a;
  b.y(100, 40) ^= 0x80;  // in the tile at (64, 0)
  c.y(100, 40) ^= 0x80;
  c.y(150, 100) ^= 0x80;  // and one in the tile at (128, 64)
  const auto wide = test::vpxenc_lossless({a, b, c}, dir_);
  ASSERT_EQ(small.size(), 1u);
  ASSERT_EQ(wide.size(), 3u);

  test::Viewer v(target(), "abc");
  ASSERT_NO_FATAL_FAILURE(log_in(v));
  ASSERT_NO_FATAL_FAILURE(send(video_frame(small[0])));
  const Json display = v.wait_event("display");
  ASSERT_EQ(display, Json({{"ev", "display"}, {"height", 64}, {"width", 64}})) << v.seen_text() << v.log_text();
  ASSERT_FALSE(v.wait_event("tile").is_null()) << v.seen_text();
  size_t first_frames = 0;
  for (const auto& e : v.seen()) first_frames += is_ev(e, "first_frame");
  EXPECT_EQ(first_frames, 1u) << v.seen_text();

  const std::string path = (dir_.path / "picture.png").string();
  v.send({{"cmd", "dump"}, {"path", path}});
  const Json dumped = v.wait_event("dumped");
  ASSERT_FALSE(dumped.is_null()) << v.seen_text();
  EXPECT_EQ(dumped.value("width", 0), 64);
  auto png = clipboard::decode_png(test::read_file(path));
  ASSERT_TRUE(png) << png.error().message;
  ASSERT_EQ(png->width, 64u);
  EXPECT_LE(test::max_rgb_difference(png->pixels, test::vpxdec_last(small, 64, 64, dir_)), 2);

  // A new size: one "display" and all six tiles; then each one-pixel change one tile.
  ASSERT_NO_FATAL_FAILURE(send(video_frame(wide[0])));
  const Json resized = v.wait_event("display");
  ASSERT_EQ(resized, Json({{"ev", "display"}, {"height", 128}, {"width", 192}})) << v.seen_text();
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(v.wait_event("tile").is_null()) << v.seen_text();
  ASSERT_NO_FATAL_FAILURE(send(video_frame(wide[1])));
  ASSERT_NO_FATAL_FAILURE(send(video_frame(wide[2])));
  const Json t1 = v.wait_event("tile");
  EXPECT_EQ(t1, Json({{"ev", "tile"}, {"x", 64}, {"y", 0}, {"w", 64}, {"h", 64}})) << v.seen_text();
  const Json t2 = v.wait_event("tile");
  EXPECT_EQ(t2, Json({{"ev", "tile"}, {"x", 128}, {"y", 64}, {"w", 64}, {"h", 64}})) << v.seen_text();

  v.send({{"cmd", "dump"}, {"path", path}});
  ASSERT_FALSE(v.wait_event("dumped").is_null()) << v.seen_text();
  png = clipboard::decode_png(test::read_file(path));
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_LE(test::max_rgb_difference(png->pixels, test::vpxdec_last(wide, 192, 128, dir_)), 2);
  size_t displays = 0;
  for (const auto& e : v.seen()) displays += is_ev(e, "display");
  EXPECT_EQ(displays, 2u) << v.seen_text();

  v.send({{"cmd", "close"}});
  EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
}

TEST_F(ViewerVideo, AFrameAnnouncing65536SquareFailsAtTheCap) {
  const auto frames = test::vpxenc_lossless({test::pattern(64, 64)}, dir_);
  ASSERT_EQ(frames.size(), 1u);
  test::Viewer v(target(), "abc");
  ASSERT_NO_FATAL_FAILURE(log_in(v));
  ASSERT_NO_FATAL_FAILURE(send(video_frame(test::announce_huge(frames[0]))));
  // The viewer asks for a fresh picture and stops offering VP9.
  bool refresh = false, withdrawn = false;
  for (int i = 0; i < 40 && !(refresh && withdrawn); ++i) {
    const Json got = device_.next(10);
    ASSERT_EQ(got.value("ev", ""), "msg") << got.dump() << v.seen_text() << v.log_text();
    const Json misc = got["msg"].value("misc", Json::object());
    refresh |= misc.value("refresh_video", false);
    if (misc.contains("option") && misc["option"].contains("supported_decoding")) {
      const Json d = misc["option"]["supported_decoding"];
      withdrawn = d.value("ability_vp9", 0) == 0;
    }
  }
  EXPECT_TRUE(refresh) << v.log_text();
  EXPECT_TRUE(withdrawn) << v.log_text();
  EXPECT_NE(v.log_text().find("handle video frame error"), std::string::npos) << v.log_text();
  // The session goes on, without a picture.
  v.send({{"cmd", "close"}});
  EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
  for (const auto& e : v.seen()) EXPECT_FALSE(is_ev(e, "display") || is_ev(e, "tile")) << e.dump();
}

TEST(ViewerScreen, ThePictureMatchesTheServersScreen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the viewer and the server get a private /tmp each";
  test_support::Xvfb xvfb({"1280x720x24"}, {"-br"});
  if (!xvfb.ok()) GTEST_SKIP() << "no Xvfb";
  ASSERT_TRUE(test::paint_screen(xvfb.display()));
  test::ScratchDir dir;
  const std::string xwd = (dir.path / "screen.xwd").string();
  ASSERT_EQ(test::run({"/usr/bin/xwd", "-root", "-silent", "-display", xvfb.display(), "-out", xwd}).status, 0);

  constexpr const char* kPassword = "Video-Pass-8wz";
  test::DirectServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(xvfb.display(), kPassword));
  auto& box = server.box;

  test::Viewer v(server.target(), kPassword);
  const Json display = v.wait_event("display", 30s);
  ASSERT_EQ(display, Json({{"ev", "display"}, {"height", 720}, {"width", 1280}})) << v.seen_text() << box.log_text();
  ASSERT_FALSE(v.wait_event("tile", 10s).is_null()) << v.seen_text();
  const double psnr = test::picture_psnr(v, xwd, dir.path / "picture.png", 30s);
  EXPECT_GE(psnr, 30.0);
  v.send({{"cmd", "close"}});
  EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
}

// The server grabs the next picture once the connection has taken the last one; a
// connection that never says so held every change back by the loop's 3 s wait.
// The headless viewer's watched pixel follows each change of colour.
TEST(ViewerScreen, SuccessiveChangesReachThePictureWithoutStalling) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the viewer and the server get a private /tmp each";
  test_support::Xvfb xvfb({"640x480x24"}, {"-br"});
  if (!xvfb.ok()) GTEST_SKIP() << "no Xvfb";
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);

  constexpr const char* kPassword = "Video-Pass-3ht";
  test::DirectServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(xvfb.display(), kPassword));
  test::Viewer v(server.target(), kPassword);
  ASSERT_FALSE(v.wait_event("display", 30s).is_null()) << v.seen_text() << server.box.log_text();
  v.send({{"cmd", "watch"}, {"x", 320}, {"y", 240}});
  ASSERT_EQ(v.wait_event("watching"), Json({{"ev", "watching"}, {"x", 320}, {"y", 240}})) << v.seen_text();

  constexpr int kChanges = 8;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kChanges; ++i) {
    // Far apart from one change to the next in every channel, so a lossy picture tells them apart.
    const int r = i % 2 ? 230 : 20, g = i % 4 < 2 ? 200 : 40, b = i % 2 ? 30 : 220;
    XSetForeground(dpy, gc, static_cast<unsigned long>(r << 16 | g << 8 | b));
    XFillRectangle(dpy, root, gc, 220, 140, 200, 200);
    XSync(dpy, False);
    const Json pixel = v.wait_for(
        [&](const Json& e) {
          if (e.value("ev", "") != "pixel" || !e["rgb"].is_array() || e["rgb"].size() != 3) return false;
          const int want[3] = {r, g, b};
          for (int c = 0; c < 3; ++c)
            if (std::abs(e["rgb"][c].get<int>() - want[c]) > 48) return false;
          return e["t_ns"].is_number_integer();
        },
        10s);
    ASSERT_FALSE(pixel.is_null()) << "change " << i << ": " << v.seen_text();
  }
  // About 3 s each when the server waits out every frame; a few frames each otherwise.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  v.send({{"cmd", "close"}});
  EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
}

// What the server has sent on the connection to local port `port`, by the kernel's count.
std::optional<uint64_t> heal_bytes_sent(int port) {
  const auto r =
      test::run({"/usr/bin/ss", "-tinH", "state", "established", "( sport = :" + std::to_string(port) + " )"});
  static const std::regex kSent(R"(bytes_sent:(\d+))");
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.out, m, kSent)) return std::nullopt;
  return std::stoull(m[1].str());
}

struct HealError {
  double worst = 0;  // the largest channel difference, in % of full scale
  size_t over = 0;   // pixels more than 1 % off
};

// The viewer's dumped picture against the root window now.
HealError heal_compare(Display* dpy, const clipboard::Rgba& picture) {
  const int screen = DefaultScreen(dpy);
  const auto w = static_cast<uint32_t>(DisplayWidth(dpy, screen)),
             h = static_cast<uint32_t>(DisplayHeight(dpy, screen));
  HealError e;
  if (picture.width != w || picture.height != h) return {100, size_t{w} * h};
  XImage* img = XGetImage(dpy, RootWindow(dpy, screen), 0, 0, w, h, AllPlanes, ZPixmap);
  if (img == nullptr) return {100, size_t{w} * h};
  int worst = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const unsigned long px = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
      const uint8_t* got = &picture.pixels[(size_t{y} * w + x) * 4];
      const int want[3] = {static_cast<int>(px >> 16 & 0xff), static_cast<int>(px >> 8 & 0xff),
                           static_cast<int>(px & 0xff)};
      int d = 0;
      for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(got[c] - want[c]));
      worst = std::max(worst, d);
      if (d * 100 > 255) ++e.over;
    }
  }
  XDestroyImage(img);
  e.worst = worst * 100.0 / 255;
  return e;
}

// Windows that move and close leave outlines in a lossy picture; once the screen
// stands still, the viewer's picture must become the screen within 2 s, whatever
// the codec, and the still screen costs little. Edges lie on even pixels, so that
// 4:2:0 chroma can carry the screen exactly.
class ViewerScreenHeals : public ::testing::TestWithParam<const char*> {};

TEST_P(ViewerScreenHeals, WithinOnePercentTwoSecondsAfterTheScreenStandsStill) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the viewer and the server get a private /tmp each";
  test_support::Xvfb xvfb({"640x480x24"}, {"-br"});
  if (!xvfb.ok()) GTEST_SKIP() << "no Xvfb";
  ASSERT_TRUE(test::paint_screen(xvfb.display()));
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);

  constexpr const char* kPassword = "Heal-Pass-5qx";
  test::DirectServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(xvfb.display(), kPassword));
  // The viewer's record of the peer picks the codec.
  test::ScratchDir home;
  const std::string id = server.target();
  std::string stem = "base64_" + wyq_common::base64_encode(id);
  while (stem.ends_with('/')) stem.pop_back();
  const auto peer_file = home.path / "home/.config/pellamtarnovel/peers" / (stem + ".toml");
  std::filesystem::create_directories(peer_file.parent_path());
  std::ofstream(peer_file) << "[options]\ncodec-preference = '" << GetParam() << "'\n";
  test::Viewer::Setup setup;
  setup.share = home.path;
  test::Viewer v(id, kPassword, setup);
  ASSERT_FALSE(v.wait_event("display", 30s).is_null()) << v.seen_text() << server.box.log_text();
  ASSERT_FALSE(v.wait_event("tile", 10s).is_null()) << v.seen_text();
  std::string codec = GetParam();
  std::transform(codec.begin(), codec.end(), codec.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  ASSERT_NE(server.box.log_text().find("encoder: " + codec), std::string::npos) << server.box.log_text();

  // Two windows with stripes move about; one closes, the other stops.
  auto make = [&](int x, int y, unsigned long bg, unsigned long stripe) {
    const Window w = XCreateSimpleWindow(dpy, root, x, y, 200, 160, 0, 0, bg);
    XSetWindowAttributes a;
    a.override_redirect = True;
    a.backing_store = Always;
    XChangeWindowAttributes(dpy, w, CWOverrideRedirect | CWBackingStore, &a);
    XMapWindow(dpy, w);
    GC gc = XCreateGC(dpy, w, 0, nullptr);
    XSetForeground(dpy, gc, stripe);
    for (int i = 0; i < 5; ++i) XFillRectangle(dpy, w, gc, 10, 10 + i * 30, 180, 12);
    XFreeGC(dpy, gc);
    return w;
  };
  const Window a = make(40, 40, 0xf0f0f0, 0x202020);
  const Window b = make(300, 200, 0x3060c0, 0xe0e040);
  XSync(dpy, False);
  for (int step = 0; step < 12; ++step) {
    std::this_thread::sleep_for(80ms);
    XMoveWindow(dpy, a, 40 + step * 20, 40 + step * 10);
    if (step < 8) XMoveWindow(dpy, b, 300 - step * 16, 200 - step * 6);
    if (step == 8) XDestroyWindow(dpy, b);
    XSync(dpy, False);
  }
  XSync(dpy, False);
  const auto still = std::chrono::steady_clock::now();
  const auto bytes_at_start = heal_bytes_sent(server.port.port());
  ASSERT_TRUE(bytes_at_start) << "ss shows no connection on port " << server.port.port();

  std::this_thread::sleep_for(2s);
  const std::string png_path = (home.path / "picture.png").string();
  v.send({{"cmd", "dump"}, {"path", png_path}});
  ASSERT_FALSE(v.wait_event("dumped").is_null()) << v.seen_text();
  const auto png = clipboard::decode_png(test::read_file(png_path));
  ASSERT_TRUE(png) << png.error().message;
  const HealError e = heal_compare(dpy, *png);
  RecordProperty(std::string("worst_pixel_error_percent_") + GetParam(), std::to_string(e.worst));
  if (std::string_view(GetParam()) == "vp8") {
    // VP8 has no lossless mode: its finest quantizer (step 4) leaves a few levels
    // at sharp edges, 4 (1.6 %) at most in 801 pixels here.
    EXPECT_LE(e.worst, 2.0) << e.over << " pixels more than 1 % off";
  } else {
    EXPECT_EQ(e.over, 0u) << GetParam() << ": " << e.over << " pixels more than 1 % off, worst " << e.worst << " %";
  }

  std::this_thread::sleep_until(still + 10s);
  const auto bytes_at_end = heal_bytes_sent(server.port.port());
  ASSERT_TRUE(bytes_at_end);
  const uint64_t sent = *bytes_at_end - *bytes_at_start;
  RecordProperty(std::string("bytes_in_10_s_still_") + GetParam(), std::to_string(sent));
  std::printf("%s: worst pixel error %.2f %% (%zu pixels over 1 %%), %llu bytes in the first 10 s of stillness\n",
              GetParam(), e.worst, e.over, static_cast<unsigned long long>(sent));
  // A still 640x480 screen: a final picture, not a stream.
  EXPECT_LT(sent, 1'000'000u);

  XDestroyWindow(dpy, a);
  XCloseDisplay(dpy);
  v.send({{"cmd", "close"}});
  EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
}

INSTANTIATE_TEST_SUITE_P(Codecs, ViewerScreenHeals, ::testing::Values("vp8", "vp9", "av1"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
