#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "marlow/key_context.h"
#include "marlow/marlow.h"
#include "wyq_common/log.h"
#include "xdo_stub/xdo_stub.h"
#include "xi2_listener.h"
#include "xvfb.h"

namespace {

using marlow::Key;
using marlow::KeyContext;
using marlow::Marlow;
using marlow::MouseButton;
using marlow::NamedKey;
using marlow_test::Xi2Listener;
using Events = std::vector<std::string>;

// A private X server for the test, its display in DISPLAY, and a raw-event listener.
class OnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& x = test_support::shared_xvfb();
    if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    listener_ = std::make_unique<Xi2Listener>(x.display());
    ASSERT_TRUE(listener_->ok());
  }

  // Presses and releases Escape (keycode 9) on another connection: once its events
  // arrive, everything injected before has been seen.
  Events until_marker() {
    Display* d = listener_->display();
    XTestFakeKeyEvent(d, 9, True, CurrentTime);
    XTestFakeKeyEvent(d, 9, False, CurrentTime);
    XFlush(d);
    return events_to_marker();
  }
  // The events before the marker key comes up.
  Events events_to_marker(int marker = 9) {
    const std::string down = "key+" + std::to_string(marker), up = "key-" + std::to_string(marker);
    Events out;
    while (auto e = listener_->next()) {
      const auto text = marlow_test::describe(*e);
      if (text == up) return out;
      if (text != down) out.push_back(text);
    }
    ADD_FAILURE() << "the marker never arrived";
    return out;
  }

  KeySym keysym_at(uint8_t keycode) {
    Display* d = listener_->display();
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, keycode, 1, &per);
    const KeySym ks = syms && per > 0 ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return ks;
  }

  std::unique_ptr<Xi2Listener> listener_;
};

TEST_F(OnXvfb, KeysThroughXTestWithoutLibxdo) {
  Marlow m = Marlow::assemble(KeyContext::open(), nullptr, true);
  ASSERT_NE(m.key_context(), nullptr);
  m.key_click(NamedKey::Return);
  m.key_click(NamedKey::Kana);  // no keycode, no libxdo: nothing at all
  (void)m.key_down(NamedKey::Shift);
  m.key_up(NamedKey::Shift);
  m.key_click(NamedKey::Numpad1);
  m.key_click(Key::raw(38));  // the context never handles raw keys
  // Not characters at all: no spare keycode is spent on them.
  for (char32_t bad : {char32_t{0}, char32_t{0xD800}, char32_t{0x110000}}) m.key_click(Key::layout(bad));
  EXPECT_EQ(until_marker(), (Events{"key+36", "key-36", "key+50", "key-50", "key+10", "key-10"}));
  EXPECT_TRUE(m.key_context()->remapped().empty());
}

TEST_F(OnXvfb, LayoutCharactersWithTheirModifiers) {
  Marlow m = Marlow::assemble(KeyContext::open(), nullptr, true);
  ASSERT_NE(m.key_context(), nullptr);
  auto a = m.key_context()->find(U'a', 0);
  auto upper = m.key_context()->find(U'A', 0);
  ASSERT_TRUE(a && upper);
  EXPECT_EQ(a->keycode, 38);
  EXPECT_EQ(a->modifiers, 0u);
  EXPECT_EQ(upper->keycode, 38);
  EXPECT_EQ(upper->modifiers, static_cast<unsigned>(ShiftMask));
  m.key_click(Key::layout(U'a'));
  m.key_click(Key::layout(U'A'));
  EXPECT_EQ(until_marker(), (Events{"key+38", "key-38", "key+50", "key+38", "key-38", "key-50"}));
  EXPECT_TRUE(m.key_context()->remapped().empty());
}

TEST_F(OnXvfb, OffLayoutCharacterUsesASpareKeycodeUntilRestored) {
  Marlow m = Marlow::assemble(KeyContext::open(), nullptr, true);
  ASSERT_NE(m.key_context(), nullptr);
  ASSERT_FALSE(m.key_context()->find(U'é', 0));
  (void)m.key_down(Key::layout(U'é'));
  ASSERT_EQ(m.key_context()->remapped().size(), 1u);
  const auto [keysym, keycode] = *m.key_context()->remapped().begin();
  EXPECT_EQ(keysym, static_cast<KeySym>(XK_eacute));
  EXPECT_EQ(keysym_at(keycode), static_cast<KeySym>(XK_eacute));
  m.key_up(Key::layout(U'é'));
  m.key_click(Key::layout(U'é'));  // the same keycode again
  const std::string k = std::to_string(keycode);
  EXPECT_EQ(until_marker(), (Events{"key+" + k, "key-" + k, "key+" + k, "key-" + k}));
  m.key_context()->restore_mapping();
  EXPECT_TRUE(m.key_context()->remapped().empty());
  EXPECT_EQ(keysym_at(keycode), static_cast<KeySym>(NoSymbol));
}

// With only 19 spare keycodes, the 20th distinct character takes the one
// released longest ago instead of failing.
TEST_F(OnXvfb, TwentiethCharacterOnNineteenSpares) {
  Display* d = listener_->display();
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  std::vector<uint8_t> filled;
  size_t spares = 0;
  for (int kc = min_kc; kc <= max_kc; ++kc) {
    if (keysym_at(static_cast<uint8_t>(kc)) != NoSymbol) continue;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(kc), 1, &per);
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && syms[i] == NoSymbol;
    XFree(syms);
    if (!empty) continue;
    if (++spares <= 19) continue;
    KeySym fill[2] = {XK_F20, XK_F20};
    XChangeKeyboardMapping(d, kc, 2, fill, 1);
    filled.push_back(static_cast<uint8_t>(kc));
  }
  XSync(d, False);
  ASSERT_GE(spares, 19u) << "the server has fewer spare keycodes than the case needs";
  {
    Marlow m = Marlow::assemble(KeyContext::open(), nullptr, true);
    ASSERT_NE(m.key_context(), nullptr);
    std::vector<uint8_t> used;
    for (char32_t c = 0x100; c < 0x100 + 20; ++c) {  // Ā ā Ă ă ...: none on the layout
      m.key_click(Key::layout(c));
      const auto it = m.key_context()->remapped().find(0x1000000 + c);
      ASSERT_NE(it, m.key_context()->remapped().end()) << static_cast<uint32_t>(c);
      used.push_back(it->second);
    }
    EXPECT_EQ(std::set<uint8_t>(used.begin(), used.begin() + 19).size(), 19u);
    EXPECT_EQ(used[19], used[0]);
    EXPECT_EQ(m.key_context()->remapped().size(), 19u);
    Events expected;
    for (auto kc : used) {
      expected.push_back("key+" + std::to_string(kc));
      expected.push_back("key-" + std::to_string(kc));
    }
    EXPECT_EQ(until_marker(), expected);
    EXPECT_EQ(keysym_at(used[19]), static_cast<KeySym>(0x1000000 + 0x113));
    m.key_context()->restore_mapping();
  }
  for (auto kc : filled) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, kc, 2, none, 1);
  }
  XSync(d, False);
}

// libxdo as the program loads it, on the real server.
class WithLibxdo : public OnXvfb {
 protected:
  void SetUp() override {
    OnXvfb::SetUp();
    if (IsSkipped()) return;
    if (!xdo_stub::available()) GTEST_SKIP() << "libxdo is not installed";
  }
  // The marker (F12, a keycode to libxdo) through libxdo's own connection: the
  // server keeps one client's requests in order, but a marker from another client
  // can overtake them.
  Events until_xdo_marker(Marlow& m) {
    m.key_click(Key::raw(96));
    return events_to_marker(96);
  }
};

TEST_F(WithLibxdo, ScrollingClicksTheWheelButtons) {
  Marlow m = Marlow::assemble(nullptr, xdo_stub::xdo_new(nullptr), true);
  ASSERT_NE(m.xdo(), nullptr);
  m.mouse_scroll_y(-3);
  m.mouse_scroll_x(0);
  m.mouse_scroll_x(1);
  m.mouse_click(MouseButton::Forward);
  EXPECT_EQ(until_xdo_marker(m), (Events{"button+4", "button-4", "button+4", "button-4", "button+4", "button-4",
                                         "button+7", "button-7", "button+9", "button-9"}));
}

TEST_F(WithLibxdo, NamesReachTheServer) {
  Marlow m = Marlow::assemble(nullptr, xdo_stub::xdo_new(nullptr), true);
  m.delay_us = 0;
  m.key_click(Key::raw(38));     // "38" is a keycode to libxdo
  m.key_click(NamedKey::Return);  // no context: by name
  m.key_click(NamedKey::Option);  // not a keysym: libxdo ignores it
  EXPECT_EQ(until_xdo_marker(m), (Events{"key+38", "key-38", "key+36", "key-36"}));
  // é without a context: libxdo types "UE9" on a key it maps for the moment.
  (void)m.key_down(Key::layout(U'é'));
  m.key_up(Key::layout(U'é'));
  const Events e = until_xdo_marker(m);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[0].starts_with("key+") && e[1] == "key-" + e[0].substr(4)) << e[0] << " " << e[1];
}

TEST_F(WithLibxdo, SuperIsNeverDownButMetaFollowsMod4) {
  Marlow m = Marlow::create();
  m.is_x11 = true;
  ASSERT_NE(m.key_context(), nullptr);
  ASSERT_NE(m.xdo(), nullptr);
  EXPECT_FALSE(m.get_key_state(NamedKey::Meta));
  (void)m.key_down(NamedKey::Super);
  EXPECT_TRUE(m.get_key_state(NamedKey::Meta));
  EXPECT_FALSE(m.get_key_state(NamedKey::Super));
  EXPECT_FALSE(m.get_key_state(NamedKey::Command));
  m.key_up(NamedKey::Super);
  EXPECT_FALSE(m.get_key_state(NamedKey::Meta));
  (void)m.key_down(NamedKey::Shift);
  EXPECT_TRUE(m.get_key_state(NamedKey::Shift));
  m.key_up(NamedKey::Shift);
  EXPECT_FALSE(m.get_key_state(NamedKey::Shift));
}

TEST_F(WithLibxdo, CreationChecksTheButtonMap) {
  wyq_common::log::Capture logs;
  {
    Marlow m = Marlow::create();
    EXPECT_NE(m.xdo(), nullptr);
    EXPECT_EQ(m.delay_us, 12000u);
  }
  EXPECT_EQ(logs.count("xdo context created successfully"), 1u);
  Display* d = listener_->display();
  unsigned char map[32];
  const int buttons = XGetPointerMapping(d, map, 32);
  const std::string line =
      buttons >= 9 ? "X11 pointer has " + std::to_string(buttons) + " buttons, side buttons supported"
                   : "X11 pointer has only " + std::to_string(buttons) +
                         " buttons (need 9); back/forward side buttons may not work until a device with more "
                         "buttons is added";
  EXPECT_EQ(logs.count(line), 1u) << buttons;

  // A display that is not there: no context, no libxdo, and the injection is inert.
  const std::string saved = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":65000", 1);
  logs.clear();
  {
    Marlow m = Marlow::create();
    m.is_x11 = true;
    EXPECT_EQ(m.key_context(), nullptr);
    EXPECT_EQ(m.xdo(), nullptr);
    m.key_click(NamedKey::Return);
    m.mouse_click(MouseButton::Left);
    EXPECT_FALSE(m.get_key_state(NamedKey::Shift));
  }
  ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(logs.count("Failed to create xdo context, xdo functions will be disabled"), 1u);
  EXPECT_EQ(until_marker(), Events{});
}

TEST_F(WithLibxdo, PointerMovesAndButtons) {
  Marlow m = Marlow::assemble(nullptr, xdo_stub::xdo_new(nullptr), true);
  m.mouse_move_to(200, 300);
  int x = -1, y = -1, screen = -1;
  xdo_stub::xdo_get_mouse_location(static_cast<xdo_t*>(m.xdo()), &x, &y, &screen);
  EXPECT_EQ(x, 200);
  EXPECT_EQ(y, 300);
  m.mouse_move_relative(-50, 20);
  xdo_stub::xdo_get_mouse_location(static_cast<xdo_t*>(m.xdo()), &x, &y, &screen);
  EXPECT_EQ(x, 150);
  EXPECT_EQ(y, 320);
  EXPECT_TRUE(m.mouse_down(MouseButton::Left).has_value());
  m.mouse_up(MouseButton::Left);
  m.mouse_click(MouseButton::Back);
  EXPECT_EQ(until_marker(), (Events{"button+1", "button-1", "button+8", "button-8"}));
}

}  // namespace
