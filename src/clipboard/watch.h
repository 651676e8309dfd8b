#pragma once

// The back ends of the clipboard-change watcher.

#include "clipboard/clipboard_listener.h"

namespace clipboard::clipboard_listener {

Result<void> run_x11_watch(ClipboardListenerHandler& handler, StopReceiver& stop);

// Failure kinds of the Wayland probe.
enum class WaylandProbeFailure : uint8_t { NoSeats, MissingProtocol, SocketOpenError, ConnectionError, CommunicationError };
std::string_view probe_failure_name(WaylandProbeFailure failure);

// Connects and checks for a seat and a data-control manager.
std::optional<WaylandProbeFailure> probe_wayland();
// The Wayland watch; `ready_reached` tells whether readiness was reported before
// it ended, so that the caller can fall back to X11 on a failed set-up.
Result<void> run_wayland_watch(ClipboardListenerHandler& handler, StopReceiver& stop, bool& ready_reached);

}  // namespace clipboard::clipboard_listener
