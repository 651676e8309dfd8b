#include "ui_interface.h"
#include "platform/machine_id.h"
#include "text/strings.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/api/api_request.h"
#include "common/servers.h"
#include "ipc/client.h"
#include "server/audio_service.h"
#include "wyq_common/config.h"
#include "wyq_common/uuid.h"
#include "wyq_common/log.h"
#include "wyq_common/password_security.h"

namespace ui_interface {
namespace {

constexpr std::string_view kLogTarget = "tarnovel::ui_interface";

using wyq_common::config::Config;

// An ASCII letter, then 5 to 15 ASCII word characters or "-".
bool is_valid_custom_id(std::string_view id) {
  if (id.size() < 6 || id.size() > 16) return false;
  if (!std::isalpha(static_cast<unsigned char>(id[0]))) return false;
  for (size_t i = 1; i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::string get_id() { return Config::get_id(); }

std::string change_id(std::string_view new_id, std::string_view /*old_id*/) {
  if (!is_valid_custom_id(new_id)) {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(new_id.data()), new_id.size());
    WLOG_DEBUG("debugging invalid id: \"{}\", len: {}, base64: \"{}\"", new_id, new_id.size(),
               wyq_common::base64_encode(bytes));
    std::string_view stripped = new_id;
    while (stripped.starts_with("\xEF\xBB\xBF")) stripped.remove_prefix(3);
    WLOG_DEBUG("bom: {}", is_valid_custom_id(stripped));
    return "Invalid format";
  }
  if (!platform::read_machine_id()) {
    WLOG_ERROR("Failed to change id, uuid is_empty");
    return "Unknown error";
  }
  // Adopted locally: no rendezvous server is asked to confirm the new identity.
  if (auto r = ipc::set_config_or_local("id", std::string(new_id)); !r) return r.error().message;
  return {};
}

std::string get_option(std::string_view key) { return Config::get_option(key); }

void set_option(std::string key, std::string value) {
  // The running capture must pick up the new device.
  if (key == "audio-input") server::audio_service::restart();
  Config::set_option(std::move(key), std::move(value));
}

ServerSettings get_server_options() {
  ServerSettings s{Config::get_option("custom-rendezvous-server"), Config::get_option("key"),
                   Config::get_option("relay-server"), Config::get_option("api-server"),
                   Config::get_option("pellam-server-type")};
  if (s.kind.empty()) s.kind = "pellam";
  return s;
}

void set_server_options(std::string host, std::string key, std::string relay, std::string api, std::string kind) {
  Config::set_option("custom-rendezvous-server", std::move(host));
  Config::set_option("key", std::move(key));
  Config::set_option("relay-server", std::move(relay));
  Config::set_option("api-server", std::move(api));
  Config::set_option("pellam-server-type", std::move(kind));
  Config::set_option("pellam-server-source", "user");
}

DeployOutcome deploy(std::string_view token, std::optional<std::string> id) {
  if (wyq_common::config::is_register_device_disabled()) {
    return {DeployResult::Failed, "Cannot deploy an unregistrable device!"};
  }
  std::string trimmed = std::string(text::trim(token));
  if (trimmed.empty()) return {DeployResult::Failed, "token is required!"};
  std::string current = get_id();
  std::string target = id.value_or(current);
  auto uuid = wyq_common::get_uuid();
  auto pk = Config::get_key_pair().public_key;
  nlohmann::json body = {{"id", target},
                         {"uuid", wyq_common::base64_encode(uuid)},
                         {"pk", wyq_common::base64_encode(pk)}};
  std::string url = common::get_api_server(Config::get_option("api-server"),
                                           Config::get_option("custom-rendezvous-server")) +
                    "/api/devices/deploy";
  auto answer = common::post_request_sync(url, body.dump(), "Authorization: Bearer " + trimmed);
  if (!answer) return {DeployResult::Failed, "Request failed: " + answer.error().message};
  auto parsed = nlohmann::json::parse(*answer, nullptr, false);
  std::string result;
  if (parsed.is_object() && parsed.contains("result") && parsed["result"].is_string()) {
    result = parsed["result"].get<std::string>();
  }
  if (result == "OK") {
    if (id && *id != current) {
      if (auto r = ipc::set_config_or_local("id", *id); !r) {
        return {DeployResult::Failed, "Failed to persist deployed id locally: " + r.error().message};
      }
    }
    return {DeployResult::Deployed, {}};
  }
  if (result == "ID_TAKEN") return {DeployResult::IdTaken, target};
  if (result == "NOT_ENABLED") return {DeployResult::NotEnabled, {}};
  if (result == "INVALID_INPUT") return {DeployResult::InvalidInput, {}};
  return {DeployResult::Failed, answer->empty() ? std::string("Unknown response.") : *answer};
}

void init_global_worker() {}

}  // namespace ui_interface
