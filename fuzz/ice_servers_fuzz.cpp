// The "ice-servers" option reader must never crash, and what it hands the stack
// must be one URL of a known scheme per entry, TURN entries with credentials.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wyq_common/webrtc/ice_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto servers = wyq_common::webrtc::parse_ice_servers(text);
  if (servers.empty()) std::abort();
  bool named_stun = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    const auto& server = servers[i];
    if (server.urls.size() != 1) {
      if (i != 0 || server.urls.size() != 4) std::abort();
      continue;
    }
    std::string_view url = server.urls[0];
    bool stun = url.starts_with("stun:") || url.starts_with("stuns:");
    bool turn = url.starts_with("turn:") || url.starts_with("turns:");
    if (!stun && !turn) std::abort();
    if (turn && (server.username.empty() || server.credential.empty())) std::abort();
    named_stun |= stun;
  }
  if (named_stun == (servers[0].urls.size() == 4)) std::abort();
  return 0;
}
