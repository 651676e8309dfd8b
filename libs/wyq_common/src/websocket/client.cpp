// The WebSocket client connection: upgrade request, direct or proxied TCP, TLS
// by the back end of the attempt, and the fall-back chain between attempts.

#include <openssl/sha.h>
#include <sodium.h>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>

#include <fmt/format.h>

#include "wyq_common/proxy/url_host.h"
#include "wyq_common/base64.h"
#include "websocket/ws_impl.h"
#include "wyq_common/proxy/http_head.h"
#include "wyq_common/log.h"
#include "wyq_common/proxy/proxy.h"
#include "wyq_common/timeout.h"
#include "wyq_common/tls/tls_cache.h"
#include "wyq_common/tls/tls_transport.h"
#include "wyq_common/websocket/client.h"

namespace wyq_common::websocket {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::websocket";
constexpr size_t kMaxResponseHead = 64 * 1024;
constexpr size_t kMaxResponseHeaders = 124;

using tls::TlsType;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "upgrade" among the comma-separated tokens.
bool has_token(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view part = list.substr(start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequals(part, token)) return true;
    start = end + 1;
  }
  return false;
}

// What one attempt's failure means for the chain.
struct Failure {
  Error error;
  bool final = false;                  // no further attempt, returned as it is
  std::optional<uint16_t> http_status; // the server answered the upgrade with this
};

struct AttemptNotes {
  bool proxy_failed = false;
  std::optional<uint16_t> http_status;
};

// The opening handshake over a connected (and, for wss, secured) stream.
asio::awaitable<Result<std::vector<uint8_t>>> ws_handshake(ByteTransport& stream, const Request& request,
                                                           AttemptNotes& notes) {
  auto w = co_await write_all(stream, std::span(reinterpret_cast<const uint8_t*>(request.text.data()), request.text.size()));
  if (!w) co_return make_error(fmt::format("IO error: {}", w.error().message()));
  auto f = co_await stream.flush();
  if (!f) co_return make_error(fmt::format("IO error: {}", f.error().message()));

  std::string head;
  std::vector<uint8_t> chunk(4096);
  for (;;) {
    auto parsed = http::parse_response_head(head, kMaxResponseHeaders);
    if (!parsed) co_return make_error(fmt::format("HTTP format error: {}", parsed.error().message));
    if (parsed->complete) {
      std::vector<uint8_t> leftover(head.begin() + static_cast<ptrdiff_t>(parsed->length), head.end());
      if (*parsed->code != 101) {
        notes.http_status = parsed->code;
        co_return make_error(fmt::format("HTTP error: {} {}", *parsed->code, parsed->reason));
      }
      auto upgrade = parsed->header("Upgrade");
      if (!upgrade || !iequals(*upgrade, "websocket")) {
        co_return make_error("WebSocket protocol error: No \"Upgrade: websocket\" in server reply");
      }
      auto connection = parsed->header("Connection");
      if (!connection || !has_token(*connection, "upgrade")) {
        co_return make_error("WebSocket protocol error: No \"Connection: upgrade\" in server reply");
      }
      auto accept = parsed->header("Sec-WebSocket-Accept");
      if (!accept || *accept != accept_key(request.key)) {
        co_return make_error("WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header");
      }
      // No extension was offered; one in the answer could not be honoured.
      if (parsed->header("Sec-WebSocket-Extensions")) {
        co_return make_error("WebSocket protocol error: Extension negotiation failed");
      }
      co_return leftover;
    }
    if (head.size() > kMaxResponseHead) co_return make_error("HTTP error: response head too long");
    auto n = co_await stream.read_some(chunk);
    if (!n) co_return make_error(fmt::format("IO error: {}", n.error().message()));
    if (*n == 0) co_return make_error("WebSocket protocol error: Handshake not finished");
    head.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

// A TLS session for the attempt, by back end and policy.
Result<verifier::SslPtr> tls_session(TlsType type, bool accept, const std::string& server_name, bool& fatal) {
  fatal = false;
  if (type == TlsType::OpenSsl) {
    auto s = tls::openssl_session(server_name, accept);
    if (!s) fatal = true;
    return s;
  }
  if (accept) tls::warn_unverified(server_name);
  Result<verifier::ClientConfig> config =
      accept ? Result<verifier::ClientConfig>(verifier::accept_invalid_cert_client_config()) : verifier::client_config();
  if (!config) {
    WLOG_WARN("Failed to get client config: {}, fallback to default connector", config.error().message);
    // The default set-up checks against the system's roots.
    return tls::openssl_session(server_name, false);
  }
  return config->new_session(server_name);
}

asio::awaitable<Result<std::unique_ptr<ByteTransport>>> secure(std::unique_ptr<ByteTransport> tcp,
                                                               std::optional<verifier::SslPtr> session) {
  if (!session) co_return std::move(tcp);
  auto tls = co_await tls::tls_connect(std::move(tcp), std::move(*session));
  if (!tls) co_return make_error(fmt::format("TLS error: {}", tls.error().message));
  co_return std::unique_ptr<ByteTransport>(std::move(*tls));
}

asio::awaitable<Result<Connection>> direct_attempt(const Request& request, std::optional<verifier::SslPtr> session,
                                                   AttemptNotes& notes) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  std::error_code ec;
  auto results = co_await resolver.async_resolve(tls::server_name_of_host(request.host), std::to_string(request.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return make_error(fmt::format("IO error: {}", ec.message()));
  asio::ip::tcp::socket socket(ex);
  std::error_code last = std::make_error_code(std::errc::host_unreachable);
  bool connected = false;
  for (const auto& entry : results) {
    std::error_code close_ec;
    socket.close(close_ec);
    co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      connected = true;
      break;
    }
    last = ec;
  }
  if (!connected) co_return make_error(fmt::format("IO error: {}", last.message()));
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto local = socket.local_endpoint(ec);
  if (ec) {
    notes.proxy_failed = true;  // ends the chain like the proxy's errors
    co_return make_error(ec.message());
  }
  auto stream = co_await secure(std::make_unique<TcpTransport>(std::move(socket)), std::move(session));
  if (!stream) co_return std::unexpected(stream.error());
  auto leftover = co_await ws_handshake(**stream, request, notes);
  if (!leftover) co_return std::unexpected(leftover.error());
  co_return Connection{std::move(*stream), local, std::move(*leftover)};
}

asio::awaitable<Result<Connection>> proxied_attempt(const Request& request, std::optional<verifier::SslPtr> session,
                                                    config::Socks5Server settings, std::optional<TcpEndpoint> local,
                                                    uint64_t timeout_ms, AttemptNotes& notes) {
  auto proxy = proxy::Proxy::from_conf(settings, timeout_ms);
  if (!proxy) {
    notes.proxy_failed = true;
    co_return make_error(proxy.error().to_string());
  }
  if (!settings.username.empty() && !settings.password.empty()) proxy->with_auth(settings.username, settings.password);
  auto tunnel = co_await proxy->connect_tunnel(fmt::format("{}:{}", request.host, request.port), local);
  if (!tunnel) {
    notes.proxy_failed = true;
    co_return std::unexpected(tunnel.error());
  }
  auto stream = co_await secure(std::move(tunnel->transport), std::move(session));
  if (!stream) co_return std::unexpected(stream.error());
  auto leftover = co_await ws_handshake(**stream, request, notes);
  if (!leftover) co_return std::unexpected(leftover.error());
  co_return Connection{std::move(*stream), tunnel->local_addr, std::move(*leftover)};
}

// One attempt: the connection, or the failure with what it means for the chain.
asio::awaitable<std::expected<Connection, Failure>> attempt(const std::string& url,
                                                            const std::optional<config::Socks5Server>& settings,
                                                            std::optional<TcpEndpoint> local, uint64_t timeout_ms,
                                                            TlsType tls_type, bool accept) {
  auto request = build_request(url);
  if (!request) co_return std::unexpected(Failure{request.error(), true, {}});
  std::optional<verifier::SslPtr> session;
  if (request->tls) {
    bool fatal = false;
    auto s = tls_session(tls_type, accept, tls::server_name_of_host(request->host), fatal);
    if (!s) co_return std::unexpected(Failure{s.error(), fatal, {}});
    session = std::move(*s);
  }
  AttemptNotes notes;
  Result<Connection> r;
  if (settings) {
    if (request->host.empty()) co_return std::unexpected(Failure{Error("Invalid WebSocket URL: no host"), true, {}});
    r = co_await timeout(timeout_ms, proxied_attempt(*request, std::move(session), *settings, local, timeout_ms, notes));
  } else {
    r = co_await timeout(timeout_ms, direct_attempt(*request, std::move(session), notes));
  }
  if (r) co_return std::move(*r);
  const bool timed_out = r.error().message == kDeadlineElapsed;
  co_return std::unexpected(Failure{r.error(), timed_out || notes.proxy_failed, notes.http_status});
}

std::string_view backend_name(TlsType t) { return t == TlsType::OpenSsl ? "OpenSSL" : "the built-in TLS client"; }

}  // namespace

std::string accept_key(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64_encode(std::span<const uint8_t>(digest, sizeof digest));
}

Result<Request> build_request(std::string_view url) {
  Request req;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return make_error("URL error: URL scheme not supported");
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (scheme != "ws" && scheme != "wss") return make_error("URL error: URL scheme not supported");
  req.tls = scheme == "wss";
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return make_error("URL error: No host name in the URL");
  auto parsed = proxy::detail::parse_special_authority(req.tls ? "https" : "http", authority);
  if (!parsed) return make_error(fmt::format("URL error: Unable to parse URL: {}", parsed.error().message));
  req.host = parsed->host;
  req.port = parsed->port.value_or(req.tls ? 443 : 80);
  req.host_header = parsed->port ? fmt::format("{}:{}", req.host, *parsed->port) : req.host;
  std::string_view path = tail.substr(0, tail.find('#'));
  req.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  uint8_t nonce[16];
  randombytes_buf(nonce, sizeof nonce);
  req.key = base64_encode(std::span<const uint8_t>(nonce, sizeof nonce));
  req.text = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: {}\r\n\r\n",
      req.path, req.host_header, req.key);
  return req;
}

asio::awaitable<Result<Connection>> connect(std::string url, std::optional<config::Socks5Server> proxy,
                                            std::optional<TcpEndpoint> local_addr, uint64_t timeout_ms,
                                            TlsType tls_type, bool tls_type_cached, AcceptInvalid accept_invalid_certs,
                                            AcceptInvalid accept_invalid_certs_initial) {
  for (;;) {
    const bool accept = accept_invalid_certs.value_or(false);
    auto r = co_await attempt(url, proxy, local_addr, timeout_ms, tls_type, accept);
    if (r) {
      tls::upsert_tls_cache(url, tls_type, accept);
      co_return std::move(*r);
    }
    Failure& failure = r.error();
    if (failure.final) co_return std::unexpected(std::move(failure.error));
    if (tls_type == TlsType::OpenSsl && !accept_invalid_certs) {
      WLOG_WARN("WebSocket connection with OpenSSL failed, trying with invalid certificates accepted: {}, {}", url,
                failure.error.message);
      accept_invalid_certs = true;
      continue;
    }
    if (tls_type == TlsType::Builtin && !accept_invalid_certs) {
      WLOG_WARN("WebSocket connection with the built-in TLS client failed, trying with invalid certificates "
                "accepted: {}, {}",
                url, failure.error.message);
      accept_invalid_certs = true;
      continue;
    }
    if (tls_type == TlsType::Builtin && !tls_type_cached) {
      WLOG_WARN("WebSocket connection with {} failed, trying OpenSSL: {}, {}", backend_name(tls_type), url,
                failure.error.message);
      tls_type = TlsType::OpenSsl;
      accept_invalid_certs = accept_invalid_certs_initial;
      tls_type_cached = false;
      continue;
    }
    WLOG_ERROR("WebSocket connection failed with tls_type {}: {}, {}", tls::to_string(tls_type), url,
               failure.error.message);
    if (failure.http_status && *failure.http_status >= 300 && *failure.http_status <= 399) {
      co_return make_error(
          fmt::format("WebSocket connection failed ({}). The server may not support WebSocket.", failure.error.message));
    }
    co_return make_error(fmt::format("WebSocket error: {}", failure.error.message));
  }
}

asio::awaitable<Result<std::unique_ptr<WsStream>>> WsStream::connect(std::string url,
                                                                     std::optional<TcpEndpoint> local_addr,
                                                                     uint64_t timeout_ms) {
  auto settings = config::Config::get_socks();
  auto cached_type = tls::get_cached_tls_type(url);
  auto cached_accept = tls::get_cached_tls_danger_accept_invalid_cert(url);
  auto conn = co_await websocket::connect(url, settings, local_addr, timeout_ms, cached_type.value_or(TlsType::Builtin),
                                          cached_type.has_value(), cached_accept, cached_accept);
  if (!conn) co_return std::unexpected(conn.error());
  auto impl = std::make_unique<Impl>();
  impl->transport = std::move(conn->transport);
  impl->local = conn->local_addr;
  impl->send_timeout = timeout_ms;
  impl->reader.push(conn->leftover);
  co_return std::make_unique<WsStream>(std::move(impl));
}

}  // namespace wyq_common::websocket
