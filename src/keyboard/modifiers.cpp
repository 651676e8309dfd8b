#include "keyboard/modifiers.h"

#include <shared_mutex>
#include <utility>

#include "channel/slot.h"

namespace keyboard {

namespace {

channel::Slot<std::string>& KEYBOARD_TYPE() {
  static auto* t = new channel::Slot<std::string>;
  return *t;
}

}  // namespace

Key tracked_key(std::string_view code) {
  static constexpr std::pair<std::string_view, Key> kTracked[] = {
      {"ShiftLeft", Key::ShiftLeft},       {"ShiftRight", Key::ShiftRight}, {"ControlLeft", Key::ControlLeft},
      {"ControlRight", Key::ControlRight}, {"AltLeft", Key::Alt},           {"AltRight", Key::AltGr},
      {"MetaLeft", Key::MetaLeft},         {"MetaRight", Key::MetaRight},
  };
  for (const auto& [name, key] : kTracked)
    if (name == code) return key;
  return Key::Other;
}

TrackedModifiers& TRACKED_MODIFIERS() {
  static auto* t = new TrackedModifiers;
  return *t;
}

PressedKeys& PRESSED_KEYS() {
  static auto* p = new PressedKeys;
  return *p;
}

std::string keyboard_type() { return KEYBOARD_TYPE().get(); }

void set_keyboard_type(std::string type) { KEYBOARD_TYPE().set(std::move(type)); }

void set_key_state(Key key, bool pressed) {
  if (key == Key::Other) return;
  auto& h = TRACKED_MODIFIERS();
  std::lock_guard lock(h.mu);
  h.down[static_cast<size_t>(key)] = pressed;
}

ModifierFlags modifiers_state(bool alt, bool ctrl, bool shift, bool command) {
  auto& h = TRACKED_MODIFIERS();
  std::lock_guard lock(h.mu);
  const auto down = [&](Key k) { return h.down[static_cast<size_t>(k)]; };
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
