#include "client/keys/keys.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include "base/wire/debug.h"

namespace client::keys {

namespace {

// X11 key codes are the Linux input codes moved up by 8.
constexpr int32_t x(int32_t linux_code) { return linux_code + 8; }
constexpr int32_t kNone = -1;

constexpr std::array kRows = std::to_array<KeyRow>({
    {"Escape", x(KEY_ESC), 0x01, 0x35, 111, 0x29},
    {"Digit1", x(KEY_1), 0x02, 0x12, 8, 0x1E},
    {"Digit2", x(KEY_2), 0x03, 0x13, 9, 0x1F},
    {"Digit3", x(KEY_3), 0x04, 0x14, 10, 0x20},
    {"Digit4", x(KEY_4), 0x05, 0x15, 11, 0x21},
    {"Digit5", x(KEY_5), 0x06, 0x17, 12, 0x22},
    {"Digit6", x(KEY_6), 0x07, 0x16, 13, 0x23},
    {"Digit7", x(KEY_7), 0x08, 0x1A, 14, 0x24},
    {"Digit8", x(KEY_8), 0x09, 0x1C, 15, 0x25},
    {"Digit9", x(KEY_9), 0x0A, 0x19, 16, 0x26},
    {"Digit0", x(KEY_0), 0x0B, 0x1D, 7, 0x27},
    {"Minus", x(KEY_MINUS), 0x0C, 0x1B, 69, 0x2D},
    {"Equal", x(KEY_EQUAL), 0x0D, 0x18, 70, 0x2E},
    {"Backspace", x(KEY_BACKSPACE), 0x0E, 0x33, 67, 0x2A},
    {"Tab", x(KEY_TAB), 0x0F, 0x30, 61, 0x2B},
    {"KeyQ", x(KEY_Q), 0x10, 0x0C, 45, 0x14},
    {"KeyW", x(KEY_W), 0x11, 0x0D, 51, 0x1A},
    {"KeyE", x(KEY_E), 0x12, 0x0E, 33, 0x08},
    {"KeyR", x(KEY_R), 0x13, 0x0F, 46, 0x15},
    {"KeyT", x(KEY_T), 0x14, 0x11, 48, 0x17},
    {"KeyY", x(KEY_Y), 0x15, 0x10, 53, 0x1C},
    {"KeyU", x(KEY_U), 0x16, 0x20, 49, 0x18},
    {"KeyI", x(KEY_I), 0x17, 0x22, 37, 0x0C},
    {"KeyO", x(KEY_O), 0x18, 0x1F, 43, 0x12},
    {"KeyP", x(KEY_P), 0x19, 0x23, 44, 0x13},
    {"BracketLeft", x(KEY_LEFTBRACE), 0x1A, 0x21, 71, 0x2F},
    {"BracketRight", x(KEY_RIGHTBRACE), 0x1B, 0x1E, 72, 0x30},
    {"Enter", x(KEY_ENTER), 0x1C, 0x24, 66, 0x28},
    {"ControlLeft", x(KEY_LEFTCTRL), 0x1D, 0x3B, 113, 0xE0},
    {"KeyA", x(KEY_A), 0x1E, 0x00, 29, 0x04},
    {"KeyS", x(KEY_S), 0x1F, 0x01, 47, 0x16},
    {"KeyD", x(KEY_D), 0x20, 0x02, 32, 0x07},
    {"KeyF", x(KEY_F), 0x21, 0x03, 34, 0x09},
    {"KeyG", x(KEY_G), 0x22, 0x05, 35, 0x0A},
    {"KeyH", x(KEY_H), 0x23, 0x04, 36, 0x0B},
    {"KeyJ", x(KEY_J), 0x24, 0x26, 38, 0x0D},
    {"KeyK", x(KEY_K), 0x25, 0x28, 39, 0x0E},
    {"KeyL", x(KEY_L), 0x26, 0x25, 40, 0x0F},
    {"Semicolon", x(KEY_SEMICOLON), 0x27, 0x29, 74, 0x33},
    {"Quote", x(KEY_APOSTROPHE), 0x28, 0x27, 75, 0x34},
    {"Backquote", x(KEY_GRAVE), 0x29, 0x32, 68, 0x35},
    {"ShiftLeft", x(KEY_LEFTSHIFT), 0x2A, 0x38, 59, 0xE1},
    {"Backslash", x(KEY_BACKSLASH), 0x2B, 0x2A, 73, 0x31},
    {"KeyZ", x(KEY_Z), 0x2C, 0x06, 54, 0x1D},
    {"KeyX", x(KEY_X), 0x2D, 0x07, 52, 0x1B},
    {"KeyC", x(KEY_C), 0x2E, 0x08, 31, 0x06},
    {"KeyV", x(KEY_V), 0x2F, 0x09, 50, 0x19},
    {"KeyB", x(KEY_B), 0x30, 0x0B, 30, 0x05},
    {"KeyN", x(KEY_N), 0x31, 0x2D, 42, 0x11},
    {"KeyM", x(KEY_M), 0x32, 0x2E, 41, 0x10},
    {"Comma", x(KEY_COMMA), 0x33, 0x2B, 55, 0x36},
    {"Period", x(KEY_DOT), 0x34, 0x2F, 56, 0x37},
    {"Slash", x(KEY_SLASH), 0x35, 0x2C, 76, 0x38},
    {"ShiftRight", x(KEY_RIGHTSHIFT), 0x36, 0x3C, 60, 0xE5},
    {"NumpadMultiply", x(KEY_KPASTERISK), 0x37, 0x43, 155, 0x55},
    {"AltLeft", x(KEY_LEFTALT), 0x38, 0x3A, 57, 0xE2},
    {"Space", x(KEY_SPACE), 0x39, 0x31, 62, 0x2C},
    {"CapsLock", x(KEY_CAPSLOCK), 0x3A, 0x39, 115, 0x39},
    {"F1", x(KEY_F1), 0x3B, 0x7A, 131, 0x3A},
    {"F2", x(KEY_F2), 0x3C, 0x78, 132, 0x3B},
    {"F3", x(KEY_F3), 0x3D, 0x63, 133, 0x3C},
    {"F4", x(KEY_F4), 0x3E, 0x76, 134, 0x3D},
    {"F5", x(KEY_F5), 0x3F, 0x60, 135, 0x3E},
    {"F6", x(KEY_F6), 0x40, 0x61, 136, 0x3F},
    {"F7", x(KEY_F7), 0x41, 0x62, 137, 0x40},
    {"F8", x(KEY_F8), 0x42, 0x64, 138, 0x41},
    {"F9", x(KEY_F9), 0x43, 0x65, 139, 0x42},
    {"F10", x(KEY_F10), 0x44, 0x6D, 140, 0x43},
    // The keypad's Clear key of a Mac keyboard sits where Num Lock is.
    {"NumLock", x(KEY_NUMLOCK), 0x45, 0x47, 143, 0x53},
    {"ScrollLock", x(KEY_SCROLLLOCK), 0x46, kNone, 116, 0x47},
    {"Numpad7", x(KEY_KP7), 0x47, 0x59, 151, 0x5F},
    {"Numpad8", x(KEY_KP8), 0x48, 0x5B, 152, 0x60},
    {"Numpad9", x(KEY_KP9), 0x49, 0x5C, 153, 0x61},
    {"NumpadSubtract", x(KEY_KPMINUS), 0x4A, 0x4E, 156, 0x56},
    {"Numpad4", x(KEY_KP4), 0x4B, 0x56, 148, 0x5C},
    {"Numpad5", x(KEY_KP5), 0x4C, 0x57, 149, 0x5D},
    {"Numpad6", x(KEY_KP6), 0x4D, 0x58, 150, 0x5E},
    {"NumpadAdd", x(KEY_KPPLUS), 0x4E, 0x45, 157, 0x57},
    {"Numpad1", x(KEY_KP1), 0x4F, 0x53, 145, 0x59},
    {"Numpad2", x(KEY_KP2), 0x50, 0x54, 146, 0x5A},
    {"Numpad3", x(KEY_KP3), 0x51, 0x55, 147, 0x5B},
    {"Numpad0", x(KEY_KP0), 0x52, 0x52, 144, 0x62},
    {"NumpadDecimal", x(KEY_KPDOT), 0x53, 0x41, 158, 0x63},
    {"IntlBackslash", x(KEY_102ND), 0x56, 0x0A, kNone, 0x64},
    {"F11", x(KEY_F11), 0x57, 0x67, 141, 0x44},
    {"F12", x(KEY_F12), 0x58, 0x6F, 142, 0x45},
    {"NumpadEqual", x(KEY_KPEQUAL), 0x59, 0x51, 161, 0x67},
    {"F13", x(KEY_F13), 0x64, 0x69, kNone, 0x68},
    {"F14", x(KEY_F14), 0x65, 0x6B, kNone, 0x69},
    {"F15", x(KEY_F15), 0x66, 0x71, kNone, 0x6A},
    {"F16", x(KEY_F16), 0x67, 0x6A, kNone, 0x6B},
    {"F17", x(KEY_F17), 0x68, 0x40, kNone, 0x6C},
    {"F18", x(KEY_F18), 0x69, 0x4F, kNone, 0x6D},
    {"F19", x(KEY_F19), 0x6A, 0x50, kNone, 0x6E},
    {"F20", x(KEY_F20), 0x6B, 0x5A, kNone, 0x6F},
    {"F21", x(KEY_F21), 0x6C, kNone, kNone, 0x70},
    {"F22", x(KEY_F22), 0x6D, kNone, kNone, 0x71},
    {"F23", x(KEY_F23), 0x6E, kNone, kNone, 0x72},
    {"F24", x(KEY_F24), 0x76, kNone, kNone, 0x73},
    {"IntlRo", x(KEY_RO), 0x73, 0x5E, 217, 0x87},
    {"IntlYen", x(KEY_YEN), 0x7D, 0x5D, 216, 0x89},
    {"NumpadComma", x(KEY_KPCOMMA), 0x7E, 0x5F, 159, 0x85},
    {"NumpadEnter", x(KEY_KPENTER), 0xE01C, 0x4C, 160, 0x58},
    {"ControlRight", x(KEY_RIGHTCTRL), 0xE01D, 0x3E, 114, 0xE4},
    {"AudioVolumeMute", x(KEY_MUTE), 0xE020, 0x4A, 164, 0x7F},
    {"AudioVolumeDown", x(KEY_VOLUMEDOWN), 0xE02E, 0x49, 25, 0x81},
    {"AudioVolumeUp", x(KEY_VOLUMEUP), 0xE030, 0x48, 24, 0x80},
    {"NumpadDivide", x(KEY_KPSLASH), 0xE035, 0x4B, 154, 0x54},
    {"PrintScreen", x(KEY_SYSRQ), 0xE037, kNone, 120, 0x46},
    {"AltRight", x(KEY_RIGHTALT), 0xE038, 0x3D, 58, 0xE6},
    // A Mac keyboard's Help key sits where Insert is.
    {"Insert", x(KEY_INSERT), 0xE052, 0x72, 124, 0x49},
    {"Home", x(KEY_HOME), 0xE047, 0x73, 122, 0x4A},
    {"ArrowUp", x(KEY_UP), 0xE048, 0x7E, 19, 0x52},
    {"PageUp", x(KEY_PAGEUP), 0xE049, 0x74, 92, 0x4B},
    {"ArrowLeft", x(KEY_LEFT), 0xE04B, 0x7B, 21, 0x50},
    {"ArrowRight", x(KEY_RIGHT), 0xE04D, 0x7C, 22, 0x4F},
    {"End", x(KEY_END), 0xE04F, 0x77, 123, 0x4D},
    {"ArrowDown", x(KEY_DOWN), 0xE050, 0x7D, 20, 0x51},
    {"PageDown", x(KEY_PAGEDOWN), 0xE051, 0x79, 93, 0x4E},
    {"Delete", x(KEY_DELETE), 0xE053, 0x75, 112, 0x4C},
    {"MetaLeft", x(KEY_LEFTMETA), 0xE05B, 0x37, 117, 0xE3},
    {"MetaRight", x(KEY_RIGHTMETA), 0xE05C, 0x36, 118, 0xE7},
    {"ContextMenu", x(KEY_COMPOSE), 0xE05D, 0x6E, 82, 0x65},
    {"Power", x(KEY_POWER), 0xE05E, kNone, 26, 0x66},
    {"Sleep", x(KEY_SLEEP), 0xE05F, kNone, 223, 0x00},
    // Pause is a two-part sequence in scan codes, so it has none of its own there.
    {"Pause", x(KEY_PAUSE), kNone, kNone, 121, 0x48},
    {"Fn", x(KEY_FN), kNone, 0x3F, 119, 0x00},
    {"Convert", x(KEY_HENKAN), 0x79, 0x68, 214, 0x8A},
    {"NonConvert", x(KEY_MUHENKAN), 0x7B, 0x66, 213, 0x8B},
    {"KanaMode", x(KEY_KATAKANAHIRAGANA), 0x70, kNone, 215, 0x00},
    {"Lang1", x(KEY_HANGEUL), 0xF2, kNone, kNone, 0x90},
    {"Lang2", x(KEY_HANJA), 0xF1, kNone, kNone, 0x91},
    {"Lang3", x(KEY_KATAKANA), 0x78, kNone, kNone, 0x92},
    {"Lang4", x(KEY_HIRAGANA), 0x77, kNone, kNone, 0x93},
    {"Lang5", x(KEY_ZENKAKUHANKAKU), kNone, kNone, 211, 0x94},
});

int32_t code_in(KeyTable table, const KeyRow& row) {
  switch (table) {
    case KeyTable::Windows: return row.windows;
    case KeyTable::MacOS: return row.macos;
    case KeyTable::MacOSIso:
      if (row.code == "Backquote") return 0x0A;
      if (row.code == "IntlBackslash") return 0x32;
      return row.macos;
    case KeyTable::Android: return row.android;
    case KeyTable::X11: break;
  }
  return row.x11;
}

struct KeysymKey {
  uint32_t keysym;
  message::ControlKey key;
};

constexpr std::array kKeysyms = std::to_array<KeysymKey>({
    {XKB_KEY_Alt_L, message::ControlKey::Alt},
    {XKB_KEY_Alt_R, message::ControlKey::RAlt},
    {XKB_KEY_ISO_Level3_Shift, message::ControlKey::RAlt},
    {XKB_KEY_BackSpace, message::ControlKey::Backspace},
    {XKB_KEY_Caps_Lock, message::ControlKey::CapsLock},
    {XKB_KEY_Control_L, message::ControlKey::Control},
    {XKB_KEY_Control_R, message::ControlKey::RControl},
    {XKB_KEY_Delete, message::ControlKey::Delete},
    {XKB_KEY_Down, message::ControlKey::DownArrow},
    {XKB_KEY_End, message::ControlKey::End},
    {XKB_KEY_Escape, message::ControlKey::Escape},
    {XKB_KEY_F1, message::ControlKey::F1},
    {XKB_KEY_F2, message::ControlKey::F2},
    {XKB_KEY_F3, message::ControlKey::F3},
    {XKB_KEY_F4, message::ControlKey::F4},
    {XKB_KEY_F5, message::ControlKey::F5},
    {XKB_KEY_F6, message::ControlKey::F6},
    {XKB_KEY_F7, message::ControlKey::F7},
    {XKB_KEY_F8, message::ControlKey::F8},
    {XKB_KEY_F9, message::ControlKey::F9},
    {XKB_KEY_F10, message::ControlKey::F10},
    {XKB_KEY_F11, message::ControlKey::F11},
    {XKB_KEY_F12, message::ControlKey::F12},
    {XKB_KEY_Home, message::ControlKey::Home},
    {XKB_KEY_Left, message::ControlKey::LeftArrow},
    {XKB_KEY_Super_L, message::ControlKey::Meta},
    {XKB_KEY_Meta_L, message::ControlKey::Meta},
    {XKB_KEY_Super_R, message::ControlKey::RWin},
    {XKB_KEY_Meta_R, message::ControlKey::RWin},
    {XKB_KEY_Page_Down, message::ControlKey::PageDown},
    {XKB_KEY_Page_Up, message::ControlKey::PageUp},
    {XKB_KEY_Return, message::ControlKey::Return},
    {XKB_KEY_Right, message::ControlKey::RightArrow},
    {XKB_KEY_Shift_L, message::ControlKey::Shift},
    {XKB_KEY_Shift_R, message::ControlKey::RShift},
    {XKB_KEY_space, message::ControlKey::Space},
    {XKB_KEY_Tab, message::ControlKey::Tab},
    {XKB_KEY_ISO_Left_Tab, message::ControlKey::Tab},
    {XKB_KEY_Up, message::ControlKey::UpArrow},
    {XKB_KEY_KP_0, message::ControlKey::Numpad0},
    {XKB_KEY_KP_1, message::ControlKey::Numpad1},
    {XKB_KEY_KP_2, message::ControlKey::Numpad2},
    {XKB_KEY_KP_3, message::ControlKey::Numpad3},
    {XKB_KEY_KP_4, message::ControlKey::Numpad4},
    {XKB_KEY_KP_5, message::ControlKey::Numpad5},
    {XKB_KEY_KP_6, message::ControlKey::Numpad6},
    {XKB_KEY_KP_7, message::ControlKey::Numpad7},
    {XKB_KEY_KP_8, message::ControlKey::Numpad8},
    {XKB_KEY_KP_9, message::ControlKey::Numpad9},
    {XKB_KEY_Cancel, message::ControlKey::Cancel},
    {XKB_KEY_Clear, message::ControlKey::Clear},
    {XKB_KEY_Menu, message::ControlKey::Apps},
    {XKB_KEY_Pause, message::ControlKey::Pause},
    {XKB_KEY_Kana_Lock, message::ControlKey::Kana},
    {XKB_KEY_Hangul, message::ControlKey::Hangul},
    {XKB_KEY_Hangul_Hanja, message::ControlKey::Hanja},
    {XKB_KEY_Kanji, message::ControlKey::Kanji},
    {XKB_KEY_Select, message::ControlKey::Select},
    {XKB_KEY_Print, message::ControlKey::Snapshot},
    {XKB_KEY_Execute, message::ControlKey::Execute},
    {XKB_KEY_Insert, message::ControlKey::Insert},
    {XKB_KEY_Help, message::ControlKey::Help},
    {XKB_KEY_Scroll_Lock, message::ControlKey::Scroll},
    {XKB_KEY_Num_Lock, message::ControlKey::NumLock},
    {XKB_KEY_KP_Multiply, message::ControlKey::Multiply},
    {XKB_KEY_KP_Add, message::ControlKey::Add},
    {XKB_KEY_KP_Subtract, message::ControlKey::Subtract},
    {XKB_KEY_KP_Decimal, message::ControlKey::Decimal},
    {XKB_KEY_KP_Divide, message::ControlKey::Divide},
    {XKB_KEY_KP_Equal, message::ControlKey::Equals},
    {XKB_KEY_KP_Enter, message::ControlKey::NumpadEnter},
    {XKB_KEY_KP_Separator, message::ControlKey::Separator},
    {XKB_KEY_XF86AudioMute, message::ControlKey::VolumeMute},
    {XKB_KEY_XF86AudioRaiseVolume, message::ControlKey::VolumeUp},
    {XKB_KEY_XF86AudioLowerVolume, message::ControlKey::VolumeDown},
    {XKB_KEY_XF86PowerOff, message::ControlKey::Power},
    {XKB_KEY_XF86Sleep, message::ControlKey::Sleep},
});

}  // namespace

std::span<const KeyRow> key_rows() { return kRows; }

KeyTable key_table_for_platform(std::string_view platform) {
  std::string folded;
  for (unsigned char c : platform) {
    if (std::isspace(c) == 0) folded.push_back(static_cast<char>(std::tolower(c)));
  }
  if (folded == "windows") return KeyTable::Windows;
  if (folded == "macos") return KeyTable::MacOS;
  if (folded == "android") return KeyTable::Android;
  return KeyTable::X11;
}

const KeyRow* key_of_code(KeyTable table, uint32_t code) {
  for (const auto& row : kRows) {
    const int32_t c = code_in(table, row);
    if (c >= 0 && static_cast<uint32_t>(c) == code) return &row;
  }
  return nullptr;
}

const KeyRow* key_of_name(std::string_view code) {
  for (const auto& row : kRows)
    if (row.code == code) return &row;
  return nullptr;
}

std::optional<uint32_t> code_of_key(KeyTable table, const KeyRow& key) {
  const int32_t c = code_in(table, key);
  if (c < 0) return std::nullopt;
  return static_cast<uint32_t>(c);
}

uint32_t swap_ctrl_meta_code(KeyTable table, uint32_t code) {
  const KeyRow* key = key_of_code(table, code);
  if (key == nullptr) return code;
  const KeyRow* image = key;
  if (key->code == "ControlLeft" || key->code == "ControlRight") {
    image = key_of_name("MetaLeft");
  } else if (key->code == "MetaLeft" || key->code == "MetaRight") {
    image = key_of_name("ControlLeft");
  }
  return code_of_key(table, *image).value_or(0);
}

message::ControlKey swap_ctrl_meta(message::ControlKey key) {
  if (!base::wire::enum_from_i32<message::ControlKey>(static_cast<int32_t>(key))) return message::ControlKey::Unknown;
  switch (key) {
    case message::ControlKey::Control:
    case message::ControlKey::RControl: return message::ControlKey::Meta;
    case message::ControlKey::Meta:
    case message::ControlKey::RWin: return message::ControlKey::Control;
    default: return key;
  }
}

std::optional<LegacyKey> legacy_key_of_keysym(uint32_t keysym) {
  for (const auto& k : kKeysyms)
    if (k.keysym == keysym) return LegacyKey{k.key};
  const uint32_t ch = xkb_keysym_to_utf32(keysym);
  if (ch == 0) return std::nullopt;
  return LegacyKey{ch};
}

}  // namespace client::keys
