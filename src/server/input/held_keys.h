#pragma once

// The keys injection holds down, released when held too long, when nobody
// watches any more and at exit; and the undoing of X11 spare-keycode remaps.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace server::input_service {

// The server's input record (input_state.h), which holds the register.
struct InputState;

struct HeldKey {
  // Raw: a key of the raw X key-event path (variant, code); Marlow: a control key
  // number, or a character as its code point plus 9999.
  enum class Kind : uint8_t { Raw = 0, Marlow = 1 };
  Kind kind = Kind::Marlow;
  uint32_t variant = 0;
  uint64_t number = 0;

  static HeldKey control(int32_t control_key) { return {Kind::Marlow, 0, static_cast<uint64_t>(control_key)}; }
  static HeldKey character(uint32_t c) { return {Kind::Marlow, 0, uint64_t{c} + 9999}; }
  static HeldKey x_keycode(uint32_t code);
  auto operator<=>(const HeldKey&) const = default;
};
// The raw variant the X key-code path records.
inline constexpr uint32_t kXKeyCodeVariant = 2;

inline constexpr std::chrono::milliseconds kHoldLimit{360000};
// More distinct held keys than this is no real keyboard; later presses go unrecorded.
inline constexpr size_t kHeldKeysCap = 256;
inline constexpr std::chrono::seconds kHeldKeySweepInterval{10};

using HeldClock = std::chrono::steady_clock;
// The register's clock (tests drive their own); empty restores the steady clock.
void set_held_keys_clock(InputState& input, std::function<HeldClock::time_point()> now);

// Set once at exit; from then on nothing from peers is injected.
std::atomic<bool>& INPUT_EXITING();

// A press records the key with the current time, a release removes it.
void record_pressed_key(InputState& input, const HeldKey& key, bool down);
bool is_key_held(InputState& input, const HeldKey& key);
std::vector<HeldKey> held_keys(InputState& input);

// Releases what the calling thread pressed and still holds: an input thread
// whose connection is gone leaves no key down.
void release_keys_held_by_this_thread(InputState& input);

// Releases keys held for the hold limit or more, or all of them with `force`.
void fix_key_down_timeout(InputState& input, bool force);
// Once per process: sets INPUT_EXITING and releases every key the server holds.
void fix_key_down_timeout_at_exit(InputState& input);
// Writes the spare keycodes the X11 context remapped back to no symbol.
void restore_keyboard_mapping();
// Releases the eight side modifiers that read as down.
void release_pressed_keys();
// The 10 s sweep thread of the server's register; it ends with the record.
void start_held_key_sweep(std::weak_ptr<InputState> input);

}  // namespace server::input_service
