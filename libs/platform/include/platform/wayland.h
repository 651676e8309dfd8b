#pragma once

// The compositor's outputs on Wayland, from wl_output and the xdg-output extension.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wyq_common/error.h"

namespace platform::linux {

struct WaylandOutput {
  std::string name;
  std::optional<std::pair<int32_t, int32_t>> logical_size;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t refresh = 0;  // millihertz
  uint32_t rotation = 0;
};

// One short-lived connection to the compositor named by the environment.
wyq_common::Result<std::vector<WaylandOutput>> wayland_outputs();

}  // namespace platform::linux
