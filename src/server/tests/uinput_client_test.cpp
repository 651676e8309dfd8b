// The session server's uinput clients and the mouse-range update against scripted
// root services listening on the real "_uinput_*" sockets of a private app name.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asio_test_support.h"
#include "ipc/connection.h"
#include "ipc/listener.h"
#include "marlow/recorder.h"
#include "server/input/uinput/client.h"
#include "server/input/uinput/layout/cache.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

namespace fs = std::filesystem;
using marlow::Key;
using marlow::NamedKey;
using server::uinput::UinputChannel;
using server::uinput::UInputKeyboard;
using server::uinput::UInputMouse;
using namespace server::uinput::layout;

// The JSON text of a reply, or nothing to send; "close" ends the connection.
using Answer = std::function<std::optional<std::string>(const std::string& request)>;

// A root service of one channel: records every frame it receives as its JSON text.
class FakeService {
 public:
  FakeService(std::string postfix, Answer answer) : answer_(std::move(answer)) {
    std::promise<std::string> bound;
    auto f = bound.get_future();
    asio::co_spawn(io_, run(std::move(postfix), &bound), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    bound_error_ = f.get();
  }
  ~FakeService() {
    io_.stop();
    thread_.join();
  }
  const std::string& bound_error() const { return bound_error_; }

  // Waits (at most 10 s) until `n` frames arrived; returns all of them.
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= n; });
    return frames_;
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  asio::awaitable<void> run(std::string postfix, std::promise<std::string>* bound) {
    auto l = co_await ipc::new_listener(postfix);
    bound->set_value(l ? "" : l.error().message);
    if (!l) co_return;
    listener_.emplace(std::move(*l));
    for (;;) {
      std::error_code ec;
      auto sock = co_await listener_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(ipc::Connection(std::move(sock))), asio::detached);
    }
  }
  asio::awaitable<void> serve(ipc::Connection conn) {
    for (;;) {
      auto frame = co_await conn.next_raw();
      if (!frame) co_return;
      std::string text(frame->begin(), frame->end());
      {
        std::lock_guard lock(mu_);
        frames_.push_back(text);
      }
      cv_.notify_all();
      auto reply = answer_(text);
      if (!reply) continue;
      if (*reply == "close") co_return;
      (void)co_await conn.send_raw(ipc::Bytes(reply->begin(), reply->end()));
    }
  }

  asio::io_context io_;
  std::optional<ipc::Listener> listener_;
  Answer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::string bound_error_;
  std::thread thread_;
};

std::optional<std::string> silent(const std::string&) { return std::nullopt; }

const std::string kStateFalse = R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":false}})";
const std::string kStateTrue = R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})";

std::string kb(const std::string& op, const std::string& key) {
  return R"({"t":"Keyboard","c":{"t":")" + op + R"(","c":)" + key + "}}";
}
std::string raw(int code) { return R"({"Raw":)" + std::to_string(code) + "}"; }
std::string named(const std::string& name) { return "\"" + name + "\""; }
std::string layout_key(const std::string& ch) { return R"({"Layout":")" + ch + R"("})"; }

// Answers every GetKeyState with the state `down` gives for its key text.
Answer key_states(std::function<bool(const std::string&)> down) {
  return [down](const std::string& req) -> std::optional<std::string> {
    if (req.find(R"("t":"GetKeyState")") == std::string::npos) return std::nullopt;
    return down(req) ? kStateTrue : kStateFalse;
  };
}

class UinputClients : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    wyq_common::config::set_app_name("PtUinC" + std::to_string(::getpid()) + std::string(info->name()).substr(0, 10));
    set_tables(std::nullopt);
    server::uinput::set_layout_refresh_starter([] {});
    std::lock_guard lock(marlow::shared().mu);
    marlow::shared().value = marlow::Marlow::detached();
  }
  void TearDown() override {
    set_tables(std::nullopt);
    server::uinput::set_layout_refresh_starter({});
    {
      std::lock_guard lock(marlow::shared().mu);
      marlow::shared().value = marlow::Marlow::detached();
    }
    std::error_code ec;
    fs::remove_all(ipc::socket_dir(0, "_service"), ec);
    fs::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
    test::TempHome::TearDown();
  }
  void SkipUnlessRoot() {
    if (::geteuid() != 0) GTEST_SKIP() << "the uinput channels are served by uid 0 only; run as root";
  }
  // Every table holds the same strokes: the tests do not depend on the snapshot.
  static void set_tables(std::optional<CharKeyTable> table) {
    std::unique_lock lock(layout_key_map().mu);
    if (!table) {
      layout_key_map().value = Unavailable{"Uinput keyboard layout has not been detected"};
      return;
    }
    KeyTables t;
    for (auto& each : t.tables) each = *table;
    layout_key_map().value = std::move(t);
  }
  static std::unique_ptr<UInputKeyboard> keyboard() {
    auto ch = UinputChannel::connect("_uinput_keyboard");
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().message);
    return ch ? std::make_unique<UInputKeyboard>(std::move(*ch)) : nullptr;
  }
  static std::unique_ptr<UInputMouse> mouse() {
    auto ch = UinputChannel::connect("_uinput_mouse");
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().message);
    return ch ? std::make_unique<UInputMouse>(std::move(*ch)) : nullptr;
  }
};

TEST_F(UinputClients, MouseOperationsBecomeRequestsWithWheelCountsClamped) {
  SkipUnlessRoot();
  FakeService service("_uinput_mouse", silent);
  ASSERT_EQ(service.bound_error(), "");
  auto m = mouse();
  ASSERT_TRUE(m);
  m->mouse_move_to(100, -20);
  m->mouse_move_relative(-3, 7);
  EXPECT_TRUE(m->mouse_down(marlow::MouseButton::Left).has_value());
  m->mouse_up(marlow::MouseButton::Right);
  m->mouse_click(marlow::MouseButton::Back);
  m->mouse_scroll_x(-2);
  m->mouse_scroll_y(5);
  m->mouse_scroll_y(100000);
  m->mouse_scroll_x(-100000);
  const std::vector<std::string> want = {
      R"({"t":"Mouse","c":{"t":"MoveTo","c":[100,-20]}})",
      R"({"t":"Mouse","c":{"t":"MoveRelative","c":[-3,7]}})",
      R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})",
      R"({"t":"Mouse","c":{"t":"Up","c":"Right"}})",
      R"({"t":"Mouse","c":{"t":"Click","c":"Back"}})",
      R"({"t":"Mouse","c":{"t":"ScrollX","c":-2}})",
      R"({"t":"Mouse","c":{"t":"ScrollY","c":5}})",
      R"({"t":"Mouse","c":{"t":"ScrollY","c":64}})",
      R"({"t":"Mouse","c":{"t":"ScrollX","c":-64}})",
  };
  EXPECT_EQ(service.wait_for(want.size()), want);
}

TEST_F(UinputClients, WithoutALayoutKeysAndTextGoAsTheyAre) {
  SkipUnlessRoot();
  FakeService service("_uinput_keyboard", silent);
  ASSERT_EQ(service.bound_error(), "");
  auto k = keyboard();
  ASSERT_TRUE(k);
  wyq_common::log::Capture log;
  EXPECT_TRUE(k->key_down(NamedKey::Shift).has_value());
  k->key_up(NamedKey::Shift);
  k->key_click(Key::raw(38));
  k->key_click(Key::layout(U'é'));
  k->key_sequence("héllo");
  EXPECT_TRUE(k->key_down(Key::layout(U'a')).has_value());
  k->key_up(Key::layout(U'a'));
  // Never pressed: nothing goes out.
  k->key_up(Key::layout(U'b'));
  k->key_click(NamedKey::Return);
  const std::vector<std::string> want = {
      kb("KeyDown", named("Shift")),
      kb("KeyUp", named("Shift")),
      kb("KeyClick", raw(38)),
      kb("KeyClick", layout_key("é")),
      R"({"t":"Keyboard","c":{"t":"Sequence","c":"héllo"}})",
      kb("KeyDown", layout_key("a")),
      kb("KeyUp", layout_key("a")),
      kb("KeyClick", named("Return")),
  };
  EXPECT_EQ(service.wait_for(want.size()), want);
  EXPECT_TRUE(k->held_chars().empty());
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.message.find("héllo"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("é"), std::string::npos) << r.message;
  }
}

TEST(UinputRedaction, LogFormsNeverCarryCharacters) {
  using server::uinput::redacted_debug;
  using KB = ipc::DataKeyboard;
  struct Case {
    KB request;
    const char* want;
  } cases[] = {
      {KB{KB::Sequence{"h\u00e9llo"}}, "Sequence(len=5)"},
      {KB{KB::KeyDown{ipc::Key::layout(U'p')}}, "KeyDown(Layout(<redacted>))"},
      {KB{KB::KeyUp{ipc::Key::raw(38)}}, "KeyUp(Raw(38))"},
      {KB{KB::KeyClick{ipc::Key::named(ipc::KeyName::Shift)}}, "KeyClick(Shift)"},
      {KB{KB::GetKeyState{ipc::Key::named(ipc::KeyName::CapsLock)}}, "GetKeyState(CapsLock)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_debug(c.request), c.want);
}

TEST_F(UinputClients, ALongTextIsCutToWholeCharacters) {
  SkipUnlessRoot();
  FakeService service("_uinput_keyboard", silent);
  auto k = keyboard();
  ASSERT_TRUE(k);
  std::string text;
  for (size_t i = 0; i < server::uinput::kMaxSequenceChars + 10; ++i) text += "\u00e9";
  k->key_sequence(text);
  const auto frames = service.wait_for(1);
  ASSERT_EQ(frames.size(), 1u);
  std::string kept;
  for (size_t i = 0; i < server::uinput::kMaxSequenceChars; ++i) kept += "\u00e9";
  EXPECT_EQ(frames[0], R"({"t":"Keyboard","c":{"t":"Sequence","c":")" + kept + R"("}})");
}

TEST_F(UinputClients, LayoutCharactersArePressedAsTheirKeysAndModifiers) {
  SkipUnlessRoot();
  // Shift is down exactly when the test says so.
  std::atomic<bool> shift_down{false};
  FakeService service("_uinput_keyboard", key_states([&](const std::string& req) {
                        return shift_down.load() && req.find(raw(50)) != std::string::npos;
                      }));
  ASSERT_EQ(service.bound_error(), "");
  set_tables(CharKeyTable{{U'a', KeyStroke{{}, Key::raw(38)}},
                          {U'A', KeyStroke{{50}, Key::raw(38)}},
                          {U'@', KeyStroke{{108}, Key::raw(24)}}});
  auto k = keyboard();
  ASSERT_TRUE(k);
  const std::vector<std::string> snapshot = {
      kb("GetKeyState", named("CapsLock")), kb("GetKeyState", named("NumLock")), kb("GetKeyState", named("Control")),
      kb("GetKeyState", named("Alt")),      kb("GetKeyState", named("Meta")),
  };

  k->key_sequence("aA");
  std::vector<std::string> want = snapshot;
  for (const auto& s : std::vector<std::string>{
           kb("KeyDown", raw(38)), kb("KeyUp", raw(38)),
           kb("GetKeyState", raw(50)), kb("KeyDown", raw(50)), kb("KeyDown", raw(38)), kb("KeyUp", raw(38)),
           kb("KeyUp", raw(50))})
    want.push_back(s);
  EXPECT_EQ(service.wait_for(want.size()), want);

  // Shift already held: the client neither presses nor releases it.
  shift_down = true;
  const size_t before = want.size();
  EXPECT_TRUE(k->key_down(Key::layout(U'A')).has_value());
  // Auto-repeat re-sends the stored keys without asking again.
  EXPECT_TRUE(k->key_down(Key::layout(U'A')).has_value());
  ASSERT_EQ(k->held_chars().count(U'A'), 1u);
  EXPECT_TRUE(k->held_chars().at(U'A').modifiers.empty());
  k->key_up(Key::layout(U'A'));
  EXPECT_TRUE(k->held_chars().empty());
  k->key_up(Key::layout(U'A'));
  want.insert(want.end(), snapshot.begin(), snapshot.end());
  for (const auto& s : std::vector<std::string>{kb("GetKeyState", raw(50)), kb("KeyDown", raw(38)),
                                                kb("KeyDown", raw(38)), kb("KeyUp", raw(38))})
    want.push_back(s);
  auto got = service.wait_for(want.size());
  EXPECT_EQ(got, want) << "from frame " << before;
}

TEST_F(UinputClients, AnUnresolvableCharacterIsSkippedAndReportedAtTheEnd) {
  SkipUnlessRoot();
  FakeService service("_uinput_keyboard", key_states([](const std::string&) { return false; }));
  ASSERT_EQ(service.bound_error(), "");
  set_tables(CharKeyTable{{U'a', KeyStroke{{}, Key::raw(38)}}, {U'b', KeyStroke{{}, Key::raw(56)}}});
  auto k = keyboard();
  ASSERT_TRUE(k);
  wyq_common::log::Capture log;
  auto r = k->type_text_with_layout("a\u2603b");
  ASSERT_FALSE(r.has_value());
  const auto frames = service.wait_for(9);
  ASSERT_EQ(frames.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 5, frames.end()),
            (std::vector<std::string>{kb("KeyDown", raw(38)), kb("KeyUp", raw(38)), kb("KeyDown", raw(56)),
                                      kb("KeyUp", raw(56))}));
  // Through the operation the failure is logged, without the character.
  k->key_sequence("\u2603");
  service.wait_for(14);
  EXPECT_EQ(log.count_containing("Uinput layout-aware keyboard input failed: "), 1u);
  for (const auto& rec : log.records()) EXPECT_EQ(rec.message.find("\u2603"), std::string::npos) << rec.message;
}

TEST_F(UinputClients, KeyStateRepliesAndTheirFailures) {
  SkipUnlessRoot();
  struct Case {
    const char* name;
    std::string reply;  // "" answers nothing
    bool want_state;
    std::string want_error;  // "" when the query succeeds
  } cases[] = {
      {"true", kStateTrue, true, ""},
      {"false", kStateFalse, false, ""},
      {"service error", R"({"t":"KeyboardResponse","c":{"t":"GetKeyStateError","c":"no device"}})", false,
       "Failed to query uinput key state: no device"},
      {"not a Data", R"({"t":"NoSuchVariant"})", false, "FATAL error, wait keyboard result, receive None"},
      {"other message", R"({"t":"Empty"})", false, "FATAL error, wait keyboard result other response: Empty"},
      {"closed", "close", false, "FATAL error, wait keyboard result timeout reset by the peer, 1000"},
  };
  for (const auto& c : cases) {
    FakeService service("_uinput_keyboard", [&](const std::string&) { return std::optional<std::string>(c.reply); });
    ASSERT_EQ(service.bound_error(), "") << c.name;
    auto k = keyboard();
    ASSERT_TRUE(k) << c.name;
    auto r = k->request_key_state(NamedKey::CapsLock);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, c.want_state) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, c.want_error) << c.name;
    }
  }
  // get_key_state reports the failure and answers false.
  FakeService service("_uinput_keyboard", [](const std::string&) {
    return std::optional<std::string>(R"({"t":"KeyboardResponse","c":{"t":"GetKeyStateError","c":"no device"}})");
  });
  auto k = keyboard();
  ASSERT_TRUE(k);
  wyq_common::log::Capture log;
  EXPECT_FALSE(k->get_key_state(NamedKey::Shift));
  EXPECT_EQ(log.count("Failed to get key state Failed to query uinput key state: no device"), 1u);
}

TEST_F(UinputClients, ModifiersArePressedInOrderAndReleasedInReverse) {
  SkipUnlessRoot();
  FakeService service("_uinput_keyboard", key_states([](const std::string& req) {
                        return req.find(named("Control")) != std::string::npos || req.find(named("Shift")) != std::string::npos;
                      }));
  auto k = keyboard();
  ASSERT_TRUE(k);
  // Control down, then Shift asked: a shortcut with Shift.
  auto snap = k->query_modifier_snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().message;
  EXPECT_EQ(snap->shortcut, 1);
  auto frames = service.wait_for(4);
  EXPECT_EQ(frames, (std::vector<std::string>{kb("GetKeyState", named("CapsLock")), kb("GetKeyState", named("NumLock")),
                                              kb("GetKeyState", named("Control")), kb("GetKeyState", named("Shift"))}));
  ASSERT_TRUE(k->press_combo(U'@', KeyStroke{{108, 50}, Key::raw(24)}).has_value());
  ASSERT_TRUE(k->release_char(U'@').has_value());
  frames = service.wait_for(12);
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 4, frames.end()),
            (std::vector<std::string>{kb("GetKeyState", raw(108)), kb("GetKeyState", raw(50)), kb("KeyDown", raw(108)),
                                      kb("KeyDown", raw(50)), kb("KeyDown", raw(24)), kb("KeyUp", raw(24)),
                                      kb("KeyUp", raw(50)), kb("KeyUp", raw(108))}));
}

TEST_F(UinputClients, TheServerStartInstallsBothClientsOrNone) {
  SkipUnlessRoot();
  {
    // No mouse service: nothing is installed and the keyboard client is dropped.
    FakeService keyboard_service("_uinput_keyboard", silent);
    wyq_common::log::Capture log;
    server::uinput::install_uinput_clients();
    std::lock_guard lock(marlow::shared().mu);
    EXPECT_EQ(marlow::shared().value.custom_keyboard(), nullptr);
    EXPECT_EQ(marlow::shared().value.custom_mouse(), nullptr);
    EXPECT_EQ(log.count("UInput keyboard created"), 1u);
    EXPECT_EQ(log.count("UInput mouse created"), 0u);
  }
  FakeService keyboard_service("_uinput_keyboard", silent);
  FakeService mouse_service("_uinput_mouse", silent);
  int refreshes = 0;
  server::uinput::set_layout_refresh_starter([&] { ++refreshes; });
  {
    std::lock_guard lock(marlow::shared().mu);
    marlow::shared().value.is_x11 = true;
  }
  server::uinput::install_uinput_clients();
  EXPECT_EQ(refreshes, 1);
  std::lock_guard lock(marlow::shared().mu);
  auto& sim = marlow::shared().value;
  EXPECT_FALSE(sim.is_x11);
  EXPECT_NE(dynamic_cast<UInputKeyboard*>(sim.custom_keyboard()), nullptr);
  EXPECT_NE(dynamic_cast<UInputMouse*>(sim.custom_mouse()), nullptr);
  sim.mouse_scroll_y(-3);
  EXPECT_EQ(mouse_service.wait_for(1), std::vector<std::string>{R"({"t":"Mouse","c":{"t":"ScrollY","c":-3}})"});
}

// ---- the mouse-range update ----

wyq_common::Result<void> run_update() {
  asio::io_context io;
  return test::run(io, server::input_service::update_uinput_mouse_resolution(-1920, 2560, 0, 1440));
}

const std::string kResolution = R"({"t":"Control","c":{"t":"Resolution","c":{"minx":-1920,"maxx":2560,"miny":0,"maxy":1440}}})";
const std::string kRefresh = R"({"t":"Mouse","c":{"t":"Refresh"}})";

TEST_F(UinputClients, RangeUpdateSendsTheRectangleThenRefreshesTheDevice) {
  SkipUnlessRoot();
  FakeService control("_uinput_control", [](const std::string&) { return std::optional<std::string>(R"({"t":"Empty"})"); });
  FakeService mouse_service("_uinput_mouse", [](const std::string& req) -> std::optional<std::string> {
    if (req == kRefresh) return R"({"t":"Empty"})";
    return std::nullopt;
  });
  {
    auto m = mouse();
    ASSERT_TRUE(m);
    std::lock_guard lock(marlow::shared().mu);
    marlow::shared().value.set_custom_mouse(std::move(m));
  }
  auto r = run_update();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(control.frames(), std::vector<std::string>{kResolution});
  EXPECT_EQ(mouse_service.frames(), std::vector<std::string>{kRefresh});
}

TEST_F(UinputClients, RangeUpdateFailures) {
  SkipUnlessRoot();
  struct Case {
    const char* name;
    bool control_listens;
    std::optional<std::string> control_reply;
    enum Mouse { None, Recording, Client } installed;
    std::optional<std::string> refresh_reply;
    std::string want;  // "" is success; otherwise a prefix of the error
    bool want_refresh_sent;
  } cases[] = {
      {"no control listener", false, std::nullopt, Case::Client, R"({"t":"Empty"})", "", false},
      {"control closes unanswered", true, "close", Case::Client, R"({"t":"Empty"})", "reset by the peer", false},
      {"any answer acknowledges; no custom mouse", true, R"({"t":"NoSuchVariant"})", Case::None, std::nullopt, "",
       false},
      {"another back-end", true, R"({"t":"Empty"})", Case::Recording, std::nullopt,
       "failed to downcast custom mouse to UInputMouse", false},
      {"refresh unanswered", true, R"({"t":"Empty"})", Case::Client, std::nullopt, "uinput mouse refresh timeout 1000, ",
       true},
      {"refresh answered oddly", true, R"({"t":"Empty"})", Case::Client, R"({"t":"Disconnected"})",
       "unexpected uinput mouse refresh response: Disconnected", true},
      {"refresh answered with no message", true, R"({"t":"Empty"})", Case::Client, "[1,2", 
       "uinput mouse refresh failed, connection closed", true},
  };
  for (const auto& c : cases) {
    std::optional<FakeService> control;
    if (c.control_listens) {
      control.emplace("_uinput_control", [&](const std::string&) { return c.control_reply; });
    }
    FakeService mouse_service("_uinput_mouse", [&](const std::string&) { return c.refresh_reply; });
    {
      std::unique_ptr<marlow::MouseControl> m;
      if (c.installed == Case::Client) m = mouse();
      if (c.installed == Case::Recording) m = std::make_unique<marlow::RecordingMouse>(std::make_shared<marlow::CallLog>());
      std::lock_guard lock(marlow::shared().mu);
      marlow::shared().value.set_custom_mouse(std::move(m));
    }
    auto r = run_update();
    if (!c.control_listens) {
      ASSERT_FALSE(r.has_value()) << c.name;
    } else if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.name << ": " << r.error().message;
    }
    if (control) {
      EXPECT_EQ(control->frames(), std::vector<std::string>{kResolution}) << c.name;
    }
    EXPECT_EQ(mouse_service.frames().size(), c.want_refresh_sent ? 1u : 0u) << c.name;
  }
}

}  // namespace
