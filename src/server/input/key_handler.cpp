// The keyboard event handler of the input thread.

#include "channel/slot.h"
#include "server/input/key_handler.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "server/input/held_keys.h"
#include "server/input/input_keys.h"
#include "server/input/input_state.h"
#include "server/input/input_paste.h"
#include "text/utf8.h"
#include "wyq_common/log.h"

namespace server::input_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::input_service";

using marlow::Key;
using marlow::NamedKey;
using U = message::KeyEvent::UnionCase;

enum class Align : uint8_t { None, CapsAndNum, CapsOnly };
enum class Setting : uint8_t { X11, WaylandServer, WaylandOther };

Setting current_setting() {
  const auto s = input_setting();
  if (s.on_x11) return Setting::X11;
  return s.server_role ? Setting::WaylandServer : Setting::WaylandOther;
}

bool is_scalar(uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }
bool printable(uint32_t c) { return c >= 0x20 && c <= 0x7E; }

int32_t mode_number(const message::KeyEvent& e) { return static_cast<int32_t>(e.mode); }
bool legacy_like(int32_t mode) { return mode != 1 && mode != 2; }

Align classify(const message::KeyEvent& e) {
  const int32_t mode = mode_number(e);
  switch (e.union_case()) {
    case U::kControlKey: {
      const auto k = static_cast<int32_t>(e.control_key());
      constexpr int32_t kNone[] = {1, 4, 23, 27, 29, 31, 73, 74, 75};
      if (std::find(std::begin(kNone), std::end(kNone), k) != std::end(kNone)) return Align::None;
      if ((k >= 33 && k <= 42) || k == 72) return Align::CapsAndNum;
      return Align::CapsOnly;
    }
    case U::kChr: {
      if (mode != 1 && mode != 2 && mode != 3) return Align::CapsOnly;
      const uint32_t c = e.chr();
      constexpr uint32_t kNone[] = {23, 36, 37, 50, 62, 64, 105, 108, 133, 134};
      if (std::find(std::begin(kNone), std::end(kNone), c) != std::end(kNone)) return Align::None;
      if (c == 63 || (c >= 79 && c <= 91) || c == 106) return Align::CapsAndNum;
      return Align::CapsOnly;
    }
    case U::kUnicode:
    case U::kSeq:
      return Align::CapsOnly;
    default:
      return Align::None;
  }
}

bool waits_for_layout(const message::KeyEvent& e) {
  const int32_t mode = mode_number(e);
  const bool seq_ascii = e.has_seq() && !e.seq().empty() && !has_non_printable_ascii(e.seq());
  switch (mode) {
    case 1: return false;
    case 2: return e.has_seq() && !e.seq().empty();
    case 3: return seq_ascii;
    default:
      if (e.has_chr()) return e.down;
      if (e.has_unicode()) return is_scalar(e.unicode()) && printable(e.unicode());
      return seq_ascii;
  }
}

bool has_modifier(const message::KeyEvent& e, message::ControlKey k) {
  return std::find(e.modifiers.begin(), e.modifiers.end(), k) != e.modifiers.end();
}

char32_t upper(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  return c;
}

std::string describe_mode(const message::KeyEvent& e) {
  switch (mode_number(e)) {
    case 0: return "Legacy";
    case 1: return "Map";
    case 2: return "Translate";
    case 3: return "Auto";
    default: return fmt::format("{}", mode_number(e));
  }
}

void key_code_path(InputState& input, const message::KeyEvent& e, Setting setting) {
  // An event without a key code is dropped: X keycode 0 does not exist.
  if (!e.has_chr()) return;
  const uint32_t code = e.chr();
  if (setting == Setting::X11) {
    if (auto sent = send_raw_key_event(code, e.down); !sent) {
      WLOG_ERROR("Could not send {}", describe_key_event(e));
      if (!e.down) record_pressed_key(input, HeldKey::x_keycode(code), false);
      return;
    }
    record_pressed_key(input, HeldKey::x_keycode(code), e.down);
    return;
  }
  press_raw_key(static_cast<uint16_t>(code & 0xFFFF), e.down);
}

void translate_text(InputState& input, const std::string& text, Setting setting) {
  auto& shared = marlow::shared();
  std::unique_lock lock(shared.mu);
  auto& m = shared.value;
  switch (setting) {
    case Setting::X11:
      release_stray_shift(m);
      type_text(lock, m, text, true);
      return;
    case Setting::WaylandOther:
      release_stray_shift(m);
      type_text(lock, m, text, false);
      return;
    case Setting::WaylandServer:
      if (!any_shortcut_modifier_held(m)) {
        release_stray_shift(m);
        if (!has_non_printable_ascii(text)) {
          type_text(lock, m, text, false);
        } else {
          input_text_via_clipboard_server(input, m, std::string(text::utf8_first_chars(text, kTypedTextCap)));
        }
        return;
      }
      for (char32_t c : text::utf8_code_points(text::utf8_first_chars(text, kTypedTextCap))) {
        if (!printable(static_cast<uint32_t>(c))) {
          WLOG_WARN("Hotkey with non-ASCII character may not work correctly on non-Latin keyboard layouts");
        }
        m.key_click(Key::layout(c));
      }
      return;
  }
}

// Step 8: the peer's modifiers that are not down here yet; the keys pressed.
std::vector<Key> press_peer_modifiers(InputState& input, const message::KeyEvent& e, marlow::Marlow& m) {
  std::vector<Key> pressed;
  std::optional<int32_t> own;
  if (e.has_control_key()) own = static_cast<int32_t>(e.control_key());
  release_stale_modifiers(e.modifiers, own, m);
  for (auto mod : e.modifiers) {
    auto key = control_key_map(static_cast<int32_t>(mod));
    if (!key) continue;
    if (modifier_pair_state(*key, m)) continue;
    if (*key == Key(NamedKey::Alt) && is_key_held(input, HeldKey::x_keycode(75))) continue;
    (void)m.key_down(*key);
    pressed.push_back(*key);
  }
  return pressed;
}

void legacy_control_key(InputState& input, const message::KeyEvent& e, marlow::Marlow& m) {
  const auto number = static_cast<int32_t>(e.control_key());
  auto key = control_key_map(number);
  if (!key) return;
  if (e.down) {
    if (m.key_down(*key)) record_pressed_key(input, HeldKey::control(number), true);
  } else {
    m.key_up(*key);
    record_pressed_key(input, HeldKey::control(number), false);
  }
}

// A character on the Wayland server road without a shortcut modifier: printable
// ones as keys of the layout, the others through the clipboard.
void chr_on_wayland_server(InputState& input, const message::KeyEvent& e, marlow::Marlow& m) {
  const uint32_t c = e.chr();
  const auto held = HeldKey::character(c);
  if (!is_scalar(c)) {
    WLOG_WARN("Ignore invalid unicode scalar in Wayland+uinput path: {}", "***");
    return;
  }
  if (printable(c)) {
    const Key key = Key::layout(static_cast<char32_t>(c));
    if (e.down) {
      if (m.key_down(key)) record_pressed_key(input, held, true);
    } else {
      m.key_up(key);
      record_pressed_key(input, held, false);
    }
  } else if (e.down) {
    input_char_via_clipboard_server(input, m, static_cast<char32_t>(c));
  } else {
    record_pressed_key(input, held, false);
  }
}

// A character as a key of the layout; one the layout lacks is typed instead.
void chr_as_layout_key(InputState& input, const message::KeyEvent& e, marlow::Marlow& m) {
  const uint32_t c = e.chr();
  if (!is_scalar(c)) {
    if (e.down) {
      (void)m.key_down(Key::layout(U'\0'));
    } else {
      m.key_up(Key::layout(U'\0'));
    }
    return;
  }
  const auto held = HeldKey::character(c);
  const Key key = Key::layout(static_cast<char32_t>(c));
  if (!e.down) {
    m.key_up(key);
    record_pressed_key(input, held, false);
  } else if (m.key_down(key)) {
    record_pressed_key(input, held, true);
  } else {
    const bool up = m.get_key_state(NamedKey::Shift) || m.get_key_state(NamedKey::RightShift) ||
                    m.get_key_state(NamedKey::CapsLock);
    m.key_sequence(text::utf8_of(up ? upper(static_cast<char32_t>(c)) : static_cast<char32_t>(c)));
  }
}

void legacy_unicode(InputState& input, const message::KeyEvent& e, marlow::Marlow& m, bool wayland_server) {
  const uint32_t c = e.unicode();
  release_stray_shift(m);
  if (!is_scalar(c)) return;
  if (wayland_server && !printable(c)) {
    input_char_via_clipboard_server(input, m, static_cast<char32_t>(c));
  } else {
    m.key_sequence(text::utf8_of(static_cast<char32_t>(c)));
  }
}

// Step 9: the event's own member.
void legacy_member(InputState& input, const message::KeyEvent& e, std::unique_lock<std::mutex>& lock, marlow::Marlow& m,
                   Setting setting) {
  const bool wayland_server = setting == Setting::WaylandServer;
  switch (e.union_case()) {
    case U::kControlKey:
      legacy_control_key(input, e, m);
      break;
    case U::kChr:
      release_stray_shift(m);
      if (wayland_server && !any_shortcut_modifier_held(m)) {
        chr_on_wayland_server(input, e, m);
      } else {
        chr_as_layout_key(input, e, m);
      }
      break;
    case U::kUnicode:
      legacy_unicode(input, e, m, wayland_server);
      break;
    case U::kSeq:
      if (wayland_server && has_non_printable_ascii(e.seq())) {
        input_text_via_clipboard_server(input, m, std::string(text::utf8_first_chars(e.seq(), kTypedTextCap)));
      } else {
        type_text(lock, m, e.seq(), false);
      }
      break;
    default:
      break;
  }
}

// Control keys 100 and 101 (101 locks the screen) have no key of their own.
std::optional<int32_t> lock_control(const message::KeyEvent& e) {
  if (!e.has_control_key()) return std::nullopt;
  const auto number = static_cast<int32_t>(e.control_key());
  if (number != 100 && number != 101) return std::nullopt;
  return number;
}

// Steps 8 to 10: the peer's modifiers, the member, then the modifiers' release.
void legacy_path(InputState& input, const message::KeyEvent& e, Setting setting, const KeySeams& seams) {
  auto& shared = marlow::shared();
  std::unique_lock lock(shared.mu);
  auto& m = shared.value;
  std::optional<marlow::Marlow::StateSnapshot> snapshot(std::in_place, m);
  std::vector<Key> pressed;
  if (e.down) pressed = press_peer_modifiers(input, e, m);
  auto release_pressed = [&] {
    for (const Key& k : pressed) m.key_up(k);
    pressed.clear();
  };
  if (const auto number = lock_control(e)) {
    // The modifiers pressed for these are let go too, so none stays down.
    release_pressed();
    snapshot.reset();
    lock.unlock();
    if (*number == 101 && e.down) lock_screen_with_keys(input.shared_from_this(), seams);
    return;
  }
  legacy_member(input, e, lock, m, setting);
  release_pressed();
}

}  // namespace

void type_text(std::unique_lock<std::mutex>& lock, marlow::Marlow& m, std::string_view text, bool click_each) {
  const auto capped = text::utf8_first_chars(text, kTypedTextCap);
  size_t pos = 0;
  bool first = true;
  while (pos < capped.size()) {
    if (!first) {
      lock.unlock();
      lock.lock();
    }
    first = false;
    const auto chunk = text::utf8_first_chars(capped.substr(pos), kTypedChunkChars);
    pos += chunk.size();
    if (click_each) {
      for (char32_t c : text::utf8_code_points(chunk)) m.key_click(Key::layout(c));
    } else {
      m.key_sequence(chunk);
    }
  }
}

void wait_lock_key_settled(bool expected, Key key, marlow::Marlow& m) {
  switch (current_setting()) {
    case Setting::X11:
      return;
    case Setting::WaylandServer: {
      // A device that never reports the toggled state would cost 500 ms on every
      // toggle: after one wait that did not settle, later ones are skipped.
      auto& unreliable = LOCK_KEYS_UNSETTLED();
      if (unreliable.load()) return;
      for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m.get_key_state(key) == expected) return;
      }
      if (!unreliable.exchange(true))
        WLOG_WARN("Lock key state did not settle after {}; lock keys are no longer awaited", describe_key(key));
      return;
    }
    case Setting::WaylandOther:
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
  }
}

void handle_key_event(InputState& input, message::KeyEvent e, const KeySeams& seams) {
  if (INPUT_EXITING().load()) return;
  const Setting setting = current_setting();
  if (setting == Setting::WaylandServer && waits_for_layout(e) && seams.layout_refresh_wait) {
    seams.layout_refresh_wait();
  }
  const Align align = classify(e);
  bool caps_toggled = false, num_toggled = false;
  if (align != Align::None) {
    auto& shared = marlow::shared();
    std::lock_guard lock(shared.mu);
    auto& m = shared.value;
    marlow::Marlow::StateSnapshot snapshot(m);
    const bool caps_wanted = has_modifier(e, message::ControlKey::CapsLock);
    if (caps_wanted != m.get_key_state(NamedKey::CapsLock)) {
      m.key_click(NamedKey::CapsLock);
      caps_toggled = true;
      wait_lock_key_settled(caps_wanted, NamedKey::CapsLock, m);
    }
    if (align == Align::CapsAndNum) {
      const bool num_wanted = has_modifier(e, message::ControlKey::NumLock);
      if (num_wanted != m.get_key_state(NamedKey::NumLock)) {
        m.key_click(NamedKey::NumLock);
        num_toggled = true;
        wait_lock_key_settled(num_wanted, NamedKey::NumLock, m);
      }
    }
  }
  const int32_t mode = mode_number(e);
  if (mode == 1) {
    key_code_path(input, e, setting);
  } else if (mode == 2) {
    if (e.has_chr()) {
      key_code_path(input, e, setting);
    } else if (e.has_seq()) {
      translate_text(input, e.seq(), setting);
    } else if (!e.has_unicode()) {
      WLOG_DEBUG("Unreachable. Unexpected key event (mode={}, down={})", describe_mode(e), e.down);
    }
  } else if (legacy_like(mode)) {
    legacy_path(input, e, setting, seams);
  }
  if (align != Align::None && setting != Setting::WaylandServer && (caps_toggled || num_toggled)) {
    auto& shared = marlow::shared();
    std::lock_guard lock(shared.mu);
    if (caps_toggled) shared.value.key_click(NamedKey::CapsLock);
    if (num_toggled) shared.value.key_click(NamedKey::NumLock);
  }
}

void lock_screen_with_keys(std::shared_ptr<InputState> input, KeySeams seams) {
  platform::spawn_detached_thread([input = std::move(input), seams = std::move(seams)] {
    message::KeyEvent e;
    e.modifiers = {message::ControlKey::Meta};
    e.set_chr(108);
    e.mode = message::KeyboardMode::Legacy;
    e.down = true;
    handle_key_event(*input, e, seams);
    e.down = false;
    handle_key_event(*input, e, seams);
  });
}

}  // namespace server::input_service
