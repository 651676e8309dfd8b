#pragma once

// The remote-desktop-protocol shortcut of a port forward.

#include <cstdint>

namespace client::port_forward {

// Points the platform's RDP client at the local end of the forward. This platform
// has none: it only says so in the log, and the forward keeps working.
void run_rdp(uint16_t port);

}  // namespace client::port_forward
