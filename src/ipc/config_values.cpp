// The named configuration values that `Data::Config` reads and writes.

#include <fmt/format.h>

#include "ipc/server.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace ipc {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ipc";
using wyq_common::config::Config;
using wyq_common::config::Config2;

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

bool is_secret_name(std::string_view name) {
  return name == "temporary-password" || name == "unlock-pin" || name == "salt" ||
         name == "permanent-password-storage-and-salt";
}

std::optional<std::string> read_value(std::string_view name, const ServerHooks& h) {
  if (name == "id") return Config::get_id();
  if (name == "salt") return Config::get_salt();
  if (name == "hide_cm") {
    bool accepted = h.server_accepted_sysinfo && h.server_accepted_sysinfo();
    if (accepted || wyq_common::config::get_app_name() != kProductAppName) {
      return wyq_common::config::hide_cm_allowed() ? "true" : "false";
    }
    return std::nullopt;
  }
  if (name == "unlock-pin") return Config2::get_unlock_pin();
  if (name == "fingerprint") {
    if (!Config::get_key_confirmed()) return std::nullopt;
    return format_fingerprint(Config::get_key_pair().public_key);
  }
  if (name == "trusted-devices") return Config::get_trusted_devices_json();
  if (name == "voice-call-input") return h.get_voice_call_input_device ? h.get_voice_call_input_device() : std::nullopt;
  if (name == "rendezvous_server") {
    return fmt::format("{},{}", Config::get_rendezvous_server(), join(Config::get_rendezvous_servers()));
  }
  if (name == "rendezvous_servers") return join(Config::get_rendezvous_servers());
  if (name == "temporary-password") return wyq_common::password_security::temporary_password();
  if (name == "permanent-password-set") return Config::has_permanent_password() ? "Y" : "N";
  if (name == "permanent-password-is-preset") return Config::is_permanent_password_preset() ? "Y" : "N";
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
    return storage + "\n" + salt;
  }
  return std::nullopt;
}

}  // namespace

std::string format_fingerprint(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const std::string pair = fmt::format("{:02x}", bytes[i]);
    for (size_t j = 0; j < 2; ++j) {
      const size_t pos = i * 2 + j;
      if (pos > 0 && pos % 4 == 0) out += ' ';
      out += pair[j];
    }
  }
  return out;
}

std::string get_option_normalised(std::string_view key, const ServerHooks& hooks) {
  std::string value = wyq_common::config::LocalConfig::get_option(key);
  if (key == "lang") {
    if (value == "pt" || value == "br") return "pt-br";
    return value;
  }
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") && value.empty()) {
    bool is_public = hooks.is_public_server && hooks.is_public_server(Config::get_rendezvous_server());
    if (!is_public) return "N";
  }
  return value;
}

asio::awaitable<void> handle_config(Connection& conn, std::string name, std::optional<std::string> value,
                                    const ServerHooks& hooks) {
  if (!value) {
    std::optional<std::string> found;
    // Secrets go only to this program's own processes.
    if (!is_secret_name(name) || peer_may_read_secrets(conn)) found = read_value(name, hooks);
    Data msg9 = Data{Data::Config{std::tuple{name, std::move(found)}}};
    if (auto r = co_await conn.send(msg9); !r) {
      WLOG_DEBUG("{}", r.error().message);
    }
    co_return;
  }
  bool updated = true;
  if (name == "id") {
    if (value->empty()) {
      WLOG_WARN("Ignoring empty id write over IPC");
      updated = false;
    } else {
      // One store: the new ID is never seen with the old one's confirmation.
      (void)Config::update([&](Config& c) {
        const bool confirmed = c.key_confirmed;
        if (confirmed) {
          c.key_confirmed = false;
          c.keys_confirmed.clear();
        }
        if (c.id == *value) return confirmed;
        c.id = *value;
        return true;
      });
    }
  } else if (name == "salt") {
    Config::set_salt(std::move(*value));
  } else if (name == "unlock-pin") {
    (void)Config2::set_unlock_pin(std::move(*value));
  } else if (name == "voice-call-input") {
    if (hooks.set_voice_call_input_device) hooks.set_voice_call_input_device(*value, true);
  } else if (name == "temporary-password") {
    wyq_common::password_security::update_temporary_password();
  } else if (name == "permanent-password") {
    std::string answer;
    if (wyq_common::config::is_disable_change_permanent_password()) {
      WLOG_WARN("Changing permanent password is disabled");
      updated = false;
      answer = "N";
    } else {
      updated = Config::set_permanent_password(*value);
      answer = updated ? "Y" : "N";
    }
    Data msg10 = Data{Data::Config{std::tuple{name, std::optional(answer)}}};
    if (auto r = co_await conn.send(msg10); !r) {
      WLOG_DEBUG("{}", r.error().message);
    }
  } else {
    co_return;
  }
  if (updated) WLOG_INFO("{} updated", name);
}

}  // namespace ipc
