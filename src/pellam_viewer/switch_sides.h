#pragma once

// The viewer's switch-sides action.

namespace pellam_viewer {

// Runs the switch-sides step on a copy of the remote-screen session, on a thread of
// its own; returns at once. Nothing happens without a remote-screen session.
void start_switch_sides();

}  // namespace pellam_viewer
