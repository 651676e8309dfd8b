#pragma once

// URLs read the way the WHATWG URL Standard reads them, only as far as their
// users need: host and port of an "http" or "https" authority (proxies), and the
// parts of a URL whose scheme has no special meaning, such as "stun:" (ICE servers).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A URL of a scheme the standard gives no special meaning ("stun", "turn", ...).
struct NonSpecialUrl {
  std::string scheme;  // lower case
  bool has_authority = false;
  // As written, before the standard's percent-encoding (decoding either gives the same bytes).
  std::string username, password;
  std::string host;  // opaque host (case kept, percent-encoded), or "[IPv6]" serialised
  std::optional<uint16_t> port;
  // The opaque path ("host:port" of "stun:host:port"), or "/" and the joined segments.
  std::string path;
};

// Fails on what the standard refuses (no scheme, a special scheme, a forbidden
// host character, a bad IPv6 literal or port, credentials without a host).
wyq_common::Result<NonSpecialUrl> parse_non_special_url(std::string_view text);

// "%XX" sequences turned into their bytes; anything else kept.
std::string percent_decode(std::string_view s);

}  // namespace wyq_common::proxy::detail
