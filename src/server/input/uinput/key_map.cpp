#include "server/input/uinput/key_map.h"

#include <fmt/format.h>

#include "server/input/uinput/key_codes.h"
#include "wyq_common/log.h"

namespace server::uinput {
namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::uinput::service";

using marlow::NamedKey;

struct CodeName {
  uint16_t code;
  const char* name;
};
constexpr CodeName kNames[] = {
    {1, "KEY_ESC"}, {2, "KEY_1"}, {3, "KEY_2"}, {4, "KEY_3"}, {5, "KEY_4"}, {6, "KEY_5"},
    {7, "KEY_6"}, {8, "KEY_7"}, {9, "KEY_8"}, {10, "KEY_9"}, {11, "KEY_0"}, {12, "KEY_MINUS"},
    {13, "KEY_EQUAL"}, {14, "KEY_BACKSPACE"}, {15, "KEY_TAB"}, {16, "KEY_Q"}, {17, "KEY_W"},
    {18, "KEY_E"}, {19, "KEY_R"}, {20, "KEY_T"}, {21, "KEY_Y"}, {22, "KEY_U"}, {23, "KEY_I"},
    {24, "KEY_O"}, {25, "KEY_P"}, {26, "KEY_LEFTBRACE"}, {27, "KEY_RIGHTBRACE"}, {28, "KEY_ENTER"},
    {29, "KEY_LEFTCTRL"}, {30, "KEY_A"}, {31, "KEY_S"}, {32, "KEY_D"}, {33, "KEY_F"}, {34, "KEY_G"},
    {35, "KEY_H"}, {36, "KEY_J"}, {37, "KEY_K"}, {38, "KEY_L"}, {39, "KEY_SEMICOLON"},
    {40, "KEY_APOSTROPHE"}, {41, "KEY_GRAVE"}, {42, "KEY_LEFTSHIFT"}, {43, "KEY_BACKSLASH"},
    {44, "KEY_Z"}, {45, "KEY_X"}, {46, "KEY_C"}, {47, "KEY_V"}, {48, "KEY_B"}, {49, "KEY_N"},
    {50, "KEY_M"}, {51, "KEY_COMMA"}, {52, "KEY_DOT"}, {53, "KEY_SLASH"}, {54, "KEY_RIGHTSHIFT"},
    {55, "KEY_KPASTERISK"}, {56, "KEY_LEFTALT"}, {57, "KEY_SPACE"}, {58, "KEY_CAPSLOCK"},
    {59, "KEY_F1"}, {60, "KEY_F2"}, {61, "KEY_F3"}, {62, "KEY_F4"}, {63, "KEY_F5"}, {64, "KEY_F6"},
    {65, "KEY_F7"}, {66, "KEY_F8"}, {67, "KEY_F9"}, {68, "KEY_F10"}, {69, "KEY_NUMLOCK"},
    {70, "KEY_SCROLLLOCK"}, {71, "KEY_KP7"}, {72, "KEY_KP8"}, {73, "KEY_KP9"}, {74, "KEY_KPMINUS"},
    {75, "KEY_KP4"}, {76, "KEY_KP5"}, {77, "KEY_KP6"}, {78, "KEY_KPPLUS"}, {79, "KEY_KP1"},
    {80, "KEY_KP2"}, {81, "KEY_KP3"}, {82, "KEY_KP0"}, {83, "KEY_KPDOT"}, {87, "KEY_F11"},
    {88, "KEY_F12"}, {90, "KEY_KATAKANA"}, {96, "KEY_KPENTER"}, {97, "KEY_RIGHTCTRL"},
    {98, "KEY_KPSLASH"}, {99, "KEY_SYSRQ"}, {100, "KEY_RIGHTALT"}, {102, "KEY_HOME"},
    {103, "KEY_UP"}, {104, "KEY_PAGEUP"}, {105, "KEY_LEFT"}, {106, "KEY_RIGHT"}, {107, "KEY_END"},
    {108, "KEY_DOWN"}, {109, "KEY_PAGEDOWN"}, {110, "KEY_INSERT"}, {111, "KEY_DELETE"},
    {117, "KEY_KPEQUAL"}, {119, "KEY_PAUSE"}, {121, "KEY_KPCOMMA"}, {122, "KEY_HANGEUL"},
    {123, "KEY_HANJA"}, {125, "KEY_LEFTMETA"}, {126, "KEY_RIGHTMETA"}, {127, "KEY_COMPOSE"},
    {138, "KEY_HELP"}, {142, "KEY_SLEEP"}, {210, "KEY_PRINT"}, {223, "KEY_CANCEL"},
    {353, "KEY_SELECT"}, {355, "KEY_CLEAR"}, {357, "KEY_OPTION"},
};

std::unordered_map<NamedKey, uint16_t> build_key_map() {
  std::unordered_map<NamedKey, uint16_t> m = {
      {NamedKey::Alt, 56}, {NamedKey::Backspace, 14}, {NamedKey::CapsLock, 58},
      {NamedKey::Control, 29}, {NamedKey::Delete, 111}, {NamedKey::DownArrow, 108},
      {NamedKey::End, 107}, {NamedKey::Escape, 1}, {NamedKey::F11, 87}, {NamedKey::F12, 88},
      {NamedKey::Home, 102}, {NamedKey::LeftArrow, 105}, {NamedKey::Meta, 125},
      {NamedKey::Option, 357}, {NamedKey::PageDown, 109}, {NamedKey::PageUp, 104},
      {NamedKey::Return, 28}, {NamedKey::RightArrow, 106}, {NamedKey::Shift, 42},
      {NamedKey::Space, 57}, {NamedKey::Tab, 15}, {NamedKey::UpArrow, 103},
      {NamedKey::Numpad0, 82}, {NamedKey::Numpad1, 79}, {NamedKey::Numpad2, 80},
      {NamedKey::Numpad3, 81}, {NamedKey::Numpad4, 75}, {NamedKey::Numpad5, 76},
      {NamedKey::Numpad6, 77}, {NamedKey::Numpad7, 71}, {NamedKey::Numpad8, 72},
      {NamedKey::Numpad9, 73}, {NamedKey::Cancel, 223}, {NamedKey::Clear, 355},
      {NamedKey::Pause, 119}, {NamedKey::Kana, 90}, {NamedKey::Hangul, 122},
      {NamedKey::Hanja, 123}, {NamedKey::Select, 353}, {NamedKey::Print, 210},
      {NamedKey::Snapshot, 99}, {NamedKey::Insert, 110}, {NamedKey::Help, 138},
      {NamedKey::Sleep, 142}, {NamedKey::Scroll, 70}, {NamedKey::NumLock, 69},
      {NamedKey::RWin, 126}, {NamedKey::Apps, 127}, {NamedKey::Multiply, 55},
      {NamedKey::Add, 78}, {NamedKey::Subtract, 74}, {NamedKey::Decimal, 121},
      {NamedKey::Divide, 98}, {NamedKey::Equals, 117}, {NamedKey::NumpadEnter, 96},
      {NamedKey::RightAlt, 100}, {NamedKey::RightControl, 97}, {NamedKey::RightShift, 54},
  };
  const NamedKey f1to10[] = {NamedKey::F1, NamedKey::F2, NamedKey::F3, NamedKey::F4, NamedKey::F5,
                             NamedKey::F6, NamedKey::F7, NamedKey::F8, NamedKey::F9, NamedKey::F10};
  for (uint16_t i = 0; i < 10; ++i) m.emplace(f1to10[i], static_cast<uint16_t>(59 + i));
  return m;
}

std::unordered_map<char32_t, MappedKey> build_ascii_map() {
  std::unordered_map<char32_t, MappedKey> m;
  m.emplace(U' ', MappedKey{57, false});
  // Letter keys in the kernel's (QWERTY) order.
  constexpr std::string_view letters = "qwertyuiopasdfghjklzxcvbnm";
  constexpr uint16_t letter_codes[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32,
                                       33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49, 50};
  for (size_t i = 0; i < letters.size(); ++i) {
    const auto c = static_cast<char32_t>(letters[i]);
    m.emplace(c, MappedKey{letter_codes[i], false});
    m.emplace(c - 32, MappedKey{letter_codes[i], true});
  }
  struct Pair {
    uint16_t code;
    char plain;
    char shifted;
  };
  constexpr Pair pairs[] = {
      {2, '1', '!'},  {3, '2', '@'},  {4, '3', '#'},  {5, '4', '$'},  {6, '5', '%'},
      {7, '6', '^'},  {8, '7', '&'},  {9, '8', '*'},  {10, '9', '('}, {11, '0', ')'},
      {12, '-', '_'}, {13, '=', '+'}, {26, '[', '{'}, {27, ']', '}'}, {39, ';', ':'},
      {40, '\'', '"'}, {41, '`', '~'}, {43, '\\', '|'}, {51, ',', '<'}, {52, '.', '>'},
      {53, '/', '?'},
  };
  for (const auto& p : pairs) {
    m.emplace(static_cast<char32_t>(p.plain), MappedKey{p.code, false});
    m.emplace(static_cast<char32_t>(p.shifted), MappedKey{p.code, true});
  }
  return m;
}

}  // namespace

std::string evdev_name(uint16_t linux_code) {
  for (const auto& n : kNames)
    if (n.code == linux_code) return n.name;
  return fmt::format("KEY_{}", linux_code);
}

const std::unordered_map<NamedKey, uint16_t>& KEY_MAP() {
  static const auto map = build_key_map();
  return map;
}

const std::unordered_map<char32_t, MappedKey>& ASCII_KEY_MAP() {
  static const auto map = build_ascii_map();
  return map;
}

wyq_common::Result<MappedKey> map_key(const marlow::Key& key) {
  if (const auto* named = key.named()) {
    const auto& km = KEY_MAP();
    if (auto it = km.find(*named); it != km.end()) {
      WLOG_TRACE("mapkey matched in KEY_MAP, evdev={}", evdev_name(it->second));
      return MappedKey{it->second, false};
    }
  } else if (auto c = key.layout_char()) {
    const auto& am = ASCII_KEY_MAP();
    if (auto it = am.find(*c); it != am.end()) {
      WLOG_TRACE("mapkey Layout matched, evdev={}", evdev_name(it->second.code));
      return it->second;
    }
  }
  // A typed character never reaches a log line through this text.
  const std::string shown = key.layout_char() ? std::string("Layout(<redacted>)") : marlow::key_debug(key);
  return wyq_common::make_error(fmt::format("Failed to map key {}", shown));
}

}  // namespace server::uinput
