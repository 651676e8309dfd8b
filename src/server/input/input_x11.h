#pragma once

// The few X11 calls of the input service, kept apart: Xlib's macros clash with
// the peer-schema headers.

#include <cstdint>
#include <optional>
#include <utility>

#include "marlow/marlow.h"

namespace server::input_service::x11 {

// One XTest key event on a display connection opened for it.
marlow::InjectResult xtest_key_event(uint32_t keycode, bool press);
// The default screen's size, through the simulator's display connection.
std::optional<std::pair<int32_t, int32_t>> screen_size(marlow::Marlow& marlow);
// The pointer through the calling thread's libxdo context; none without one.
std::optional<std::pair<int32_t, int32_t>> pointer_position();
// Frees the spare keycodes the simulator's X11 context remapped.
void restore_mapping(marlow::Marlow& marlow);

}  // namespace server::input_service::x11
