// An authorised connection handling the peer's input and control messages in
// process: what reaches the input queue, the click and mouse-move times, the
// display switch against a real server, and resolution changes on Xvfb with the
// command runner recording what would run.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "fake_runner.h"
#include "ipc/server.h"
#include "ipc/switch_sides.h"
#include "kestrel/capture/display.h"
#include "scoped_env.h"
#include "server/connection/connection.h"
#include "server/connection/login/login_handler.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/clipboard/clipboard_handler.h"
#include "server/connection/control/control_handler.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/input/input_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/core/session_hooks.h"
#include "server/display/display_service.h"
#include "server/start/standard_services.h"
#include "server/video/video_service.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"
#include "xvfb.h"

namespace {

using asio::ip::tcp;
using server::Connection;
using server::SessionKind;
namespace display_service = server::display_service;

constexpr server::ConnId kId = 57;

class Input : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    wyq_common::config::Config::set_options({});
    srv_ = server::new_server(server::StandardServices{.window_focus = true});
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    const auto local = served.local_endpoint();
    const auto peer_local = client.local_endpoint();
    conn_ = std::make_shared<Connection>(
        kId,
        wyq_common::Stream(wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(served)), local)),
        io_.get_executor(), srv_);
    peer_.emplace(std::make_unique<wyq_common::TcpTransport>(std::move(client)), peer_local);
    conn_->login().state().authorized = true;
    conn_->login().state().login_kind = static_cast<uint8_t>(SessionKind::Remote);
    conn_->login().state().login_request.emplace();
    conn_->login().state().login_request->version = "1.3.0";
    conn_->login().state().login_request->my_id = "123456789";
    conn_->permissions().keyboard = true;
    ipc::CLICK_TIME() = 0;
    ipc::MOUSE_MOVE_TIME() = 0;
  }
  void TearDown() override {
    server::set_clipboard_writer({});
    if (conn_) conn_->displays().resolution_changes.set({});
    conn_.reset();
    peer_.reset();
    srv_.reset();
    TempHome::TearDown();
  }
  bool run(asio::awaitable<bool> task) {
    std::optional<bool> result;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, bool r) {
      if (e) std::rethrow_exception(e);
      result = r;
    });
    io_.restart();
    while (!result && io_.run_one() > 0) {
    }
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
  }
  bool misc(message::Misc m) { return run(conn_->on_session_misc(std::move(m))); }
  std::vector<server::InputItem> queued() {
    std::vector<server::InputItem> out;
    while (auto item = conn_->input().state().rx_input->try_pop()) out.push_back(std::move(*item));
    return out;
  }
  // What the connection sent the peer: a marker goes last and is read back.
  std::vector<message::Message> sent_to_peer() {
    message::Message marker;
    marker.mut_misc().mut_close_reason() = "end of batch";
    run([](Connection& c, message::Message m) -> asio::awaitable<bool> {
      co_await c.send(m);
      co_return true;
    }(*conn_, marker));
    std::vector<message::Message> out;
    while (true) {
      wyq_common::NextItem item;
      run([](wyq_common::FramedStream& s, wyq_common::NextItem& out) -> asio::awaitable<bool> {
        out = co_await s.next_timeout(5000);
        co_return true;
      }(*peer_, item));
      if (!item || !*item) {
        ADD_FAILURE() << "the marker never came";
        return out;
      }
      auto msg = message::Message::parse_from_bytes(std::span<const uint8_t>((*item)->data(), (*item)->size()));
      if (!msg) return out;
      if (msg->has_misc() && msg->misc().has_close_reason() && msg->misc().close_reason() == "end of batch") return out;
      out.push_back(std::move(*msg));
    }
  }
  static std::vector<kestrel::common::Display> x11_displays(int n) {
    std::vector<kestrel::common::Display> out;
    for (int i = 0; i < n; ++i) {
      kestrel::common::X11Display d;
      d.name = "OUT-" + std::to_string(i);
      d.x = static_cast<int16_t>(i * 800);
      d.width = 800;
      d.height = 600;
      out.emplace_back(std::move(d));
    }
    return out;
  }

  asio::io_context io_;
  server::ServerPtr srv_;
  std::shared_ptr<Connection> conn_;
  std::optional<wyq_common::FramedStream> peer_;
};

TEST_F(Input, MouseEventsFollowTheSessionAndItsPermissions) {
  struct Case {
    const char* what;
    bool camera, keyboard, show_my_cursor;
    int32_t mask;
    bool queued, allowed, click, moved;
  } cases[] = {
      {"camera view drops even with keyboard", true, true, false, 10, false, false, false, false},
      {"left release is a click", false, true, false, 10, true, true, true, false},
      {"a move is a move", false, true, false, 0, true, true, false, true},
      {"keyboard off but own cursor shown", false, false, true, 10, true, false, false, false},
      {"keyboard off, no cursor", false, false, false, 10, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::CLICK_TIME() = 0;
    ipc::MOUSE_MOVE_TIME() = 0;
    conn_->display().state().view_camera = c.camera;
    conn_->permissions().keyboard = c.keyboard;
    conn_->input().state().show_my_cursor = c.show_my_cursor;
    message::MouseEvent e;
    e.mask = c.mask;
    e.x = 5;
    EXPECT_TRUE(run(conn_->input().on_mouse_event(e)));
    auto items = queued();
    ASSERT_EQ(items.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      const auto& m = std::get<server::MouseInput>(items[0]);
      EXPECT_EQ(m.input_allowed, c.allowed);
      EXPECT_EQ(m.event, e);
      EXPECT_EQ(m.conn_id, kId);
      if (!c.allowed) {
        EXPECT_TRUE(m.draw_cursor);
      }
    }
    EXPECT_EQ(ipc::CLICK_TIME() != 0, c.click);
    EXPECT_EQ(ipc::MOUSE_MOVE_TIME() != 0, c.moved);
  }
}

TEST_F(Input, KeyEventsCarryTheRecordPressFlagAndForgetTrackedModifiers) {
  using K = message::ControlKey;
  using Mode = message::KeyboardMode;
  auto control = [](K k, bool down) {
    message::KeyEvent e;
    e.set_control_key(k);
    e.down = down;
    return e;
  };
  auto chr = [](uint32_t c, Mode mode, bool down) {
    message::KeyEvent e;
    e.set_chr(c);
    e.mode = mode;
    e.down = down;
    return e;
  };
  message::KeyEvent unicode;
  unicode.set_unicode(0x41);
  unicode.press = true;
  message::KeyEvent bare;
  bare.down = true;
  struct Case {
    const char* what;
    message::KeyEvent event;
    bool record, click_time;
  } cases[] = {
      {"plain control key", control(K::Home, true), true, false},
      {"Return is a click", control(K::Return, true), true, true},
      {"NumpadEnter is a click", control(K::NumpadEnter, true), true, true},
      {"modifier claimed", control(K::RAlt, true), false, false},
      {"chr pressed", chr(38, Mode::Legacy, true), true, false},
      {"no member", bare, true, false},
      {"unicode never", unicode, false, false},
      {"release never", control(K::Home, false), false, false},
      {"mapped left shift is tracked", chr(50, Mode::Map, true), false, false},
      {"translated right control (low 16 bits)", chr(0x10000 + 105, Mode::Translate, true), false, false},
  };
  const server::PlatformKey shift{server::PlatformKey::Kind::Raw, 50};
  const server::PlatformKey rcontrol{server::PlatformKey::Kind::Raw, 105};
  conn_->input().state().pressed_keys = {{shift, 0}, {rcontrol, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::CLICK_TIME() = 0;
    ipc::MOUSE_MOVE_TIME() = 0;
    EXPECT_TRUE(run(conn_->input().on_key_event(c.event)));
    auto items = queued();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<server::KeyInput>(items[0]).click, c.record);
    EXPECT_EQ(ipc::CLICK_TIME() != 0, c.click_time);
    EXPECT_NE(ipc::MOUSE_MOVE_TIME(), 0);
  }
  EXPECT_TRUE(conn_->input().state().pressed_keys.empty());

  conn_->permissions().disable_keyboard = true;
  ipc::MOUSE_MOVE_TIME() = 0;
  EXPECT_TRUE(run(conn_->input().on_key_event(control(K::Return, true))));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(ipc::MOUSE_MOVE_TIME(), 0);
}

TEST_F(Input, SwitchSidesNeedsA16ByteCodeAndThenEndsTheSession) {
  std::vector<std::string> started;
  conn_->control().use_desktop(
      {.start_switch_sides = [&](const std::string& peer, const ipc::SwitchSidesCode&) { started.push_back(peer); },
       .cursor = {}});
  message::Misc short_code;
  short_code.mut_switch_sides_request().uuid = base::wire::Bytes(std::string(15, 'a'));
  EXPECT_TRUE(misc(short_code));
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(conn_->is_closed());

  message::Misc valid;
  valid.mut_switch_sides_request().uuid = base::wire::Bytes(std::string(16, 'b'));
  EXPECT_FALSE(misc(valid));
  EXPECT_EQ(started, (std::vector<std::string>{"123456789"}));
  EXPECT_TRUE(conn_->is_closed());
}

TEST_F(Input, CursorDataIsSentOnlyWhereTheSessionShowsACursor) {
  int lookups = 0;
  auto cursor = std::make_shared<message::Message>();
  cursor->mut_cursor_id() = 7;
  conn_->control().use_desktop(
      {.start_switch_sides = {}, .cursor = [&](uint64_t id) -> std::shared_ptr<const message::Message> {
         ++lookups;
         return id == 7 ? cursor : nullptr;
       }});
  message::Misc ask;
  ask.mut_request_cursor_data() = 7;
  conn_->files().state().file_transfer.emplace("/tmp", false);
  EXPECT_TRUE(misc(ask));
  EXPECT_EQ(lookups, 0);
  conn_->files().state().file_transfer.reset();
  EXPECT_TRUE(misc(ask));
  EXPECT_EQ(lookups, 1);
  auto sent = sent_to_peer();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], *cursor);
}

TEST_F(Input, ClipboardReachesTheWriterOnlyInARemoteSession) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> written;
  server::set_clipboard_writer([&](std::vector<message::Clipboard> items) {
    std::lock_guard lock(mu);
    written.push_back(items.size());
    cv.notify_all();
  });
  conn_->permissions().clipboard = true;
  conn_->login().state().login_kind = static_cast<uint8_t>(SessionKind::FileTransfer);
  EXPECT_TRUE(run(conn_->clipboard().on_clipboards(std::vector<message::Clipboard>(1))));
  conn_->login().state().login_kind = static_cast<uint8_t>(SessionKind::Remote);
  conn_->permissions().disable_clipboard = true;
  EXPECT_TRUE(run(conn_->clipboard().on_clipboards(std::vector<message::Clipboard>(3))));
  conn_->permissions().disable_clipboard = false;
  EXPECT_TRUE(run(conn_->clipboard().on_clipboards(std::vector<message::Clipboard>(2))));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !written.empty(); }));
  EXPECT_EQ(written, (std::vector<size_t>{2}));
}

TEST_F(Input, SwitchDisplayChecksTheIndexAndTheSubscriptionRuleOfThePeerVersion) {
  display_service::update_synced_displays(conn_->displays(), x11_displays(2));
  srv_->join(conn_->subscriber(), {}, "monitor0",
             [this] { return server::video_service::new_video_service(conn_->video(), false, 0); });
  ASSERT_TRUE(srv_->is_subscribed("monitor0", kId));

  wyq_common::log::Capture logs;
  EXPECT_FALSE(conn_->display().switch_display_to(2));
  EXPECT_EQ(logs.count("Ignore switch to invalid Monitor index 2, available source count: 2"), 1u);
  EXPECT_EQ(conn_->display().state().current_display, 0);
  EXPECT_FALSE(srv_->has_service("monitor2"));

  struct Case {
    const char* version;
    bool keeps_old;
  } cases[] = {{"1.2.3", false}, {"1.2.4", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    conn_->login().state().login_request->version = c.version;
    conn_->display().state().current_display = 0;
    srv_->subscribe("monitor0", conn_->subscriber(), true);
    srv_->unsubscribe("monitor1", kId);
    ASSERT_TRUE(conn_->display().switch_display_to(1));
    EXPECT_TRUE(srv_->has_service("monitor1"));  // made by the first switch
    EXPECT_TRUE(srv_->is_subscribed("monitor1", kId));
    EXPECT_EQ(srv_->is_subscribed("monitor0", kId), c.keeps_old);
    EXPECT_EQ(conn_->display().state().current_display, 1);
  }

  // The Misc form describes the new display to the peer.
  conn_->display().state().current_display = 0;
  platform_test::FakeRunner runner;
  message::Misc sw;
  sw.mut_switch_display().display = 1;
  EXPECT_TRUE(misc(sw));
  auto sent = sent_to_peer();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].misc().switch_display().display, 1);
  EXPECT_EQ(sent[0].misc().switch_display().x, 800);
  // The video threads run commands through the runner: stop them while it lives.
  conn_.reset();
  srv_.reset();
}

TEST_F(Input, TerminalActionsNeedTheCheckedTerminalUser) {
  std::vector<std::string> ran;
  conn_->terminal().use_runner(
      [&](const std::string& sid, bool, message::TerminalAction) -> wyq_common::Result<std::optional<message::TerminalResponse>> {
        ran.push_back(sid);
        if (sid == "broken") return wyq_common::make_error("no such terminal");
        return std::optional<message::TerminalResponse>(message::TerminalResponse{});
      });
  wyq_common::log::Capture logs;
  message::TerminalAction action;
  action.mut_open().terminal_id = 1;
  conn_->terminal().state().terminal_service_id = "ts1";
  EXPECT_TRUE(run(conn_->terminal().on_terminal_action(action)));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(logs.count("Terminal action failed: Terminal user token is not set."), 1u);

  conn_->terminal().state().terminal_user_checked = true;
  EXPECT_TRUE(run(conn_->terminal().on_terminal_action(action)));
  conn_->terminal().state().terminal_service_id = "broken";
  EXPECT_TRUE(run(conn_->terminal().on_terminal_action(action)));
  EXPECT_EQ(ran, (std::vector<std::string>{"ts1", "broken"}));
  EXPECT_EQ(logs.count("Terminal action failed: no such terminal"), 1u);
  auto sent = sent_to_peer();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].has_terminal_response());
  // A failure reaches the peer with terminal id 0.
  ASSERT_TRUE(sent[1].terminal_response().has_error());
  EXPECT_EQ(sent[1].terminal_response().error().terminal_id, 0);
  EXPECT_EQ(sent[1].terminal_response().error().message, "Failed to handle action: no such terminal");
}

TEST_F(Input, CaptureDisplaysTakesTheFirstNonEmptyList) {
  display_service::update_synced_displays(conn_->displays(), x11_displays(3));
  auto subscribed = [&] {
    std::vector<int> out;
    for (int i = 0; i < 4; ++i) {
      if (srv_->is_subscribed("monitor" + std::to_string(i), kId)) out.push_back(i);
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<int32_t> add, sub, set;
    std::vector<int> after;
  } cases[] = {
      {"add creates the services, skips what the list lacks", {0, 2, 3, -1}, {}, {}, {0, 2}},
      {"add wins over sub", {1}, {0}, {}, {0, 1, 2}},
      {"sub", {}, {0, 2}, {}, {1}},
      {"sub wins over set", {}, {1}, {0}, {}},
      {"set is the whole set", {}, {}, {2, 0}, {0, 2}},
      {"nothing changes nothing", {}, {}, {}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    message::Misc m;
    auto& cd = m.mut_capture_displays();
    cd.add = c.add;
    cd.sub = c.sub;
    cd.set = c.set;
    EXPECT_TRUE(misc(m));
    EXPECT_EQ(subscribed(), c.after);
  }
  EXPECT_FALSE(srv_->has_service("monitor3"));
}

// A real X server for the enumeration; the command runner answers the xrandr query.
class Resolutions : public Input {
 protected:
  void SetUp() override {
    Input::SetUp();
    auto displays = kestrel::common::enumerate_displays();
    if (!displays || displays->empty()) GTEST_SKIP() << "the X server lists no display";
    const auto& d = std::get<kestrel::common::X11Display>((*displays)[0]);
    if (d.name.empty()) GTEST_SKIP() << "the X server names no monitor";
    name_ = d.name;
    original_ = {d.width, d.height};
    runner_.outputs["sh -c xrandr --query | tr -s ' '"] =
        name_ + " connected primary " + std::to_string(d.width) + "x" + std::to_string(d.height) + "+0+0 (normal)\n";
  }
  void change(int32_t w, int32_t h, bool keyboard = true) {
    message::Resolution r;
    r.width = w;
    r.height = h;
    conn_->display().change_resolution(0, keyboard, false, 0, r);
  }
  std::optional<display_service::ResolutionChange> recorded() {
    auto changes = conn_->displays().resolution_changes.get();
    auto it = changes.find(name_);
    if (it == changes.end()) return std::nullopt;
    return it->second;
  }
  test::ScopedEnv display_{"DISPLAY", test_support::shared_xvfb().display()};
  test::ScopedEnv server_kind_{"TARNOVEL_FORCED_DISPLAY_SERVER", "x11"};
  platform_test::FakeRunner runner_;
  std::string name_;
  display_service::ResolutionPair original_;
};

TEST_F(Resolutions, TheFirstOriginalIsKeptAndXrandrGetsArgv) {
  change(1024, 768);
  change(800, 600);
  auto r = recorded();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->original, original_);
  EXPECT_EQ(r->changed, (display_service::ResolutionPair{800, 600}));
  EXPECT_EQ(runner_.started, (std::vector<std::string>{"xrandr --output " + name_ + " --mode 1024x768",
                                                       "xrandr --output " + name_ + " --mode 800x600"}));
}

TEST_F(Resolutions, NothingRunsOrIsRecordedWithoutKeyboardOrForASizeOutOfBounds) {
  change(1024, 768, false);
  struct Size {
    int32_t w, h;
  } refused[] = {{0, 600}, {800, 0}, {-1, 600}, {16385, 600}, {800, 16385}, {INT32_MAX, INT32_MAX}};
  for (const auto& s : refused) change(s.w, s.h);
  EXPECT_FALSE(recorded());
  EXPECT_TRUE(runner_.started.empty());
  EXPECT_TRUE(runner_.calls.empty());
  change(16384, 16384);
  EXPECT_EQ(runner_.started.size(), 1u);
}

}  // namespace

namespace {

// The pointer on another display than the watched one tells a following peer once;
// the display already shown, a point outside every display and a peer that does
// not follow get nothing.
TEST_F(Input, APointerOnAnotherDisplayTellsAFollowingPeerOnce) {
  display_service::update_synced_displays(conn_->displays(), x11_displays(2));  // 0..799 and 800..1599
  auto step = [&](int32_t x, int32_t y) {
    return run([](Connection& c, int32_t x, int32_t y) -> asio::awaitable<bool> {
      co_return (co_await c.display().send_displays_task(x, y)).has_value();
    }(*conn_, x, y));
  };
  conn_->display().state().current_display = 0;
  conn_->display().state().follow_remote_cursor = false;
  EXPECT_TRUE(step(900, 10));
  EXPECT_TRUE(sent_to_peer().empty());

  conn_->display().state().follow_remote_cursor = true;
  for (auto [x, y] : {std::pair{10, 10}, std::pair{5000, 10}, std::pair{900, 600}}) EXPECT_TRUE(step(x, y));
  EXPECT_TRUE(sent_to_peer().empty());

  EXPECT_TRUE(step(800, 599));
  auto sent = sent_to_peer();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_misc() && sent[0].misc().has_follow_current_display());
  EXPECT_EQ(sent[0].misc().follow_current_display(), 1);

  // The peer switched: positions on that display are quiet.
  conn_->display().state().current_display = 1;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(step(1000, 100));
  EXPECT_TRUE(sent_to_peer().empty());
}

}  // namespace
