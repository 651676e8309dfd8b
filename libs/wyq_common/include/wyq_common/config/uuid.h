#pragma once

#include <cstdint>
#include <vector>

namespace wyq_common {

// The machine identifier, else the public key of the device key pair.
std::vector<uint8_t> get_uuid();

}  // namespace wyq_common
