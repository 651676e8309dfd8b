// The built `--server` on an X server with two RandR monitors, seen from the test
// controlling peer: the viewer follows the focused window from monitor to monitor,
// and a monitor whose geometry changes is announced and streamed afresh from a key
// frame, on a still screen; a viewer whose monitor is removed moves to one that
// exists, and the service of the removed one ends without errors.
//
// Each test changes monitors, so each has an X server of its own; each server runs
// in its own box (HOME and /tmp), so these tests need root.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include "rendezvous_test_server.h"
#include "run_program.h"
#include "server_box.h"
#include "test_peer.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using test::ServerBox;
using test::TestPeer;
using Json = nlohmann::json;

constexpr const char* kPassword = "Monitor-Pass-7qe";

// A plain window standing in for a window manager's focused one: the root names it
// in _NET_ACTIVE_WINDOW and lists that property as supported, as libxdo asks.
class FocusedWindow {
 public:
  explicit FocusedWindow(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 100, 100, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c_, window_);
    const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 1, &active);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, active, XCB_ATOM_WINDOW, 32, 1, &window_);
    ok_ = round_trip();
  }
  ~FocusedWindow() { xcb_disconnect(c_); }
  bool ok() const { return ok_; }

  bool move_to(int x, int y) {
    const uint32_t at[] = {uint32_t(x), uint32_t(y)};
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    return round_trip();
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }
  bool round_trip() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return !xcb_connection_has_error(c_);
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0, window_ = 0;
  bool ok_ = false;
};

class DisplayChangeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: each server gets a private /tmp in a mount namespace";
    if (::access("/usr/bin/xrandr", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/xrandr";
    xvfb_.emplace(std::vector<std::string>{"2560x720x24"});
    if (!xvfb_->ok()) GTEST_SKIP() << "needs /usr/bin/Xvfb";
    // Two monitors side by side; the left one takes over the screen's own output.
    ASSERT_TRUE(xrandr({"--setmonitor", "L", "1280/338x720/190+0+0", "screen"}));
    ASSERT_TRUE(xrandr({"--setmonitor", "R", "1280/338x720/190+1280+0", "none"}));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << box_.log_text();
  }
  bool xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/xrandr", "-display", xvfb_->display()});
    return test::run(args).status == 0;
  }
  void start() {
    port_ = test::HeldTcpPort();
    box_.seed_device("123456789");
    box_.set_options({{"custom-rendezvous-server", rv_.host()},
                      {"key", rv_.key()},
                      {"direct-server", "Y"},
                      {"direct-access-port", std::to_string(port_.port())}});
    box_.set_display(xvfb_->display());
    const auto [status, out] = box_.run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
  }
  // Logged in, answering probes and acknowledging frames; the login response.
  Json log_in(TestPeer& peer, const Json& option = Json::object()) {
    const Json c = peer.connect("127.0.0.1", port_.port(), {{"device_config", box_.config_file().string()}});
    EXPECT_EQ(c["ev"], "connected") << c.dump();
    peer.call({{"cmd", "auto_test_delay"}, {"on", true}});
    peer.call({{"cmd", "auto_video_received"}, {"on", true}});
    EXPECT_EQ(peer.handshake(1, "sealed").value("secured", false), true);
    EXPECT_EQ(peer.expect("hash", 5)["ev"], "msg");
    Json login = {{"password", kPassword}};
    if (!option.empty()) login["option"] = option;
    peer.login(login);
    return peer.expect("login_response", 10).value("msg", Json::object()).value("login_response", Json::object());
  }
  static Json expect_misc(TestPeer& peer, const std::string& field, double timeout_s = 10) {
    return peer.call({{"cmd", "expect"}, {"member", "misc"}, {"field", field}, {"timeout", timeout_s}});
  }

  std::optional<test_support::Xvfb> xvfb_;
  test::RendezvousTestServer rv_;
  ServerBox box_;
  test::HeldTcpPort port_;
};

TEST_F(DisplayChangeProcess, TheViewerFollowsTheFocusedWindowAcrossMonitors) {
  FocusedWindow window(xvfb_->display());
  ASSERT_TRUE(window.ok());
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  const Json r = log_in(peer, {{"follow_remote_window", "Yes"}});
  ASSERT_TRUE(r.contains("peer_info")) << r.dump();
  ASSERT_EQ(r["peer_info"]["displays"].size(), 2u) << r.dump();

  struct Step {
    int x, y;
    int display;
  };
  // The window starts on the left monitor, which is where the service starts too.
  for (const Step s : {Step{1500, 300, 1}, Step{300, 200, 0}, Step{2300, 500, 1}}) {
    ASSERT_TRUE(window.move_to(s.x, s.y));
    const Json got = expect_misc(peer, "follow_current_display");
    ASSERT_EQ(got["ev"], "msg") << got.dump();
    EXPECT_EQ(got["msg"]["misc"].value("follow_current_display", 0), s.display) << got.dump();
  }
}

TEST_F(DisplayChangeProcess, AMonitorChangeIsAnnouncedAndRestartsTheStreamOnAStillScreen) {
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  const Json r = log_in(peer);
  ASSERT_TRUE(r.contains("peer_info")) << r.dump();
  const Json first = peer.expect("video_frame", 10);
  ASSERT_EQ(first["ev"], "msg") << first.dump();

  // Settled: no frame (refreshes included) for a second, within 15 s.
  double since = peer.call({{"cmd", "probes"}})["t"].get<double>();
  double last = since;
  bool settled = false;
  for (int i = 0; i < 150 && !settled; ++i) {
    const Json v = peer.call({{"cmd", "video_times"}, {"since", since}});
    if (!v["times"].empty()) last = v["times"].back().get<double>();
    settled = v["t"].get<double>() - last > 1.0;
    if (!settled) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(settled);

  const double changed_at = peer.call({{"cmd", "probes"}})["t"].get<double>();
  // Monitors keep the order they were made in: both are made again, the left one smaller.
  ASSERT_TRUE(xrandr({"--delmonitor", "L", "--delmonitor", "R", "--setmonitor", "L", "1000/264x600/159+0+0", "screen",
                      "--setmonitor", "R", "1280/338x720/190+1280+0", "none"}));
  // A pass may have seen the monitors half made; the notice of the final one counts.
  Json d = Json::object();
  for (int i = 0; i < 5 && d.value("width", 0) != 1000; ++i) {
    const Json sw = expect_misc(peer, "switch_display");
    ASSERT_EQ(sw["ev"], "msg") << sw.dump();
    d = sw["msg"]["misc"]["switch_display"];
  }
  EXPECT_EQ(d.value("display", 0), 0) << d.dump();  // 0 is left out of the JSON form
  EXPECT_EQ(d.value("width", 0), 1000) << d.dump();
  EXPECT_EQ(d.value("height", 0), 600) << d.dump();
  EXPECT_TRUE(box_.wait_log("Display {name: \"L\", x: 0, y: 0, width: 1000, height: 600} changed"));
  EXPECT_TRUE(box_.wait_log("Error of monitor0 service: SWITCH"));

  // The restarted loop's encoder begins with a key frame though nothing moved.
  Json keys;
  for (int i = 0; i < 100; ++i) {
    keys = peer.call({{"cmd", "video_times"}, {"since", changed_at}})["keys"];
    if (!keys.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(keys.empty());
}

TEST_F(DisplayChangeProcess, AViewerWhoseMonitorIsRemovedMovesToOneThatExists) {
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  const Json r = log_in(peer);
  ASSERT_EQ(r.value("peer_info", Json::object()).value("displays", Json::array()).size(), 2u) << r.dump();
  // The viewer's own switch: the display, then its picture alone.
  peer.send({{"misc", {{"switch_display", {{"display", 1}}}}}});
  peer.send({{"misc", {{"capture_displays", {{"set", {1}}}}}}});
  const Json to_right = expect_misc(peer, "switch_display");
  ASSERT_EQ(to_right["msg"]["misc"]["switch_display"].value("display", 0), 1) << to_right.dump();
  const auto frame_of = [&](int display) {
    for (int i = 0; i < 200; ++i) {
      const Json f = peer.expect("video_frame", 10);
      if (f.value("ev", "") != "msg") return false;
      if (f["msg"]["video_frame"].value("display", 0) == display) return true;
    }
    return false;
  };
  ASSERT_TRUE(frame_of(1));
  const size_t runs_ended = box_.wait_log_count("stop video service: monitor1", 1000, 0ms);

  ASSERT_TRUE(xrandr({"--delmonitor", "R"}));
  // Display 0 is left out of the JSON form.
  const Json sw = expect_misc(peer, "switch_display");
  ASSERT_EQ(sw["ev"], "msg") << "no move to a display that exists: " << sw.dump();
  const Json moved = sw["msg"]["misc"]["switch_display"];
  EXPECT_EQ(moved.value("display", 0), 0) << moved.dump();
  EXPECT_EQ(moved.value("width", 0), 1280) << moved.dump();
  EXPECT_TRUE(frame_of(0)) << "no picture of the display that is left";
  // The service of the removed monitor stops; it never failed on the way.
  EXPECT_GT(box_.wait_log_count("stop video service: monitor1", runs_ended + 1), runs_ended);
  EXPECT_FALSE(box_.wait_log("Error of monitor1 service", 0ms)) << *box_.wait_log("Error of monitor1 service", 0ms);
}

}  // namespace
