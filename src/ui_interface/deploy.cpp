#include "ui_interface/deploy.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "common/api/api_request.h"
#include "common/servers/servers.h"
#include "ipc/client.h"
#include "text/strings.h"
#include "ui_interface/identity.h"
#include "ui_interface/status.h"
#include "wyq_common/base64.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/uuid.h"

namespace ui_interface {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ui_interface";

using wyq_common::config::Config;

// The header line holds the token: wiped when the request is done.
struct SecretLine {
  std::string text;
  ~SecretLine() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

DeployOutcome deploy(std::string_view token, std::optional<std::string> id) {
  if (wyq_common::config::is_register_device_disabled()) {
    return {DeployResult::Failed, "Cannot deploy an unregistrable device!"};
  }
  const std::string_view trimmed = text::trim_unicode_space(token);
  if (trimmed.empty()) return {DeployResult::Failed, "token is required!"};
  const std::string current = get_id();
  const std::string target = id.value_or(current);
  nlohmann::json body = {{"id", target},
                         {"uuid", wyq_common::base64_encode(wyq_common::get_uuid())},
                         {"pk", wyq_common::base64_encode(Config::get_key_pair().public_key)}};
  const std::string url =
      common::get_api_server(get_option("api-server"), get_option("custom-rendezvous-server")) + "/api/devices/deploy";
  SecretLine header{"Authorization: Bearer " + std::string(trimmed)};
  auto answer = common::post_request_sync(url, body.dump(), header.text);
  if (!answer) return {DeployResult::Failed, "Request failed: " + answer.error().message};

  const auto parsed = nlohmann::json::parse(*answer, nullptr, false);
  std::string result;
  if (parsed.is_object()) {
    if (auto it = parsed.find("result"); it != parsed.end() && it->is_string()) result = it->get<std::string>();
  }
  if (result == "OK") {
    if (id && *id != current) {
      if (auto stored = ipc::set_config("id", *id); !stored) {
        return {DeployResult::Failed, "Failed to persist deployed id locally: " + stored.error().message};
      }
    }
    if (auto told = ipc::notify_deployed(); !told) WLOG_WARN("Failed to notify deployed state: {}", told.error().message);
    return {DeployResult::Deployed, {}};
  }
  if (result == "ID_TAKEN") return {DeployResult::IdTaken, target};
  if (result == "NOT_ENABLED") return {DeployResult::NotEnabled, {}};
  if (result == "INVALID_INPUT") return {DeployResult::InvalidInput, {}};
  return {DeployResult::Failed, answer->empty() ? std::string("Unknown response.") : *answer};
}

}  // namespace ui_interface
