#include <fmt/format.h>

#include <array>

#include "marlow/marlow.h"

namespace marlow {
namespace {

struct KeyRow {
  std::string_view name;
  uint8_t keycode;  // 0: none on X11
  std::string_view xdo_name;
};

// In variant order; keycodes are the Linux input codes plus 8.
constexpr std::array<KeyRow, kNamedKeyCount> kKeys = {{
    {"Alt", 64, "Alt"},
    {"Backspace", 22, "BackSpace"},
    {"CapsLock", 66, "Caps_Lock"},
    {"Command", 133, "Super"},
    {"Control", 37, "Control"},
    {"Delete", 119, "Delete"},
    {"DownArrow", 116, "Down"},
    {"End", 115, "End"},
    {"Escape", 9, "Escape"},
    {"F1", 67, "F1"},
    {"F10", 76, "F10"},
    {"F11", 95, "F11"},
    {"F12", 96, "F12"},
    {"F2", 68, "F2"},
    {"F3", 69, "F3"},
    {"F4", 70, "F4"},
    {"F5", 71, "F5"},
    {"F6", 72, "F6"},
    {"F7", 73, "F7"},
    {"F8", 74, "F8"},
    {"F9", 75, "F9"},
    {"Home", 110, "Home"},
    {"LeftArrow", 113, "Left"},
    {"Meta", 133, "Super"},
    {"Option", 0, "Option"},
    {"PageDown", 117, "Page_Down"},
    {"PageUp", 112, "Page_Up"},
    {"Return", 36, "Return"},
    {"RightArrow", 114, "Right"},
    {"Shift", 50, "Shift"},
    {"Space", 65, "space"},
    {"Super", 133, "Super"},
    {"Tab", 23, "Tab"},
    {"UpArrow", 111, "Up"},
    {"Windows", 133, "Super"},
    // The keypad digits press the main-row digits and name them as Unicode keysyms.
    {"Numpad0", 19, "U30"},
    {"Numpad1", 10, "U31"},
    {"Numpad2", 11, "U32"},
    {"Numpad3", 12, "U33"},
    {"Numpad4", 13, "U34"},
    {"Numpad5", 14, "U35"},
    {"Numpad6", 15, "U36"},
    {"Numpad7", 16, "U37"},
    {"Numpad8", 17, "U38"},
    {"Numpad9", 18, "U39"},
    {"Cancel", 0, "Cancel"},
    {"Clear", 8, "Clear"},
    {"Pause", 127, "Pause"},
    {"Kana", 0, "Kana"},
    {"Hangul", 0, "Hangul"},
    {"Junja", 0, ""},
    {"Final", 0, ""},
    {"Hanja", 0, "Hanja"},
    {"Kanji", 0, "Kanji"},
    {"Convert", 0, ""},
    {"Select", 0, "Select"},
    {"Print", 218, "Print"},
    {"Execute", 0, "Execute"},
    {"Snapshot", 107, "3270_PrintScreen"},
    {"Insert", 118, "Insert"},
    {"Help", 0, "Help"},
    {"Sleep", 0, ""},
    {"Separator", 0, "KP_Separator"},
    {"VolumeUp", 0, ""},
    {"VolumeDown", 0, ""},
    {"Mute", 0, ""},
    {"Scroll", 78, "Scroll_Lock"},
    {"NumLock", 77, "Num_Lock"},
    {"RWin", 133, "Super_R"},
    {"Apps", 135, "Menu"},
    {"Multiply", 63, "KP_Multiply"},
    {"Add", 86, "KP_Add"},
    {"Subtract", 82, "KP_Subtract"},
    {"Decimal", 91, "U2E"},
    {"Divide", 106, "KP_Divide"},
    {"Equals", 125, "KP_Equal"},
    {"NumpadEnter", 104, "KP_Enter"},
    {"RightShift", 62, "Shift_R"},
    {"RightControl", 105, "Control_R"},
    {"RightAlt", 108, "Alt_R"},
}};

struct ButtonRow {
  std::string_view name;
  unsigned x_button;
};
constexpr std::array<ButtonRow, kMouseButtonCount> kButtons = {{
    {"Left", 1},
    {"Middle", 2},
    {"Right", 3},
    {"Back", 8},
    {"Forward", 9},
    {"ScrollUp", 4},
    {"ScrollDown", 5},
    {"ScrollLeft", 6},
    {"ScrollRight", 7},
}};

// UTF-8 of one code point; a value that is not a scalar value comes out as U+FFFD.
std::string utf8(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

}  // namespace

size_t Key::index() const {
  if (const auto* k = std::get_if<NamedKey>(&v_)) return static_cast<size_t>(*k);
  return std::holds_alternative<LayoutKey>(v_) ? kNamedKeyCount : kNamedKeyCount + 1;
}
std::optional<char32_t> Key::layout_char() const {
  if (const auto* k = std::get_if<LayoutKey>(&v_)) return k->ch;
  return std::nullopt;
}
std::optional<uint16_t> Key::raw_code() const {
  if (const auto* k = std::get_if<RawKey>(&v_)) return k->code;
  return std::nullopt;
}

std::string_view key_name(const Key& key) {
  if (const auto* n = key.named()) return kKeys[static_cast<size_t>(*n)].name;
  return key.layout_char() ? "Layout" : "Raw";
}

std::string key_debug(const Key& key) {
  if (auto c = key.layout_char()) return fmt::format("Layout('{}')", utf8(*c));
  if (auto code = key.raw_code()) return fmt::format("Raw({})", *code);
  return std::string(key_name(key));
}

std::optional<NamedKey> named_key_from_name(std::string_view name) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i].name == name) return static_cast<NamedKey>(i);
  }
  return std::nullopt;
}

std::optional<uint8_t> x_keycode(const Key& key) {
  const auto* n = key.named();
  if (!n) return std::nullopt;
  const uint8_t code = kKeys[static_cast<size_t>(*n)].keycode;
  if (code == 0) return std::nullopt;
  return code;
}

std::string xdo_keysym_name(const Key& key) {
  if (const auto* n = key.named()) return std::string(kKeys[static_cast<size_t>(*n)].xdo_name);
  if (auto c = key.layout_char()) return fmt::format("U{:X}", static_cast<uint32_t>(*c));
  return std::to_string(*key.raw_code());
}

unsigned x_button(MouseButton button) { return kButtons[static_cast<size_t>(button)].x_button; }
std::string_view mouse_button_name(MouseButton button) { return kButtons[static_cast<size_t>(button)].name; }
std::optional<MouseButton> mouse_button_from_name(std::string_view name) {
  for (size_t i = 0; i < kButtons.size(); ++i) {
    if (kButtons[i].name == name) return static_cast<MouseButton>(i);
  }
  return std::nullopt;
}

}  // namespace marlow
