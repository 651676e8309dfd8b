#pragma once

// The input side's part of the server start.

#include "server/connection/connection_hooks.h"
#include "server/display/display_layout.h"

namespace server {

// The held-key sweep of the server's `input`, and the crash handler's clean-up
// (once per process).
void install_input_wiring(const input_service::InputStatePtr& input);

// What a connection asks of the desktop: the server's input record and display
// list, its input thread (over those and the layout records) and the lock screen.
ConnectionHooks input_connection_hooks(const input_service::InputStatePtr& input,
                                       const display_service::DisplayServiceStatePtr& displays,
                                       const display_service::LayoutRecordsPtr& layouts);

}  // namespace server
