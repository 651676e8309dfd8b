#pragma once

// The cameras of the controlled computer, offered to peers as displays.

#include <cstddef>
#include <string>
#include <vector>

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace kestrel::common::camera {

// Rebuilds the process-wide camera list and returns it; "No camera found" when
// there is none.
wyq_common::Result<std::vector<message::DisplayInfo>> camera_displays();
// A copy of the list as the last rebuild left it.
std::vector<message::DisplayInfo> camera_infos();
// The current resolution of camera `index`; an error when it cannot be opened.
wyq_common::Result<message::Resolution> camera_resolution(size_t index);

// Where the video devices are looked for ("/dev" by default); tests point it elsewhere.
void set_device_dir(std::string dir);

}  // namespace kestrel::common::camera
