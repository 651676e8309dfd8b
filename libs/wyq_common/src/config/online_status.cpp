#include "wyq_common/config/online_status.h"

#include <algorithm>

#include "wyq_common/config/servers.h"

namespace wyq_common::config {

int64_t online_status() {
  auto& table = SERVER_LATENCIES();
  std::lock_guard lock(table.mu);
  if (table.map.empty()) return 0;
  int64_t best = table.map.begin()->second;
  for (const auto& [server, latency] : table.map) best = std::max(best, latency);
  return best;
}

}  // namespace wyq_common::config
