#include "pellam_viewer/keys.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "client/keys/keys.h"
#include "keyboard/modifiers.h"
#include "pellam_viewer/slots.h"
#include "wyq_common/log.h"

namespace pellam_viewer {

namespace {

using client::keys::KeyRow;
using client::keys::KeyTable;

constexpr std::string_view kLogTarget = "libtarnovel::pellam_viewer";

// The keys Caps Lock changes: the letter block of a US keyboard.
bool caps_lock_key(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return true;
  for (std::string_view k : {"BracketLeft", "BracketRight", "Semicolon", "Quote", "Comma", "Period"})
    if (code == k) return true;
  return false;
}

// The keys Num Lock changes: the keypad's digits, point and operators.
bool num_lock_key(std::string_view code) {
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') return true;
  for (std::string_view k : {"NumpadDecimal", "NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide"})
    if (code == k) return true;
  return false;
}

// The key's code on the peer; none when the peer's table has no code for it.
std::optional<uint32_t> peer_code(std::string_view platform, const KeyRow* row, uint32_t position) {
  KeyTable table = client::keys::key_table_for_platform(platform);
  if (table == KeyTable::X11) return position;
  if (table == KeyTable::MacOS && keyboard::keyboard_type() == "ISO") table = KeyTable::MacOSIso;
  // A key without an X11 code stands for no key on the other tables either.
  if (row == nullptr) return std::nullopt;
  return client::keys::code_of_key(table, *row);
}

// Keeps the key-state tables and sends; `session` may be null (nothing sent).
void send_key_to(const client::session::Session* session, std::string_view code, bool down, int32_t locks) {
  const KeyRow* row = client::keys::key_of_name(code);
  if (row != nullptr && row->usb_hid == 0) {
    WLOG_DEBUG("pellam viewer: key without usb hid code: {}", code);
    return;
  }
  const uint32_t position = row != nullptr ? static_cast<uint32_t>(row->x11) : 0;

  // The browser repeats the key-down of a held key; for a modifier that is noise.
  const keyboard::Key tracked = keyboard::tracked_key(code);
  auto& mods = keyboard::TRACKED_MODIFIERS();
  if (tracked != keyboard::Key::Other) {
    std::lock_guard lock(mods.mu);
    if (down && mods.down[static_cast<size_t>(tracked)]) return;
  }
  const std::string platform = session != nullptr ? session->peer_platform() : std::string();
  keyboard::set_key_state(tracked, down);
  keyboard::PRESSED_KEYS().with([&](keyboard::PressedKeyMap& keys) {
    if (down) {
      keys.insert_or_assign(std::string(code), keyboard::PressedKey{std::chrono::system_clock::now(), position});
    } else if (auto it = keys.find(code); it != keys.end()) {
      keys.erase(it);
    }
  });

  if (session == nullptr) return;
  const auto chr = peer_code(platform, row, position);
  if (!chr) return;
  message::KeyEvent event;
  event.down = down;
  event.press = false;
  event.set_chr(*chr);
  event.mode = message::KeyboardMode::Map;
  if ((locks & kCapsLockOn) != 0 && caps_lock_key(code)) event.modifiers.push_back(message::ControlKey::CapsLock);
  if ((locks & kNumLockOn) != 0 && num_lock_key(code)) event.modifiers.push_back(message::ControlKey::NumLock);
  session->send_control_key(std::move(event));
}

}  // namespace

void send_key(std::string_view code, bool down, int32_t locks) {
  const auto session = SCREEN_SESSION().get();
  send_key_to(session ? &*session : nullptr, code, down, locks);
}

void send_key(const client::session::Session& session, std::string_view code, bool down, int32_t locks) {
  send_key_to(&session, code, down, locks);
}

}  // namespace pellam_viewer
