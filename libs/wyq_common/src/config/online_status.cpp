#include "wyq_common/config/online_status.h"

#include <algorithm>

#include "wyq_common/config/servers.h"

namespace wyq_common::config {

int64_t online_status() {
  return SERVER_LATENCIES().with([](const auto& map) -> int64_t {
    if (map.empty()) return 0;
    int64_t best = map.begin()->second;
    for (const auto& [server, latency] : map) best = std::max(best, latency);
    return best;
  });
}

}  // namespace wyq_common::config
