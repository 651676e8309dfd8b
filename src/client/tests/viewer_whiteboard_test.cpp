// The viewer's pointer drawn on the controlled desktop: the built viewer turns
// "show my cursor" on in a session with the built `--server`, run as root on Xvfb
// while an ordinary user holds the desktop. The overlay runs as that user, draws
// the arrow in the viewer's colour with its label and a click disc, leaves the
// desktop visible without a compositor, and ends with the option or the session.
// Needs root (private /tmp per process, a user of its own).

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_user.h"
#include "eventually.h"
#include "fixture_process.h"
#include "server/login/login_record.h"
#include "server_box.h"
#include "viewer_box.h"
#include "xvfb.h"

// Last: its X11 macros (None, Bool, Status) clash with the headers above.
// clang-format off
#include "x_desktop.h"
// clang-format on

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kPassword = "Cursor-Pass-7qe";
constexpr const char* kViewerId = "424242424";
// The desktop user's home as the box's programs see it.
constexpr const char* kDeskHome = "/tmp/desk-home";

struct Overlay {
  pid_t pid = 0;
  uid_t uid = 0;
};

// The live `--whiteboard` children of `parent`, as /proc shows them.
std::vector<Overlay> overlays_of(pid_t parent) {
  std::vector<Overlay> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the listing and the read fails getline quietly;
    // reading through the stream buffer itself would throw.
    std::ifstream stat_file("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) continue;
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent || state == "Z") continue;
    std::ifstream cmd_file("/proc/" + pid + "/cmdline");
    std::vector<std::string> args;
    for (std::string a; std::getline(cmd_file, a, '\0');) args.push_back(a);
    if (args.size() != 2 || args[1] != "--whiteboard") continue;
    struct stat st {};
    if (::stat(("/proc/" + pid).c_str(), &st) != 0) continue;
    out.push_back({static_cast<pid_t>(std::stoi(pid)), st.st_uid});
  }
  ::closedir(dir);
  return out;
}

// Every channel of the 0xRRGGBB `p` at most `limit`.
bool dark(unsigned long p, unsigned limit = 0x60) {
  return ((p >> 16) & 0xFF) <= limit && ((p >> 8) & 0xFF) <= limit && (p & 0xFF) <= limit;
}

// The root server and the viewer's screen session on one Xvfb, with an ordinary
// user at the desktop.
class ViewerWhiteboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: private /tmp per process and a user of its own";
    xvfb_ = std::make_unique<test_support::Xvfb>();
    if (!xvfb_->ok()) GTEST_SKIP() << "no Xvfb";
    user_ = std::make_unique<test::DesktopUser>(kDeskHome);
    if (!user_->ok()) GTEST_SKIP() << "cannot add a desktop user";
    desktop_ = std::make_unique<test::Desktop>(xvfb_->display());
    ASSERT_TRUE(desktop_->ok());
    ASSERT_TRUE(desktop_->pixel_becomes(640, 360, test::kDesktopBlue));
  }
  // The server and a viewer connected to it.
  void connect() {
    server_ = std::make_unique<test::DirectServer>();
    auto& box = server_->box;
    box.set_desktop_user(user_->uid());
    const fs::path home = box.priv() / fs::path(kDeskHome).filename();
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), user_->uid(), user_->uid()), 0);
    ASSERT_NO_FATAL_FAILURE(server_->start(xvfb_->display(), kPassword));
    test::Viewer::Setup setup;
    setup.device_id = kViewerId;
    viewer_ = std::make_unique<test::Viewer>(server_->target(), kPassword, setup);
    ASSERT_FALSE(viewer_->wait_event("connected").is_null()) << viewer_->seen_text() << box.log_text();
  }
  void show_my_cursor(bool on) { viewer_->send({{"cmd", "show_my_cursor"}, {"on", on}}); }
  void mouse(int mask, int x, int y) { viewer_->send({{"cmd", "mouse"}, {"mask", mask}, {"x", x}, {"y", y}}); }
  std::vector<Overlay> overlays() { return overlays_of(server_->box.pid()); }
  // The one overlay, once it runs.
  std::optional<Overlay> started_overlay() {
    std::vector<Overlay> now;
    if (!test::eventually([&] { return !(now = overlays()).empty(); }, 15s) || now.size() != 1) return std::nullopt;
    return now[0];
  }
  // How long the overlay took to end, or none when it kept running.
  std::optional<std::chrono::milliseconds> overlay_end() {
    const auto t0 = Clock::now();
    if (!test::eventually([&] { return overlays().empty(); }, 5s)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  }
  // The arrow in the viewer's colour with its hot spot at (x, y), the label box
  // beside it holding dark text, and the desktop around them.
  void check_arrow(int x, int y) {
    const unsigned long colour = server::peer_colour(kViewerId, "Linux") & 0xFFFFFF;
    EXPECT_TRUE(desktop_->pixel_becomes(x + 4, y + 14, colour))
        << std::hex << desktop_->pixel(x + 4, y + 14) << " for " << colour << server_->box.log_text();
    EXPECT_TRUE(desktop_->pixel_becomes(x + 50, y + 22, 0xFFFFFF))
        << "label box " << std::hex << desktop_->pixel(x + 50, y + 22);
    int text = 0;
    for (int ty = y + 24; ty < y + 40; ++ty) {
      for (int tx = x + 36; tx < x + 60; ++tx) text += dark(desktop_->pixel(tx, ty));
    }
    EXPECT_GT(text, 10) << "no label text";
    EXPECT_EQ(desktop_->pixel(x - 30, y + 60), test::kDesktopBlue);
    EXPECT_EQ(desktop_->pixel(x + 200, y - 100), test::kDesktopBlue);
  }

  std::unique_ptr<test_support::Xvfb> xvfb_;
  std::unique_ptr<test::DesktopUser> user_;
  std::unique_ptr<test::Desktop> desktop_;
  std::unique_ptr<test::DirectServer> server_;
  std::unique_ptr<test::Viewer> viewer_;
};

TEST_F(ViewerWhiteboard, TheViewersCursorOnTheDesktopWithAndWithoutACompositor) {
  if (::access("/usr/bin/xcompmgr", X_OK) != 0) GTEST_SKIP() << "xcompmgr is not installed";
  auto compositor = std::make_unique<test::FixtureProcess>(
      std::vector<std::string>{"/usr/bin/xcompmgr"}, std::vector<std::string>{"DISPLAY=" + xvfb_->display()}, true);
  compositor->set_grace(0ms);  // it never reads its input
  ASSERT_TRUE(test::eventually([&] { return desktop_->compositor_running(); }, 5s));
  ASSERT_NO_FATAL_FAILURE(connect());

  // The overlay runs as the desktop's user, never as the root server.
  show_my_cursor(true);
  const auto first = started_overlay();
  ASSERT_TRUE(first) << server_->box.log_text();
  EXPECT_EQ(first->uid, user_->uid());
  mouse(0, 400, 300);
  check_arrow(400, 300);

  // A click: the disc grows from the pointer's point and fades within its half second.
  // Its edge passes a point 15 px away at about 170 ms; a loaded machine draws late,
  // so only a disc that lives far too long fails.
  const int ring_x = 400 - 15, ring_y = 300;
  const auto clicked = Clock::now();
  mouse(9, 400, 300);
  mouse(10, 400, 300);
  unsigned long seen = test::kDesktopBlue;
  ASSERT_TRUE(test::eventually([&] { return (seen = desktop_->pixel(ring_x, ring_y)) != test::kDesktopBlue; }, 3s));
  const auto seen_at = Clock::now();
  EXPECT_GT((seen >> 16) & 0xFF, 0x20u) << std::hex << seen << ": the disc is red over the blue";
  EXPECT_TRUE(desktop_->pixel_becomes(ring_x, ring_y, test::kDesktopBlue, 3s));
  const auto gone_at = Clock::now();
  EXPECT_LT(gone_at - seen_at, 1500ms) << "the disc lived far past its half second";
  const auto ms = [&](Clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - clicked).count());
  };
  std::printf("click disc seen %lld ms and gone %lld ms after the click\n", ms(seen_at), ms(gone_at));

  // "No" ends the overlay and takes the arrow with it.
  show_my_cursor(false);
  const auto off = overlay_end();
  ASSERT_TRUE(off) << "the overlay kept running after No";
  EXPECT_LT(*off, 3s);
  std::printf("overlay ended %lld ms after No\n", static_cast<long long>(off->count()));
  EXPECT_TRUE(desktop_->pixel_becomes(404, 314, test::kDesktopBlue));

  // Without a compositor: a new overlay, shaped to what it draws.
  compositor.reset();
  ASSERT_TRUE(test::eventually([&] { return !desktop_->compositor_running(); }, 5s));
  show_my_cursor(true);
  const auto second = started_overlay();
  ASSERT_TRUE(second) << server_->box.log_text();
  EXPECT_NE(second->pid, first->pid);
  EXPECT_EQ(second->uid, user_->uid());
  mouse(0, 700, 450);
  check_arrow(700, 450);
  EXPECT_EQ(desktop_->pixel(404, 314), test::kDesktopBlue) << "the old arrow stayed";

  // The session's end ends it too.
  viewer_->send({{"cmd", "close"}});
  const auto closed = overlay_end();
  ASSERT_TRUE(closed) << "the overlay outlived the session";
  EXPECT_LT(*closed, 3s);
  std::printf("overlay ended %lld ms after the session's end\n", static_cast<long long>(closed->count()));
  EXPECT_EQ(viewer_->wait(10s), 0) << viewer_->seen_text();
}

}  // namespace
