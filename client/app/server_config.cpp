#include "server_config.h"

#include "brand.h"
#include "pellam_client/pellam_client.h"
#include "text/strings.h"

namespace main {

ServerConfig server_config(const nlohmann::json& brand) {
  if (auto fixed = brand::fixed_server_settings(brand)) return {std::move(*fixed), true};
  auto stored = ui_interface::get_server_options();
  if (stored.kind.empty()) stored.kind = "pellam";
  return {std::move(stored), false};
}

bool assistance_available(const nlohmann::json& brand) {
  if (brand.is_object()) {
    const auto it = brand.find("assistance");
    if (it != brand.end() && *it == false) return false;
  }
  const auto c = server_config(brand);
  return !c.settings.api.empty() && c.settings.kind == "pellam";
}

nlohmann::json server_config_json(const nlohmann::json& brand) {
  const auto c = server_config(brand);
  nlohmann::json out = {{"locked", c.locked}, {"assistance", assistance_available(brand)}};
  if (c.locked) {
    // The page is not told a fixed server's addresses or key.
    out["configured"] = true;
    return out;
  }
  const auto& s = c.settings;
  out["configured"] = !s.host.empty();
  out["server"] = s.host;
  out["key"] = s.key;
  out["relay"] = s.relay;
  out["api"] = s.api;
  out["type"] = s.kind;
  return out;
}

wyq_common::Result<void> apply_server_config(const std::string& server, const std::string& key,
                                             const std::string& relay, const std::string& api, const std::string& kind,
                                             const nlohmann::json& brand) {
  if (server_config(brand).locked) return wyq_common::make_error(std::string(kServerLocked));
  std::string host(text::trim_unicode_space(server));
  if (host.empty()) return wyq_common::make_error(std::string(kServerIdMissing));
  const std::string type = kind == "quillframe" ? "quillframe" : "pellam";
  std::string a(text::trim_unicode_space(api));
  while (a.ends_with('/')) a.pop_back();
  if (!a.empty() && !a.starts_with("http://") && !a.starts_with("https://"))
    a = (type == "quillframe" ? "http://" : "https://") + a;
  ui_interface::set_server_options(std::move(host), std::string(text::trim_unicode_space(key)),
                                   std::string(text::trim_unicode_space(relay)), std::move(a), type);
  return {};
}

asio::awaitable<wyq_common::Result<void>> request_assistance(nlohmann::json brand) {
  if (!assistance_available(brand)) co_return wyq_common::make_error(std::string(kAssistanceUnavailable));
  co_return co_await pellam_client::api_post("request");
}

asio::awaitable<wyq_common::Result<void>> cancel_assistance() { co_return co_await pellam_client::api_post("cancel"); }

}  // namespace main
