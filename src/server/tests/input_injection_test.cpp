// The input thread, the key handler and the held-key register, checked with
// recording back-ends of the simulator.

#include <gtest/gtest.h>

#include <thread>

#include <condition_variable>

#include "clipboard/clipboard.h"
#include "keyboard/modifiers.h"
#include "marlow/recorder.h"
#include "server/display/display_layout.h"
#include "server/input/held_keys.h"
#include "server/input/input_keys.h"
#include "server/input/input_paste.h"
#include "server/input/input_service.h"
#include "server/input/input_state.h"
#include "server/input/input_thread.h"
#include "server/input/key_handler.h"
#include "server/input/mouse_move_handle.h"
#include "server/start/input_wiring.h"
#include "wyq_common/log.h"

namespace {

using namespace server::input_service;
using marlow::Key;
using marlow::NamedKey;
using message::ControlKey;

// Lock keys change their state when clicked, as on a desktop.
class LockKeyboard : public marlow::RecordingKeyboard {
 public:
  using RecordingKeyboard::RecordingKeyboard;
  // Toggles the lock's entry in `down`: std::erase returns 0 when the lock was off, and the key is
  // added; otherwise the erase itself has already switched it off.
  void key_click(Key key) override {
    RecordingKeyboard::key_click(key);
    if (key != Key(NamedKey::CapsLock) && key != Key(NamedKey::NumLock)) return;
    std::lock_guard lock(state_mu);
    if (std::erase(down, key) == 0) down.push_back(key);
  }
};

// Swaps the process-wide injection object and its hooks for recording ones, so that what the
// handlers inject ends up as text lines in `log`. The input record, display state and layouts are
// members and start fresh with each test; the hooks are global and have to be put back in
// TearDown.
class InputInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& shared = marlow::shared();
    std::lock_guard lock(shared.mu);
    shared.value = marlow::Marlow::detached();
    auto kb = std::make_unique<LockKeyboard>(log);
    // The pointer is taken before ownership moves into the shared object. It stays valid only
    // while that object keeps this keyboard, so a test that installs another one must not use
    // `keyboard` afterwards.
    keyboard = kb.get();
    shared.value.set_custom_keyboard(std::move(kb));
    shared.value.set_custom_mouse(std::make_unique<marlow::RecordingMouse>(log));
    // X11 is the default here; tests of Wayland behaviour set on_x11 to false themselves.
    set_input_setting(InputSetting{.on_x11 = true, .server_role = true});
    // Raw key codes bypass the recording keyboard, so this hook writes its own lines, such as "raw
    // 38 press". The empty result means success.
    set_raw_key_sender([this](uint32_t code, bool press) -> marlow::InjectResult {
      log->add(fmt::format("raw {} {}", code, press ? "press" : "release"));
      return {};
    });
    // The far edges are exclusive: with a width of 1920 and a height of 1080, the largest position
    // is 1919, 1079.
    set_desktop_bounds_source([](marlow::Marlow&) { return DesktopBounds{0, 0, 1920, 1080}; });
    // A fixed answer unlike the positions the tests send, so a recorded 7, 8 can be told to come
    // from asking for the pointer.
    set_pointer_location_source([](marlow::Marlow&) { return std::pair{7, 8}; });
    // The clock reads `now` at each call, so a test moves time by assigning to it and needs no
    // sleep.
    set_held_keys_clock(input_state, [this] { return now; });
    fix_key_down_timeout(input_state, true);
    update_conn_id_set(input_state, 5, false);
    // Empties the log last, so that nothing the set-up caused shows up in a test's first calls().
    log->take();
  }
  void TearDown() override {
    // Comes before the hooks are taken away, so that a raw key still on record goes to the
    // recording sender.
    fix_key_down_timeout(input_state, true);
    set_held_keys_clock(input_state, {});
    // This hook and the clock hold `this`, and some cursor sinks refer to a test's local
    // variables. Clearing them keeps later code from calling into objects that are gone.
    set_raw_key_sender({});
    set_desktop_bounds_source({});
    set_pointer_location_source({});
    set_peer_cursor_sink({});
    set_input_setting(std::nullopt);
    layouts.remap_active.store(false);
    auto& shared = marlow::shared();
    std::lock_guard lock(shared.mu);
    shared.value = marlow::Marlow::detached();
  }
  // Marks a key as already down without writing a log line, so calls() shows just what the code
  // under test did.
  void hold(Key key) {
    std::lock_guard lock(keyboard->state_mu);
    keyboard->down.push_back(key);
  }
  // The low three bits of the mask give the kind of event and the bits above them the button. So 9
  // is 1 + (1 << 3), a left press; 10 is 2 + (1 << 3), its release; 0x81 is 1 + (16 << 3),
  // forward. For wheel and relative events x and y are amounts, not a position.
  static server::MouseInput mouse(int32_t mask, int32_t x = 0, int32_t y = 0,
                                  std::vector<ControlKey> modifiers = {}) {
    server::MouseInput m;
    m.event.mask = mask;
    m.event.x = x;
    m.event.y = y;
    m.event.modifiers = std::move(modifiers);
    m.conn_id = 5;
    return m;
  }
  // The mode is passed as a bare number and cast. The key itself is left unset, so each test adds
  // a control key, character, code point or text.
  static message::KeyEvent key_event(int32_t mode, bool down) {
    message::KeyEvent e;
    e.mode = static_cast<message::KeyboardMode>(mode);
    e.down = down;
    return e;
  }
  // Reading also empties the log, so a second call shows only what has happened since the first.
  std::vector<std::string> calls() { return log->take(); }

  // Keyboard, mouse and raw key hook write to this one log, which is why a single list can check
  // the order between keys and buttons.
  std::shared_ptr<marlow::CallLog> log = std::make_shared<marlow::CallLog>();
  marlow::RecordingKeyboard* keyboard = nullptr;
  // Held by shared pointer because the connection hooks keep the same record. It has to be
  // declared before `input_state`, which refers to what it points at.
  const server::input_service::InputStatePtr input_record = std::make_shared<server::input_service::InputState>();
  server::input_service::InputState& input_state = *input_record;
  server::display_service::DisplayServiceState display_state;
  server::display_service::LayoutRecords layouts;
  // Refers to the two members above, so they must be declared first; a change a test makes to
  // `layouts` later is seen through it.
  const DesktopView desktop{display_state, layouts};
  HeldClock::time_point now = HeldClock::time_point{} + std::chrono::hours(1);
};

using Calls = std::vector<std::string>;

// Wheel amounts change sign and are limited to 64 either way: a y of -100000 becomes scroll_y 64.
// Relative moves are limited to 10000. The x of 66036 is 65536 + 500, so a value cut to 16 bits
// would land on 500 instead of the edge at 1919.
TEST_F(InputInjection, MouseItemsInjectByMaskType) {
  struct Case {
    const char* what;
    server::MouseInput item;
    Calls expected;
  } cases[] = {
      {"left press", mouse(9), {"down Left"}},
      {"two buttons at once press nothing", mouse(25), {}},
      {"forward", mouse(0x81), {"down Forward"}},
      {"left release", mouse(10), {"up Left"}},
      {"no button", mouse(1), {}},
      {"wheel down three", mouse(3, 0, 3), {"scroll_y -3"}},
      {"wheel left", mouse(4, -2, 0), {"scroll_x 2"}},
      {"wheel clamped", mouse(3, 5000, -100000), {"scroll_y 64", "scroll_x -64"}},
      {"relative clamped", mouse(5, 25000, -30000), {"move_relative 10000 -10000"}},
      {"absolute", mouse(0, 640, 360), {"move_to 640 360"}},
      {"absolute past the 16-bit wrap", mouse(0, 66036, 100), {"move_to 1919 100"}},
      {"absolute far off", mouse(0, 25000, -30000), {"move_to 1919 0"}},
      {"kinds 6 and 7", mouse(6), {}},
  };
  for (auto& c : cases) {
    handle_mouse_input(input_state, desktop, c.item);
    // Reading the calls here empties the log between rows, so a row that injects too much cannot
    // spill into the next.
    EXPECT_EQ(calls(), c.expected) << c.what;
  }
}

TEST_F(InputInjection, ButtonDownPressesMissingModifiersAroundTheClick) {
  hold(NamedKey::Control);
  // Control is already down, so just Shift has to be pressed. The two lock keys in the list are
  // states rather than held keys and get no press.
  handle_mouse_input(input_state, desktop,
                     mouse(9, 0, 0, {ControlKey::Shift, ControlKey::CapsLock, ControlKey::NumLock, ControlKey::Control}));
  // Shift comes up again right after the button goes down, so the borrowed modifier does not stay
  // pressed until the button's release.
  EXPECT_EQ(calls(), (Calls{"key_down Shift", "down Left", "key_up Shift"}));
  // A local Alt the peer does not hold is let go first.
  {
    std::lock_guard lock(keyboard->state_mu);
    // The assignment replaces the whole list, so the Control held for the first half is gone as
    // well.
    keyboard->down = {Key(NamedKey::Alt)};
  }
  handle_mouse_input(input_state, desktop, mouse(9));
  // The left and the right Alt are both let go, although just the left one is marked as down.
  EXPECT_EQ(calls(), (Calls{"key_up Alt", "key_up RightAlt", "down Left"}));
}

TEST_F(InputInjection, InjectedPositionsAreRecorded) {
  handle_mouse_input(input_state, desktop, mouse(0, 300, 200));
  auto last = last_injected_pointer(input_state);
  EXPECT_EQ(last.conn_id, 5);
  EXPECT_EQ(std::pair(last.x, last.y), std::pair(300, 200));
  EXPECT_GT(last.time_ms, 0);
  // A relative event carries an offset, so 3, 4 is not a position. What gets recorded is the
  // pointer's place after the move, here the 7, 8 of the fixture's source, and the connection
  // joins the relative set.
  handle_mouse_input(input_state, desktop, mouse(5, 3, 4));
  EXPECT_TRUE(conn_id_set_contains(input_state, 5));
  last = last_injected_pointer(input_state);
  EXPECT_EQ(std::pair(last.x, last.y), std::pair(7, 8));
  // The next absolute move takes the connection out of the relative set again.
  handle_mouse_input(input_state, desktop, mouse(0, 1, 1));
  EXPECT_FALSE(conn_id_set_contains(input_state, 5));
}

TEST_F(InputInjection, NotAllowedInputIsOnlyDrawn) {
  std::vector<std::pair<std::string, PeerCursor>> drawn;
  set_peer_cursor_sink([&](const std::string& key, const PeerCursor& c) { drawn.emplace_back(key, c); });
  // Drawing and injecting are separate permissions: this item may draw its cursor but may not
  // touch the pointer.
  auto m = mouse(0, 40, 50);
  m.input_allowed = false;
  m.draw_cursor = true;
  m.name = "peer";
  m.argb = 0xFF00FF00;
  handle_mouse_input(input_state, desktop, m);
  m.event.mask = 9;
  handle_mouse_input(input_state, desktop, m);
  EXPECT_TRUE(calls().empty());
  // The move was drawn and the left press was not, so two events leave one entry. Its key is built
  // from the connection id, 5.
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].first, "5-cursor");
  EXPECT_EQ(drawn[0].second.x, 40.0f);
  EXPECT_EQ(drawn[0].second.text, "peer");

  // The key path has its own permission flag and must refuse even an item marked as a click.
  server::KeyInput k{.event = key_event(0, true), .click = true, .input_allowed = false};
  k.event.set_control_key(ControlKey::Return);
  handle_key_input(input_state, k);
  EXPECT_TRUE(calls().empty());
}

TEST_F(InputInjection, WhiteboardDrawsMovesAndLeftReleasesOnly) {
  std::vector<PeerCursor> drawn;
  set_peer_cursor_sink([&](const std::string&, const PeerCursor& c) { drawn.push_back(c); });
  auto m = mouse(0, 30, 40);
  m.draw_cursor = true;
  handle_mouse_input(input_state, desktop, m);
  m.event.mask = 10;
  // A release is sent with 0, 0 here; drawing it there would make the cursor jump to the corner,
  // so the expected place is the 30, 40 of the move before.
  m.event.x = m.event.y = 0;
  handle_mouse_input(input_state, desktop, m);  // drawn at the last injected position
  m.event.mask = 9;
  handle_mouse_input(input_state, desktop, m);
  m.event.mask = 5;
  handle_mouse_input(input_state, desktop, m);
  m.event.mask = 0;
  handle_mouse_input(input_state, desktop, m);  // the absolute move takes it out of the relative set first
  // Five events, three drawings: the first move, the release and the last move. The press and the
  // relative move add none.
  ASSERT_EQ(drawn.size(), 3u);
  EXPECT_EQ(drawn[1].btns, 1u);
  EXPECT_EQ(std::pair(drawn[1].x, drawn[1].y), std::pair(30.0f, 40.0f));
  // Drawn where the pointer went: a position past the desktop's edge is clamped,
  // also while the peer may not move the pointer.
  for (bool allowed : {true, false}) {
    m.input_allowed = allowed;
    // With a desktop of 1920 by 1080 starting at 0, 0, x 5000 becomes 1919 and y -7 becomes 0.
    m.event.x = 5000;
    m.event.y = -7;
    handle_mouse_input(input_state, desktop, m);
    EXPECT_EQ(std::pair(drawn.back().x, drawn.back().y), std::pair(1919.0f, 0.0f)) << allowed;
  }
}

// First checks the mapping on its own, then the same numbers through a mouse event with the
// mapping switched on and off.
TEST_F(InputInjection, LayoutRemapOnWaylandServer) {
  using kestrel::wayland::display::DisplayGeometry;
  const std::vector<DisplayGeometry> capture{{"DP-1", 0, 0, 1920, 1080, 0}};
  const std::vector<DisplayGeometry> current{{"DP-1", 100, 50, 961, 541, 0}};
  // Scaling goes from last pixel to last pixel: 1919 * 960 / 1919 + 100 is 1060, and 1079 * 540 /
  // 1079 + 50 is 590. Using the full widths instead of width minus one would miss the far corner.
  EXPECT_EQ(remap_position(1919, 1079, capture, current), std::pair(1060, 590));
  EXPECT_EQ(remap_position(0, 0, capture, current), std::pair(100, 50));
  // 1920 is one past the last column of the captured display, so the point belongs to no display
  // and comes back unchanged.
  EXPECT_EQ(remap_position(1920, 5, capture, current), std::pair(1920, 5));
  const std::vector<DisplayGeometry> unnamed_capture{{"", 0, 0, 1920, 1080, 0}};
  const std::vector<DisplayGeometry> unnamed_current{{"", 100, 50, 961, 541, 0}};
  // Displays without a name are still paired with each other.
  EXPECT_EQ(remap_position(1919, 1079, unnamed_capture, unnamed_current), std::pair(1060, 590));
  // With different names there is no counterpart to map to, and the position stays as it was.
  EXPECT_EQ(remap_position(1919, 1079, capture, {{"HDMI-1", 100, 50, 961, 541, 0}}), std::pair(1919, 1079));

  auto& cache = layouts.layouts;
  {
    // The cached layouts are guarded by their own mutex. It is let go before the mouse event is
    // handled, since that path reads the same layouts.
    std::lock_guard lock(cache.mu);
    cache.capture_layout = capture;
    cache.current_layout = current;
  }
  set_input_setting(InputSetting{.on_x11 = false, .server_role = true});
  layouts.remap_active.store(true);
  handle_mouse_input(input_state, desktop, mouse(0, 1919, 1079));
  // The layouts stay filled; switching off the flag alone is enough for the position to go through
  // unchanged.
  layouts.remap_active.store(false);
  handle_mouse_input(input_state, desktop, mouse(0, 1919, 1079));
  EXPECT_EQ(calls(), (Calls{"move_to 1060 590", "move_to 1919 1079"}));
  std::lock_guard lock(cache.mu);
  cache.capture_layout.clear();
  cache.current_layout.clear();
}

TEST_F(InputInjection, KeyItemsClickOrPassTheirOwnDown) {
  // With `click` set the item yields a press and a release; without it, the event's own `down`
  // decides which of the two is sent.
  server::KeyInput k{.event = key_event(0, true), .click = true};
  k.event.set_control_key(ControlKey::Return);
  k.event.press = true;
  handle_key_input(input_state, k);
  EXPECT_EQ(calls(), (Calls{"key_down Return", "key_up Return"}));
  k.click = false;
  handle_key_input(input_state, k);
  EXPECT_EQ(calls(), (Calls{"key_down Return"}));
  // A press without its release leaves a record under the control key's number, 27 for Return. The
  // release below removes it.
  EXPECT_TRUE(is_key_held(input_state, HeldKey::control(27)));
  k.event.down = false;
  handle_key_input(input_state, k);
  EXPECT_EQ(calls(), (Calls{"key_up Return"}));
  EXPECT_FALSE(is_key_held(input_state, HeldKey::control(27)));
}

TEST_F(InputInjection, ControlKeyMap) {
  EXPECT_EQ(control_key_map(45), Key(NamedKey::Alt));  // Menu
  EXPECT_EQ(control_key_map(73), Key(NamedKey::RightShift));
  EXPECT_EQ(control_key_map(75), Key(NamedKey::RightAlt));
  EXPECT_EQ(control_key_map(30), Key(NamedKey::Space));
  int entries = 0;
  // has_value() adds 0 or 1, so this counts the mapped numbers from -1 to 120. The total catches
  // an entry that was added or lost without being named in the checks above; a change to the map
  // has to change it too.
  for (int n = -1; n <= 120; ++n) entries += control_key_map(n).has_value();
  EXPECT_EQ(entries, 75);
  for (int n : {0, 76, 100, 101}) EXPECT_FALSE(control_key_map(n)) << n;
}

TEST_F(InputInjection, MapAndTranslateKeyCodes) {
  // In mode 1 the number is a key code and not a character: 38 goes out as it is.
  auto e = key_event(1, true);
  e.set_chr(38);
  handle_key_event(input_state, e);
  EXPECT_EQ(calls(), (Calls{"raw 38 press"}));
  // On X11 the raw press is recorded as held and the release forgets it. Off X11, further down,
  // the same event goes through the keyboard object and leaves no such record.
  EXPECT_TRUE(is_key_held(input_state, HeldKey::x_keycode(38)));
  e.down = false;
  handle_key_event(input_state, e);
  EXPECT_EQ(calls(), (Calls{"raw 38 release"}));
  EXPECT_FALSE(is_key_held(input_state, HeldKey::x_keycode(38)));

  set_input_setting(InputSetting{.on_x11 = false, .server_role = true});
  e.down = true;
  handle_key_event(input_state, e);
  EXPECT_EQ(calls(), (Calls{"key_down Raw(38)"}));
  EXPECT_FALSE(is_key_held(input_state, HeldKey::x_keycode(38)));

  // In mode 2 a code point is dropped without a press, while a control key, which does not belong
  // in this mode, is dropped with a log line.
  auto t = key_event(2, true);
  t.set_unicode(0xE9);
  handle_key_event(input_state, t);
  EXPECT_TRUE(calls().empty());
  wyq_common::log::Capture capture;
  t.set_control_key(ControlKey::Return);
  handle_key_event(input_state, t);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(capture.count("Unreachable. Unexpected key event (mode=Translate, down=true)"), 1u);
}

TEST_F(InputInjection, CapsLockIsAlignedAndRestored) {
  // The peer reports Caps Lock on while it is off here, so the lock is clicked on, the key
  // pressed, and the lock clicked back.
  auto e = key_event(0, true);
  e.set_chr('a');
  e.modifiers = {ControlKey::CapsLock};
  handle_key_event(input_state, e);
  // key_debug gives the spelling the recorder uses, so the expectation does not depend on how a
  // layout key is printed.
  const auto a = marlow::key_debug(Key::layout(U'a'));
  EXPECT_EQ(calls(), (Calls{"key_click CapsLock", "key_down " + a, "key_click CapsLock"}));
  // Keys of the no-alignment class leave the lock alone.
  auto s = key_event(0, true);
  s.set_control_key(ControlKey::Shift);
  s.modifiers = {ControlKey::CapsLock};
  handle_key_event(input_state, s);
  // Looks just for clicks, since the other calls made for Shift are not the point here.
  for (const auto& c : calls()) EXPECT_EQ(c.find("key_click"), std::string::npos) << c;
  // A keypad key aligns Num Lock too, and puts it back afterwards.
  hold(NamedKey::NumLock);
  // The peer's list is empty but Num Lock is on here: the mismatch works in this direction too, so
  // the lock goes off for the key and on again after it.
  auto n = key_event(0, true);
  n.set_control_key(ControlKey::Numpad5);
  handle_key_event(input_state, n);
  EXPECT_EQ(calls(), (Calls{"key_click NumLock", "key_down Numpad5", "key_click NumLock"}));
}

// When the layout has no key for a character, the character is typed as text. A text ignores Caps
// Lock, so the handler has to supply the upper-case letter itself.
TEST_F(InputInjection, FailedLayoutPressTypesTheUpperCaseCharacter) {
  class FailingKeyboard : public marlow::RecordingKeyboard {
   public:
    using RecordingKeyboard::RecordingKeyboard;
    // Fails for keys that stand for a character and records the others, so a modifier or lock key
    // would still show up in the log.
    marlow::InjectResult key_down(Key key) override {
      if (key.layout_char()) return wyq_common::make_error("no key");
      return RecordingKeyboard::key_down(key);
    }
  };
  auto kb = std::make_unique<FailingKeyboard>(log);
  {
    // Caps Lock is on here as well as in the peer's list, so no aligning click is expected.
    std::lock_guard state(kb->state_mu);
    kb->down = {Key(NamedKey::CapsLock)};
  }
  {
    auto& shared = marlow::shared();
    std::lock_guard lock(shared.mu);
    // Replaces the fixture's keyboard, so the `keyboard` member must not be used from here on in
    // this test.
    shared.value.set_custom_keyboard(std::move(kb));
  }
  auto e = key_event(0, true);
  // 0xE9 is a small e with an acute accent; the expected bytes C3 89 are its capital, U+00C9, in
  // UTF-8.
  e.set_chr(0xE9);
  e.modifiers = {ControlKey::CapsLock};
  handle_key_event(input_state, e);
  EXPECT_EQ(calls(), (Calls{"key_sequence \xC3\x89"}));
  // Typed text has no key that stays down, so nothing may be left on record for a later release.
  EXPECT_FALSE(is_key_held(input_state, HeldKey::character(0xE9)));
}

TEST_F(InputInjection, CtrlAltDelAndLockScreenLetGoOfTheirModifiers) {
  // The modifiers are pressed for the combination and must both be released in the same event, or
  // the desktop would be left with Control and Alt down.
  auto e = key_event(0, true);
  e.set_control_key(ControlKey::CtrlAltDel);
  e.modifiers = {ControlKey::Control, ControlKey::Alt};
  handle_key_event(input_state, e);
  EXPECT_EQ(calls(), (Calls{"key_down Control", "key_down Alt", "key_up Control", "key_up Alt"}));
}

TEST_F(InputInjection, AltIsNotPressedWhileRawKey75IsHeld) {
  // Only the record is set, and the keyboard state stays empty. The missing Alt press in the
  // result therefore comes from the record.
  record_pressed_key(input_state, HeldKey::x_keycode(75), true);
  auto e = key_event(0, true);
  e.set_control_key(ControlKey::Delete);
  e.modifiers = {ControlKey::Alt};
  handle_key_event(input_state, e);
  EXPECT_EQ(calls(), (Calls{"key_down Delete"}));
}

TEST_F(InputInjection, LongTextsAreCappedAndTypedInChunks) {
  auto e = key_event(0, true);
  // Longer than the cap, and of one-byte characters, so that lengths in bytes and in characters
  // agree in the sums below.
  e.set_seq(std::string(5000, 'x'));
  handle_key_event(input_state, e);
  const auto typed = calls();
  size_t total = 0;
  for (const auto& c : typed) {
    // rfind with position 0 tests for a prefix. That prefix, with its blank, is 13 characters
    // long, which is what gets subtracted below.
    ASSERT_EQ(c.rfind("key_sequence ", 0), 0u) << c;
    const size_t n = c.size() - 13;
    EXPECT_LE(n, kTypedChunkChars);
    total += n;
  }
  // Exactly the cap: the rest of the text is cut off, and nothing is lost between chunks.
  EXPECT_EQ(total, kTypedTextCap);
}

TEST_F(InputInjection, TypedTextNeverReachesTheLog) {
  wyq_common::log::Capture capture;
  // Refusing the press forces the error path, the place where a key's number could slip into a log
  // line.
  set_raw_key_sender([](uint32_t, bool) -> marlow::InjectResult { return wyq_common::make_error("refused"); });
  auto e = key_event(1, true);
  e.set_chr(4242);
  handle_key_event(input_state, e);
  EXPECT_EQ(capture.count_containing("Could not send"), 1u);
  EXPECT_EQ(capture.count_containing("4242"), 0u);
  // A press that failed is not recorded, as there would be nothing to release.
  EXPECT_FALSE(is_key_held(input_state, HeldKey::x_keycode(4242)));
  // Goes through the three kinds of content that can carry typed text; the description may name
  // the kind but not the value.
  for (auto member : {1, 2, 3}) {
    message::KeyEvent k;
    if (member == 1) k.set_chr(4242);
    if (member == 2) k.set_unicode(4242);
    if (member == 3) k.set_seq("secret-4242");
    const auto text = describe_key_event(k);
    EXPECT_EQ(text.find("4242"), std::string::npos) << text;
  }
  EXPECT_EQ(describe_key(Key::layout(U'A')), "Layout(***)");
}

TEST_F(InputInjection, StaleModifiersFollowThePeersList) {
  hold(NamedKey::RightShift);
  {
    auto& shared = marlow::shared();
    // release_stale_modifiers is handed the shared object itself, so the caller has to hold its
    // mutex.
    std::lock_guard lock(shared.mu);
    wyq_common::log::Capture capture;
    release_stale_modifiers({}, std::nullopt, shared.value);
    // One line for each side that is let go, though just the right Shift was marked as down.
    EXPECT_EQ(capture.count_containing("Fixed "), 2u);
    EXPECT_EQ(calls(), (Calls{"key_up Shift", "key_up RightShift"}));
    // 29 is the control number of Shift, whose record is released as "key_up Shift" in the exit
    // test. Naming it spares that key, while the right Shift is still released.
    release_stale_modifiers({}, 29, shared.value);
    EXPECT_EQ(calls(), (Calls{"key_up RightShift"}));
    // Shift in the peer's list covers both sides, so neither is touched.
    release_stale_modifiers({ControlKey::Shift}, std::nullopt, shared.value);
    EXPECT_TRUE(calls().empty());
  }
  press_raw_key(118, true);
  press_raw_key(118, false);
  EXPECT_EQ(calls(), (Calls{"key_down Raw(118)", "key_up Raw(118)"}));
  // Presses made this way leave no record, so the time-out has nothing to release for them.
  EXPECT_TRUE(held_keys(input_state).empty());
}

TEST_F(InputInjection, HeldKeysAreReleasedAfterSixMinutes) {
  const auto start = now;
  record_pressed_key(input_state, HeldKey::control(27), true);  // Return
  // Three kinds of record, because each is released by its own route: control key, character, and
  // raw code through the hook.
  record_pressed_key(input_state, HeldKey::character('A'), true);
  // The character code 65 is stored with 9999 added: 65 + 9999 = 10064.
  EXPECT_EQ(HeldKey::character('A').number, 10064u);
  record_pressed_key(input_state, HeldKey::x_keycode(38), true);
  // One second short of the limit nothing may happen; at 360 seconds the keys are released, so the
  // limit itself counts as reached.
  now = start + std::chrono::seconds(359);
  fix_key_down_timeout(input_state, false);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(held_keys(input_state).size(), 3u);
  now = start + std::chrono::seconds(360);
  wyq_common::log::Capture capture;
  fix_key_down_timeout(input_state, false);
  auto released = calls();
  // Both lists are sorted because the order in which the keys are released is not part of the
  // rule.
  std::sort(released.begin(), released.end());
  Calls expected{"key_up Return", "key_up " + marlow::key_debug(Key::layout(U'A')), "raw 38 release"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(released, expected);
  EXPECT_EQ(capture.count("Fixed Return timeout"), 1u);
  // The line for a character hides which one it was; the line for Return may name it.
  EXPECT_EQ(capture.count("Fixed Layout(***) timeout"), 1u);
  EXPECT_TRUE(held_keys(input_state).empty());
  // A time ahead of now is left alone; a release forgets the key.
  record_pressed_key(input_state, HeldKey::control(2), true);
  // The last key was recorded at start + 360 s, so going back to `start` puts its time in the
  // future. An unsigned or careless age would look huge and release it.
  now = start;
  fix_key_down_timeout(input_state, false);
  EXPECT_EQ(held_keys(input_state).size(), 1u);
  record_pressed_key(input_state, HeldKey::control(2), false);
  EXPECT_TRUE(held_keys(input_state).empty());
}

TEST_F(InputInjection, HeldKeyRecordsAreCapped) {
  // Different characters, ten more than the cap, so that each would need a record of its own.
  for (uint32_t c = 0; c < kHeldKeysCap + 10; ++c) {
    record_pressed_key(input_state, HeldKey::character(0x4E00 + c), true);
  }
  EXPECT_EQ(held_keys(input_state).size(), kHeldKeysCap);
  // Once a key has been released, a new one must be accepted again.
  record_pressed_key(input_state, HeldKey::character(0x4E00), false);
  record_pressed_key(input_state, HeldKey::character('z'), true);
  EXPECT_TRUE(is_key_held(input_state, HeldKey::character('z')));
  // Releasing a key that was never recorded must not create a record.
  record_pressed_key(input_state, HeldKey::character('q'), false);
  EXPECT_FALSE(is_key_held(input_state, HeldKey::character('q')));
}

TEST_F(InputInjection, ExitReleasesEverythingOnceAndStopsInjection) {
  record_pressed_key(input_state, HeldKey::control(29), true);
  {
    wyq_common::log::Capture capture;
    fix_key_down_timeout_at_exit(input_state);
    // The second call must do nothing: one log line and one key_up for the two calls.
    fix_key_down_timeout_at_exit(input_state);
    EXPECT_EQ(capture.count("fix_key_down_timeout_at_exit"), 1u);
  }
  EXPECT_EQ(calls(), (Calls{"key_up Shift"}));
  EXPECT_TRUE(held_keys(input_state).empty());
  // After the exit release, neither a key nor a button may be pressed, because nothing would let
  // go of it any more.
  auto e = key_event(0, true);
  e.set_control_key(ControlKey::Return);
  handle_key_event(input_state, e);
  handle_mouse_input(input_state, desktop, mouse(9));
  EXPECT_TRUE(calls().empty());
  // The flag is process-wide and TearDown does not reset it; left on, it would stop injection in
  // the tests that follow. The checks above are of the kind that carry on after a failure, so this
  // line is reached.
  INPUT_EXITING().store(false);
}

TEST_F(InputInjection, ReleasePressedKeysReleasesBothSides) {
  hold(NamedKey::Shift);
  // Takes no input record: the Shift it lets go was only marked as down on the keyboard.
  release_pressed_keys();
  EXPECT_EQ(calls(), (Calls{"key_up Shift", "key_up RightShift"}));
}

TEST_F(InputInjection, InputThreadMergesQueuedMovesAndEndsWithItsQueue) {
  // The queue is filled before the thread starts, so which items can be merged does not depend on
  // timing.
  channel::MailboxReceiver<server::InputItem> rx(kInputQueueCapacity, "input");
  channel::MailboxReceiver<server::QueueItem> out;
  {
    // The sender lives in this block only. Its end closes the queue, and that is what lets the
    // thread finish and the join below return.
    auto tx = rx.sender();
    // Three moves in a row become one, to 30, 30. The two wheel items after them add up to 80 and
    // are limited to 64. The later move to 1, 1 stays separate because other items lie between.
    for (int i = 1; i <= 3; ++i) (void)tx.push(mouse(0, i * 10, i * 10));
    (void)tx.push(mouse(3, 0, 40));
    (void)tx.push(mouse(3, 0, 40));
    (void)tx.push(mouse(9));
    (void)tx.push(mouse(0, 1, 1));
    // `click` is left out, so this is a press with no release behind it.
    server::KeyInput held{.event = key_event(0, true)};
    held.event.set_control_key(ControlKey::Delete);
    (void)tx.push(held);
  }
  wyq_common::log::Capture capture;
  std::thread([&] { input_thread(input_state, desktop, std::move(rx), out.sender()); }).join();
  // The key the connection left down is let go when its queue closes.
  EXPECT_EQ(calls(), (Calls{"move_to 30 30", "scroll_y -64", "down Left", "move_to 1 1", "key_down Delete",
                            "key_up Delete"}));
  // 5 is the control number of Delete; the release at the end of the thread has to clear the
  // record as well as lift the key.
  EXPECT_FALSE(is_key_held(input_state, HeldKey::control(5)));
  EXPECT_EQ(capture.count("Input thread exited"), 1u);
}

// Two servers in one process: what one's connections put into its input record,
// the other's never sees; a copy of a connection's hooks holds the same record.
TEST_F(InputInjection, TwoServersKeepInputRecordsOfTheirOwnAndCopiesShareOne) {
  const auto other = std::make_shared<server::input_service::InputState>();
  const auto displays = std::make_shared<server::display_service::DisplayServiceState>();
  const auto layout_records = std::make_shared<server::display_service::LayoutRecords>();
  // Both sets of hooks get the same displays and layouts, so a difference seen below can come just
  // from the input record.
  const server::ConnectionHooks one = server::input_connection_hooks(input_record, displays, layout_records);
  const server::ConnectionHooks copy = one;
  const server::ConnectionHooks two = server::input_connection_hooks(other, displays, layout_records);
  // Compares pointers: the copy must hold the same record, not an equal one.
  EXPECT_EQ(copy.input, input_record);
  EXPECT_EQ(two.input, other);
  channel::MailboxReceiver<server::InputItem> rx(kInputQueueCapacity, "input");
  channel::MailboxReceiver<server::QueueItem> out;
  (void)rx.sender().push(mouse(5, 3, 4));
  // The sender used for the push was a temporary and is already gone, so the queue is closed and
  // the thread ends after its one item.
  std::thread([&] { copy.input_thread(std::move(rx), out.sender()); }).join();
  EXPECT_TRUE(conn_id_set_contains(input_state, 5));
  EXPECT_EQ(last_injected_pointer(input_state).conn_id, 5);
  EXPECT_FALSE(conn_id_set_contains(*other, 5)) << "the other server's connections moved nothing";
  // Equal to a default-made value, so not a single field was written.
  EXPECT_EQ(last_injected_pointer(*other), InjectedPointer{});
  record_pressed_key(*other, HeldKey::control(27), true);
  EXPECT_FALSE(is_key_held(input_state, HeldKey::control(27)));
  fix_key_down_timeout(input_state, true);
  EXPECT_TRUE(is_key_held(*other, HeldKey::control(27))) << "one server's release leaves the other's keys";
  fix_key_down_timeout(*other, true);
}

// The wait the start hands the input thread: before a typed key of a Wayland
// server only, and ahead of the key's own presses.
TEST_F(InputInjection, ATypedKeyWaitsForTheLayoutRefreshOnAWaylandServerOnly) {
  // The wait writes to the same log as the keys, which makes its place among them visible.
  const KeySeams seams{.layout_refresh_wait = [this] { log->add("layout wait"); }};
  // Uses a new queue and a new thread for each call and returns what that one event caused.
  const auto run = [&](int mode, bool down) {
    channel::MailboxReceiver<server::InputItem> rx(kInputQueueCapacity, "input");
    channel::MailboxReceiver<server::QueueItem> out;
    {
      server::KeyInput key{.event = key_event(mode, down)};
      key.event.set_chr(38);
      (void)rx.sender().push(key);
    }
    std::thread([&] { input_thread(input_state, desktop, std::move(rx), out.sender(), seams); }).join();
    return calls();
  };
  set_input_setting(InputSetting{.on_x11 = false, .server_role = true});
  const Calls legacy = run(0, true);
  ASSERT_FALSE(legacy.empty());
  // The wait has to come before the first press; after it, the key would already have gone out
  // under the old layout.
  EXPECT_EQ(legacy.front(), "layout wait");
  EXPECT_EQ(std::count(legacy.begin(), legacy.end(), "layout wait"), 1);
  // A key code is sent as it is, and a release types nothing.
  for (const auto& [mode, down] : {std::pair{1, true}, std::pair{0, false}}) {
    const Calls c = run(mode, down);
    EXPECT_EQ(std::count(c.begin(), c.end(), "layout wait"), 0) << mode << down;
  }
  // The same press as in the first run, with just the platform changed.
  set_input_setting(InputSetting{.on_x11 = true, .server_role = true});
  const Calls x11 = run(0, true);
  EXPECT_EQ(std::count(x11.begin(), x11.end(), "layout wait"), 0);
}

TEST_F(InputInjection, TheInputQueueIsBounded) {
  channel::MailboxReceiver<server::InputItem> rx(kInputQueueCapacity, "input");
  auto tx = rx.sender();
  size_t accepted = 0;
  // Nothing takes items out, so the last five pushes find the queue full. has_value() adds 1 for
  // an accepted push and 0 for a refused one.
  for (size_t i = 0; i < kInputQueueCapacity + 5; ++i) accepted += tx.push(mouse(0, 1, 1)).has_value();
  EXPECT_EQ(accepted, kInputQueueCapacity);
}

TEST_F(InputInjection, PasteMemoryLastsOneSecond) {
  set_input_setting(InputSetting{.on_x11 = false, .server_role = true});
  // Read once; later times are passed in as offsets from it, so the test does not sleep.
  const auto t0 = PasteClock::now();
  const std::string text = "h\xC3\xA9llo";
  remember_clipboard_injection(input_state, text, t0);
  message::Clipboard item;
  item.format = message::ClipboardFormat::Text;
  item.content = base::wire::Bytes(std::string_view(text));
  // An age of exactly 1000 ms still counts as recent, 1100 ms does not.
  EXPECT_TRUE(is_recent_clipboard_injection(input_state, item, t0 + std::chrono::milliseconds(1000)));
  EXPECT_FALSE(is_recent_clipboard_injection(input_state, item, t0 + std::chrono::milliseconds(1100)));

  // The first 1024 characters decide.
  const auto t1 = t0 + std::chrono::seconds(5);
  // The two texts differ just after character 1024, so they count as the same paste.
  remember_clipboard_injection(input_state, std::string(1024, 'k') + "one", t1);
  item.content = base::wire::Bytes(std::string_view(std::string(1024, 'k') + "two"));
  EXPECT_TRUE(is_recent_clipboard_injection(input_state, item, t1));
  set_input_setting(InputSetting{.on_x11 = true, .server_role = true});
  // Same item and same time as above: on X11 the answer is no even though the memory still holds
  // the entry.
  EXPECT_FALSE(is_recent_clipboard_injection(input_state, item, t1));
  // Two seconds after the later entry both are past their second, so the count drops to zero.
  prune_recent_clipboard_injections(input_state, t1 + std::chrono::seconds(2));
  EXPECT_EQ(recent_clipboard_injection_count(input_state), 0u);
}

TEST_F(InputInjection, PrintableAsciiCheck) {
  // The blank and the tilde are the two ends of the printable range and belong to it. An empty
  // text has nothing outside the range.
  EXPECT_FALSE(has_non_printable_ascii("Abc 123 ~"));
  EXPECT_FALSE(has_non_printable_ascii(""));
  EXPECT_TRUE(has_non_printable_ascii("a\tb"));
  EXPECT_TRUE(has_non_printable_ascii("caf\xC3\xA9"));
}

TEST_F(InputInjection, TemporaryMouseMoveHandleMovesInOrderBeforeItIsGone) {
  wyq_common::log::Capture capture;
  {
    // The block's end destroys the handle. The calls are read straight after it, so the destructor
    // has to wait until the queued moves are done.
    TemporaryMouseMoveHandle handle;
    handle.move(1, 2);
    handle.move(3, 4);
    handle.move(5, 6);
  }
  // The three moves stay separate here, unlike those in the input thread's queue.
  EXPECT_EQ(calls(), (Calls{"move_to 1 2", "move_to 3 4", "move_to 5 6"}));
  EXPECT_EQ(capture.count("TemporaryMouseMoveHandle thread exiting"), 1u);
}

TEST(ControllingSideModifiers, HeldKeysJoinThePageFlags) {
  using keyboard::Key;
  EXPECT_EQ(keyboard::modifiers_state(false, false, false, false), keyboard::ModifierFlags{});
  // The key state is process-wide. The held right Shift joins the flags passed in, while a key of
  // kind Other adds nothing.
  keyboard::set_key_state(Key::ShiftRight, true);
  keyboard::set_key_state(Key::Other, true);
  EXPECT_EQ(keyboard::modifiers_state(false, false, false, false), (keyboard::ModifierFlags{.shift = true}));
  // The first and last arguments give Alt and Meta, the held key gives Shift. The numbers come in
  // a fixed order, with Shift between the two.
  EXPECT_EQ(keyboard::modifier_numbers(keyboard::modifiers_state(true, false, false, true)),
            (std::vector<ControlKey>{ControlKey::Alt, ControlKey::Shift, ControlKey::Meta}));
  // Also puts the shared state back, so that Shift does not show up in a later test.
  keyboard::set_key_state(Key::ShiftRight, false);
  EXPECT_EQ(keyboard::modifiers_state(false, true, false, false), (keyboard::ModifierFlags{.ctrl = true}));
}

}  // namespace

namespace {

// A clipboard that lives in memory and counts its writes.
struct MemoryClipboard {
  // Guards the fields below; the restoring write may come from another thread than the test's.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<clipboard::ClipboardData> items;
  // The history of the clipboard's contents, one entry per write, so a test can check the paste
  // and the restore separately. PRIMARY is not counted here.
  std::vector<std::vector<clipboard::ClipboardData>> writes;
  std::vector<clipboard::ClipboardData> primary;
  bool refuse_primary = false;
};

// Holds the board by shared pointer, so a context that is dropped and opened again finds the same
// contents.
class MemoryContext : public clipboard::ClipboardContext {
 public:
  explicit MemoryContext(std::shared_ptr<MemoryClipboard> board) : board_(std::move(board)) {}
  // Answers one item per requested format, in the order asked. Empty stands for a format with no
  // match, and text is the one kind it looks up.
  clipboard::AccessResult<std::vector<clipboard::ClipboardData>> get(
      std::span<const clipboard::ReadFormat> formats) override {
    std::lock_guard lock(board_->mu);
    std::vector<clipboard::ClipboardData> out;
    for (const auto& f : formats) {
      clipboard::ClipboardData found = clipboard::Empty{};
      for (const auto& item : board_->items) {
        if (f.kind == clipboard::ReadFormat::Kind::Text && std::holds_alternative<clipboard::Text>(item)) found = item;
      }
      out.push_back(found);
    }
    return out;
  }
  clipboard::AccessResult<void> set(std::vector<clipboard::ClipboardData> items) override {
    {
      std::lock_guard lock(board_->mu);
      // Copied first and moved on the next line; the other way round, `items` would be empty by
      // the time it is copied.
      board_->items = items;
      board_->writes.push_back(std::move(items));
    }
    // Called after the mutex is released, so a woken waiter can take it at once.
    board_->changed.notify_all();
    return {};
  }
  clipboard::AccessResult<void> set_primary(std::vector<clipboard::ClipboardData> items) override {
    std::lock_guard lock(board_->mu);
    // A refusal leaves the old contents of `primary` alone.
    if (board_->refuse_primary)
      return std::unexpected(clipboard::AccessError{clipboard::AccessError::Kind::Other, "refused"});
    board_->primary = std::move(items);
    return {};
  }

 private:
  std::shared_ptr<MemoryClipboard> board_;
};

// Adds an in-memory clipboard to the input fixture and runs as a Wayland server, where text is
// typed by pasting it.
class PasteThroughClipboard : public InputInjection {
 protected:
  void SetUp() override {
    // The base goes first because it sets the X11 setting that the next line replaces.
    InputInjection::SetUp();
    set_input_setting(InputSetting{.on_x11 = false, .server_role = true});
    // Shortens the pause before the user's content is put back, so the tests wait briefly for it.
    set_paste_restore_delay(std::chrono::milliseconds(1));
    board->items = {clipboard::Text{"the user's own"}};
    // The opener keeps its own share of the board, so the board lives on even if the opener
    // outlasts the fixture.
    clipboard::set_context_opener([b = board]() -> clipboard::Result<std::unique_ptr<clipboard::ClipboardContext>> {
      return std::make_unique<MemoryContext>(b);
    });
    // Comes after the new opener is set: a context cached earlier is dropped, and the next access
    // has to open one on this board.
    reset_context();
  }
  void TearDown() override {
    // The opener is withdrawn before the cached context is dropped, so a new context cannot land
    // on this test's board again.
    clipboard::set_context_opener({});
    reset_context();
    set_paste_restore_delay(std::chrono::milliseconds(500));
    InputInjection::TearDown();
  }
  static void reset_context() {
    auto& holder = clipboard::clipboard_context_holder();
    std::lock_guard lock(holder.mutex);
    holder.context.reset();
  }
  std::shared_ptr<MemoryClipboard> board = std::make_shared<MemoryClipboard>();
};

TEST_F(PasteThroughClipboard, PastesWithShiftInsertThenPutsTheUsersContentBack) {
  wyq_common::log::Capture capture;
  auto e = key_event(0, true);
  // The letters outside ASCII are what sends this text through the clipboard.
  e.set_seq("gr\xC3\xBC\xC3\x9F dich");
  handle_key_event(input_state, e);
  EXPECT_EQ(calls(), (Calls{"key_down Shift", "key_down Raw(118)", "key_up Raw(118)", "key_up Shift"}));
  std::unique_lock lock(board->mu);
  // The second write is the restore and may come after the call has returned, hence the wait. The
  // wait needs `mu` held and lets go of it while sleeping.
  ASSERT_TRUE(board->changed.wait_for(lock, std::chrono::seconds(5), [&] { return board->writes.size() >= 2; }));
  EXPECT_EQ(std::get<clipboard::Text>(board->writes[0].at(0)).text, "gr\xC3\xBC\xC3\x9F dich");
  // The owner marker goes along with the text, so the write can be recognised as the host's own.
  EXPECT_EQ(board->writes[0].at(1), clipboard::owner_marker(clipboard::ClipboardSide::Host));
  EXPECT_EQ(std::get<clipboard::Text>(board->writes[1].at(0)).text, "the user's own");
  lock.unlock();
  // The pasted text must not show up in the log either.
  EXPECT_EQ(capture.count_containing("dich"), 0u);

  message::Clipboard item;
  item.format = message::ClipboardFormat::Text;
  item.content = base::wire::Bytes(std::string_view("gr\xC3\xBC\xC3\x9F dich"));
  EXPECT_TRUE(is_recent_clipboard_injection(input_state, item));
}

// PRIMARY gets the pasted text too and keeps it when the clipboard is put back; a
// desktop that refuses PRIMARY costs a warning, never the paste.
TEST_F(PasteThroughClipboard, PrimaryTakesThePasteAndARefusalOnlyWarns) {
  const std::string warning = "Failed to set PRIMARY clipboard with owner marker: refused";
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    wyq_common::log::Capture capture;
    {
      std::lock_guard lock(board->mu);
      board->refuse_primary = refuse;
      board->primary.clear();
      // Empties the history so that the wait for two writes counts this round and not the one
      // before.
      board->writes.clear();
    }
    {
      auto& shared = marlow::shared();
      // The function takes the shared object as an argument, so its mutex is held around the call.
      std::lock_guard lock(shared.mu);
      input_text_via_clipboard_server(input_state, shared.value, "caf\xC3\xA9");
    }
    EXPECT_EQ(calls(), (Calls{"key_down Shift", "key_down Raw(118)", "key_up Raw(118)", "key_up Shift"}));
    std::unique_lock lock(board->mu);
    ASSERT_TRUE(board->changed.wait_for(lock, std::chrono::seconds(5), [&] { return board->writes.size() >= 2; }));
    EXPECT_EQ(std::get<clipboard::Text>(board->items.at(0)).text, "the user's own");
    EXPECT_EQ(capture.count(warning), refuse ? 1u : 0u);
    if (refuse) {
      EXPECT_TRUE(board->primary.empty());
    } else {
      // Still the pasted text and its marker after the clipboard itself was put back.
      EXPECT_EQ(board->primary,
                (std::vector<clipboard::ClipboardData>{clipboard::Text{"caf\xC3\xA9"},
                                                       clipboard::owner_marker(clipboard::ClipboardSide::Host)}));
    }
  }
}

TEST_F(PasteThroughClipboard, AClipboardThatCannotBeOpenedPressesNothing) {
  clipboard::set_context_opener(
      []() -> clipboard::Result<std::unique_ptr<clipboard::ClipboardContext>> { return wyq_common::make_error("no"); });
  // Without this a context that is already open would be used, and the failing opener would never
  // be asked.
  reset_context();
  prune_recent_clipboard_injections(input_state, PasteClock::now() + std::chrono::seconds(10));
  {
    auto& shared = marlow::shared();
    std::lock_guard lock(shared.mu);
    input_text_via_clipboard_server(input_state, shared.value, "\xC3\xA9t\xC3\xA9");
  }
  // With no text on the clipboard, Shift+Insert would paste whatever is there, so no key may be
  // pressed.
  EXPECT_TRUE(calls().empty());
  // A paste that did not happen must not stay in the memory, where it could pass for a recent one.
  EXPECT_EQ(recent_clipboard_injection_count(input_state), 0u);
}

}  // namespace

namespace {

// A virtual keyboard that never reports the toggled lock state costs one wait,
// with one line, and no later toggle waits again.
TEST_F(InputInjection, ALockKeyThatNeverSettlesIsAwaitedOnce) {
  set_input_setting(InputSetting{.on_x11 = false, .server_role = true});
  wyq_common::log::Capture capture;
  auto& shared = marlow::shared();
  std::lock_guard lock(shared.mu);
  const auto t0 = std::chrono::steady_clock::now();
  // Nobody has clicked the lock, so it stays off and waiting for `true` runs to its limit.
  wait_lock_key_settled(true, NamedKey::CapsLock, shared.value);
  const auto first = std::chrono::steady_clock::now() - t0;
  wait_lock_key_settled(true, NamedKey::CapsLock, shared.value);
  // Another lock key: having given up once holds for Num Lock too, not just for the key that
  // failed.
  wait_lock_key_settled(true, NamedKey::NumLock, shared.value);
  // The time of the last two calls together, as the first one's share is taken off.
  const auto later = std::chrono::steady_clock::now() - t0 - first;
  // The lower bound shows that the first call really waited; the 50 ms below leave no room for a
  // second wait.
  EXPECT_GE(first, std::chrono::milliseconds(450));
  EXPECT_LT(later, std::chrono::milliseconds(50));
  EXPECT_EQ(capture.count_containing("Lock key state did not settle"), 1u);
}

}  // namespace
