// The X11 clipboard on a real X server, checked with xclip as the other client.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "clipboard/clipboard.h"
#include "clipboard/png.h"
#include "platform/command.h"
#include "xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clipboard::ClipboardData;
using message::ClipboardFormat;

constexpr const char* kXclip = "/usr/bin/xclip";

message::Clipboard item(ClipboardFormat format, std::string_view content, int32_t w = 0, int32_t h = 0) {
  message::Clipboard c;
  c.format = format;
  c.content = base::wire::Bytes(content);
  c.width = w;
  c.height = h;
  return c;
}

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& x = test_support::shared_xvfb();
    if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
    if (::access(kXclip, X_OK) != 0) GTEST_SKIP() << "xclip is not installed (scripts/install-deps)";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    std::string tmpl = (fs::temp_directory_path() / "pt-clip-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    stop_xclip();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  static std::string xclip_out(const std::string& target) {
    auto r = platform::run_program(kXclip, {"-selection", "clipboard", "-t", target, "-o"});
    EXPECT_TRUE(r && r->exit_ok) << target;
    return r ? r->out : std::string();
  }
  // xclip takes the selection and serves it in the foreground until the test ends.
  void xclip_in(const std::string& target, const std::string& content) {
    const auto file = dir_ / "in";
    std::ofstream(file, std::ios::binary) << content;
    stop_xclip();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {kXclip, "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&xclip_pid_, kXclip, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Owned once it answers with the content.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = platform::run_program(kXclip, {"-selection", "clipboard", "-t", target, "-o"});
      if (r && r->exit_ok && r->out == content) return;
    }
    FAIL() << "xclip never served its " << target;
  }
  void stop_xclip() {
    if (xclip_pid_ <= 0) return;
    ::kill(xclip_pid_, SIGTERM);
    int st = 0;
    ::waitpid(xclip_pid_, &st, 0);
    xclip_pid_ = -1;
  }
  // "WxH hex" of a PNG, decoded by the independent fixture.
  std::string png_pixels(const std::string& png) {
    const auto file = dir_ / "pic.png";
    std::ofstream(file, std::ios::binary) << png;
    auto r = platform::run_program(PT_PYTHON3, {std::string(PT_FIXTURES) + "/png_pixels.py", file.string()});
    EXPECT_TRUE(r && r->exit_ok);
    return r ? r->out : std::string();
  }
  static std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
      size_t end = s.find('\n', start);
      if (end == std::string::npos) end = s.size();
      out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  fs::path dir_;
  pid_t xclip_pid_ = -1;
};

TEST_F(ClipboardX11, TextAndImageLandWithTheOwnerMarker) {
  const std::string px = {'\xff', 0, 0, '\xff', 0, '\xff', 0, '\x80', 0, 0, '\xff', '\xff', 1, 2, 3, 4};
  clipboard::apply_clipboard_items(
      {item(ClipboardFormat::Text, "grüße from the peer"), item(ClipboardFormat::ImageRgba, px, 2, 2),
       item(ClipboardFormat::Html, "<p>x</p>")},
      clipboard::ClipboardSide::Host);

  const auto targets = lines(xclip_out("TARGETS"));
  for (const char* want : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                           "text/html", "image/png", "dyn.com.tarnovel.owner"}) {
    EXPECT_NE(std::find(targets.begin(), targets.end(), want), targets.end()) << want;
  }
  EXPECT_EQ(xclip_out("UTF8_STRING"), "grüße from the peer");
  EXPECT_EQ(xclip_out("STRING"), "gr\xfc\xdf" "e from the peer");
  EXPECT_EQ(xclip_out("text/html"), "<p>x</p>");
  EXPECT_EQ(xclip_out("dyn.com.tarnovel.owner"), std::string(1, '\x01'));
  EXPECT_EQ(png_pixels(xclip_out("image/png")), "2x2 ff0000ff00ff00800000ffff01020304\n");
}

TEST_F(ClipboardX11, LargeItemGoesOutInPieces) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i) + ' ';
  clipboard::apply_clipboard_items({item(ClipboardFormat::Text, big)}, clipboard::ClipboardSide::Client);
  EXPECT_EQ(xclip_out("UTF8_STRING"), big);
  EXPECT_EQ(xclip_out("dyn.com.tarnovel.owner"), std::string(1, '\x02'));
}

TEST_F(ClipboardX11, ReadsWhatAnotherClientOffers) {
  auto ctx = clipboard::new_clipboard_context_with_retry();
  ASSERT_TRUE(ctx) << ctx.error().what();

  xclip_in("UTF8_STRING", "offered by xclip");
  auto got = (*ctx)->get(clipboard::READ_FORMATS);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), clipboard::READ_FORMATS.size());
  EXPECT_EQ((*got)[0], ClipboardData(clipboard::Text{"offered by xclip"}));
  for (size_t i = 1; i < got->size(); ++i) EXPECT_EQ((*got)[i], ClipboardData(clipboard::Empty{})) << i;

  // Larger than one request: xclip sends it in INCR pieces.
  std::string big(2u << 20, 'q');
  xclip_in("UTF8_STRING", big);
  got = (*ctx)->get(std::span(clipboard::READ_FORMATS).first(1));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)[0], ClipboardData(clipboard::Text{big}));

  const clipboard::Rgba pic{{10, 20, 30, 255, 40, 50, 60, 128}, 2, 1};
  auto png = clipboard::encode_png(pic);
  ASSERT_TRUE(png);
  xclip_in("image/png", std::string(png->begin(), png->end()));
  got = (*ctx)->get(clipboard::READ_FORMATS);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[3], ClipboardData(clipboard::Image{pic}));
  EXPECT_EQ((*got)[4], ClipboardData(clipboard::Image{clipboard::Png{*png}}));
}

TEST_F(ClipboardX11, ReadsBackItsOwnWrite) {
  auto ctx = clipboard::new_clipboard_context_with_retry();
  ASSERT_TRUE(ctx);
  ASSERT_TRUE((*ctx)->set({clipboard::Text{"mine"}, clipboard::Special{"XML Spreadsheet", {7, 8}},
                           clipboard::owner_marker(clipboard::ClipboardSide::Host)}));
  auto got = (*ctx)->get(clipboard::READ_FORMATS);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)[0], ClipboardData(clipboard::Text{"mine"}));
  EXPECT_EQ((*got)[6], ClipboardData(clipboard::Special{"XML Spreadsheet", {7, 8}}));
  EXPECT_EQ((*got)[7], clipboard::owner_marker(clipboard::ClipboardSide::Host));
}

// PRIMARY is a selection of its own: each is served with its own items, and one
// taken by another client leaves the other with this context.
TEST_F(ClipboardX11, PrimaryIsServedApartFromTheClipboard) {
  auto ctx = clipboard::new_clipboard_context_with_retry();
  ASSERT_TRUE(ctx) << ctx.error().what();
  ASSERT_TRUE((*ctx)->set({clipboard::Text{"on the clipboard"}}));
  ASSERT_TRUE(
      (*ctx)->set_primary({clipboard::Text{"on primary"}, clipboard::owner_marker(clipboard::ClipboardSide::Host)}));
  auto primary = [](const std::string& target) {
    auto r = platform::run_program(kXclip, {"-selection", "primary", "-t", target, "-o"});
    return r && r->exit_ok ? r->out : std::string();
  };
  EXPECT_EQ(primary("UTF8_STRING"), "on primary");
  EXPECT_EQ(primary("dyn.com.tarnovel.owner"), std::string(1, '\x01'));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "on the clipboard");

  // xclip takes the clipboard; PRIMARY stays ours and can be written again.
  xclip_in("UTF8_STRING", "xclip's");
  EXPECT_EQ(primary("UTF8_STRING"), "on primary");
  ASSERT_TRUE((*ctx)->set_primary({clipboard::Text{"again"}}));
  EXPECT_EQ(primary("UTF8_STRING"), "again");
  EXPECT_EQ(xclip_out("UTF8_STRING"), "xclip's");
}

TEST_F(ClipboardX11, NothingConvertibleLeavesTheClipboardAlone) {
  xclip_in("UTF8_STRING", "kept");
  {
    std::lock_guard lock(clipboard::clipboard_context_holder().mutex);
    clipboard::clipboard_context_holder().context.reset();
  }
  int opens = 0;
  clipboard::set_context_opener([&] {
    ++opens;
    return clipboard::open_clipboard_context();
  });
  message::Clipboard marker = item(ClipboardFormat::Special, "\x01");
  marker.special_name = "dyn.com.tarnovel.owner";
  clipboard::apply_clipboard_items({item(ClipboardFormat::Text, "\xff"), item(ClipboardFormat(7), "x"), marker},
                                   clipboard::ClipboardSide::Host);
  clipboard::set_context_opener({});
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(xclip_out("UTF8_STRING"), "kept");
  EXPECT_EQ(lines(xclip_out("TARGETS")), (std::vector<std::string>{"TARGETS", "UTF8_STRING"}));
}

TEST(ClipboardOpenDesktop, WaylandWithoutDisplayIsAClearError) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  auto r = clipboard::open_clipboard_context();
  ::unsetenv("WAYLAND_DISPLAY");
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("Wayland"), std::string::npos) << r.error().what();
}

}  // namespace
