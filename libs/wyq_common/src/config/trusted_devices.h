#pragma once

// The JSON form of the trusted-device list, shared with tests and the fuzz target.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/config/config.h"

namespace wyq_common::config::detail {

// Compact JSON: one object per entry with hwid as an array of byte values.
std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices);
// Accepts objects in any member order and five-element arrays; hwid as bytes or a string.
std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text);

}  // namespace wyq_common::config::detail
