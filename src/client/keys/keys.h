#pragma once

// Physical keys and their codes on the peer platforms: X11 key codes (the Linux
// input code plus 8), Windows scan codes (extended keys as 0xE0xx), macOS virtual
// key codes (ANSI and ISO layouts) and Android key codes; and the X11 keysyms that the wire's Legacy mode sends
// as control keys or characters.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "message.wyq.h"

namespace client::keys {

// MacOSIso is the macOS table of an ISO keyboard, whose key left of 1 and key
// right of the left Shift trade codes with the ANSI layout.
enum class KeyTable : uint8_t { X11, Windows, MacOS, MacOSIso, Android };

// One physical key, named by its W3C key-code name; a missing code is -1. The
// USB HID usage (Keyboard/Keypad page, 0 for none) is kept for reference only.
struct KeyRow {
  std::string_view code;
  int32_t x11;
  int32_t windows;
  int32_t macos;
  int32_t android;
  int32_t usb_hid;
};

std::span<const KeyRow> key_rows();

// The peer's table: its platform text lower-cased with all white space removed,
// "windows", "macos" and "android" pick their own, anything else the X11 one
// (the ISO macOS table is the caller's choice: it depends on the local keyboard).
KeyTable key_table_for_platform(std::string_view platform);

// The row of a native code, or of a key-code name.
const KeyRow* key_of_code(KeyTable table, uint32_t code);
const KeyRow* key_of_name(std::string_view code);
// The key's native code in `table`, if the table has one.
std::optional<uint32_t> code_of_key(KeyTable table, const KeyRow& key);

// The Control/Meta swap of a native code: either Control becomes the left Meta,
// either Meta the left Control, other keys stay. A code the table does not know
// comes back unchanged; a key without a code in the table gives 0.
uint32_t swap_ctrl_meta_code(KeyTable table, uint32_t code);

// The Control/Meta swap of a control key; a number that names no control key
// gives Unknown.
message::ControlKey swap_ctrl_meta(message::ControlKey key);

// What a Legacy-mode key event carries for an X11 keysym: a control key, or the
// character (`chr`); none for keysyms that give neither (dead keys, bare
// modifiers the wire has no control key for).
using LegacyKey = std::variant<message::ControlKey, uint32_t>;
std::optional<LegacyKey> legacy_key_of_keysym(uint32_t keysym);

}  // namespace client::keys
