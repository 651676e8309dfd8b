#pragma once

// Registering the device with the management API using an access token.

#include <optional>
#include <string>
#include <string_view>

namespace ui_interface {

enum class DeployResult { Deployed, NotEnabled, InvalidInput, IdTaken, Failed };

struct DeployOutcome {
  DeployResult result;
  std::string text;  // the identity for IdTaken, the message for Failed
};

// Blocking. The token is sent as the bearer of the request and nowhere else.
DeployOutcome deploy(std::string_view token, std::optional<std::string> id);

}  // namespace ui_interface
