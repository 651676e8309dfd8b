#include <fmt/format.h>

#include <array>

#include "marlow/marlow.h"
#include "text/utf8.h"

namespace marlow {
namespace {

struct KeyRow {
  uint8_t keycode;  // 0: none on X11
  std::string_view xdo_name;
};

// In variant order (kNamedKeyNames); keycodes are the Linux input codes plus 8.
constexpr std::array<KeyRow, kNamedKeyCount> kKeys = {{
    {64, "Alt"},
    {22, "BackSpace"},
    {66, "Caps_Lock"},
    {133, "Super"},
    {37, "Control"},
    {119, "Delete"},
    {116, "Down"},
    {115, "End"},
    {9, "Escape"},
    {67, "F1"},
    {76, "F10"},
    {95, "F11"},
    {96, "F12"},
    {68, "F2"},
    {69, "F3"},
    {70, "F4"},
    {71, "F5"},
    {72, "F6"},
    {73, "F7"},
    {74, "F8"},
    {75, "F9"},
    {110, "Home"},
    {113, "Left"},
    {133, "Super"},
    {0, "Option"},
    {117, "Page_Down"},
    {112, "Page_Up"},
    {36, "Return"},
    {114, "Right"},
    {50, "Shift"},
    {65, "space"},
    {133, "Super"},
    {23, "Tab"},
    {111, "Up"},
    {133, "Super"},
    // The keypad digits press the main-row digits and name them as Unicode keysyms.
    {19, "U30"},
    {10, "U31"},
    {11, "U32"},
    {12, "U33"},
    {13, "U34"},
    {14, "U35"},
    {15, "U36"},
    {16, "U37"},
    {17, "U38"},
    {18, "U39"},
    {0, "Cancel"},
    {8, "Clear"},
    {127, "Pause"},
    {0, "Kana"},
    {0, "Hangul"},
    {0, ""},
    {0, ""},
    {0, "Hanja"},
    {0, "Kanji"},
    {0, ""},
    {0, "Select"},
    {218, "Print"},
    {0, "Execute"},
    {107, "3270_PrintScreen"},
    {118, "Insert"},
    {0, "Help"},
    {0, ""},
    {0, "KP_Separator"},
    {0, ""},
    {0, ""},
    {0, ""},
    {78, "Scroll_Lock"},
    {77, "Num_Lock"},
    {133, "Super_R"},
    {135, "Menu"},
    {63, "KP_Multiply"},
    {86, "KP_Add"},
    {82, "KP_Subtract"},
    {91, "U2E"},
    {106, "KP_Divide"},
    {125, "KP_Equal"},
    {104, "KP_Enter"},
    {62, "Shift_R"},
    {105, "Control_R"},
    {108, "Alt_R"},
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
  if (const auto* n = key.named()) return kNamedKeyNames[static_cast<size_t>(*n)];
  return key.layout_char() ? "Layout" : "Raw";
}

std::string key_debug(const Key& key) {
  if (auto c = key.layout_char()) return fmt::format("Layout('{}')", text::utf8_of(*c));
  if (auto code = key.raw_code()) return fmt::format("Raw({})", *code);
  return std::string(key_name(key));
}

std::optional<NamedKey> named_key_from_name(std::string_view name) {
  for (size_t i = 0; i < kNamedKeyNames.size(); ++i) {
    if (kNamedKeyNames[i] == name) return static_cast<NamedKey>(i);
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
