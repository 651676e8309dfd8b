#pragma once

// HTTP requests carried to the rendezvous server, which performs them against the
// management API on the device's behalf: one request per secured connection.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rendezvous.wyq.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/error.h"

namespace common {

inline constexpr uint64_t kTcpProxyConnectTimeoutMs = wyq_common::config::CONNECT_TIMEOUT_MS;
inline constexpr uint64_t kTcpProxyDeadlineMs = 36000;

asio::awaitable<wyq_common::Result<rendezvous::HttpProxyResponse>> tcp_proxy_request(
    std::string method, std::string url, std::vector<rendezvous::HeaderEntry> headers, std::vector<uint8_t> body);

// "Name: value" (or empty) as the entries of a tunnelled POST, with a JSON
// content type unless the caller gives one.
std::vector<rendezvous::HeaderEntry> tcp_proxy_headers(std::string_view header);

// (low 16 bits of the status, body as text); a response error text is an error.
asio::awaitable<wyq_common::Result<std::pair<uint16_t, std::string>>> tcp_proxy_post(std::string url,
                                                                                     std::string body,
                                                                                     std::string header);
asio::awaitable<wyq_common::Result<std::string>> tcp_proxy_post_text(std::string url, std::string body,
                                                                     std::string header);

}  // namespace common
