#include "wyq_common/timeout.h"

namespace wyq_common::detail {

std::chrono::steady_clock::time_point deadline_after(uint64_t ms) {
  using clock = std::chrono::steady_clock;
  constexpr uint64_t kFar = 946'080'000;  // about 30 years, in seconds
  const auto now = clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  if (ms > static_cast<uint64_t>(room.count())) return now + std::chrono::seconds(kFar);
  return now + std::chrono::milliseconds(ms);
}

}  // namespace wyq_common::detail
