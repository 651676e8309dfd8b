#pragma once

// The outgoing proxy as the transport describes it, its error values and the
// host:port text the proxy connector dials.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "wyq_common/error.h"
#include "wyq_common/socket_address.h"
#include "wyq_common/tcp/framed_stream.h"

namespace wyq_common {
class BufferedTransport;
}
namespace wyq_common::config {
struct Socks5Server;
}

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

// Where a tunnel must lead. A name is never resolved here: the proxy does it.
struct ProxyTarget {
  struct Domain {
    std::string name;  // at most 255 bytes
    uint16_t port = 0;
    bool operator==(const Domain&) const = default;
  };
  std::variant<asio::ip::tcp::endpoint, Domain> value;

  // A literal socket address, else name ":" decimal port.
  static ProxyResult<ProxyTarget> from_text(std::string_view text);
  bool operator==(const ProxyTarget&) const = default;
};

// A target as the connection code hands it over: text or a socket address.
using Target = std::variant<std::string, asio::ip::tcp::endpoint>;

// A byte stream to the target through the proxy, and the local address of the TCP
// connection to the proxy.
struct Tunnel {
  std::unique_ptr<ByteTransport> transport;
  asio::ip::tcp::endpoint local_addr;
};

struct Proxy {
  ProxyScheme scheme;
  uint64_t ms_timeout = 0;

  // The proxy of a setting; SOCKS5 host names are resolved here (synchronously).
  static ProxyResult<Proxy> from_conf(const config::Socks5Server& conf, uint64_t ms_timeout);
  // Replaces the credentials of any scheme.
  Proxy& with_auth(std::string user_name, std::string password);
  void set_auth(std::string user_name, std::string password) { with_auth(std::move(user_name), std::move(password)); }
  const std::optional<ProxyAuth>& auth() const;

  // The address to open TCP to: SOCKS5's stored one, else the host looked up anew.
  asio::awaitable<ProxyResult<asio::ip::tcp::endpoint>> resolve_proxy_addr() const;

  // TCP to the proxy, then its handshake for `target`.
  asio::awaitable<Result<Tunnel>> connect_tunnel(Target target, std::optional<asio::ip::tcp::endpoint> local) const;
  // The tunnel as a framed stream without session encryption.
  asio::awaitable<Result<tcp::FramedStream>> connect(Target target,
                                                     std::optional<asio::ip::tcp::endpoint> local) const;
};

// The address of "http://" or "https://" followed by `host`: a literal directly,
// a name through the system resolver (first answer).
ProxyResult<asio::ip::tcp::endpoint> url_socket_addr(ProxyScheme::Kind kind, std::string_view host,
                                                     uint16_t default_port);

// Host text and port of the CONNECT request: the name unchanged, dotted IPv4, or
// "[v6]" without scope.
std::pair<std::string, uint16_t> target_host_port(const ProxyTarget& target);

// "CONNECT h:p HTTP/1.1", "Host: h:p", the Basic credentials when `scheme` holds
// some, and the empty line.
std::string make_connect_request(const ProxyScheme& scheme, std::string_view host, uint16_t port);

// The answer head of a CONNECT, read line by line (4096 bytes, 16 fields at most).
asio::awaitable<ProxyResult<void>> read_connect_answer(BufferedTransport& stream);

// The CONNECT exchange over `stream`; the buffered stream, positioned after the
// answer, becomes the tunnel.
asio::awaitable<ProxyResult<std::unique_ptr<BufferedTransport>>> http_connect(std::unique_ptr<ByteTransport> stream,
                                                                              const Proxy& proxy,
                                                                              const ProxyTarget& target);

// The SOCKS5 exchange (RFC 1928, with RFC 1929 when `auth` is given) on a
// connected stream. Errors carry the SOCKS client's texts.
asio::awaitable<Result<void>> socks5_connect(ByteTransport& stream, const ProxyTarget& target,
                                             const std::optional<ProxyAuth>& auth);

// A fresh socket bound to `local`, connected to the proxy within `ms_timeout`.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_proxy_tcp(const asio::ip::tcp::endpoint& local,
                                                                 const asio::ip::tcp::endpoint& proxy_addr,
                                                                 uint64_t ms_timeout);

// The name the TLS step to an HTTPS proxy sends and checks.
ProxyResult<std::string> proxy_tls_domain(const Proxy& proxy);

// One TLS attempt to an HTTPS proxy plus the CONNECT inside it; the built-in one
// goes on along the fall-back chain. `conn` is none for a retry, which opens
// its own TCP connection from `local`.
struct HttpsAttempt {
  const Proxy& proxy;
  asio::ip::tcp::endpoint proxy_addr;
  asio::ip::tcp::endpoint local;
  const ProxyTarget& target;
  std::string cache_url;
};
asio::awaitable<Result<std::unique_ptr<ByteTransport>>> connect_https_builtin(
    const HttpsAttempt& attempt, std::optional<asio::ip::tcp::socket> conn, bool cached,
    std::optional<bool> accept_invalid, std::optional<bool> kept_accept_invalid);
asio::awaitable<Result<std::unique_ptr<ByteTransport>>> connect_https_openssl(
    const HttpsAttempt& attempt, std::optional<asio::ip::tcp::socket> conn, std::optional<bool> accept_invalid);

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
