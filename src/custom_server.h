#pragma once

// Server settings written in the form of a branded executable's file name.

#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace custom_server {

struct CustomServer {
  std::string key;
  std::string host;
  std::string api;
  std::string relay;
  bool operator==(const CustomServer&) const = default;
};

// Fails only with "Failed to parse".
wyq_common::Result<CustomServer> parse_custom_server(std::string_view name);
// The same with a given verifying key (standard Base64 of 32 bytes; empty: none).
wyq_common::Result<CustomServer> parse_custom_server_with_key(std::string_view name,
                                                              std::string_view public_key_b64);
wyq_common::Result<CustomServer> decode_server_piece(std::string_view piece, std::string_view public_key_b64);

}  // namespace custom_server
