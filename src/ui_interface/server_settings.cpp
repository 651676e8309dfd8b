#include "ui_interface/server_settings.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "ipc/client.h"
#include "ui_interface/status.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/json_map.h"

namespace ui_interface {
namespace {

using wyq_common::config::Config;

// A copy of the cache taken through its JSON text, as the server reads option maps.
OptionMap cache_copy() {
  std::string text;
  {
    auto& cache = option_cache();
    std::lock_guard lock(cache.mu);
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [k, v] : cache.value) object[k] = v;
    text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return wyq_common::config::json_to_string_map(text).value_or(OptionMap{});
}

}  // namespace

ServerSettings get_server_options() {
  ServerSettings s;
  s.kind = Config::get_option("pellam-server-type");
  s.host = Config::get_option("custom-rendezvous-server");
  s.key = Config::get_option("key");
  s.relay = Config::get_option("relay-server");
  s.api = Config::get_option("api-server");
  if (s.kind.empty()) s.kind = "pellam";
  return s;
}

void set_server_options(std::string host, std::string key, std::string relay, std::string api, std::string kind) {
  OptionMap map = cache_copy();
  if (map.empty()) map = Config::get_options();
  std::pair<const char*, std::string> settings[] = {{"custom-rendezvous-server", std::move(host)},
                                                    {"key", std::move(key)},
                                                    {"relay-server", std::move(relay)},
                                                    {"api-server", std::move(api)},
                                                    {"pellam-server-type", std::move(kind)},
                                                    {"pellam-server-source", "user"}};
  OptionMap changes;
  for (auto& [name, value] : settings) {
    (void)Config::set_option(name, value);
    changes[name] = value;
    if (value.empty()) {
      map.erase(name);
    } else {
      map[name] = std::move(value);
    }
  }
  option_cache().set(map);
  // Only these keys: the rest of the cache may be older than the server's map. An
  // unreachable server leaves the settings stored here and in the cache only.
  (void)ipc::set_options(std::move(changes));
}

}  // namespace ui_interface
