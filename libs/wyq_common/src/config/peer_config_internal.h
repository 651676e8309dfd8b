#pragma once

// Fall-backs shared by the default record and the reader of peer files.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "wyq_common/config/peer_config.h"
#include "wyq_common/config/user_default_config.h"

namespace wyq_common::config::peer_detail {

inline constexpr std::array<std::string_view, 3> kSecretOptions = {"rdp_password", "os-username", "os-password"};

inline int32_t ud_int(const UserDefaultLookup& ud, std::string_view key) {
  return detail::parse_decimal_i32(ud(key)).value_or(100);
}

inline int32_t ud_quality(const UserDefaultLookup& ud) {
  auto v = detail::parse_decimal_f64(ud("custom_image_quality"));
  if (!v) return 50;
  if (std::isnan(*v)) return 0;
  double t = std::trunc(*v);
  if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(t);
}

inline bool ud_flag(const UserDefaultLookup& ud, std::string_view key) { return ud(key) == "Y"; }

inline const UserDefaultLookup& global_user_defaults() {
  static const UserDefaultLookup lookup = [](std::string_view key) { return UserDefaultConfig::get(key); };
  return lookup;
}

}  // namespace wyq_common::config::peer_detail
