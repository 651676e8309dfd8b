#include "client/session/session_config.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "base/session/login.h"
#include "common/identity/app.h"
#include "common/rendezvous/secure_tcp.h"
#include "common/servers/servers.h"
#include "kestrel/codec/codec.h"
#include "platform/users.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"
#include "wyq_common/version.h"

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";

using json = nlohmann::json;

// nlohmann keeps the last of two equal keys; a token with one must be refused,
// so each object's keys are tracked while parsing.
std::optional<json> parse_without_duplicate_keys(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

Result<PasswordSource> password_source_of(const json& v) {
  if (v.is_string()) {
    if (v.get<std::string>() == "Undefined") return PasswordSource{};
    return make_error("password_source: unknown variant");
  }
  if (!v.is_object() || v.size() != 1) return make_error("password_source: not one variant");
  const auto first = v.begin();
  const std::string& name = first.key();
  const json& inner = first.value();
  if (name == "Undefined" && inner.is_null()) return PasswordSource{};
  if (!inner.is_string()) return make_error("password_source: the value is not a string");
  if (name == "PersonalAb") return PasswordSource{PasswordSource::PersonalAb{inner.get<std::string>()}};
  if (name == "SharedAb") return PasswordSource{PasswordSource::SharedAb{inner.get<std::string>()}};
  return make_error("password_source: unknown variant");
}

Result<ConnToken> token_of(const json* password, const json* source, const json* session_id) {
  if (!password || !source || !session_id) return make_error("connection token: a member is missing");
  if (!password->is_string()) return make_error("connection token: password is not a string");
  // Non-negative integers parse as unsigned; a negative or fractional one is refused.
  if (!session_id->is_number_unsigned()) return make_error("connection token: session_id is not unsigned");
  auto ps = password_source_of(*source);
  if (!ps) return std::unexpected(ps.error());
  return ConnToken{password->get<std::string>(), std::move(*ps), session_id->get<uint64_t>()};
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::array<uint8_t, 32> salted_digest(std::string_view text, std::string_view salt) {
  return base::session::first_digest(text, salt);
}

// A JSON object whose values are all strings; anything else is empty.
std::map<std::string, std::string> string_map_of(std::string_view text) {
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  if (!v.is_object()) return {};
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string()) return {};
    out[k] = val.get<std::string>();
  }
  return out;
}

std::string user_info_member(const json& info, std::string_view key) {
  if (!info.is_object()) return {};
  auto it = info.find(std::string(key));
  if (it == info.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

using BoolOption = message::OptionMessage_BoolOption;
BoolOption yes_or_not_set(bool on) { return on ? BoolOption::Yes : BoolOption::NotSet; }

bool ends_with_relay_suffix(std::string_view s) {
  return s.size() >= 2 && (s.ends_with("/r") || s.ends_with("\\r"));
}

uint64_t random_session_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t v = rng();
  return v == 0 ? 1 : v;
}

// The key of the per-peer device ids: derived from the device's own secret key
// with a label of its own, so it is never stored and reveals nothing of that key.
std::array<uint8_t, 32> device_id_key() {
  auto pair = wyq_common::config::Config::get_key_pair();
  static constexpr std::string_view kLabel = "pellamtarnovel hwid";
  std::array<uint8_t, 32> key{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size());
  crypto_hash_sha256_update(&st, pair.secret_key.data(), pair.secret_key.size());
  crypto_hash_sha256_final(&st, key.data());
  sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
  return key;
}

std::vector<uint8_t> hwid_for(const SessionConfig& cfg) {
  if (cfg.get_option("trust-this-device") != "Y") return {};
  return device_id_for_peer(cfg.id);
}

}  // namespace

Result<ConnToken> ConnToken::parse(std::string_view text) {
  auto v = parse_without_duplicate_keys(text);
  if (!v) return make_error("connection token: not one JSON value with distinct keys");
  if (v->is_array()) {
    if (v->size() != 3) return make_error("connection token: the array does not hold three values");
    return token_of(&(*v)[0], &(*v)[1], &(*v)[2]);
  }
  if (!v->is_object()) return make_error("connection token: neither an object nor an array");
  auto member = [&](const char* key) -> const json* {
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
  };
  return token_of(member("password"), member("password_source"), member("session_id"));
}

std::string builtin_rendezvous_key() { return std::string(common::builtin_rendezvous_key()); }

void SessionConfig::initialize(std::string id_, ConnType kind, std::optional<std::string> su,
                               std::optional<std::string> pp, std::optional<std::string> conn_token) {
  bool relay_forced = false;
  if (auto at = id_.find('@'); at != std::string::npos) {
    std::string raw = id_.substr(0, at);
    std::string server_part = id_.substr(at + 1);
    server_part = server_part.substr(0, server_part.find('@'));
    std::string server = server_part.substr(0, server_part.find('?'));
    std::string args;
    if (auto q = server_part.find('?'); q != std::string::npos) {
      args = server_part.substr(q + 1);
      args = args.substr(0, args.find('?'));
    }
    std::string key;
    if (server == "public") {
      key = builtin_rendezvous_key();
    } else {
      std::map<std::string, std::string> named;
      size_t start = 0;
      while (start <= args.size()) {
        size_t end = args.find('&', start);
        if (end == std::string::npos) end = args.size();
        std::string piece = args.substr(start, end - start);
        if (auto eq = piece.find('='); eq != std::string::npos) {
          std::string name = piece.substr(0, eq);
          std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
          named[name] = piece.substr(eq + 1);
        }
        start = end + 1;
      }
      if (auto it = named.find("key"); it != named.end()) key = it->second;
    }
    std::string real = raw;
    if (ends_with_relay_suffix(real)) {
      real.resize(real.size() - 2);
      relay_forced = true;
    }
    other_server = OtherServer{real, server, key};
    id_ = real + "@" + server;
  } else if (ends_with_relay_suffix(id_)) {
    id_.resize(id_.size() - 2);
    relay_forced = true;
  }
  id = std::move(id_);
  conn_type = kind;

  config = wyq_common::config::PeerConfig::load(id);
  remember = !config.password.empty();

  bool session_from_token = false;
  if (conn_token) {
    if (auto token = ConnToken::parse(*conn_token)) {
      password = bytes_of(token->password);
      password_source = std::move(token->password_source);
      if (token->session_id != 0) {
        session_id = token->session_id;
        session_from_token = true;
      }
    }
  }
  if (!session_from_token) session_id = random_session_id();

  supported_encoding = message::SupportedEncoding{};
  restart_requested = false;
  restart_time.reset();

  force_relay = relay_forced || get_option("force-always-relay") == "Y";
  if (force_relay) {
    immediate_relay = true;
    request_relay = true;
  } else {
    const bool proxy = wyq_common::config::Config::is_proxy_configured();
    immediate_relay = proxy;
    request_relay = proxy || wyq_common::config::Config::get_option("allow-websocket") == "Y";
  }
  if (other_server && other_server->key.empty()) {
    if (auto k = get_option("other-server-key"); !k.empty()) other_server->key = std::move(k);
  }
  direct = RoadKind::NotKnown;
  switch_confirmed = false;
  switch_uuid = std::move(su);
  preset_password = std::move(pp);
  recording_requested = false;
  recording_allowed = true;
  terminal_admin = false;
}

std::string SessionConfig::get_option(std::string_view key) const {
  auto it = config.options.find(std::string(key));
  return it == config.options.end() ? std::string() : it->second;
}

bool SessionConfig::get_toggle_option(std::string_view name) const {
  static const std::map<std::string_view, bool wyq_common::config::PeerConfig::*> kToggles = {
      {"show-remote-cursor", &wyq_common::config::PeerConfig::show_remote_cursor},
      {"lock-after-session-end", &wyq_common::config::PeerConfig::lock_after_session_end},
      {"terminal-persistent", &wyq_common::config::PeerConfig::terminal_persistent},
      {"privacy-mode", &wyq_common::config::PeerConfig::privacy_mode},
      {"allow_swap_key", &wyq_common::config::PeerConfig::allow_swap_key},
      {"disable-audio", &wyq_common::config::PeerConfig::disable_audio},
      {"disable-clipboard", &wyq_common::config::PeerConfig::disable_clipboard},
      {"enable-file-copy-paste", &wyq_common::config::PeerConfig::enable_file_copy_paste},
      {"show-quality-monitor", &wyq_common::config::PeerConfig::show_quality_monitor},
      {"follow-remote-cursor", &wyq_common::config::PeerConfig::follow_remote_cursor},
      {"follow-remote-window", &wyq_common::config::PeerConfig::follow_remote_window},
      {"view-only", &wyq_common::config::PeerConfig::view_only},
      {"show-my-cursor", &wyq_common::config::PeerConfig::show_my_cursor},
  };
  if (auto it = kToggles.find(name); it != kToggles.end()) return config.*(it->second);
  return !get_option(name).empty();
}

std::string SessionConfig::remote_dir_option() const {
  auto dirs = string_map_of(get_option("remote_dir"));
  auto it = dirs.find(config.info.username);
  return it == dirs.end() ? std::string() : std::move(it->second);
}

void SessionConfig::set_option(std::string key, std::string value) {
  if (get_option(key) == value) return;
  update_peer_config([&](wyq_common::config::PeerConfig& fresh) { fresh.options[key] = value; });
}

std::optional<std::pair<int32_t, int32_t>> SessionConfig::get_custom_resolution(int32_t display) const {
  auto it = config.custom_resolutions.find(std::to_string(display));
  if (it == config.custom_resolutions.end()) return std::nullopt;
  return std::pair{it->second.w, it->second.h};
}

void SessionConfig::set_custom_resolution(int32_t display, std::optional<std::pair<int32_t, int32_t>> resolution) {
  const auto key = std::to_string(display);
  update_peer_config([&](wyq_common::config::PeerConfig& fresh) {
    if (resolution) {
      fresh.custom_resolutions[key] = wyq_common::config::Resolution{resolution->first, resolution->second};
    } else {
      fresh.custom_resolutions.erase(key);
    }
  });
}

void SessionConfig::update_peer_config(const std::function<void(wyq_common::config::PeerConfig&)>& change) {
  config = wyq_common::config::PeerConfig::update(id, change);
}

namespace {

// Who asks: this device's id, its name and avatar as the account gives them, its platform.
void fill_requester(message::LoginRequest& lr, const SessionConfig& c) {
  using wyq_common::config::Config;
  using wyq_common::config::LocalConfig;
  lr.my_id = Config::get_id();
  if (c.other_server) lr.my_id += "@" + Config::get_rendezvous_server();
  lr.username = c.other_server ? c.other_server->real_id : c.id;
  const json info = json::parse(LocalConfig::get_option("user_info"), nullptr, false);
  const std::string api =
      common::get_api_server(Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"));
  lr.avatar = base::session::avatar_address(common::get_builtin_option("avatar"), user_info_member(info, "avatar"), api);
  lr.my_name = base::session::display_name(common::get_builtin_option("display-name"),
                                           user_info_member(info, "display_name"), user_info_member(info, "name"),
                                           platform::real_user_name());
  lr.my_platform = std::string(base::session::kPlatform);
  lr.hwid = base::wire::Bytes(std::span<const uint8_t>(hwid_for(c)));
}

// The saved custom quality; above 100 only with a server of one's own or a direct road.
int32_t custom_image_quality(const SessionConfig& c) {
  using wyq_common::config::Config;
  const auto saved = wyq_common::config::PeerConfig::load(c.id).custom_image_quality;
  int32_t quality = saved.empty() ? 50 : saved.front();
  if (quality > 100) {
    std::string custom = Config::get_option("custom-rendezvous-server");
    if (custom.empty()) custom = common::or_cached_server("");
    if (custom.empty() && c.direct != RoadKind::Direct) quality = 50;
  }
  return quality;
}

// The options of a session with a screen; view-only sets some of them its own way.
void fill_screen_options(message::OptionMessage& o, const SessionConfig& c) {
  const bool view_only = c.get_toggle_option("view-only");
  const auto& q = c.config.image_quality;
  o.image_quality = q == "low"    ? message::ImageQuality::Low
                    : q == "best" ? message::ImageQuality::Best
                                  : message::ImageQuality::NotSet;
  if (q == "custom") o.custom_image_quality = custom_image_quality(c) << 8;
  o.lock_after_session_end =
      view_only ? BoolOption::NotSet : yes_or_not_set(c.get_toggle_option("lock-after-session-end"));
  o.show_remote_cursor = view_only ? BoolOption::Yes : yes_or_not_set(c.get_toggle_option("show-remote-cursor"));
  o.disable_audio = yes_or_not_set(c.get_toggle_option("disable-audio"));
  o.disable_clipboard = view_only ? BoolOption::Yes : yes_or_not_set(c.get_toggle_option("disable-clipboard"));
  o.enable_file_transfer =
      view_only ? BoolOption::NotSet : yes_or_not_set(c.get_toggle_option("enable-file-copy-paste"));
  std::vector<kestrel::common::codec::CodecFormat> excluded;
  for (uint8_t f : c.mark_unsupported) excluded.push_back(static_cast<kestrel::common::codec::CodecFormat>(f));
  o.supported_decoding.set(kestrel::common::codec::supported_decodings(c.id, excluded));
  o.custom_fps = 0;
  o.disable_keyboard = view_only ? BoolOption::Yes : BoolOption::NotSet;
  o.follow_remote_cursor = yes_or_not_set(c.get_toggle_option("follow-remote-cursor"));
  o.follow_remote_window = yes_or_not_set(c.get_toggle_option("follow-remote-window"));
  o.show_my_cursor = view_only ? yes_or_not_set(c.get_toggle_option("show-my-cursor")) : BoolOption::NotSet;
}

void fill_options(message::LoginRequest& lr, const SessionConfig& c) {
  switch (c.conn_type) {
    case ConnType::FileTransfer:
    case ConnType::PortForward:
    case ConnType::Rdp:
      break;
    case ConnType::Terminal:
      if (c.get_toggle_option("terminal-persistent")) lr.option.mut().terminal_persistent = BoolOption::Yes;
      break;
    default:
      fill_screen_options(lr.option.mut(), c);
      break;
  }
}

// The member that says what kind of session is asked for.
void set_session_kind(message::LoginRequest& lr, const SessionConfig& c) {
  switch (c.conn_type) {
    case ConnType::FileTransfer: {
      message::FileTransfer ft;
      ft.dir = c.remote_dir_option();
      ft.show_hidden = !c.get_option("remote_show_hidden").empty();
      lr.set_file_transfer(std::move(ft));
      break;
    }
    case ConnType::PortForward:
    case ConnType::Rdp: {
      message::PortForward pf;
      pf.host = c.tunnel_host;
      pf.port = c.tunnel_port;
      pf.multiplex = c.tunnel_multiplex;
      lr.set_port_forward(std::move(pf));
      break;
    }
    case ConnType::ViewCamera:
      lr.set_view_camera(message::ViewCamera{});
      break;
    case ConnType::Terminal: {
      message::Terminal t;
      t.service_id = c.get_option(c.terminal_admin ? "terminal-admin-service-id" : "terminal-service-id");
      lr.set_terminal(std::move(t));
      break;
    }
    default:
      break;
  }
}

}  // namespace

message::LoginRequest SessionConfig::create_login_request(std::string_view os_username, std::string_view os_password,
                                                          std::span<const uint8_t> pw) const {
  message::LoginRequest lr;
  fill_requester(lr, *this);
  if (conn_type == ConnType::Terminal) {
    message::OSLogin os;
    os.username = std::string(os_username);
    os.password = std::string(os_password);
    lr.os_login.set(std::move(os));
  }
  lr.password = base::wire::Bytes(pw);
  fill_options(lr, *this);
  lr.session_id = session_id;
  lr.version = std::string(base::session::kVersion);
  set_session_kind(lr, *this);
  return lr;
}

void SessionConfig::handle_peer_info(const message::PeerInfo& pi) {
  if (!pi.version.empty()) version = wyq_common::version_to_number(pi.version);
  if (pi.features.has()) {
    features = *pi.features;
  } else {
    features.reset();
  }
  update_peer_config([&](wyq_common::config::PeerConfig& fresh) {
    fresh.info.username = pi.username;
    fresh.info.hostname = pi.hostname;
    fresh.info.platform = pi.platform;

    const auto& p = password;
    if (remember) {
      if (!p.empty() && p != fresh.password) {
        bool shared_ab = false;
        if (const auto* s = std::get_if<PasswordSource::SharedAb>(&password_source.value)) {
          const auto d = salted_digest(s->value, hash.salt);
          shared_ab = p.size() == d.size() && sodium_memcmp(p.data(), d.data(), d.size()) == 0;
        }
        if (!shared_ab) {
          fresh.password = p;
          WLOG_DEBUG("remember password of {}", id);
        }
      }
    } else {
      const auto* personal = std::get_if<PasswordSource::PersonalAb>(&password_source.value);
      if (!p.empty() && personal && bytes_of(personal->value) == p) {
        fresh.password = p;
        WLOG_DEBUG("save ab password of {} to recent", id);
      } else if (!fresh.password.empty()) {
        sodium_memzero(fresh.password.data(), fresh.password.size());
        fresh.password.clear();
        WLOG_DEBUG("remove password of {}", id);
      }
    }
    if (other_server && other_server->server != "public") fresh.options["other-server-key"] = other_server->key;
    if (force_relay) fresh.options["force-always-relay"] = "Y";

    using message::KeyboardMode;
    auto& mode = fresh.keyboard_mode;
    if (mode.empty()) {
      mode = is_keyboard_mode_supported(KeyboardMode::Map, version, pi.platform) ? "map" : "legacy";
    } else {
      const KeyboardMode saved = mode == "map"         ? KeyboardMode::Map
                                 : mode == "translate" ? KeyboardMode::Translate
                                 : mode == "auto"      ? KeyboardMode::Auto
                                                       : KeyboardMode::Legacy;
      if (!is_keyboard_mode_supported(saved, version, pi.platform)) mode = "legacy";
    }
  });

  supported_encoding = pi.encoding.has() ? *pi.encoding : message::SupportedEncoding{};
  WLOG_INFO("peer info supported_encoding:{}", supported_encoding.fmt_text());
}

bool SessionConfig::is_restarting_remote_device(std::chrono::steady_clock::time_point now) const {
  if (!restart_requested || !restart_time) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *restart_time).count();
  return std::max<int64_t>(elapsed, 0) < 300;
}

void SessionConfigCell::set_direct(RoadKind value) {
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

bool is_keyboard_mode_supported(message::KeyboardMode mode, int64_t peer_version, std::string_view peer_platform) {
  using message::KeyboardMode;
  if (mode == KeyboardMode::Legacy) return true;
  if (mode == KeyboardMode::Map) {
    std::string lower(peer_platform);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "android") return false;
  }
  return peer_version >= wyq_common::version_to_number("1.2.0");
}

std::vector<uint8_t> device_id_for_peer(std::string_view peer_id) {
  auto key = device_id_key();
  std::vector<uint8_t> out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(peer_id.data()), peer_id.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(key.data(), key.size());
  sodium_memzero(&st, sizeof st);
  return out;
}

message::Auth2FA make_auth_2fa(const SessionConfig& cfg, std::string_view code) {
  message::Auth2FA auth;
  auth.code = std::string(code);
  auth.hwid = base::wire::Bytes(std::span<const uint8_t>(hwid_for(cfg)));
  return auth;
}

}  // namespace client
