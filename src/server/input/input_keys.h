#pragma once

// Shared pieces of key injection: which desktop the process injects into, the
// map from the peer's control keys to the simulator's keys, one raw X key event
// through XTest, modifier handling, and log descriptions that leave typed text out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "marlow/marlow.h"
#include "message.wyq.h"

namespace server::input_service {

// X11 (anything but Wayland) and the `--server` role, computed once per process.
struct InputSetting {
  bool on_x11 = true;
  bool server_role = false;
};
InputSetting input_setting();
// Tests pick the setting; nothing restores the process's own flags.
void set_input_setting(std::optional<InputSetting> setting);
// Set once a lock key's toggle did not settle (the server on Wayland): later toggles
// are not awaited. A setting a test picks clears it, as a keyboard not yet doubted.
std::atomic<bool>& LOCK_KEYS_UNSETTLED();

// 75 entries: every control key from Alt (1) to RAlt (75), Menu as Alt.
std::optional<marlow::Key> control_key_map(int32_t control_key);

// One XTest event for an X keycode on a display connection of its own.
marlow::InjectResult send_raw_key_event(uint32_t keycode, bool press);
using RawKeySender = std::function<marlow::InjectResult(uint32_t keycode, bool press)>;
// Replaces the XTest path (tests); an empty sender restores it.
void set_raw_key_sender(RawKeySender sender);

// A key event for a log line: characters, text and layouts read "***".
std::string describe_key_event(const message::KeyEvent& event);
// A key for a log line; a `Layout` key hides its character.
std::string describe_key(const marlow::Key& key);

// Whether the key, or for the eight side modifiers its twin, reads as down.
// The caller holds the simulator's lock.
bool modifier_pair_state(marlow::Key key, marlow::Marlow& marlow);
// Releases local side modifiers the peer's list lacks; the row of `own` is skipped.
void release_stale_modifiers(const std::vector<message::ControlKey>& modifiers, std::optional<int32_t> own,
                             marlow::Marlow& marlow);
// Presses or releases Raw(code); takes the simulator's lock itself.
void press_raw_key(uint16_t code, bool down);

}  // namespace server::input_service
