#include "common/api/tcp_proxy.h"

#include <cctype>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/api/api_request.h"
#include "common/rendezvous/secure_tcp.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/error.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/socket_helpers.h"
#include "wyq_common/timeout.h"
#include "wyqs_http/curl_library.h"

namespace common {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::common";
constexpr int32_t kDefaultRendezvousPort = wyq_common::config::RENDEZVOUS_PORT;

using wyq_common::Result;
using wyq_common::make_error;
using wyq_common::LogThrottle;

struct SentPath {
  std::string path;   // what the log shows
  std::string sent;   // path and query, as sent
};

Result<SentPath> path_of(const std::string& url) {
  auto lib = wyqs_http::curl_library::library();
  if (!lib) return std::unexpected(lib.error());
  const auto* c = *lib;
  std::unique_ptr<CURLU, decltype(c->curl_url_cleanup)> u(c->curl_url(), c->curl_url_cleanup);
  if (const CURLUcode rc = c->curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return make_error(c->curl_url_strerror(rc));
  }
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* v = nullptr;
    if (c->curl_url_get(u.get(), part, &v, 0) != CURLUE_OK) return std::nullopt;
    std::string out(v);
    c->curl_free(v);
    return out;
  };
  SentPath out;
  out.path = get(CURLUPART_PATH).value_or("/");
  out.sent = out.path;
  if (auto query = get(CURLUPART_QUERY)) out.sent = fmt::format("{}?{}", out.path, *query);
  return out;
}

LogThrottle& heartbeat_throttle() {
  static LogThrottle throttle(std::chrono::seconds(600));
  return throttle;
}

asio::awaitable<Result<rendezvous::HttpProxyResponse>> exchange(std::string server, rendezvous::RendezvousMessage msg) {
  auto connected = co_await wyq_common::socket_client::connect_tcp(server, kTcpProxyConnectTimeoutMs);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  wyq_common::Stream stream = std::move(*connected);
  const std::string key = co_await get_rendezvous_key(true);
  if (wyq_common::config::Config::get_option("allow-websocket") != "Y") {
    // A server that makes no offer still gets the request, unencrypted.
    auto secured = co_await secure_tcp_key_exchange(stream, key, false);
    if (!secured) co_return std::unexpected(std::move(secured.error()));
  }
  if (auto sent = co_await stream.send(msg); !sent) co_return std::unexpected(std::move(sent.error()));
  auto item = co_await stream.next();
  if (!item) co_return make_error("TCP proxy connection closed without response");
  if (!*item) co_return make_error(fmt::format("TCP proxy read error: {}", item->error().message));
  auto answer = rendezvous::RendezvousMessage::parse_from_bytes(**item);
  if (!answer) co_return make_error(answer.error().message());
  if (!answer->has_http_proxy_response()) co_return make_error("Unexpected response from TCP proxy");
  co_return answer->http_proxy_response();
}

}  // namespace

asio::awaitable<Result<rendezvous::HttpProxyResponse>> tcp_proxy_request(std::string method, std::string url,
                                                                        std::vector<rendezvous::HeaderEntry> headers,
                                                                        std::vector<uint8_t> body) {
  const std::string server =
      ::common::with_default_port(wyq_common::config::Config::get_rendezvous_server(), kDefaultRendezvousPort);
  if (server.empty()) co_return make_error("No rendezvous server configured for TCP proxy");
  auto path = path_of(url);
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (path->path.ends_with("/api/heartbeat")) {
    auto [allowed, count] = heartbeat_throttle().should_log();
    if (allowed) {
      WLOG_DEBUG("Sending {} {} via TCP proxy to {}{}", method, path->path, server, LogThrottle::suffix(count));
    }
  } else {
    WLOG_DEBUG("Sending {} {} via TCP proxy to {}", method, path->path, server);
  }
  rendezvous::RendezvousMessage msg;
  auto& request = msg.mut_http_proxy_request();
  request.method = std::move(method);
  request.path = path->sent;
  request.headers = std::move(headers);
  request.body = base::wire::Bytes(std::span<const uint8_t>(body));
  co_return co_await wyq_common::timeout(kTcpProxyDeadlineMs, exchange(server, std::move(msg)));
}

std::vector<rendezvous::HeaderEntry> tcp_proxy_headers(std::string_view header) {
  std::optional<rendezvous::HeaderEntry> given;
  if (!header.empty()) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t at; (at = header.find(": ", start)) != std::string_view::npos; start = at + 2) {
      pieces.push_back(header.substr(start, at - start));
    }
    pieces.push_back(header.substr(start));
    if (pieces.size() == 2) {
      given.emplace();
      given->name = std::string(pieces[0]);
      given->value = std::string(pieces[1]);
    }
  }
  std::vector<rendezvous::HeaderEntry> out;
  if (given && text::equals_ignoring_ascii_case(given->name, "content-type")) {
    out.push_back(std::move(*given));
    return out;
  }
  rendezvous::HeaderEntry json;
  json.name = "Content-Type";
  json.value = "application/json";
  out.push_back(std::move(json));
  if (given) out.push_back(std::move(*given));
  return out;
}

asio::awaitable<Result<std::pair<uint16_t, std::string>>> tcp_proxy_post(std::string url, std::string body,
                                                                         std::string header) {
  std::vector<uint8_t> bytes(body.begin(), body.end());
  auto response = co_await tcp_proxy_request("POST", std::move(url), tcp_proxy_headers(header), std::move(bytes));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!response->error.empty()) co_return make_error(fmt::format("TCP proxy error: {}", response->error));
  const std::string_view raw(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  co_return std::pair<uint16_t, std::string>(static_cast<uint16_t>(response->status), text::utf8_lossy(raw));
}

asio::awaitable<Result<std::string>> tcp_proxy_post_text(std::string url, std::string body, std::string header) {
  auto answer = co_await tcp_proxy_post(std::move(url), std::move(body), std::move(header));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->second);
}

}  // namespace common
