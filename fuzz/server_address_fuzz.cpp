// Feeds arbitrary text to the server address helpers and checks what every caller
// relies on: a split gives a positive port, moving a port by 0 rebuilds the split,
// and a WebSocket mapping either keeps the endpoint or gives a ws:// or wss:// URL.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/servers/servers.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No settings file is read: the options come from the override layer.
  ::setenv("HOME", "/nonexistent/pt-fuzz-home", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  wyq_common::config::OVERRIDE_SETTINGS().set("allow-websocket", "Y");
  wyq_common::config::OVERRIDE_SETTINGS().set("api-server", "https://api.example");
  wyq_common::config::OVERRIDE_SETTINGS().set("custom-rendezvous-server", "rs.example:21116");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parts = wyq_common::websocket::split_host_port(text);
  std::string same = common::increase_port(text, 0);
  if (parts) {
    check(parts->second > 0);
    check(same == parts->first + ":" + std::to_string(parts->second));
  } else {
    check(same == text);
  }
  std::string ws = wyq_common::websocket::ws_endpoint_for(text);
  check(ws == text || ws.starts_with("ws://") || ws.starts_with("wss://"));
  check(!ws.starts_with("ws") || ws == text || parts.has_value());
  (void)common::get_api_server_from("", text);
  return 0;
}
