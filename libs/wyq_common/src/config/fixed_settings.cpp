#include "wyq_common/config/config.h"

namespace wyq_common::config {

bool is_incoming_only() { return FIXED_SETTINGS().get("conn-type") == "incoming"; }

bool is_fixed_setting_on(std::string_view key) { return FIXED_SETTINGS().get(key) == "Y"; }

}  // namespace wyq_common::config
