#include <mutex>

#include "pellam_federazione/pellam_federazione.h"

namespace pellam_federazione {

ActiveServer& ACTIVE_SERVER() {
  static ActiveServer* s = new ActiveServer();
  return *s;
}

std::optional<ServerFed> active_server() { return ACTIVE_SERVER().get(); }

std::optional<std::string> active_api_server() {
  auto server = active_server();
  if (!server) return std::nullopt;
  std::string api = server->api;
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  api.erase(0, api.find_first_not_of(kBlank) == std::string::npos ? api.size() : api.find_first_not_of(kBlank));
  api.erase(api.find_last_not_of(kBlank) + 1);
  while (api.ends_with('/')) api.pop_back();
  return api;
}

}  // namespace pellam_federazione
