#pragma once

// The viewer's switch-sides action.

namespace client::session {
class Session;
}

namespace pellam_viewer {

// Runs the switch-sides step on a copy of the remote-screen session, on a thread of
// its own; returns at once. Nothing happens without a remote-screen session.
void start_switch_sides();
// The same for a given session (a caller holding the slot's lock).
void start_switch_sides(const client::session::Session& session);

}  // namespace pellam_viewer
