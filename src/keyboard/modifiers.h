#pragma once

// The controlling side's record of its own keys: the held modifier keys, merged
// into the modifier flags of the mouse events it sends; the keys held down; and
// the local keyboard's layout type. Each table has its own mutex and no function
// here holds two at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "channel/slot.h"
#include "message.wyq.h"

namespace keyboard {

// The keys of the viewer's keyboard events that the record follows.
enum class Key : uint8_t {
  ShiftLeft, ShiftRight, ControlLeft, ControlRight, Alt, AltGr, MetaLeft, MetaRight, Other,
};

// The tracked modifier a W3C key-code name stands for; Other for the rest.
Key tracked_key(std::string_view code);

// Down flags of the eight tracked modifiers, indexed by `Key`.
struct TrackedModifiers {
  std::mutex mu;
  std::array<bool, 8> down{};
};
TrackedModifiers& TRACKED_MODIFIERS();

// The keys held down, by W3C key-code name: since when, and the X11 key code.
struct PressedKey {
  std::chrono::system_clock::time_point since;
  uint32_t position = 0;
};
using PressedKeyMap = std::map<std::string, PressedKey, std::less<>>;
using PressedKeys = channel::Slot<PressedKeyMap>;
PressedKeys& PRESSED_KEYS();

// The local keyboard's layout type ("ISO" picks the ISO table for macOS peers);
// empty unless set.
std::string keyboard_type();
void set_keyboard_type(std::string type);

struct ModifierFlags {
  bool alt = false, ctrl = false, shift = false, command = false;
  bool operator==(const ModifierFlags&) const = default;
};

// Notes a press or release; keys other than the eight are ignored.
void set_key_state(Key key, bool pressed);

// Each flag ORed with the left or right key of its kind being down.
ModifierFlags modifiers_state(bool alt, bool ctrl, bool shift, bool command);

// The modifier list of a mouse event: Alt, Shift, Control, Meta, those set.
std::vector<message::ControlKey> modifier_numbers(const ModifierFlags& flags);

}  // namespace keyboard
