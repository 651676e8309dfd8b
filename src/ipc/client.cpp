#include "ipc/client.h"

#include "wyq_common/config.h"

namespace ipc {

using wyq_common::config::Config;
using wyq_common::config::Config2;

std::map<std::string, std::string> get_options() { return Config::get_options(); }

wyq_common::Result<void> set_options(std::map<std::string, std::string> options) {
  // Filter as the store does, then replace the record so a failed write is seen.
  Config2 next = Config2::get();
  std::map<std::string, std::string> stored;
  for (auto& [k, v] : options) {
    if (wyq_common::config::should_store_option(wyq_common::config::OVERRIDE_SETTINGS(), k,
                                                wyq_common::config::DEFAULT_SETTINGS(), v)) {
      stored.emplace(k, v);
    }
  }
  next.options = std::move(stored);
  auto r = Config2::set(std::move(next));
  if (!r) return std::unexpected(r.error());
  return {};
}

wyq_common::Result<bool> sync_permanent_password_storage_from_daemon_blocking(std::string_view password) {
  return Config::set_permanent_password(password);
}

wyq_common::Result<void> set_config(std::string_view name, std::string value) {
  if (name == "id") {
    Config::set_id(std::move(value));
    return {};
  }
  return wyq_common::make_error("Unknown configuration item");
}

}  // namespace ipc
