#pragma once

// POST requests with a JSON body: the direct request with its TLS trials, and
// the entry points that fall back to the rendezvous server's tunnel.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio.hpp>

#include "wyqs_http/http_client.h"
#include "wyq_common/config/config.h"
#include "wyq_common/error.h"

namespace common {

using wyq_common::tls::TlsType;
using HttpAnswer = std::pair<uint16_t, std::string>;  // status, body text

// Per thread: keep one client between requests (off until set on a thread).
bool& HTTP_CLIENT_CACHE_ENABLED();

// One attempt and what it carries to the next one.
struct PostAttempt {
  std::string url;
  std::string body;
  std::string header;  // "Name: value" or empty
  std::string tls_url;  // the key of the TLS memory
  std::optional<TlsType> tls;            // none: not remembered
  std::optional<bool> accept_invalid;    // none: not remembered
  std::optional<bool> starting_accept_invalid;
  size_t max_answer = 0;  // 0: no limit
};

// An answer and whether it came straight over https with a checked certificate
// (not through the tunnel, not with checks off): only such answers may change
// where the program connects or what it trusts.
struct CheckedAnswer {
  std::string text;
  bool verified_tls = false;
};

// The TLS memory key of a request: the URL, or an HTTPS proxy's address for a
// plain URL sent through it.
std::string tls_key_url(std::string_view url, const std::optional<wyq_common::config::Socks5Server>& socks);

// The direct POST. Any HTTP status is a success.
asio::awaitable<wyq_common::Result<HttpAnswer>> http_post(std::string url, std::string body, std::string header);
asio::awaitable<std::expected<wyqs_http::http_client::Response, wyqs_http::http_client::HttpError>> send_http_post(
    PostAttempt attempt);

// The request through the rendezvous server's tunnel (tcp_proxy_post unless a
// test installs another transport with set_tunnel_post).
using TunnelPost = std::function<asio::awaitable<wyq_common::Result<HttpAnswer>>(
    const std::string& url, const std::string& body, const std::string& header)>;
// An empty hook restores the default.
void set_tunnel_post(TunnelPost hook);
asio::awaitable<wyq_common::Result<HttpAnswer>> tunnel_post(const std::string& url, const std::string& body,
                                                            const std::string& header);

// The entry points: direct, with the tunnel as fall-back for the API host.
asio::awaitable<wyq_common::Result<std::string>> post_request(std::string url, std::string body,
                                                              std::string header);
asio::awaitable<wyq_common::Result<HttpAnswer>> post_request_with_status(std::string url, std::string body,
                                                                         std::string header);

bool is_api_server_url(std::string_view url);
bool is_public_api_host(std::string_view api_server);
// Scheme, host, a non-default port and the path; "<invalid-url>" when it does not parse.
std::string url_for_log(std::string_view url);

// post_request with the answer read to at most `max_answer` bytes and its origin told.
asio::awaitable<wyq_common::Result<CheckedAnswer>> post_request_checked(std::string url, std::string body,
                                                                        size_t max_answer);
wyq_common::Result<CheckedAnswer> post_request_checked_sync(const std::string& url, const std::string& body,
                                                            size_t max_answer);

// POSTs `body` with one header line; the response body or an error.
wyq_common::Result<std::string> post_request_sync(const std::string& url, const std::string& body,
                                                  const std::string& header);

}  // namespace common
