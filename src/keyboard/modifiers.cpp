#include "keyboard/modifiers.h"

#include <array>
#include <mutex>

namespace keyboard {

namespace {

struct HeldModifiers {
  std::mutex mu;
  std::array<bool, 8> pressed{};
};
HeldModifiers& HELD_MODIFIERS() {
  static auto* h = new HeldModifiers;
  return *h;
}

}  // namespace

void set_key_state(Key key, bool pressed) {
  if (key == Key::Other) return;
  auto& h = HELD_MODIFIERS();
  std::lock_guard lock(h.mu);
  h.pressed[static_cast<size_t>(key)] = pressed;
}

ModifierFlags modifiers_state(bool alt, bool ctrl, bool shift, bool command) {
  auto& h = HELD_MODIFIERS();
  std::lock_guard lock(h.mu);
  const auto down = [&](Key k) { return h.pressed[static_cast<size_t>(k)]; };
  return {.alt = alt || down(Key::Alt) || down(Key::AltGr),
          .ctrl = ctrl || down(Key::ControlLeft) || down(Key::ControlRight),
          .shift = shift || down(Key::ShiftLeft) || down(Key::ShiftRight),
          .command = command || down(Key::MetaLeft) || down(Key::MetaRight)};
}

std::vector<message::ControlKey> modifier_numbers(const ModifierFlags& f) {
  std::vector<message::ControlKey> out;
  if (f.alt) out.push_back(message::ControlKey::Alt);
  if (f.shift) out.push_back(message::ControlKey::Shift);
  if (f.ctrl) out.push_back(message::ControlKey::Control);
  if (f.command) out.push_back(message::ControlKey::Meta);
  return out;
}

}  // namespace keyboard
