#include "brand.h"
#include "text/strings.h"

#include <cctype>

namespace brand {
namespace {

std::string trimmed_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

}  // namespace

const nlohmann::json& BRAND() {
  // Branded images are made by the installer, which does not exist yet: no brand data.
  static const nlohmann::json* brand = new nlohmann::json(nullptr);
  return *brand;
}

std::optional<ui_interface::ServerSettings> builtin_server_settings(const nlohmann::json& brand) {
  if (!brand.is_object()) return std::nullopt;
  auto server = brand.find("server");
  if (server == brand.end() || !server->is_object()) return std::nullopt;
  ui_interface::ServerSettings s;
  s.host = trimmed_member(*server, "host");
  if (s.host.empty()) return std::nullopt;
  s.kind = trimmed_member(*server, "type");
  s.key = trimmed_member(*server, "key");
  s.relay = trimmed_member(*server, "relay");
  s.api = trimmed_member(*server, "api");
  if (s.kind.empty()) s.kind = "pellam";
  return s;
}

}  // namespace brand
