#pragma once

// The input side's part of the server start.

namespace server {

// The connection's input thread, the lock-screen hook, the held-key sweep and the
// exit clean-up of the interrupt and crash handlers; once per process.
void install_input_wiring();

}  // namespace server
