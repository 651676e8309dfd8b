// The options a request's scope may fix.

#include "server/connection/permissions.h"

#include <utility>

#include "wyq_common/config/config.h"

namespace server {

namespace {

using wyq_common::config::Config;

// Bit positions of the options a request's scope may fix, two bits each.
constexpr std::pair<std::string_view, int> kScopeBits[] = {
    {"enable-keyboard", 0},        {"enable-remote-printer", 2}, {"enable-clipboard", 4},
    {"enable-file-transfer", 6},   {"enable-audio", 8},          {"enable-camera", 10},
    {"enable-terminal", 12},       {"enable-tunnel", 14},        {"enable-remote-restart", 16},
    {"enable-record-session", 18}, {"enable-block-input", 20},   {"enable-privacy-mode", 24},
};

}  // namespace

bool scoped_option_enabled(std::string_view key, const std::optional<rendezvous::ControlPermissions>& scope) {
  if (scope) {
    for (const auto& [name, bit] : kScopeBits) {
      if (name != key) continue;
      const auto value = (scope->permissions >> bit) & 3;
      if (value == 1) return false;
      if (value == 2) return true;
      break;
    }
  }
  return wyq_common::config::option_value_to_bool(key, Config::get_option(key));
}

}  // namespace server
