#pragma once

// The controlling side's record of its own held modifier keys, merged into the
// modifier flags of the mouse events it sends.

#include <cstdint>
#include <vector>

#include "message.wyq.h"

namespace keyboard {

// The keys of the viewer's keyboard events that the record follows.
enum class Key : uint8_t {
  ShiftLeft, ShiftRight, ControlLeft, ControlRight, Alt, AltGr, MetaLeft, MetaRight, Other,
};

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
