#pragma once

// The server settings the user chose: rendezvous and relay servers, key, API server
// and server kind, stored locally, in the page's option cache and in the session server.

#include <string>

namespace ui_interface {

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
