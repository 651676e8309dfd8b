// The outgoing proxy: forced settings, then the stored record, then the defaults.

#include <mutex>
#include <shared_mutex>

#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/password_security.h"
#include "wyq_common/log.h"

namespace wyq_common::config {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config";
constexpr const char* kUrl = "proxy-url";
constexpr const char* kUsername = "proxy-username";
constexpr const char* kPassword = "proxy-password";

// The caller holds the map's lock.
std::optional<Socks5Server> proxy_of(const std::map<std::string, std::string>& map) {
  auto url = map.find(kUrl);
  if (url == map.end()) return std::nullopt;
  auto value = [&](const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  };
  return Socks5Server{url->second, value(kUsername), value(kPassword)};
}

bool has_url(const SettingsMap& settings) {
  std::shared_lock lock(settings.mu);
  return settings.map.contains(kUrl);
}

}  // namespace

bool equals_default_setting(std::string_view key, std::string_view value) {
  auto& defaults = DEFAULT_SETTINGS();
  std::shared_lock lock(defaults.mu);
  auto it = defaults.map.find(std::string(key));
  return it != defaults.map.end() && it->second == value;
}

std::optional<Socks5Server> Config::get_socks() {
  auto& overrides = OVERRIDE_SETTINGS();
  auto& g = detail::CONFIG2();
  auto& defaults = DEFAULT_SETTINGS();
  // CONFIG2 before the settings maps, as everywhere else (THREADS.md).
  std::shared_lock config2_lock(g.mu);
  std::shared_lock override_lock(overrides.mu);
  std::shared_lock default_lock(defaults.mu);
  if (auto forced = proxy_of(overrides.map)) return forced;
  if (g.value.socks) return g.value.socks;
  return proxy_of(defaults.map);
}

bool Config::is_proxy_configured() {
  if (has_url(OVERRIDE_SETTINGS())) return true;
  {
    auto& g = detail::CONFIG2();
    std::shared_lock lock(g.mu);
    if (g.value.socks) return true;
  }
  return has_url(DEFAULT_SETTINGS());
}

void Config::set_socks(std::optional<Socks5Server> socks) {
  if (has_url(OVERRIDE_SETTINGS())) return;
  // A password that cannot be sealed would make this and every later store of the
  // settings record fail; refuse it before the record changes.
  if (socks && text::utf8_char_count(socks->password) > password_security::kSecretMaxLen) {
    WLOG_ERROR("Proxy password is too long: at most {} characters; the proxy is not changed",
               password_security::kSecretMaxLen);
    return;
  }
  // A failed store is logged there; the change stays in memory for the next store.
  (void)Config2::update([&](Config2& c) {
    if (c.socks) {
      if (socks == c.socks) return false;
    } else {
      if (!socks) return false;
      if (has_url(DEFAULT_SETTINGS()) && equals_default_setting(kUrl, socks->proxy) &&
          equals_default_setting(kUsername, socks->username) && equals_default_setting(kPassword, socks->password)) {
        return false;
      }
    }
    c.socks = std::move(socks);
    return true;
  });
}

}  // namespace wyq_common::config
