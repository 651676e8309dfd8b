#pragma once

// The federation server in use. The federation watcher, which writes it,
// comes with the management API; until then the device is always at home.

#include <optional>
#include <shared_mutex>
#include <string>

namespace pellam_federazione {

struct ServerFed {
  std::string name;
  std::string api;
  std::string wyqs;
  std::string relay;
  std::string key;
  bool operator==(const ServerFed&) const = default;
};

struct ActiveServer {
  mutable std::shared_mutex mu;
  std::optional<ServerFed> value;
};
// Empty at home; written only by the federation watcher (and tests).
ActiveServer& ACTIVE_SERVER();

std::optional<ServerFed> active_server();
// The active server's api text, trimmed and without trailing "/"; none at home.
std::optional<std::string> active_api_server();

}  // namespace pellam_federazione
