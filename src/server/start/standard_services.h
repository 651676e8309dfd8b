#pragma once

// The server record as a process starts it: with the audio, display, clipboard,
// cursor, position and (on X11) window-focus services.

#include <functional>

#include "server/core/server.h"
#include "server/core/service_thread.h"
#include "server/display/display_layout.h"
#include "server/display/display_service.h"
#include "server/input/input_state.h"

namespace server {

// What the standard services are made with; tests replace the probes.
struct StandardServices {
  // The server's input record, kept by the cursor, position and clipboard services.
  input_service::InputStatePtr input = std::make_shared<input_service::InputState>();
  // The server's display list and resolution record, kept by the display service
  // and the window-focus probe.
  display_service::DisplayServiceStatePtr displays = std::make_shared<display_service::DisplayServiceState>();
  // The server's Wayland layout records, kept by the display service's layout check.
  display_service::LayoutRecordsPtr layouts = std::make_shared<display_service::LayoutRecords>();
  bool window_focus = true;  // not on Wayland
  FocusProbe* focus_probe = nullptr;  // none: the synchronised display list and libxdo
  // Keys still held when the last cursor watcher leaves are released; empty: kept.
  std::function<void(bool)> on_cursor_reset = {};
  // The Wayland layout check's way to set the virtual mouse's range; empty: it fails.
  display_service::MouseRangeUpdate mouse_range_update = {};
};

// The record with its standard services, each on a thread of its own; the
// cursor service's reset releases the keys `input` holds.
ServerPtr new_server(input_service::InputStatePtr input, display_service::DisplayServiceStatePtr displays,
                     display_service::LayoutRecordsPtr layouts);
ServerPtr new_server(StandardServices settings);

}  // namespace server
