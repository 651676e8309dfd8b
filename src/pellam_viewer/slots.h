#pragma once

// The viewer process's session slots: its remote-screen session, its file panel,
// and a once-set copy of the first remote-screen session (for switching back).

#include <optional>

#include "channel/slot.h"
#include "client/session/session.h"

namespace pellam_viewer {

// A session slot: empty, or one session.
template <class T>
using Slot = channel::Slot<std::optional<T>>;

Slot<client::session::Session>& SCREEN_SESSION();
Slot<client::session::Session>& FILES_SESSION();
// Set once (`Slot::set_once`); later sets keep the first.
Slot<client::session::Session>& SWITCH_BACK_SESSION();

}  // namespace pellam_viewer
