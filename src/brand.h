#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "ui_interface/server_settings.h"

namespace brand {

// The brand configuration of the running image; null when it carries none.
const nlohmann::json& BRAND();

// The brand's fixed server, when its "server" object names a host.
std::optional<ui_interface::ServerSettings> builtin_server_settings(const nlohmann::json& brand);

}  // namespace brand
