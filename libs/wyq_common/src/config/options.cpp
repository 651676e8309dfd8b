// The layered option lookup over the settings maps and the stored options,
// and the switches read from them.

#include <algorithm>
#include <mutex>

#include "wyq_common/config/config.h"

namespace wyq_common::config {

std::optional<std::string> lookup_option_layers(const SettingsMap& first,
                                                const std::map<std::string, std::string>& middle,
                                                const SettingsMap& last, std::string_view key) {
  std::string k(key);
  std::shared_lock first_lock(first.mu);
  if (auto it = first.map.find(k); it != first.map.end()) return it->second;
  if (auto it = middle.find(k); it != middle.end()) return it->second;
  std::shared_lock last_lock(last.mu);
  if (auto it = last.map.find(k); it != last.map.end()) return it->second;
  return std::nullopt;
}

bool should_store_option(const SettingsMap& overrides, std::string_view key, const SettingsMap& defaults,
                         std::string_view value) {
  if (overrides.get(key)) return false;
  if (auto def = defaults.get(key)) return *def != value;
  return true;
}

std::string Config::get_option(std::string_view key) {
  auto& g = detail::CONFIG2();
  std::shared_lock lock(g.mu);
  return lookup_option_layers(OVERRIDE_SETTINGS(), g.value.options, DEFAULT_SETTINGS(), key).value_or("");
}

Result<void> Config::set_option(std::string key, std::string value) {
  return update_options({{std::move(key), std::move(value)}});
}

Result<void> Config::update_options(const std::map<std::string, std::string>& changes) {
  // A failed store is logged there; the change stays in memory for the next store.
  return Config2::update([&](Config2& c) {
    bool changed = false;
    for (const auto& [key, value] : changes) {
      const bool keep = should_store_option(OVERRIDE_SETTINGS(), key, DEFAULT_SETTINGS(), value);
      auto it = c.options.find(key);
      if (!keep || value.empty()) {
        if (it == c.options.end()) continue;
        c.options.erase(it);
      } else {
        if (it != c.options.end() && it->second == value) continue;
        c.options.insert_or_assign(key, value);
      }
      changed = true;
    }
    return changed;
  });
}

std::map<std::string, std::string> Config::get_options() {
  auto all = DEFAULT_SETTINGS().copy();
  std::map<std::string, std::string> stored;
  {
    auto& g = detail::CONFIG2();
    std::shared_lock lock(g.mu);
    stored = g.value.options;
  }
  for (auto& [k, v] : stored) all.insert_or_assign(k, std::move(v));
  for (auto& [k, v] : OVERRIDE_SETTINGS().copy()) all.insert_or_assign(k, std::move(v));
  return all;
}

void Config::set_options(std::map<std::string, std::string> options) {
  std::erase_if(options, [](const auto& entry) {
    return !should_store_option(OVERRIDE_SETTINGS(), entry.first, DEFAULT_SETTINGS(), entry.second);
  });
  (void)Config2::update([&](Config2& c) {
    if (c.options == options) return false;
    c.options = std::move(options);
    return true;
  });
}

bool Config::get_bool_option(std::string_view key) { return option_value_to_bool(key, get_option(key)); }

bool option_value_to_bool(std::string_view key, std::string_view value) {
  if (key.starts_with("enable-")) return value != "N";
  if (key.starts_with("allow-")) return value == "Y";
  if (key == "stop-service" || key == "direct-server" || key == "force-always-relay") return value == "Y";
  return value != "N";
}

ApproveMode approve_mode() {
  std::string mode = Config::get_option("approve-mode");
  if (mode == "password") return ApproveMode::Password;
  if (mode == "click") return ApproveMode::Click;
  return ApproveMode::Both;
}

bool permanent_password_allowed() {
  return Config::get_option("verification-method") != "use-temporary-password";
}

bool hide_cm_allowed() {
  return Config::get_option("approve-mode") == "password" &&
         Config::get_option("verification-method") == "use-permanent-password" &&
         Config::get_option("allow-hide-cm") == "Y";
}

bool allow_websocket() { return Config::get_option("allow-websocket") == "Y"; }

bool is_register_device_disabled() { return BUILTIN_SETTINGS().get("register-device") == "N"; }

bool is_disable_change_id() { return BUILTIN_SETTINGS().get("disable-change-id") == "Y"; }

bool is_disable_change_permanent_password() {
  return BUILTIN_SETTINGS().get("disable-change-permanent-password") == "Y";
}

bool is_outgoing_only() { return FIXED_SETTINGS().get("conn-type") == "outgoing"; }

}  // namespace wyq_common::config
