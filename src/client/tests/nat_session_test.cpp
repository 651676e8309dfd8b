// A whole session between the built viewer and the built `--server` behind real
// NAT routers, by ID through the rendezvous test server: the picture of the
// controlled screen, pointer and key on its display, the clipboard both ways and
// files both ways. One check for every road the session may take. Needs root.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nat_box.h"
#include "scoped_env.h"
#include "viewer_box.h"
#include "vp9_stream.h"
#include "xclip.h"
#include "xvfb.h"

// Last: its X11 macros (None, Bool, Status) clash with the headers above.
// clang-format off
#include "x_desk.h"
// clang-format on

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using test_support::NatOptions;

constexpr const char* kPassword = "Nat-Pass-6vr";

// A road to the controlled side: the NATs and WAN link, the viewer's target after
// the ID ("/r" forces the relay), the path the viewer's log names, how long each
// step may take on it and whether the viewer punches UDP too.
struct Road {
  const char* name;
  NatOptions nat;
  const char* suffix;
  const char* path;
  std::chrono::seconds limit;
  bool udp_punch = true;
};
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

class NatSession : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, nftables and private /tmp";
    if (!test_support::Xclip::available()) GTEST_SKIP() << "xclip is not installed";
    if (::access("/usr/bin/xwd", X_OK) != 0) GTEST_SKIP() << "xwd is not installed";
    user_ = test::login_user();
    if (!user_) GTEST_SKIP() << "no ordinary user with a login shell";
    desk_ =
        std::make_unique<test_support::Xvfb>(std::vector<std::string>{"1280x720x24"}, std::vector<std::string>{"-br"});
    local_ = std::make_unique<test_support::Xvfb>();
    if (!desk_->ok() || !local_->ok()) GTEST_SKIP() << "no Xvfb";
  }

  // The controlled side as an ordinary user on the desk display, ready for files,
  // behind router B.
  void start(const NatOptions& nat) {
    test::NatSite::Options o;
    o.nat = nat;
    o.display = desk_->display();
    o.uid = *user_;
    ASSERT_NO_FATAL_FAILURE(site_.prepare(o, kPassword));
    ASSERT_NO_FATAL_FAILURE(test::ready_for_files(site_.box(), *user_, dir_.path));
    ASSERT_NO_FATAL_FAILURE(site_.launch());
  }

  // `path` names the road, or "UDP|TCP" for either punched one.
  static bool took(const test::Viewer& v, const std::string& path) {
    for (size_t from = 0; from <= path.size();) {
      const size_t bar = std::min(path.find('|', from), path.size());
      if (test::NatSite::logged_path(v, path.substr(from, bar - from))) return true;
      from = bar + 1;
    }
    return false;
  }

  std::string logs(const test::Viewer& v) {
    return "\nviewer events: " + v.seen_text() + "\nviewer log:\n" + v.log_text() + "\nserver log:\n" +
           site_.box().log_text();
  }

  test::Viewer::Setup setup_for(const Road& road) const {
    test::Viewer::Setup setup = site_.viewer_setup();
    if (!road.udp_punch) setup.local_options["enable-udp-punch"] = "N";
    return setup;
  }

  // The screen session: the picture, input, the clipboard both ways.
  void check_screen(const std::string& target, const Road& road) {
    const std::string path = road.path;
    const std::chrono::seconds limit = road.limit;
    ASSERT_TRUE(test::paint_screen(desk_->display()));
    const std::string xwd = (dir_.path / "screen.xwd").string();
    ASSERT_EQ(test::run({"/usr/bin/xwd", "-root", "-silent", "-display", desk_->display(), "-out", xwd}).status, 0);

    test::Viewer::Setup setup = setup_for(road);
    setup.env = {"DISPLAY=" + local_->display()};
    auto v = site_.viewer(target, kPassword, setup);
    const Json display = v->wait_event("display", limit);
    ASSERT_EQ(display, Json({{"ev", "display"}, {"height", 720}, {"width", 1280}})) << logs(*v);
    EXPECT_TRUE(took(*v, path)) << logs(*v);
    ASSERT_FALSE(v->wait_event("tile", limit).is_null()) << logs(*v);
    EXPECT_GE(test::picture_psnr(*v, xwd, dir_.path / "picture.png", limit), 30.0);

    // The watcher's window covers the painted screen: only after the picture.
    test::Watcher watch(desk_->display());
    ASSERT_TRUE(watch.ok());
    v->send({{"cmd", "mouse"}, {"mask", 0}, {"x", 321}, {"y", 234}});
    EXPECT_TRUE(watch.wait(
        [](const XEvent& e) { return e.type == MotionNotify && e.xmotion.x_root == 321 && e.xmotion.y_root == 234; },
        limit))
        << logs(*v);
    EXPECT_EQ(watch.pointer(), std::make_pair(321, 234));
    // "KeyA" goes as the peer's native code: X11 key code 38 for this Linux server.
    v->send({{"cmd", "key"}, {"code", "KeyA"}, {"down", true}});
    EXPECT_TRUE(watch.wait([](const XEvent& e) { return e.type == KeyPress && e.xkey.keycode == 38; }, limit))
        << logs(*v);
    v->send({{"cmd", "key"}, {"code", "KeyA"}, {"down", false}});

    test_support::Xclip desk_clip, local_clip;
    struct Way {
      const test_support::Xvfb& from;
      test_support::Xclip& clip;
      const test_support::Xvfb& to;
      std::string text;
    };
    const Way ways[] = {{*desk_, desk_clip, *local_, "from the desk: grüße"},
                        {*local_, local_clip, *desk_, "from the viewer: grüße"}};
    for (const Way& w : ways) {
      SCOPED_TRACE(w.text);
      {
        test::ScopedEnv on("DISPLAY", w.from.display());
        ASSERT_TRUE(w.clip.set(w.text));
      }
      test::ScopedEnv on("DISPLAY", w.to.display());
      EXPECT_TRUE(test_support::Xclip::wait_for(w.text, "UTF8_STRING", limit)) << logs(*v);
    }

    v->send({{"cmd", "close"}});
    EXPECT_EQ(v->wait(limit), 0) << logs(*v);
  }

  // The file session: a download and an upload of a few MiB each.
  void check_files(const std::string& target, const Road& road) {
    const std::string path = road.path;
    const std::chrono::seconds limit = road.limit;
    const fs::path remote = site_.box().priv() / "home";
    test::write_random(remote / "out/down.bin", size_t{4} << 20, 5);

    test::Viewer::Setup setup = setup_for(road);
    setup.files = true;
    auto v = site_.viewer(target, kPassword, setup);
    ASSERT_FALSE(v->wait_event("fs_peer", limit).is_null()) << logs(*v);
    EXPECT_TRUE(took(*v, path)) << logs(*v);

    v->send(
        {{"cmd", "send_files"}, {"id", 1}, {"path", "/tmp/home/out"}, {"to", "/tmp/home/got"}, {"is_remote", true}});
    ASSERT_EQ(test::ev_of(v->wait_for([](const Json& e) { return test::is_job_end(e, 1); }, 2 * limit)), "fs_done")
        << logs(*v);
    EXPECT_TRUE(test::same_bytes(remote / "out/down.bin", v->home() / "got/down.bin"));

    test::write_random(v->home() / "up_src/up.bin", size_t{3} << 20, 6);
    v->send(
        {{"cmd", "send_files"}, {"id", 2}, {"path", "/tmp/home/up_src"}, {"to", "/tmp/home/up"}, {"is_remote", false}});
    ASSERT_EQ(test::ev_of(v->wait_for([](const Json& e) { return test::is_job_end(e, 2); }, 2 * limit)), "fs_done")
        << logs(*v);
    EXPECT_TRUE(test::same_bytes(v->home() / "up_src/up.bin", remote / "up/up.bin"));

    v->send({{"cmd", "close"}});
    EXPECT_EQ(v->wait(limit), 0) << logs(*v);
  }

  std::optional<uid_t> user_;
  std::unique_ptr<test_support::Xvfb> desk_, local_;
  test::ScratchDir dir_;
  test::NatSite site_;
};

TEST_P(NatSession, PictureInputClipboardAndFilesCross) {
  const Road& road = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(road.nat));
  const std::string target = std::string(test::NatSite::kDeviceId) + road.suffix;
  {
    SCOPED_TRACE("screen session");
    ASSERT_NO_FATAL_FAILURE(check_screen(target, road));
  }
  SCOPED_TRACE("file session");
  ASSERT_NO_FATAL_FAILURE(check_files(target, road));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, NatSession,
    // The punched roads race UDP against the TCP punch and the first one connected
    // wins: under load or loss the UDP road's reliable stream can come second.
    ::testing::Values(Road{"ByIdPunched", {}, "", "UDP|TCP", 30s},
                      Road{"ByIdPunchedOnASlowLossyWan", {.delay_ms = 20, .loss_pct = 1}, "", "UDP|TCP", 60s},
                      // The TCP punch alone: the first session of a fresh WAN as well.
                      Road{"ByIdTcpPunchedOnASlowWan", {.delay_ms = 20}, "", "TCP", 30s, false},
                      Road{"ByIdThroughTheRelayPastARandomisingNat", {.random_b = true}, "", "Relay", 30s},
                      Road{"ByIdThroughTheRelayPastARandomisingNatOnASlowLossyWan",
                           {.random_b = true, .delay_ms = 20, .loss_pct = 1},
                           "",
                           "Relay",
                           60s},
                      Road{"ForcedRelay", {}, "/r", "Relay", 30s},
                      Road{"ForcedRelayOnASlowLossyWan", {.delay_ms = 20, .loss_pct = 1}, "/r", "Relay", 60s}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
