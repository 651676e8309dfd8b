#pragma once

// The server settings the user chose: rendezvous and relay servers, key, API server
// and server kind, stored locally, in the page's option cache and in the session server.

#include <array>
#include <string>
#include <string_view>

namespace ui_interface {

// The options of the server settings. The start-up empties them when no build or
// brand fixes them and the user did not choose them: choosing one marks
// kServerSourceOption with "user".
inline constexpr std::array<std::string_view, 5> kServerOptions = {
    "custom-rendezvous-server", "key", "relay-server", "api-server", "pellam-server-type"};
inline constexpr std::string_view kServerSourceOption = "pellam-server-source";
inline bool is_server_option(std::string_view key) {
  for (auto k : kServerOptions)
    if (k == key) return true;
  return false;
}

struct ServerSettings {
  std::string host;
  std::string key;
  std::string relay;
  std::string api;
  std::string kind;  // empty reads as "pellam"
};

// From this process's own configuration. Never fails.
ServerSettings get_server_options();
// Blocking until the session server had the new option map (or could not be reached).
void set_server_options(std::string host, std::string key, std::string relay, std::string api, std::string kind);

}  // namespace ui_interface
