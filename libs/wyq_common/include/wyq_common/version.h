#pragma once

// Version texts as numbers, for the peer-version gates.

#include <cstdint>
#include <string_view>

namespace wyq_common {

// Orders dotted version texts: "1.2.3" -> 1002030, "1.1.10" -> 1001100, "1.2.3-1" -> 1002031.
// The last dotted piece counts ten-fold, leaving room for the build number after a "-".
// Pieces that are not plain decimal numbers count 0; never fails.
int64_t version_to_number(std::string_view version);

}  // namespace wyq_common
