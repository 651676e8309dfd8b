#pragma once

// The 600 s throttle every repeated federation warning passes through.

#include <chrono>
#include <optional>
#include <string>

#include "wyq_common/log_throttle.h"

namespace pellam_federazione {

inline constexpr std::chrono::seconds kLogThrottlePeriod{600};

// The text suffix when this call may log; none while the site is quiet.
inline std::optional<std::string> throttle_pass(wyq_common::LogThrottle& site) {
  auto [allowed, count] = site.should_log();
  if (!allowed) return std::nullopt;
  return wyq_common::LogThrottle::suffix(count);
}

}  // namespace pellam_federazione
