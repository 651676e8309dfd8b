#pragma once

// The signed custom client file ("custom.txt" beside the executable).

#include <map>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

namespace common {

// Maps from the dash form of a listed key to the key as listed.
using RoutingMap = std::map<std::string, std::string>;
struct CustomClientRouting {
  RoutingMap display;
  RoutingMap local;
  RoutingMap server;
  RoutingMap builtin;
};
const CustomClientRouting& custom_client_routing();

// Applies one "default-settings" (override=false) or "override-settings" object.
void load_custom_client_settings(const nlohmann::json& settings, const RoutingMap& display,
                                 const RoutingMap& local, const RoutingMap& server,
                                 const RoutingMap& builtin, bool override_settings);

// Reads "custom.txt" beside the executable and applies it; problems are logged.
void read_custom_client_config();
// The same for a given file and verifying key (standard Base64 of 32 bytes).
void read_custom_client_config_from(const std::string& path, std::string_view public_key_b64);

}  // namespace common
