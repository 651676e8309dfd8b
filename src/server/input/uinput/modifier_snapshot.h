#pragma once

#include <cstdint>

namespace server::uinput {

// The keyboard state that layout resolution needs, read just before it.
struct ModifierSnapshot {
  bool caps_lock = false;
  bool num_lock = false;
  // 2: none of Control, Alt, Meta is down; else 1 with Shift down, 0 without.
  uint8_t shortcut = 2;
};

}  // namespace server::uinput
