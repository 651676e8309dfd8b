// The viewer page's key records as peer key events: the code table, the repeat
// guard of held modifiers, the key-state tables, the peer platform's codes and the
// Caps Lock and Num Lock modifiers.

#include <linux/input-event-codes.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/keys/keys.h"
#include "client/session/session.h"
#include "keyboard/modifiers.h"
#include "pellam_viewer/handlers.h"
#include "pellam_viewer/keys.h"
#include "pellam_viewer/slots.h"
#include "temp_home.h"

namespace {

using client::session::CommandReceiver;
using client::session::Session;
using message::ControlKey;
using Keys = std::vector<ControlKey>;

void clear_key_state() {
  {
    auto& m = keyboard::TRACKED_MODIFIERS();
    std::lock_guard lock(m.mu);
    m.down = {};
  }
  keyboard::PRESSED_KEYS().set({});
  keyboard::set_keyboard_type("");
}

std::optional<uint32_t> pressed_position(const std::string& code) {
  return keyboard::PRESSED_KEYS().with([&](const keyboard::PressedKeyMap& keys) -> std::optional<uint32_t> {
    auto it = keys.find(code);
    if (it == keys.end()) return std::nullopt;
    return it->second.position;
  });
}

class ViewerKeysTest : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    clear_key_state();
    auto handler = std::make_shared<pellam_viewer::ViewerScreenHandler>([](const nlohmann::json&) {}, false);
    session_ =
        Session::create(handler, "123456789", client::ConnType::DefaultConn, std::nullopt, std::nullopt, std::nullopt);
    session_->set_sender(rx_.sender());
  }
  void TearDown() override {
    pellam_viewer::SCREEN_SESSION().set(std::nullopt);
    clear_key_state();
    session_.reset();
    test::TempHome::TearDown();
  }

  void platform(const std::string& name) {
    session_->config()->write([&](client::SessionConfig& c) {
      c.config.info.platform = name;
      return 0;
    });
  }

  std::vector<message::KeyEvent> sent() {
    std::vector<message::KeyEvent> out;
    while (auto c = rx_.try_pop()) {
      auto* m = std::get_if<client::cmd::Message>(&*c);
      EXPECT_TRUE(m != nullptr && m->msg.has_key_event());
      if (m != nullptr && m->msg.has_key_event()) out.push_back(m->msg.key_event());
    }
    return out;
  }

  CommandReceiver rx_;
  std::optional<Session> session_;
};

TEST_F(ViewerKeysTest, EachRecordBecomesOneMapModeEventOrNone) {
  struct Case {
    const char* platform;
    const char* keyboard_type;
    const char* code;
    int32_t locks;
    std::optional<uint32_t> chr;  // none: nothing is sent
    Keys modifiers;
  } cases[] = {
      {"Linux", "", "KeyA", 2, 38, {ControlKey::CapsLock}},
      {"Linux", "", "Period", 2, KEY_DOT + 8, {ControlKey::CapsLock}},
      {"Linux", "", "Numpad5", 4, KEY_KP5 + 8, {ControlKey::NumLock}},
      {"Linux", "", "NumpadDivide", 6, KEY_KPSLASH + 8, {ControlKey::NumLock}},
      {"Linux", "", "KeyA", 6, 38, {ControlKey::CapsLock}},
      {"Linux", "", "Numpad5", 2, KEY_KP5 + 8, {}},
      {"Linux", "", "Slash", 2, KEY_SLASH + 8, {}},
      {"Linux", "", "KeyA", 4, 38, {}},
      {"Linux", "", "KeyA", 0, 38, {}},
      {"Linux", "", "Numpad5", 0, KEY_KP5 + 8, {}},
      {"Linux", "", "Escape", 0, 9, {}},
      // Codes the table lacks, and the empty code, go as 0 where the X11 code is kept.
      {"Linux", "", "NoSuchKey", 0, 0, {}},
      {"Linux", "", "", 0, 0, {}},
      {"", "", "KeyA", 0, 38, {}},
      {"Windows", "", "KeyA", 2, 0x1E, {ControlKey::CapsLock}},
      {"Windows", "", "ArrowUp", 0, 0xE048, {}},
      {"Windows", "", "Lang5", 0, std::nullopt, {}},
      {"Windows", "", "NoSuchKey", 0, std::nullopt, {}},
      {" MacOS ", "", "KeyA", 0, 0x00, {}},
      {"mac\tOS", "", "Escape", 0, 0x35, {}},
      {"macOS", "", "Convert", 0, 104, {}},
      {"macOS", "", "NonConvert", 0, 102, {}},
      {"macOS", "", "Backquote", 0, 0x32, {}},
      {"macOS", "", "F24", 0, std::nullopt, {}},
      {"macOS", "", "", 0, std::nullopt, {}},
      {"macOS", "ISO", "Backquote", 0, 0x0A, {}},
      {"macOS", "ISO", "IntlBackslash", 0, 0x32, {}},
      {"macOS", "ISO", "KeyA", 0, 0x00, {}},
      {"macOS", "ISO", "NoSuchKey", 0, std::nullopt, {}},
      {"Android", "", "KeyA", 0, 29, {}},
      {"Android", "", "Numpad5", 4, 149, {ControlKey::NumLock}},
      {"Android", "", "F13", 0, std::nullopt, {}},
      {"Android", "", "NoSuchKey", 0, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " / " + c.keyboard_type + " / \"" + c.code + "\" locks " +
                 std::to_string(c.locks));
    platform(c.platform);
    keyboard::set_keyboard_type(c.keyboard_type);
    for (bool down : {true, false}) {
      pellam_viewer::send_key(*session_, c.code, down, c.locks);
      auto events = sent();
      if (!c.chr) {
        EXPECT_TRUE(events.empty());
        continue;
      }
      ASSERT_EQ(events.size(), 1u);
      const auto& e = events[0];
      EXPECT_EQ(e.down, down);
      EXPECT_FALSE(e.press);
      EXPECT_EQ(e.mode, message::KeyboardMode::Map);
      ASSERT_TRUE(e.has_chr());
      EXPECT_EQ(e.chr(), *c.chr);
      EXPECT_EQ(e.modifiers, c.modifiers);
    }
  }
}

TEST_F(ViewerKeysTest, HeldModifiersRepeatNotButTheirReleaseGoes) {
  platform("Linux");
  pellam_viewer::send_key(*session_, "ShiftLeft", true, 0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(keyboard::modifiers_state(false, false, false, false), (keyboard::ModifierFlags{.shift = true}));
  // The browser's auto-repeat of a held Shift.
  pellam_viewer::send_key(*session_, "ShiftLeft", true, 0);
  pellam_viewer::send_key(*session_, "ShiftLeft", true, 0);
  EXPECT_TRUE(sent().empty());
  pellam_viewer::send_key(*session_, "ShiftLeft", false, 0);
  auto up = sent();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_FALSE(up[0].down);
  EXPECT_EQ(up[0].chr(), uint32_t(KEY_LEFTSHIFT + 8));
  EXPECT_EQ(keyboard::modifiers_state(false, false, false, false), keyboard::ModifierFlags{});

  // Other keys repeat as the browser sends them.
  pellam_viewer::send_key(*session_, "KeyA", true, 0);
  pellam_viewer::send_key(*session_, "KeyA", true, 0);
  EXPECT_EQ(sent().size(), 2u);
  // AltRight is the right-hand Alt of the record.
  pellam_viewer::send_key(*session_, "AltRight", true, 0);
  pellam_viewer::send_key(*session_, "AltRight", true, 0);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(keyboard::modifiers_state(false, false, false, false), (keyboard::ModifierFlags{.alt = true}));
}

// What the peer cannot take still counts as held or released here.
TEST_F(ViewerKeysTest, KeyStateIsKeptForKeysThePeerCannotTake) {
  platform("Windows");
  pellam_viewer::send_key(*session_, "Lang5", true, 0);
  pellam_viewer::send_key(*session_, "NoSuchKey", true, 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(pressed_position("Lang5"), uint32_t(KEY_ZENKAKUHANKAKU + 8));
  EXPECT_EQ(pressed_position("NoSuchKey"), 0u);
  pellam_viewer::send_key(*session_, "Lang5", false, 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(pressed_position("Lang5"), std::nullopt);

  // The same for a modifier on a macOS peer: MetaRight held, then released.
  platform("macOS");
  pellam_viewer::send_key(*session_, "MetaRight", true, 0);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(pressed_position("MetaRight"), uint32_t(KEY_RIGHTMETA + 8));
  EXPECT_EQ(keyboard::modifiers_state(false, false, false, false), (keyboard::ModifierFlags{.command = true}));
  pellam_viewer::send_key(*session_, "MetaRight", false, 0);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(pressed_position("MetaRight"), std::nullopt);
  EXPECT_EQ(keyboard::modifiers_state(false, false, false, false), keyboard::ModifierFlags{});
}

TEST_F(ViewerKeysTest, KanaModeIsDroppedUntouched) {
  platform("Linux");
  pellam_viewer::send_key(*session_, "KanaMode", true, 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(pressed_position("KanaMode"), std::nullopt);
}

TEST_F(ViewerKeysTest, TheScreenSessionSlotReceivesTheKeys) {
  platform("Linux");
  // No session yet: the key is still noted, nothing is queued anywhere.
  pellam_viewer::send_key("ControlLeft", true, 0);
  EXPECT_EQ(keyboard::modifiers_state(false, false, false, false), (keyboard::ModifierFlags{.ctrl = true}));
  pellam_viewer::send_key("ControlLeft", false, 0);
  EXPECT_TRUE(sent().empty());

  pellam_viewer::SCREEN_SESSION().set(*session_);
  pellam_viewer::send_key("KeyA", true, 2);
  auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].chr(), 38u);
  EXPECT_EQ(events[0].modifiers, Keys{ControlKey::CapsLock});
}

// The browser codes the viewer page forwards: each is a real key with a
// position code and a USB HID usage, except KanaMode, which has no usage.
TEST(ViewerKeyTable, EveryPageCodeIsARealKey) {
  std::vector<std::string> codes = {
      "Enter",         "Escape",          "Backspace",      "Tab",          "Space",
      "Minus",         "Equal",           "BracketLeft",    "BracketRight", "Backslash",
      "Semicolon",     "Quote",           "Backquote",      "Comma",        "Period",
      "Slash",         "CapsLock",        "PrintScreen",    "ScrollLock",   "Insert",
      "Home",          "PageUp",          "Delete",         "End",          "PageDown",
      "ArrowRight",    "ArrowLeft",       "ArrowDown",      "ArrowUp",      "NumLock",
      "NumpadDivide",  "NumpadMultiply",  "NumpadSubtract", "NumpadAdd",    "NumpadEnter",
      "NumpadDecimal", "IntlBackslash",   "ContextMenu",    "NumpadEqual",  "AudioVolumeMute",
      "AudioVolumeUp", "AudioVolumeDown", "NumpadComma",    "IntlRo",       "IntlYen",
      "Convert",       "NonConvert",      "ControlLeft",    "ShiftLeft",    "AltLeft",
      "MetaLeft",      "ControlRight",    "ShiftRight",     "AltRight",     "MetaRight",
  };
  for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
  for (int i = 0; i <= 9; ++i) {
    codes.push_back("Digit" + std::to_string(i));
    codes.push_back("Numpad" + std::to_string(i));
  }
  for (int i = 1; i <= 24; ++i) codes.push_back("F" + std::to_string(i));
  for (int i = 1; i <= 5; ++i) codes.push_back("Lang" + std::to_string(i));
  ASSERT_EQ(codes.size(), 130u);

  std::set<int32_t> usages;
  for (const auto& code : codes) {
    const auto* row = client::keys::key_of_name(code);
    ASSERT_NE(row, nullptr) << code;
    EXPECT_GT(row->x11, 8) << code;
    EXPECT_GT(row->usb_hid, 0) << code;
    EXPECT_TRUE(usages.insert(row->usb_hid).second) << code << " repeats usage " << row->usb_hid;
  }
  EXPECT_EQ(client::keys::key_of_name("KeyA")->usb_hid, 0x04);
  EXPECT_EQ(client::keys::key_of_name("MetaRight")->usb_hid, 0xE7);
  const auto* kana = client::keys::key_of_name("KanaMode");
  ASSERT_NE(kana, nullptr);
  EXPECT_EQ(kana->usb_hid, 0);
  EXPECT_EQ(client::keys::key_of_name(""), nullptr);
}

}  // namespace
