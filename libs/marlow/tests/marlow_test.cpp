#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "marlow/key_context.h"
#include "marlow/leds.h"
#include "marlow/marlow.h"
#include "marlow/recorder.h"
#include "marlow/xdo_ops.h"
#include "wyq_common/log.h"

namespace {

using marlow::Key;
using marlow::Marlow;
using marlow::MouseButton;
using marlow::NamedKey;

TEST(KeyTable, Rows) {
  struct Row {
    Key key;
    size_t index;
    const char* debug;
    int keycode;  // -1: none
    const char* xdo_name;
  };
  const std::vector<Row> rows = {
      {NamedKey::Alt, 0, "Alt", 64, "Alt"},
      {NamedKey::F1, 9, "F1", 67, "F1"},
      {NamedKey::F10, 10, "F10", 76, "F10"},
      {NamedKey::F12, 12, "F12", 96, "F12"},
      {NamedKey::F2, 13, "F2", 68, "F2"},
      {NamedKey::F9, 20, "F9", 75, "F9"},
      {NamedKey::Command, 3, "Command", 133, "Super"},
      {NamedKey::Meta, 23, "Meta", 133, "Super"},
      {NamedKey::Option, 24, "Option", -1, "Option"},
      {NamedKey::Space, 30, "Space", 65, "space"},
      {NamedKey::Windows, 34, "Windows", 133, "Super"},
      {NamedKey::Numpad0, 35, "Numpad0", 19, "U30"},
      {NamedKey::Numpad1, 36, "Numpad1", 10, "U31"},
      {NamedKey::Numpad9, 44, "Numpad9", 18, "U39"},
      {NamedKey::Clear, 46, "Clear", 8, "Clear"},
      {NamedKey::Kana, 48, "Kana", -1, "Kana"},
      {NamedKey::Junja, 50, "Junja", -1, ""},
      {NamedKey::Snapshot, 58, "Snapshot", 107, "3270_PrintScreen"},
      {NamedKey::Mute, 65, "Mute", -1, ""},
      {NamedKey::RWin, 68, "RWin", 133, "Super_R"},
      {NamedKey::Apps, 69, "Apps", 135, "Menu"},
      {NamedKey::Decimal, 73, "Decimal", 91, "U2E"},
      {NamedKey::RightAlt, 79, "RightAlt", 108, "Alt_R"},
      {Key::layout(U'é'), 80, "Layout('é')", -1, "UE9"},
      {Key::layout(U'a'), 80, "Layout('a')", -1, "U61"},
      {Key::layout(U'\U0001F600'), 80, "Layout('😀')", -1, "U1F600"},
      {Key::raw(38), 81, "Raw(38)", -1, "38"},
      {Key::raw(0), 81, "Raw(0)", -1, "0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.debug);
    EXPECT_EQ(r.key.index(), r.index);
    EXPECT_EQ(marlow::key_debug(r.key), r.debug);
    auto code = marlow::x_keycode(r.key);
    EXPECT_EQ(code ? int{*code} : -1, r.keycode);
    EXPECT_EQ(marlow::xdo_keysym_name(r.key), r.xdo_name);
  }
}

TEST(KeyTable, NamesRoundTripAndUnknownNames) {
  for (size_t i = 0; i < marlow::kNamedKeyCount; ++i) {
    const Key k(static_cast<NamedKey>(i));
    const auto name = marlow::key_name(k);
    ASSERT_FALSE(name.empty()) << i;
    EXPECT_EQ(marlow::named_key_from_name(name), static_cast<NamedKey>(i)) << name;
  }
  EXPECT_EQ(marlow::key_name(Key::layout(U'x')), "Layout");
  EXPECT_EQ(marlow::key_name(Key::raw(9)), "Raw");
  for (const char* bad : {"", "Layout", "Raw", "alt", "F13", "Alt "}) {
    EXPECT_EQ(marlow::named_key_from_name(bad), std::nullopt) << bad;
  }
}

TEST(ButtonTable, Rows) {
  const std::vector<std::pair<const char*, unsigned>> rows = {
      {"Left", 1},     {"Middle", 2},     {"Right", 3},      {"Back", 8},           {"Forward", 9},
      {"ScrollUp", 4}, {"ScrollDown", 5}, {"ScrollLeft", 6}, {"ScrollRight", 7},
  };
  ASSERT_EQ(rows.size(), marlow::kMouseButtonCount);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto b = static_cast<MouseButton>(i);
    EXPECT_EQ(marlow::mouse_button_name(b), rows[i].first);
    EXPECT_EQ(marlow::x_button(b), rows[i].second);
    EXPECT_EQ(marlow::mouse_button_from_name(rows[i].first), b);
  }
  EXPECT_EQ(marlow::mouse_button_from_name("left"), std::nullopt);
}

TEST(Leds, BrightnessTexts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1\n", true}, {"1", true},   {"1 \t\n", true}, {"+1", true},  {"0", false},  {"0\n", false},
      {" 1", false}, {"", false},   {"\n", false},    {"2", false},  {"-1", false}, {"01", true},
      {"1x", false}, {"+", false},  {"4294967297", false},
  };
  for (const auto& [text, on] : cases) EXPECT_EQ(marlow::led_on(text), on) << '"' << text << '"';
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/marlow-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  void led(const std::string& name, const std::string& brightness) const {
    std::filesystem::create_directories(path_ / name);
    std::ofstream(path_ / name / "brightness") << brightness;
  }

 private:
  std::filesystem::path path_;
};

// Off X11 without a keyboard back-end the lock states come from the first
// matching LED of any input device.
TEST(Leds, LockStatesOffX11) {
  TempDir dir;
  marlow::set_led_root(dir.path());
  Marlow m = Marlow::detached();
  EXPECT_FALSE(m.get_key_state(NamedKey::CapsLock));  // no LED at all
  dir.led("input7::capslock", "1\n");
  dir.led("input9::capslock", "0\n");
  dir.led("input3::scrolllock", "1\n");
  dir.led("input9::numlock", " 1");
  EXPECT_EQ(marlow::find_led("capslock"), dir.path() / "input7::capslock");
  EXPECT_TRUE(m.get_key_state(NamedKey::CapsLock));
  EXPECT_FALSE(m.get_key_state(NamedKey::NumLock));
  EXPECT_FALSE(m.get_key_state(NamedKey::Scroll));
  EXPECT_FALSE(m.get_key_state(NamedKey::Shift));
  dir.led("input2::numlock", "1");
  EXPECT_TRUE(m.get_key_state(NamedKey::NumLock));
  // A directory without a brightness file is off.
  std::filesystem::create_directories(dir.path() / "input1::capslock");
  EXPECT_FALSE(m.get_key_state(NamedKey::CapsLock));
  marlow::set_led_root("/sys/class/leds");
}

TEST(OffX11, WithoutBackendsWarnsForKeysAndDropsMouse) {
  Marlow m = Marlow::detached();
  wyq_common::log::Capture logs;
  m.key_sequence("secret text");
  EXPECT_TRUE(m.key_down(NamedKey::Return).has_value());
  m.key_up(NamedKey::Return);
  m.key_click(Key::layout(U'q'));
  for (const char* op : {"key_sequence", "key_down", "key_up", "key_click"}) {
    EXPECT_EQ(logs.count(std::string("Marlow::") + op + ": no custom_keyboard set for Wayland!"), 1u) << op;
  }
  EXPECT_EQ(logs.count_containing("secret"), 0u);
  const size_t before = logs.records().size();
  m.mouse_move_to(1, 2);
  m.mouse_move_relative(1, 2);
  EXPECT_TRUE(m.mouse_down(MouseButton::Left).has_value());
  m.mouse_up(MouseButton::Left);
  m.mouse_click(MouseButton::Right);
  m.mouse_scroll_x(3);
  m.mouse_scroll_y(-3);
  EXPECT_EQ(logs.records().size(), before);
}

TEST(OffX11, BackendsGetEveryCallAsItIs) {
  auto log = std::make_shared<marlow::CallLog>();
  Marlow m = Marlow::detached();
  m.set_custom_keyboard(std::make_unique<marlow::RecordingKeyboard>(log));
  m.set_custom_mouse(std::make_unique<marlow::RecordingMouse>(log));
  m.key_sequence("hé");
  (void)m.key_down(Key::raw(38));
  m.key_up(NamedKey::Shift);
  m.key_click(Key::layout(U'é'));
  m.mouse_move_to(-5, 7);
  m.mouse_move_relative(3, -4);
  (void)m.mouse_down(MouseButton::Back);
  m.mouse_up(MouseButton::Back);
  m.mouse_click(MouseButton::Middle);
  m.mouse_scroll_x(0);
  m.mouse_scroll_y(-3);
  EXPECT_EQ(log->take(), (std::vector<std::string>{"key_sequence hé", "key_down Raw(38)", "key_up Shift",
                                                   "key_click Layout('é')", "move_to -5 7", "move_relative 3 -4",
                                                   "down Back", "up Back", "click Middle", "scroll_x 0",
                                                   "scroll_y -3"}));
  auto* kb = static_cast<marlow::RecordingKeyboard*>(m.custom_keyboard());
  kb->down.push_back(NamedKey::CapsLock);
  EXPECT_TRUE(m.get_key_state(NamedKey::CapsLock));
  EXPECT_FALSE(m.get_key_state(NamedKey::NumLock));
  // On X11 the back-ends are ignored.
  m.is_x11 = true;
  m.key_click(NamedKey::Return);
  m.mouse_click(MouseButton::Left);
  EXPECT_TRUE(log->take().empty());
}

// A keyboard that notes its own end in the shared log.
class NamedKeyboard : public marlow::RecordingKeyboard {
 public:
  NamedKeyboard(std::shared_ptr<marlow::CallLog> log, std::string name)
      : RecordingKeyboard(log), log_(std::move(log)), name_(std::move(name)) {}
  ~NamedKeyboard() override { log_->add(name_ + " destroyed"); }
  void key_click(Key key) override { log_->add(name_ + " click " + marlow::key_debug(key)); }

 private:
  std::shared_ptr<marlow::CallLog> log_;
  std::string name_;
};

TEST(OffX11, InstallingABackendDestroysThePreviousOne) {
  auto log = std::make_shared<marlow::CallLog>();
  {
    Marlow m = Marlow::detached();
    m.set_custom_keyboard(std::make_unique<NamedKeyboard>(log, "first"));
    m.key_click(NamedKey::Tab);
    m.set_custom_keyboard(std::make_unique<NamedKeyboard>(log, "second"));
    m.key_click(NamedKey::Tab);
  }
  EXPECT_EQ(log->take(), (std::vector<std::string>{"first click Tab", "first destroyed", "second click Tab",
                                                   "second destroyed"}));
}

// What reaches libxdo, through a recording table.
class XdoCalls : public ::testing::Test {
 protected:
  static inline std::vector<std::string>* calls = nullptr;
  static inline unsigned input_state = 0;

  void SetUp() override {
    calls = &log_;
    auto& ops = marlow::xdo_ops();
    ops.xdo_free = [](xdo*) { calls->push_back("free"); };
    ops.send_keysequence_window_down = [](const xdo*, Window w, const char* s, useconds_t d) {
      calls->push_back("down " + std::string(s) + " w" + std::to_string(w) + " d" + std::to_string(d));
      return 0;
    };
    ops.send_keysequence_window_up = [](const xdo*, Window, const char* s, useconds_t) {
      calls->push_back("up " + std::string(s));
      return 0;
    };
    ops.enter_text_window = [](const xdo*, Window, const char* s, useconds_t) {
      calls->push_back("text " + std::string(s));
      return 0;
    };
    ops.click_window = [](const xdo*, Window, int b) {
      calls->push_back("click " + std::to_string(b));
      return 0;
    };
    ops.mouse_down = [](const xdo*, Window, int b) {
      calls->push_back("mdown " + std::to_string(b));
      return 0;
    };
    ops.mouse_up = [](const xdo*, Window, int b) {
      calls->push_back("mup " + std::to_string(b));
      return 0;
    };
    ops.move_mouse = [](const xdo*, int x, int y, int s) {
      calls->push_back("move " + std::to_string(x) + " " + std::to_string(y) + " s" + std::to_string(s));
      return 0;
    };
    ops.move_mouse_relative = [](const xdo*, int x, int y) {
      calls->push_back("rel " + std::to_string(x) + " " + std::to_string(y));
      return 0;
    };
    ops.get_input_state = [](const xdo*) { return input_state; };
  }
  void TearDown() override { marlow::xdo_ops() = marlow::default_xdo_ops(); }

  // On X11, no key-synthesis context, a stand-in libxdo context.
  Marlow x11_without_context() {
    static int fake_context = 0;
    return Marlow::assemble(nullptr, &fake_context, true);
  }
  std::vector<std::string> log_;
};

TEST_F(XdoCalls, KeysFallBackToKeysymNames) {
  {
    Marlow m = x11_without_context();
    m.key_click(NamedKey::Option);
    (void)m.key_down(Key::layout(U'é'));
    m.key_up(Key::layout(U'é'));
    m.key_click(Key::raw(38));
    m.key_click(NamedKey::Return);  // has a keycode, but there is no context
    m.key_click(NamedKey::Junja);   // empty name: nothing
    m.key_sequence("héllo");
    m.key_sequence(std::string_view("a\0b", 3));  // not typed at all
  }
  EXPECT_EQ(log_, (std::vector<std::string>{"down Option w0 d12000", "up Option", "down UE9 w0 d12000", "up UE9",
                                            "down 38 w0 d12000", "up 38", "down Return w0 d12000", "up Return",
                                            "text héllo", "free"}));
}

TEST_F(XdoCalls, MouseAndScrolling) {
  {
    Marlow m = x11_without_context();
    m.mouse_move_to(100, -20);
    m.mouse_move_relative(-3, 4);
    (void)m.mouse_down(MouseButton::Forward);
    m.mouse_up(MouseButton::Forward);
    m.mouse_click(MouseButton::Back);
    m.mouse_scroll_y(-3);
    m.mouse_scroll_x(0);
    m.mouse_scroll_y(0);
    m.mouse_scroll_y(2);
    m.mouse_scroll_x(-1);
    m.mouse_scroll_x(2);
  }
  EXPECT_EQ(log_, (std::vector<std::string>{"move 100 -20 s0", "rel -3 4", "mdown 9", "mup 9", "click 8", "click 4",
                                            "click 4", "click 4", "click 5", "click 5", "click 6", "click 7",
                                            "click 7", "free"}));
}

TEST_F(XdoCalls, KeyStateMasks) {
  struct Case {
    unsigned mask;
    std::vector<Key> on;
  };
  const std::vector<Key> asked = {NamedKey::Alt,   NamedKey::CapsLock, NamedKey::Control, NamedKey::Meta,
                                  NamedKey::Shift, NamedKey::NumLock,  NamedKey::Super,   NamedKey::Command,
                                  NamedKey::Windows, NamedKey::RWin, NamedKey::RightShift, NamedKey::RightAlt,
                                  NamedKey::RightControl, NamedKey::Scroll, Key::layout(U'a')};
  const std::vector<Case> cases = {
      {0, {}},
      {0x01, {NamedKey::Shift}},
      {0x02, {NamedKey::CapsLock}},
      {0x04, {NamedKey::Control}},
      {0x08, {NamedKey::Alt}},
      {0x10, {NamedKey::NumLock}},
      {0x40, {NamedKey::Meta}},  // Super, Command and Windows never answer
      {0x20 | 0x80 | 0x100, {}},
      {0xff, {NamedKey::Alt, NamedKey::CapsLock, NamedKey::Control, NamedKey::Meta, NamedKey::Shift,
              NamedKey::NumLock}},
  };
  Marlow m = x11_without_context();
  for (const auto& c : cases) {
    input_state = c.mask;
    for (const auto& k : asked) {
      const bool expected = std::find(c.on.begin(), c.on.end(), k) != c.on.end();
      EXPECT_EQ(m.get_key_state(k), expected) << "mask " << c.mask << " " << marlow::key_debug(k);
    }
  }
}

TEST_F(XdoCalls, NothingWithoutLibxdo) {
  Marlow m = Marlow::assemble(nullptr, nullptr, true);
  input_state = 0xff;
  m.key_click(NamedKey::Option);
  m.key_sequence("abc");
  m.mouse_click(MouseButton::Left);
  m.mouse_scroll_y(5);
  m.mouse_move_to(1, 1);
  EXPECT_FALSE(m.get_key_state(NamedKey::Shift));
  EXPECT_TRUE(log_.empty());
}

}  // namespace
