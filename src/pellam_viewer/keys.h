#pragma once

// The viewer page's key records (browser key code, direction, lock state) as the
// peer's key events in map mode. Runs on the command thread that reads the page's
// input; the key-state tables it keeps are the keyboard module's.

#include <cstdint>
#include <string_view>

#include "client/session/session.h"

namespace pellam_viewer {

// Lock-state bits of a key record.
inline constexpr int32_t kCapsLockOn = 2;
inline constexpr int32_t kNumLockOn = 4;

// Notes the key in the key-state tables and queues its event for the peer of
// the screen session (none queued when the slot is empty).
void send_key(std::string_view code, bool down, int32_t locks);
// The same for a given session.
void send_key(const client::session::Session& session, std::string_view code, bool down, int32_t locks);

}  // namespace pellam_viewer
