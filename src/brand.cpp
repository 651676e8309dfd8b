#include "brand.h"

#include <cctype>

namespace brand {
namespace {

std::string trimmed_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  std::string s = it->get<std::string>();
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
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
