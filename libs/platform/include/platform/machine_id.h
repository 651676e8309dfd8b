#pragma once

// The machine identifier of systemd/D-Bus.

#include <string>
#include <vector>

#include "wyq_common/error.h"

namespace platform {

// The first non-blank identifier file among `machine_id_paths()`, trimmed.
wyq_common::Result<std::string> read_machine_id();
// "/var/lib/dbus/machine-id", then "/etc/machine-id"; tests point them elsewhere.
std::vector<std::string>& machine_id_paths();

}  // namespace platform
