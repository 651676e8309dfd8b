#pragma once

// The ICE servers of a peer connection, read from the option "ice-servers" each
// time they are needed, so that a changed option holds for the next connection.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wyq_common::webrtc {

inline constexpr uint16_t kDefaultIcePort = 3478;

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// Comma-separated "stun:", "stuns:", "turn:" and "turns:" URLs; items it cannot use
// are skipped, some with a warning. The built-in STUN servers come first when no
// STUN server is named.
std::vector<IceServer> parse_ice_servers(std::string_view option);
// Whether the option names a TURN server, so that a relay-only attempt can work.
bool load_ice_servers();
// The built-in STUN servers as "host:port".
std::vector<std::string> default_ice_servers();

}  // namespace wyq_common::webrtc
