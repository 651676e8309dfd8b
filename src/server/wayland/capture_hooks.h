#pragma once

// What a connection asks of the server's Wayland capture. The server's start builds
// it over the capture it wires, and every connection keeps its copy.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace server::wayland {

class WaylandCapture;

// The capture's display information: the list and the primary index.
using DisplayInfoList = std::pair<std::vector<message::DisplayInfo>, size_t>;

// An empty answer member asks the capture state; tests give fixed answers.
struct CaptureHooks {
  std::function<wyq_common::Result<void>()> sync_mouse_resolution;
  std::function<wyq_common::Result<DisplayInfoList>()> display_info;
  std::function<bool()> knows_displays;
  // None: "Wayland capture is not available", and the screen-cast release runs
  // with the system's own seams.
  std::shared_ptr<const WaylandCapture> capture;
};

}  // namespace server::wayland
