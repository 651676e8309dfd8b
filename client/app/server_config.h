#pragma once

// The server the main window shows and lets the user choose, and the help
// request to the management API of the program's own server product.

#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brand.h"
#include "ui_interface/server_settings.h"
#include "wyq_common/error.h"

namespace main {

inline constexpr std::string_view kServerLocked = "Il server di questo client non si può cambiare";
inline constexpr std::string_view kServerIdMissing = "Manca il server ID";
inline constexpr std::string_view kAssistanceUnavailable = "Richiesta di assistenza non disponibile con questo server";

struct ServerConfig {
  ui_interface::ServerSettings settings;  // kind never empty
  bool locked = false;
};

// The fixed settings, locked, when the build or its brand fixes the server;
// else the stored options.
ServerConfig server_config(const nlohmann::json& brand = brand::BRAND());
// The page's "server" screen: while locked, only that it is and whether help can be asked.
nlohmann::json server_config_json(const nlohmann::json& brand = brand::BRAND());
// The user's choice, stored as theirs; refused while locked or without a server.
wyq_common::Result<void> apply_server_config(const std::string& server, const std::string& key,
                                             const std::string& relay, const std::string& api, const std::string& kind,
                                             const nlohmann::json& brand = brand::BRAND());

// Help can be asked of the program's own server product with an API, unless the
// brand's "assistance" is exactly false.
bool assistance_available(const nlohmann::json& brand = brand::BRAND());
asio::awaitable<wyq_common::Result<void>> request_assistance(nlohmann::json brand = brand::BRAND());
// Sent even when help cannot be asked: a request made earlier may still stand.
asio::awaitable<wyq_common::Result<void>> cancel_assistance();

}  // namespace main
