// The portal input back-ends against the scripted RemoteDesktop portal
// (tests/fixtures/fake_portal.py) on a private session bus.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_portal.h"
#include "kestrel/wayland/portal.h"
#include "kestrel/wayland/screencast_session.h"
#include "marlow/marlow.h"
#include "platform/processes.h"
#include "server/input/rdp_input.h"
#include "server/wayland/wayland.h"
#include "temp_home.h"
#include "wyq_common/log.h"

namespace {

using marlow::Key;
using marlow::MouseButton;
using marlow::NamedKey;
using nlohmann::json;
using server::rdp_input::BusConnection;
using server::rdp_input::PortalStream;
using server::rdp_input::RdpInputKeyboard;
using server::rdp_input::RdpInputMouse;

const std::string kSession = "/org/freedesktop/portal/desktop/session/1_5/s";

class RdpInput : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    server::rdp_input::set_clipboard_setter([this](const std::string& text) {
      pasted_.push_back(text);
      return clipboard_ok_;
    });
  }
  void TearDown() override {
    server::rdp_input::set_clipboard_setter({});
    bus_.reset();
    portal_.reset();
    test::TempHome::TearDown();
  }
  // Starts the portal and opens the bus connection the session would share.
  void start(std::vector<std::string> args = {}) {
    portal_ = std::make_unique<test_support::FakePortal>(home() / "portal.log", std::move(args));
    ASSERT_TRUE(portal_->ready());
    auto bus = server::rdp_input::open_bus_at(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(*bus);
  }
  // (method, args) of every input call, in order.
  std::vector<std::pair<std::string, json>> calls() const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& c : portal_->calls()) {
      EXPECT_EQ(c["path"], kSession);
      EXPECT_EQ(c["options"], json::object());
      out.emplace_back(c["method"], c["args"]);
    }
    return out;
  }
  static std::pair<std::string, json> keycode(int code, int state) { return {"NotifyKeyboardKeycode", {code, state}}; }
  static std::pair<std::string, json> keysym(int sym, int state) { return {"NotifyKeyboardKeysym", {sym, state}}; }

  std::unique_ptr<test_support::FakePortal> portal_;
  BusConnection bus_;
  std::vector<std::string> pasted_;
  bool clipboard_ok_ = true;
};

TEST_F(RdpInput, PointerCallsCarryTheStreamScaleAndOrigin) {
  start();
  RdpInputMouse mouse(bus_, kSession, PortalStream{960, 540, 960, 0, 57}, {1920, 1080}, 2.0);
  mouse.mouse_move_to(1920, 0);
  mouse.mouse_move_to(2921, 301);
  mouse.mouse_move_relative(4, -3);
  EXPECT_TRUE(mouse.mouse_down(MouseButton::Left).has_value());
  mouse.mouse_up(MouseButton::Right);
  mouse.mouse_click(MouseButton::Middle);
  EXPECT_TRUE(mouse.mouse_down(MouseButton::Back).has_value());
  mouse.mouse_up(MouseButton::Forward);
  mouse.mouse_scroll_y(-1);
  mouse.mouse_scroll_x(3);
  RdpInputMouse unscaled(bus_, kSession, PortalStream{1920, 1080, 1920, 100, 58}, {1920, 1080}, std::nullopt);
  unscaled.mouse_move_to(1930, 90);
  const std::vector<std::pair<std::string, json>> want = {
      {"NotifyPointerMotionAbsolute", {57, 0.0, 0.0}},
      {"NotifyPointerMotionAbsolute", {57, 500.5, 150.5}},
      {"NotifyPointerMotion", {2.0, -1.5}},
      {"NotifyPointerButton", {272, 1}},
      {"NotifyPointerButton", {273, 0}},
      {"NotifyPointerButton", {274, 1}},
      {"NotifyPointerButton", {274, 0}},
      {"NotifyPointerAxis", {0.0, -1.0}},
      {"NotifyPointerAxis", {3.0, 0.0}},
      {"NotifyPointerMotionAbsolute", {58, 10.0, -10.0}},
  };
  EXPECT_EQ(calls(), want);
}

TEST_F(RdpInput, KeysGoAsKeycodesOrKeysymsAndFollowTheModifierFlags) {
  start();
  RdpInputKeyboard kb(bus_, kSession);
  EXPECT_TRUE(kb.key_down(Key::raw(134)).has_value());
  EXPECT_TRUE(kb.get_key_state(NamedKey::RWin));
  EXPECT_TRUE(kb.key_down(Key::raw(50)).has_value());
  EXPECT_TRUE(kb.get_key_state(NamedKey::Shift));
  kb.key_up(Key::raw(50));
  EXPECT_FALSE(kb.get_key_state(NamedKey::Shift));
  EXPECT_TRUE(kb.key_down(NamedKey::Shift).has_value());
  EXPECT_TRUE(kb.get_key_state(NamedKey::Shift));
  kb.key_up(NamedKey::Shift);
  EXPECT_TRUE(kb.key_down(Key::layout(U'A')).has_value());
  kb.key_up(Key::layout(U'A'));
  kb.key_click(NamedKey::Return);
  kb.key_click(Key::layout(U'z'));
  // A named key without an event code is passed over.
  EXPECT_TRUE(kb.key_down(NamedKey::Command).has_value());
  EXPECT_FALSE(kb.get_key_state(NamedKey::CapsLock));
  EXPECT_FALSE(kb.get_key_state(NamedKey::NumLock));
  kb.key_sequence("hi");
  kb.key_sequence("");
  const std::vector<std::pair<std::string, json>> want = {
      keycode(125, 1), keycode(42, 1),  keycode(42, 0),  keycode(42, 1),  keycode(42, 0),
      keysym(0x41, 1), keysym(0x41, 0), keycode(28, 1),  keycode(28, 0),  keysym(0x7a, 1),
      keysym(0x7a, 0), keysym(0x68, 1), keysym(0x68, 0), keysym(0x69, 1), keysym(0x69, 0),
  };
  EXPECT_EQ(calls(), want);
  EXPECT_TRUE(pasted_.empty());
}

TEST_F(RdpInput, TextBeyondPrintableAsciiIsPastedWithShiftInsert) {
  start();
  RdpInputKeyboard kb(bus_, kSession);
  wyq_common::log::Capture log;
  kb.key_sequence("héllo");
  kb.key_down(Key::layout(U'€'));
  kb.key_up(Key::layout(U'€'));
  kb.key_click(Key::layout(U'ß'));
  EXPECT_EQ(pasted_, (std::vector<std::string>{"héllo", "€", "ß"}));
  const std::vector<std::pair<std::string, json>> paste = {keycode(42, 1), keycode(110, 1), keycode(110, 0),
                                                           keycode(42, 0)};
  std::vector<std::pair<std::string, json>> want;
  for (int i = 0; i < 3; ++i) want.insert(want.end(), paste.begin(), paste.end());
  EXPECT_EQ(calls(), want);
  // A clipboard that could not be written types nothing.
  clipboard_ok_ = false;
  kb.key_sequence("naïve");
  EXPECT_EQ(calls().size(), want.size());
  for (const auto& r : log.records()) EXPECT_EQ(r.message.find("héllo"), std::string::npos) << r.message;
}

TEST_F(RdpInput, PortalFailuresAreLoggedForKeysAndSilentForThePointer) {
  start({"--fail", "NotifyKeyboardKeycode", "--fail", "NotifyPointerButton"});
  RdpInputKeyboard kb(bus_, kSession);
  RdpInputMouse mouse(bus_, kSession, PortalStream{1920, 1080, 0, 0, 9}, {1920, 1080}, std::nullopt);
  wyq_common::log::Capture log;
  auto down = kb.key_down(NamedKey::Shift);
  ASSERT_FALSE(down.has_value());
  EXPECT_NE(down.error().message.find("scripted failure of NotifyKeyboardKeycode"), std::string::npos)
      << down.error().message;
  EXPECT_FALSE(kb.get_key_state(NamedKey::Shift));
  EXPECT_EQ(log.count_containing("handle_key: failed to press key: "), 1u);
  kb.key_up(NamedKey::Control);
  EXPECT_EQ(log.count_containing("handle_key: failed to release key: "), 1u);
  EXPECT_EQ(log.count_containing("Failed to handle key up: "), 1u);
  kb.key_sequence("ö");
  EXPECT_EQ(log.count_containing("input_text_via_clipboard: failed to press Shift: "), 1u);
  EXPECT_EQ(log.count_containing("input_text_via_clipboard: failed to press Insert: "), 0u);
  log.clear();
  EXPECT_TRUE(mouse.mouse_down(MouseButton::Left).has_value());
  mouse.mouse_up(MouseButton::Left);
  EXPECT_TRUE(log.records().empty());
  // Keysyms still work beside the failing keycodes.
  kb.key_click(Key::layout(U'q'));
  const std::vector<std::pair<std::string, json>> want = {keysym(0x71, 1), keysym(0x71, 0)};
  EXPECT_EQ(calls(), want);
}

TEST_F(RdpInput, KeysWithoutAnEventCodeAndBadSessionsSendNothing) {
  start();
  RdpInputKeyboard kb(bus_, kSession);
  // X keycodes below 8 have no event code: refused, never sent as a negative code.
  auto r = kb.key_down(Key::raw(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Raw key code 5 has no input event code");
  RdpInputKeyboard bad(bus_, "not an object path");
  EXPECT_FALSE(bad.key_down(Key::layout(U'a')).has_value());
  RdpInputKeyboard unconnected(nullptr, kSession);
  EXPECT_FALSE(unconnected.key_down(Key::layout(U'a')).has_value());
  EXPECT_TRUE(calls().empty());
}

}  // namespace

namespace {

// The capture's RemoteDesktop session carries the portal input: authorising a
// connection installs back-ends over its connection and first stream, and
// clearing the screen cast takes the input session with it.
class CaptureSessionInput : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    // No session server runs: the capture opens a RemoteDesktop session.
    std::filesystem::create_directories(home() / "proc" / "self");
    std::filesystem::create_symlink(std::filesystem::canonical("/proc/self/exe"), home() / "proc" / "self" / "exe");
    platform::set_proc_root((home() / "proc").string());
    kestrel::wayland::pipewire::forget_server_running();
  }
  void TearDown() override {
    server::wayland::clear_screencast();
    {
      std::lock_guard lock(marlow::shared().mu);
      marlow::shared().value = marlow::Marlow{};
    }
    platform::set_proc_root("/proc");
    kestrel::wayland::pipewire::forget_server_running();
    test::TempHome::TearDown();
  }
};

TEST_F(CaptureSessionInput, TheCapturesSessionIsThePortalInputUntilTheScreenCastIsCleared) {
  namespace pw = kestrel::wayland::pipewire;
  test_support::FakePortal portal(home() / "portal.log", {"--streams", R"([[51, {"size": [1280, 720], "position": [0, 0]}]])"});
  ASSERT_TRUE(portal.ready());
  auto opened = pw::request_screen_cast(false, pw::PortalWait{50, std::chrono::milliseconds(100)});
  ASSERT_TRUE(opened) << opened.error().message;
  {
    pw::SCREENCAST_SESSION().with(
        [&](std::optional<pw::ScreenCastSession>& session) { session.emplace(std::move(*opened)); });
  }
  ASSERT_TRUE(portal.call("SelectDevices")) << "a RemoteDesktop session";

  ASSERT_TRUE(server::wayland::install_portal_input(false).has_value());
  {
    std::lock_guard lock(marlow::shared().mu);
    auto* mouse = dynamic_cast<server::rdp_input::RdpInputMouse*>(marlow::shared().value.custom_mouse());
    ASSERT_NE(mouse, nullptr);
    EXPECT_EQ(mouse->stream_node(), 51u);
    EXPECT_EQ(mouse->stream_size(), (std::pair<uint64_t, uint64_t>{1280, 720}));
    marlow::shared().value.mouse_move_to(100, 50);
  }
  auto moved = portal.call("NotifyPointerMotionAbsolute");
  ASSERT_TRUE(moved) << "the move went over the capture's connection";
  EXPECT_EQ((*moved)["args"], json::array({51, 100.0, 50.0}));

  server::wayland::clear_screencast();
  EXPECT_FALSE(server::wayland::PORTAL_SESSION().get().has_value());
  EXPECT_EQ(server::wayland::install_portal_input(false).error().message, "RDP session is None");
}

}  // namespace
