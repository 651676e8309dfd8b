#pragma once

// The outgoing proxy as the transport describes it, its error values and the
// host:port text the proxy connector dials.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wyq_common/lib.h"

namespace wyq_common::proxy {

struct ProxyError {
  enum class Kind {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    TlsError,
  };
  Kind kind = Kind::IoError;
  // What the variant carries, as text (empty for the variants that carry nothing).
  std::string detail;

  // The display text, e.g. "The url parse error: empty host".
  std::string to_string() const;
  bool operator==(const ProxyError&) const = default;
};

template <typename T>
using ProxyResult = std::expected<T, ProxyError>;

struct ProxyAuth {
  std::string user_name;
  std::string password;
  bool operator==(const ProxyAuth&) const = default;
};

struct ProxyScheme {
  // `host`: the URL authority without user information, as the URL parser writes it
  // (the port only when it is not the scheme's default).
  struct Http {
    std::string host;
    std::optional<ProxyAuth> auth;
    bool operator==(const Http&) const = default;
  };
  struct Https {
    std::string host;
    std::optional<ProxyAuth> auth;
    bool operator==(const Https&) const = default;
  };
  struct Socks5 {
    SocketAddr addr;
    std::optional<ProxyAuth> auth;
    bool operator==(const Socks5&) const = default;
  };
  enum class Kind { Http, Https, Socks5 };

  std::variant<Http, Https, Socks5> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool operator==(const ProxyScheme&) const = default;
};

struct Proxy {
  ProxyScheme scheme;
  uint64_t ms_timeout = 0;
};

// "host:port" of "http://" (or "https://" for Kind::Https) followed by `host`: the URL's
// own port, else the scheme's default, else `default_port`.
ProxyResult<std::string> host_port_of_url(ProxyScheme::Kind scheme, std::string_view host,
                                          uint16_t default_port);

// The address the proxy connector dials, as "host:port".
ProxyResult<std::string> target_with_default_port(const Proxy& proxy);

}  // namespace wyq_common::proxy

namespace wyq_common::config {
// DEFAULT_SETTINGS holds `key` with exactly this value.
bool equals_default_setting(std::string_view key, std::string_view value);
}  // namespace wyq_common::config
