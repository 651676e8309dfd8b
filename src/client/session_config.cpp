#include "client/session_config.h"

namespace client {

Result<ConnToken> ConnToken::parse(std::string_view) { return make_error("not built"); }
std::string builtin_rendezvous_key() { return {}; }

void SessionConfig::initialize(std::string id_, ConnType kind, std::optional<std::string> su,
                               std::optional<std::string> pp, std::optional<std::string>) {
  id = std::move(id_);
  conn_type = kind;
  switch_uuid = std::move(su);
  preset_password = std::move(pp);
  session_id = 1;
}
std::string SessionConfig::get_option(std::string_view key) const {
  auto it = config.options.find(std::string(key));
  return it == config.options.end() ? std::string() : it->second;
}
bool SessionConfig::get_toggle_option(std::string_view name) const { return !get_option(name).empty(); }
std::string SessionConfig::remote_dir_option() const { return {}; }
void SessionConfig::set_option(std::string key, std::string value) { config.options[std::move(key)] = std::move(value); }
std::optional<std::pair<int32_t, int32_t>> SessionConfig::get_custom_resolution(int32_t) const { return std::nullopt; }
void SessionConfig::set_custom_resolution(int32_t, std::optional<std::pair<int32_t, int32_t>>) {}
void SessionConfig::save_peer_config(wyq_common::config::PeerConfig c) { config = std::move(c); }
message::LoginRequest SessionConfig::create_login_request(std::string_view, std::string_view,
                                                          std::span<const uint8_t>) const {
  return {};
}
void SessionConfig::handle_peer_info(const message::PeerInfo&) {}
bool SessionConfig::is_restarting_remote_device(std::chrono::steady_clock::time_point) const { return false; }

void SessionConfigCell::set_direct(uint8_t value) {
  std::unique_lock lock(mu);
  cfg.direct = value;
}
bool SessionConfigCell::request_relay() const {
  std::shared_lock lock(mu);
  return cfg.request_relay;
}
bool SessionConfigCell::immediate_relay() const {
  std::shared_lock lock(mu);
  return cfg.immediate_relay;
}
std::string SessionConfigCell::get_string_field() const {
  std::shared_lock lock(mu);
  return cfg.id;
}

bool is_keyboard_mode_supported(message::KeyboardMode, int64_t, std::string_view) { return false; }
std::vector<uint8_t> device_id_for_peer(std::string_view) { return {}; }
message::Auth2FA make_auth_2fa(const SessionConfig&, std::string_view) { return {}; }

}  // namespace client
