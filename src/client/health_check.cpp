#include "client/health_check.h"

namespace client {

std::optional<HcHandle> spawn_hc_connection(asio::any_io_executor, std::string, std::string, int32_t) {
  return std::nullopt;
}

}  // namespace client
