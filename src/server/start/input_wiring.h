#pragma once

// The input side's part of the server start.

#include "server/connection/connection_hooks.h"

namespace server {

// The held-key sweep and the exit clean-up of the interrupt and crash handlers;
// once per process.
void install_input_wiring();

// What a connection asks of the desktop: its input thread and the lock screen.
ConnectionHooks input_connection_hooks();

}  // namespace server
