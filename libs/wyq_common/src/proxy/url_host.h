#pragma once

// The authority part of an "http" or "https" URL, read the way the WHATWG URL
// Standard reads it. Only what the proxy code needs: host and port.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace wyq_common::proxy::detail {

struct UrlAuthority {
  std::string host;             // serialised: lower-case name, dotted IPv4, or "[IPv6]"
  std::optional<uint16_t> port;  // absent when not given or equal to the scheme's default
};

// `scheme` is "http" or "https"; `rest` is everything after "scheme://".
// The error is the parser's message ("empty host", "invalid port number", ...).
wyq_common::Result<UrlAuthority> parse_special_authority(std::string_view scheme,
                                                                 std::string_view rest);

}  // namespace wyq_common::proxy::detail
