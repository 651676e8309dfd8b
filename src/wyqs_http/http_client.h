#pragma once

// HTTP clients for the management API on libcurl: the configured proxy, the TLS
// back end and certificate policy of each host, and the probing factory that
// finds which of them reach a server.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wyq_common/config/config.h"
#include "wyq_common/tls/tls.h"

namespace wyqs_http::http_client {

using wyq_common::tls::TlsType;

// An undecided choice is told apart from a no.
enum class AcceptInvalid : uint8_t { Unknown, No, Yes };

inline bool is_yes(AcceptInvalid a) { return a == AcceptInvalid::Yes; }

// The labels of the two TLS back ends inside connection warnings.
inline constexpr std::string_view kOpenSslLabel = "openssl";
inline constexpr std::string_view kBuiltinLabel = "builtin";

struct Response {
  uint16_t status = 0;
  std::string body;
  // Came over https with the certificate and host name checked.
  bool verified_tls = false;
};

// A request body read piece by piece (a file region), so that it is never held whole.
struct BodySource {
  uint64_t size = 0;
  // Fills up to `cap` bytes; 0 before `size` bytes were given is a failure, told by `failure`.
  std::function<size_t(char* buf, size_t cap)> read;
  std::function<std::string()> failure;
};

struct HttpError {
  enum class Kind {
    Build,     // the request could not be made (bad URL, bad header)
    Send,      // connection, TLS or transfer before the answer head
    Redirect,  // too many redirects
    Body,      // the head arrived, reading the body failed
    TooLong,   // the head arrived, the body was longer than allowed
  };
  Kind kind = Kind::Send;
  std::string message;
};

// The proxy as libcurl takes it.
struct ProxySetup {
  std::string url;  // "http://h:p", "https://h:p" or "socks5://h:p"
  std::optional<std::pair<std::string, std::string>> auth;
};

// The proxy of the settings, or the reason they cannot be used.
wyq_common::Result<ProxySetup> proxy_setup_of(const wyq_common::config::Socks5Server& socks);

// One header line "Name: value" as libcurl takes it, or none when the name or
// value cannot go on the wire.
std::optional<std::string> header_line(std::string_view name, std::string_view value);

class Client {
 public:
  struct Settings {
    TlsType tls = TlsType::Plain;
    bool accept_invalid = false;
    std::optional<ProxySetup> proxy;
    bool library_default = false;  // built after a failure: environment proxies, no TLS choice
    long timeout_ms = 0;           // whole request; 0 = none
  };
  explicit Client(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Settings& settings() const { return settings_; }

  // One request; waits for the whole answer. Any status is an answer. An answer
  // body longer than `max_answer` bytes (when not 0) fails the request.
  std::expected<Response, HttpError> request(std::string_view method, const std::string& url,
                                             const std::vector<std::string>& header_lines, std::string_view body,
                                             size_t max_answer = 0) const;
  // A POST whose body comes from `source`.
  std::expected<Response, HttpError> post_from(const std::string& url, const std::vector<std::string>& header_lines,
                                               const BodySource& source, size_t max_answer = 0) const;

 private:
  struct Pool;
  std::expected<Response, HttpError> perform(std::string_view method, const std::string& url,
                                             const std::vector<std::string>& header_lines, std::string_view body,
                                             const BodySource* source, size_t max_answer) const;
  Settings settings_;
  std::unique_ptr<Pool> pool_;
};

using ClientHandle = std::shared_ptr<const Client>;

// Never fail: problems with the proxy fall back to the library's default client.
ClientHandle build_blocking_client(TlsType tls, bool accept_invalid);
ClientHandle create_proxied_client(TlsType tls, bool accept_invalid);

// Builds a blocking client and, unless the cache decided everything, probes it
// with HEAD `probe_url`, walking the TLS ladder; what answered is remembered for `tls_url`.
ClientHandle create_client(const std::string& probe_url, const std::string& tls_url, TlsType tls,
                           bool tls_from_cache, AcceptInvalid accept_invalid, AcceptInvalid cached);

}  // namespace wyqs_http::http_client
