// The viewer's input operations: the messages a session queues for the user's
// keys and mouse, with the Control/Meta swap, the button swap and the reversed
// wheel applied; the key tables of the three peer platforms; and the headless
// viewer's input commands.

#include <climits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xkbcommon/xkbcommon-keysyms.h>

#include "client/keys/keys.h"
#include "client/session/session.h"
#include "keyboard/modifiers.h"
#include "pellam_viewer/handlers.h"
#include "pellam_viewer/headless.h"
#include "temp_home.h"
#include "wyq_common/config/peer_config.h"

namespace {

using client::keys::KeyTable;
using message::ControlKey;
using client::session::CommandReceiver;
using client::session::Session;
using Keys = std::vector<ControlKey>;
using Bool = message::OptionMessage::BoolOption;

// Holds a session with no connection behind it: what its operations queue lands in `rx_`, where
// the tests take it out and compare it. The screen handler throws its events away.
class InputTest : public test::TempHome {
 protected:
  void SetUp() override {
    // The temporary home has to be in place before the session is created, and TearDown goes the
    // other way round, so that the session is gone before the home is.
    test::TempHome::SetUp();
    auto handler = std::make_shared<pellam_viewer::ViewerScreenHandler>([](const nlohmann::json&) {}, false);
    session_ =
        Session::create(handler, "123456789", client::ConnType::DefaultConn, std::nullopt, std::nullopt, std::nullopt);
    session_->set_sender(rx_.sender());
  }
  void TearDown() override {
    // The clock is set on the Session class, not on one session, so a fake left behind would reach
    // the tests that follow.
    Session::set_clock(nullptr);
    session_.reset();
    test::TempHome::TearDown();
  }

  // Platform text, the swap toggle and the peer options of the session's peer.
  void peer(std::string platform, bool swap_keys = false, std::map<std::string, std::string> options = {},
            std::string reverse_wheel = "") {
    // Replaces all four values on each call. Options and the wheel setting of an earlier call do
    // not carry over, so a test can call this once per case.
    session_->config()->write([&](client::SessionConfig& c) {
      c.config.info.platform = platform;
      c.config.allow_swap_key = swap_keys;
      c.config.options = options;
      c.config.reverse_mouse_wheel = reverse_wheel;
      return 0;
    });
  }

  // Empties the queue, so each call gives only what was queued since the last one. Commands other
  // than messages are dropped here and do not show in the counts.
  std::vector<message::Message> sent() {
    std::vector<message::Message> out;
    while (auto c = rx_.try_pop()) {
      if (auto* m = std::get_if<client::cmd::Message>(&*c)) out.push_back(m->msg);
    }
    return out;
  }
  // Expects exactly one queued message and that it is a key event. With an empty queue it returns
  // a default event, so the caller's checks fail instead of reading past the end.
  message::KeyEvent one_key() {
    auto msgs = sent();
    EXPECT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(!msgs.empty() && msgs[0].has_key_event());
    return msgs.empty() ? message::KeyEvent{} : msgs[0].key_event();
  }
  // The same contract as one_key(), for mouse events.
  message::MouseEvent one_mouse() {
    auto msgs = sent();
    EXPECT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(!msgs.empty() && msgs[0].has_mouse_event());
    return msgs.empty() ? message::MouseEvent{} : msgs[0].mouse_event();
  }

  CommandReceiver rx_;
  std::optional<Session> session_;
};

// The right-hand keys lose their side: 4 and 74 both become Meta, 23 and 64 both become Control.
// Keys outside the swap come back as they were, and a number that is no key, such as 999, gives
// Unknown.
TEST(KeyTables, ControlMetaSwapOfControlKeys) {
  struct Case {
    int32_t in;
    ControlKey out;
  } cases[] = {
      {4, ControlKey::Meta},     {74, ControlKey::Meta},     {23, ControlKey::Control},
      {64, ControlKey::Control}, {999, ControlKey::Unknown}, {80, ControlKey::Unknown},
      {29, ControlKey::Shift},   {75, ControlKey::RAlt},     {100, ControlKey::CtrlAltDel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(client::keys::swap_ctrl_meta(static_cast<ControlKey>(c.in)), c.out);
  }
}

// A right-hand key turns into the left key of the other kind, so swapping twice does not always
// lead back: X11 105 becomes 133, and 133 becomes 37. Codes that a table does not know are
// returned unchanged. 70000 is there because it does not fit in 16 bits and must not be cut down
// to another key's code.
TEST(KeyTables, ControlMetaSwapOfNativeCodes) {
  struct Case {
    KeyTable table;
    uint32_t in, out;
  } cases[] = {
      // X11: left/right Control 37/105, left/right Meta 133/134, "a" 38.
      {KeyTable::X11, 37, 133},          {KeyTable::X11, 105, 133},
      {KeyTable::X11, 133, 37},          {KeyTable::X11, 134, 37},
      {KeyTable::X11, 38, 38},           {KeyTable::X11, 70000, 70000},
      {KeyTable::Windows, 0x1D, 0xE05B}, {KeyTable::Windows, 0xE01D, 0xE05B},
      {KeyTable::Windows, 0xE05B, 0x1D}, {KeyTable::Windows, 0xE05C, 0x1D},
      {KeyTable::Windows, 0x1E, 0x1E},   {KeyTable::Windows, 0xBEEF, 0xBEEF},
      {KeyTable::MacOS, 0x3B, 0x37},     {KeyTable::MacOS, 0x3E, 0x37},
      {KeyTable::MacOS, 0x37, 0x3B},     {KeyTable::MacOS, 0x36, 0x3B},
      {KeyTable::MacOS, 0x00, 0x00},     {KeyTable::MacOS, 0x7F, 0x7F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.table) << " " << c.in);
    EXPECT_EQ(client::keys::swap_ctrl_meta_code(c.table, c.in), c.out);
  }
}

// Letter case and white space do not matter, so " win\tdows " still means Windows. Text that names
// none of the other platforms, the empty one included, falls back to X11.
TEST(KeyTables, PlatformTextPicksTheTable) {
  struct Case {
    const char* platform;
    KeyTable table;
  } cases[] = {
      {"Windows", KeyTable::Windows}, {" win\tdows ", KeyTable::Windows}, {"Mac OS", KeyTable::MacOS},
      {"macOS", KeyTable::MacOS},     {"Linux", KeyTable::X11},           {"", KeyTable::X11},
      {"Android", KeyTable::Android}, {"Linux ", KeyTable::X11},
  };
  for (const auto& c : cases) EXPECT_EQ(client::keys::key_table_for_platform(c.platform), c.table) << c.platform;
}

// A code that two keys shared would turn one of them into the other.
TEST(KeyTables, EveryCodeAndNameStandsForOneKey) {
  for (auto table : {KeyTable::X11, KeyTable::Windows, KeyTable::MacOS, KeyTable::MacOSIso, KeyTable::Android}) {
    std::set<uint32_t> codes;
    for (const auto& row : client::keys::key_rows()) {
      auto code = client::keys::code_of_key(table, row);
      // A key may have no code on a platform, as ScrollLock has none on the Mac. Such rows are
      // passed over and not counted as repeats of each other.
      if (!code) continue;
      EXPECT_TRUE(codes.insert(*code).second) << row.code << " repeats " << *code << " in table " << int(table);
      // Compares addresses: the lookup must return the very row of the shared table, not a copy
      // that looks the same.
      EXPECT_EQ(client::keys::key_of_code(table, *code), &row);
    }
  }
  std::set<std::string_view> names;
  for (const auto& row : client::keys::key_rows()) EXPECT_TRUE(names.insert(row.code).second) << row.code;
  // Known fixed points: X11 codes are the Linux input codes plus 8.
  const auto* a = client::keys::key_of_name("KeyA");
  ASSERT_NE(a, nullptr);
  // The letter A has Linux input code 30, and 30 + 8 = 38.
  EXPECT_EQ(a->x11, 38);
  EXPECT_EQ(a->windows, 0x1E);
  EXPECT_EQ(a->macos, 0x00);
  // Tab is 15 + 8 = 23 and F1 is 59 + 8 = 67 by the same rule.
  EXPECT_EQ(client::keys::key_of_name("Tab")->x11, 23);
  EXPECT_EQ(client::keys::key_of_name("F1")->x11, 67);
}

// A keysym becomes a control key where there is one, and otherwise the Unicode code point of its
// character, as with 'a' and the euro sign. One that has neither, like Hyper or 0, gives no key at
// all, so a caller must be ready for an empty result.
TEST(KeyTables, LegacyKeysOfKeysyms) {
  using client::keys::LegacyKey;
  struct Case {
    uint32_t keysym;
    std::optional<LegacyKey> key;
  } cases[] = {
      {XKB_KEY_Return, LegacyKey{ControlKey::Return}},
      {XKB_KEY_Control_R, LegacyKey{ControlKey::RControl}},
      {XKB_KEY_Super_L, LegacyKey{ControlKey::Meta}},
      {XKB_KEY_KP_Enter, LegacyKey{ControlKey::NumpadEnter}},
      {XKB_KEY_BackSpace, LegacyKey{ControlKey::Backspace}},
      {XKB_KEY_a, LegacyKey{uint32_t{'a'}}},
      {XKB_KEY_EuroSign, LegacyKey{uint32_t{0x20AC}}},
      {XKB_KEY_Hyper_L, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(client::keys::legacy_key_of_keysym(c.keysym), c.key) << c.keysym;
}

TEST_F(InputTest, KeyEventsSwapControlAndMetaWhenTheToggleIsOn) {
  struct Case {
    const char* platform;
    bool swap;
    uint32_t chr_in, chr_out;
  } cases[] = {
      {"Linux", true, 37, 133},
      {"Linux", false, 37, 37},
      // 0x3B is the Mac's left Control; on X11 it is F1 and stays.
      {"Mac OS", true, 0x3B, 0x37},
      {"Linux", true, 0x3B, 0x3B},
      {"Windows", true, 0xE01D, 0xE05B},
      {"Linux", true, 70000, 70000},
      {"Linux", true, 0, 0},
  };
  // The peer's platform picks the table, so the same code can be swapped for one peer and left
  // alone for another.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.platform << " " << c.chr_in);
    peer(c.platform, c.swap);
    message::KeyEvent e;
    e.set_chr(c.chr_in);
    e.down = true;
    e.mode = message::KeyboardMode::Map;
    // The modifier list goes through the same swap entry by entry and keeps its order: Control
    // becomes Meta, Shift stays, RWin becomes Control. The code and the list are swapped
    // independently, so the list changes even where the code has no counterpart.
    e.modifiers = {ControlKey::Control, ControlKey::Shift, ControlKey::RWin};
    session_->send_control_key(e);
    const auto got = one_key();
    // Checked apart from the value, because the case with code 0 would look the same if the field
    // had been lost on the way.
    EXPECT_TRUE(got.has_chr());
    EXPECT_EQ(got.chr(), c.chr_out);
    EXPECT_TRUE(got.down);
    EXPECT_EQ(got.mode, message::KeyboardMode::Map);
    EXPECT_EQ(got.modifiers, c.swap ? Keys({ControlKey::Meta, ControlKey::Shift, ControlKey::Control})
                                    : Keys({ControlKey::Control, ControlKey::Shift, ControlKey::RWin}));
  }
  peer("Linux", true);
  message::KeyEvent e;
  // An event that carries a control key instead of a code is swapped too, and the right-hand
  // Control again comes out as plain Meta.
  e.set_control_key(ControlKey::RControl);
  session_->send_control_key(e);
  EXPECT_EQ(one_key().control_key(), ControlKey::Meta);
}

// The platform text is compared exactly here, unlike in the key tables: "windows" in lower case is
// treated like Linux. Only "Windows" gets the single CtrlAltDel key, sent as down and untouched by
// the swap. The others get Delete as a press with Alt and Control as modifiers, and there the swap
// turns Control into Meta.
TEST_F(InputTest, CtrlAltDelIsTheSecureKeyOnlyForWindows) {
  struct Case {
    const char* platform;
    bool swap;
    ControlKey key;
    bool down, press;
    Keys modifiers;
  } cases[] = {
      {"Windows", false, ControlKey::CtrlAltDel, true, false, {}},
      {"Windows", true, ControlKey::CtrlAltDel, true, false, {}},
      {"windows", false, ControlKey::Delete, false, true, {ControlKey::Alt, ControlKey::Control}},
      {"windows", true, ControlKey::Delete, false, true, {ControlKey::Alt, ControlKey::Meta}},
      {"Linux", false, ControlKey::Delete, false, true, {ControlKey::Alt, ControlKey::Control}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.platform << " swap " << c.swap);
    peer(c.platform, c.swap);
    session_->ctrl_alt_del();
    const auto got = one_key();
    EXPECT_EQ(got.control_key(), c.key);
    EXPECT_EQ(got.down, c.down);
    EXPECT_EQ(got.press, c.press);
    EXPECT_EQ(got.modifiers, c.modifiers);
    EXPECT_EQ(got.mode, message::KeyboardMode::Legacy);
  }
}

// The low three bits of the mask are the kind of event and the bits above them the buttons, so 1 +
// 16 = 17 is a press of the right button. Reversal applies to kinds 3 and 4, negates both axes,
// and needs the setting to be exactly "Y".
TEST_F(InputTest, MouseWheelReverseAndButtonSwap) {
  struct Case {
    std::string reverse;
    bool swap_buttons;
    int32_t mask, x, y;
    int32_t want_mask, want_x, want_y;
  } cases[] = {
      {"Y", false, 3, 0, 120, 3, 0, -120},
      {"Y", false, 4, 5, -7, 4, -5, 7},
      {"Y", false, 0, 10, 120, 0, 10, 120},  // a move is never reversed
      {"y", false, 3, 0, 120, 3, 0, 120},
      {"YES", false, 3, 0, 120, 3, 0, 120},
      {"", false, 3, 0, 120, 3, 0, 120},
      {"Y", false, 3, INT32_MIN, 1, 3, INT32_MAX, -1},
      {"", true, 1 + 16, 1, 2, 1 + 8, 1, 2},           // right down becomes left down
      {"", true, 2 + 8, 1, 2, 2 + 16, 1, 2},           // left up becomes right up
      {"", true, 1 + 8 + 16, 1, 2, 1 + 8 + 16, 1, 2},  // both held: left alone
      {"", true, 1 + 32, 1, 2, 1 + 32, 1, 2},          // middle stays
      {"", false, 1 + 16, 1, 2, 1 + 16, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reverse '" << c.reverse << "' mask " << c.mask);
    std::map<std::string, std::string> options;
    // The button swap is a peer option, while the wheel setting is a field of its own. Leaving the
    // option out keeps the buttons as they are.
    if (c.swap_buttons) options["swap-left-right-mouse"] = "Y";
    peer("Linux", false, options, c.reverse);
    session_->send_mouse(c.mask, c.x, c.y, false, false, false, false);
    const auto got = one_mouse();
    EXPECT_EQ(got.mask, c.want_mask);
    // INT32_MIN has no positive counterpart in 32 bits, so its reversal is held at INT32_MAX; a
    // plain negation would overflow.
    EXPECT_EQ(got.x, c.want_x);
    EXPECT_EQ(got.y, c.want_y);
    EXPECT_TRUE(got.modifiers.empty());
  }
}

TEST_F(InputTest, MouseModifiersInOrderWithHeldKeysAndTheSwap) {
  peer("Linux", false);
  // The modifiers come out in the fixed order Alt, Shift, Control, Meta.
  session_->send_mouse(1 + 8, 0, 0, true, true, true, true);
  EXPECT_EQ(one_mouse().modifiers, Keys({ControlKey::Alt, ControlKey::Shift, ControlKey::Control, ControlKey::Meta}));
  peer("Linux", true);
  // The swap replaces Control where it stands in the list, so Meta takes its place after Shift.
  session_->send_mouse(1 + 8, 0, 0, false, true, true, false);
  EXPECT_EQ(one_mouse().modifiers, Keys({ControlKey::Shift, ControlKey::Meta}));
  // A Control key the user holds counts as the flag.
  peer("Linux", false);
  keyboard::set_key_state(keyboard::Key::ControlRight, true);
  session_->send_mouse(1 + 8, 0, 0, false, false, false, false);
  // The key state is shared by the process, so the key is let go before the check. The event was
  // already queued with the key held, so this does not change it.
  keyboard::set_key_state(keyboard::Key::ControlRight, false);
  EXPECT_EQ(one_mouse().modifiers, Keys({ControlKey::Control}));
}

// The saved resolution is looked up by the display number as text. Display 2 has none and sends 0
// by 0, while display 1 finds "1" and sends 1600 by 900.
TEST_F(InputTest, SwitchDisplaySendsTheSavedResolutionThenTheCaptureSet) {
  session_->config()->write([](client::SessionConfig& c) {
    c.config.custom_resolutions["1"] = wyq_common::config::Resolution{1600, 900};
    return 0;
  });
  for (auto [display, w, h] : {std::tuple{2, 0, 0}, std::tuple{1, 1600, 900}}) {
    session_->switch_display(display);
    auto msgs = sent();
    ASSERT_EQ(msgs.size(), 2u);
    ASSERT_TRUE(msgs[0].misc().has_switch_display());
    const auto& sd = msgs[0].misc().switch_display();
    EXPECT_EQ(sd.display, display);
    EXPECT_EQ(sd.width, w);
    EXPECT_EQ(sd.height, h);
    EXPECT_EQ(sd.x, 0);
    EXPECT_FALSE(sd.cursor_embedded);
    EXPECT_FALSE(sd.resolutions.has());
    ASSERT_TRUE(msgs[1].misc().has_capture_displays());
    // The capture list is given as `set`, with just the new display in it, and `add` stays empty.
    // The order of the two messages is part of what is checked.
    EXPECT_EQ(msgs[1].misc().capture_displays().set, std::vector<int32_t>{display});
    EXPECT_TRUE(msgs[1].misc().capture_displays().add.empty());
  }
}

// The restarting mark ends by time alone: nothing clears it between the two looks, yet 300 s later
// it no longer holds. Both clocks return fixed times, so the result does not depend on how long
// the test takes.
TEST_F(InputTest, RestartMarksTheSessionAndAsksThePeer) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
  Session::set_clock([t0] { return t0; });
  EXPECT_FALSE(session_->is_restarting_remote_device());
  session_->restart_remote_device();
  EXPECT_TRUE(session_->is_restarting_remote_device());
  auto msgs = sent();
  // Only a single message may go to the peer; setting the mark itself sends nothing.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].misc().has_restart_remote_device() && msgs[0].misc().restart_remote_device());
  Session::set_clock([t0] { return t0 + std::chrono::seconds(300); });
  EXPECT_FALSE(session_->is_restarting_remote_device());
}

// Without a sender each operation has to return quietly and drop its message. The receiver from
// the fixture still exists, so a message that slipped through would be found in it.
TEST_F(InputTest, NothingIsQueuedOnceTheLoopEnded) {
  peer("Windows", true);
  session_->set_sender(std::nullopt);
  session_->send_control_key({});
  session_->ctrl_alt_del();
  session_->send_mouse(0, 1, 2, false, false, false, false);
  session_->switch_display(0);
  session_->restart_remote_device();
  EXPECT_FALSE(rx_.try_pop().has_value());
}

// The parser returns the command and leaves the queueing to its caller, which the empty queue at
// the end confirms. It reads the session for the peer's platform, the swap toggle and the button
// option, so the same line can give different commands for different peers.
TEST_F(InputTest, HeadlessInputCommands) {
  peer("Mac OS", true);
  auto key = pellam_viewer::parse_headless_command(
      R"({"cmd":"key","code":"ControlLeft","down":true,"modifiers":["Shift","Control"]})", *session_);
  ASSERT_TRUE(key) << key.error().message;
  // std::get throws if the parser returned another kind of command, which fails the test as well.
  const auto& ke = std::get<client::cmd::Message>(*key).msg.key_event();
  // "ControlLeft" is first looked up in the Mac's table, giving 0x3B, and then swapped to 0x37.
  EXPECT_EQ(ke.chr(), 0x37u);  // the Mac's Control, swapped to its Command key
  EXPECT_TRUE(ke.down);
  EXPECT_EQ(ke.mode, message::KeyboardMode::Map);
  EXPECT_EQ(ke.modifiers, Keys({ControlKey::Shift, ControlKey::Meta}));

  auto ck = pellam_viewer::parse_headless_command(R"({"cmd":"key","control_key":"Return","press":true})", *session_);
  ASSERT_TRUE(ck) << ck.error().message;
  EXPECT_EQ(std::get<client::cmd::Message>(*ck).msg.key_event().control_key(), ControlKey::Return);
  // No mode was given in either line: a key named by code goes out in Map mode, one named by
  // control key in Legacy mode.
  EXPECT_EQ(std::get<client::cmd::Message>(*ck).msg.key_event().mode, message::KeyboardMode::Legacy);

  peer("Linux", false, {{"swap-left-right-mouse", "Y"}});
  auto mouse =
      pellam_viewer::parse_headless_command(R"({"cmd":"mouse","mask":17,"x":-4,"y":9,"shift":true})", *session_);
  ASSERT_TRUE(mouse) << mouse.error().message;
  const auto& me = std::get<client::cmd::Message>(*mouse).msg.mouse_event();
  // 17 is 1 + 16, a press of the right button; the swap option makes it 1 + 8 = 9, a press of the
  // left.
  EXPECT_EQ(me.mask, 9);
  EXPECT_EQ(me.x, -4);
  EXPECT_EQ(me.y, 9);
  EXPECT_EQ(me.modifiers, Keys({ControlKey::Shift}));

  // Off is an explicit No: an unset switch would leave the server's overlay on.
  for (const auto& [line, want] : {std::pair{R"({"cmd":"show_my_cursor","on":true})", Bool::Yes},
                                   std::pair{R"({"cmd":"show_my_cursor","on":false})", Bool::No}}) {
    auto option = pellam_viewer::parse_headless_command(line, *session_);
    ASSERT_TRUE(option) << option.error().message;
    EXPECT_EQ(std::get<client::cmd::Message>(*option).msg.misc().option().show_my_cursor, want) << line;
  }

  // The platform matters for the list below: a code name is refused when the peer's own table has
  // no key for it, even though the name itself is known.
  peer("Mac OS");
  // The lines fail for a missing field, a wrong type, a fraction, a number out of range, an
  // unknown name, or two ways of naming the key at once. A number where true or false is expected
  // is refused, not converted, and one bad modifier spoils the whole line.
  for (const char* bad : {
           R"({"cmd":"show_my_cursor"})",
           R"({"cmd":"show_my_cursor","on":1})",
           R"({"cmd":"mouse","x":1,"y":2})",
           R"({"cmd":"mouse","mask":0,"x":1.5,"y":2})",
           R"({"cmd":"mouse","mask":0,"x":4294967296,"y":2})",
           R"({"cmd":"mouse","mask":0,"x":1,"y":2,"alt":"yes"})",
           R"({"cmd":"key","down":true})",
           R"({"cmd":"key","code":"KeyA","chr":38})",
           R"({"cmd":"key","code":"NoSuchKey"})",
           R"({"cmd":"key","code":"ScrollLock"})",  // the Mac has none
           R"({"cmd":"key","chr":-1})",
           R"({"cmd":"key","control_key":"Nope"})",
           R"({"cmd":"key","chr":38,"modifiers":["Shift","Bogus"]})",
           R"({"cmd":"key","chr":38,"modifiers":"Shift"})",
       }) {
    SCOPED_TRACE(bad);
    auto r = pellam_viewer::parse_headless_command(bad, *session_);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      // A refusal has to say why, though the wording is left open here.
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  EXPECT_FALSE(rx_.try_pop().has_value());
}

// Fields that are left out take defaults: job type 0, and false for `is_remote` in add_job and for
// `remember` in confirm_override.
TEST_F(InputTest, HeadlessFileCommandsMapOntoTheSessionsOwn) {
  peer("Linux");
  auto send = pellam_viewer::parse_headless_command(
      R"({"cmd":"send_files","id":7,"path":"/a","to":"/b","file_num":2,"include_hidden":true,"is_remote":true})",
      *session_);
  ASSERT_TRUE(send) << send.error().message;
  const auto& f = std::get<client::cmd::SendFiles>(*send);
  EXPECT_EQ(std::tie(f.id, f.path, f.to, f.file_num, f.include_hidden, f.is_remote, f.job_type),
            std::make_tuple(7, std::string("/a"), std::string("/b"), 2, true, true, 0));
  auto kept = pellam_viewer::parse_headless_command(R"({"cmd":"add_job","id":7,"path":"/a","to":"/b"})", *session_);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_FALSE(std::get<client::cmd::AddJob>(*kept).is_remote);
  auto confirm = pellam_viewer::parse_headless_command(
      R"({"cmd":"confirm_override","id":3,"file_num":1,"need_override":true,"is_upload":true})", *session_);
  ASSERT_TRUE(confirm) << confirm.error().message;
  const auto& c = std::get<client::cmd::SetConfirmOverrideFile>(*confirm);
  EXPECT_EQ(std::tie(c.id, c.file_num, c.need_override, c.remember, c.is_upload),
            std::make_tuple(3, 1, true, false, true));
  auto dir = pellam_viewer::parse_headless_command(R"({"cmd":"read_remote_dir","path":"/x"})", *session_);
  ASSERT_TRUE(dir) << dir.error().message;
  // Reading a remote directory has no command type of its own in the session; it becomes a ready
  // message for the peer, whereas create_dir stays a session command with its job id.
  EXPECT_EQ(std::get<client::cmd::Message>(*dir).msg.file_action().read_dir().path, "/x");
  auto mk = pellam_viewer::parse_headless_command(R"({"cmd":"create_dir","id":2,"path":"/d","is_remote":true})",
                                                  *session_);
  ASSERT_TRUE(mk) << mk.error().message;
  const auto& m = std::get<client::cmd::CreateDir>(*mk);
  EXPECT_EQ(std::tie(m.id, m.path, m.is_remote), std::make_tuple(2, std::string("/d"), true));

  struct Bad {
    const char* line;
    const char* error;
  };
  // Each text names the command, the field and the reason. A missing field is "needs a", a
  // fraction or a quoted number is "no whole number", and 4294967296, which is 2 to the power of
  // 32, is "out of range".
  for (const auto& bad : {
           Bad{R"({"cmd":"send_files","id":1,"to":"/b"})", "send_files needs a \"path\" text"},
           Bad{R"({"cmd":"send_files","id":1.5,"path":"/a","to":"/b"})", "send_files \"id\" is no whole number"},
           Bad{R"({"cmd":"add_job","id":1,"path":"/a","to":"/b","file_num":4294967296})",
               "add_job \"file_num\" is out of range"},
           Bad{R"({"cmd":"send_files","id":1,"path":"/a","to":"/b","is_remote":"yes"})",
               "send_files \"is_remote\" is no true or false"},
           Bad{R"({"cmd":"resume_job","is_remote":true})", "resume_job needs a \"id\" number"},
           Bad{R"({"cmd":"cancel_job","id":"1"})", "cancel_job \"id\" is no whole number"},
           Bad{R"({"cmd":"confirm_override","id":1})", "confirm_override needs a \"file_num\" number"},
           Bad{R"({"cmd":"read_remote_dir","path":3})", "read_remote_dir needs a \"path\" text"},
           Bad{R"({"cmd":"create_dir","path":"/d"})", "create_dir needs a \"id\" number"},
       }) {
    SCOPED_TRACE(bad.line);
    auto r = pellam_viewer::parse_headless_command(bad.line, *session_);
    ASSERT_FALSE(r.has_value());
    // The exact text is compared, so a change of wording in the parser has to be made here too.
    EXPECT_EQ(r.error().message, bad.error);
  }
}

}  // namespace

namespace {

// Both coordinates run from 0 to 65535, and 65535 itself is still accepted. The function takes
// JSON that is already parsed and needs no session.
TEST(HeadlessWatch, ThePixelIsTwoWholeNumbersATileCanReach) {
  auto w = pellam_viewer::parse_watch(nlohmann::json::parse(R"({"cmd":"watch","x":1919,"y":65535})"));
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(std::tie(w->x, w->y), std::make_tuple(1919u, 65535u));
  struct Bad {
    const char* line;
    const char* error;
  };
  // A negative number counts as out of range, not as a wrong type. 4294967296 is tried beside
  // 65536 because it would become 0 if it were cut to 32 bits before the range check, and would
  // then pass as a valid pixel.
  for (const auto& bad : {
           Bad{R"({"cmd":"watch","y":1})", "watch needs a \"x\" number"},
           Bad{R"({"cmd":"watch","x":1})", "watch needs a \"y\" number"},
           Bad{R"({"cmd":"watch","x":1.5,"y":1})", "watch \"x\" is no whole number"},
           Bad{R"({"cmd":"watch","x":"1","y":1})", "watch \"x\" is no whole number"},
           Bad{R"({"cmd":"watch","x":-1,"y":1})", "watch \"x\" is out of range"},
           Bad{R"({"cmd":"watch","x":0,"y":65536})", "watch \"y\" is out of range"},
           Bad{R"({"cmd":"watch","x":0,"y":4294967296})", "watch \"y\" is out of range"},
       }) {
    SCOPED_TRACE(bad.line);
    auto r = pellam_viewer::parse_watch(nlohmann::json::parse(bad.line));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, bad.error);
  }
}

}  // namespace
