// Connections through the configured proxy: TCP to the proxy, then HTTP
// CONNECT (in the clear or inside TLS) or SOCKS5, and the tunnel that results.

#include <sodium.h>

#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "wyq_common/transport/buffered_transport.h"
#include "wyq_common/base64.h"
#include "wyq_common/proxy/http_head.h"
#include "wyq_common/log.h"
#include "wyq_common/proxy/proxy.h"
#include "wyq_common/tcp/bind.h"
#include "wyq_common/timeout.h"
#include "wyq_common/tls/tls_cache.h"
#include "wyq_common/tls/tls_transport.h"
#include "text/utf8.h"
#include "wyq_common/error.h"
#include "wyq_common/proxy/url_host.h"

namespace wyq_common::proxy {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::proxy";
constexpr size_t kMaxAnswer = 4096;
constexpr size_t kMaxAnswerHeaders = 16;

using tls::TlsType;

std::unexpected<Error> wrap(const ProxyError& e) { return make_error(e.to_string()); }

ProxyError io_error(std::string text) { return ProxyError{ProxyError::Kind::IoError, std::move(text)}; }

asio::awaitable<Result<void>> connect_socket(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint to) {
  std::error_code ec;
  co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return make_error(ec.message());
  co_return Result<void>{};
}

// A ProxyError result as the general one, for the time-out helper.
template <typename T>
asio::awaitable<Result<T>> as_result(asio::awaitable<ProxyResult<T>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return wrap(r.error());
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>{};
  } else {
    co_return std::move(*r);
  }
}

asio::awaitable<Result<std::unique_ptr<ByteTransport>>> http_tunnel(std::unique_ptr<ByteTransport> stream,
                                                                    const Proxy& proxy, ProxyTarget target) {
  auto r = co_await http_connect(std::move(stream), proxy, target);
  if (!r) co_return wrap(r.error());
  co_return std::unique_ptr<ByteTransport>(std::move(*r));
}

asio::awaitable<Result<std::unique_ptr<ByteTransport>>> socks_tunnel(std::unique_ptr<ByteTransport> stream,
                                                                     ProxyTarget target, std::optional<ProxyAuth> auth) {
  auto r = co_await socks5_connect(*stream, target, auth);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(stream);
}

std::unique_ptr<ByteTransport> tcp_transport(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpTransport>(std::move(socket));
}

// A name a TLS client takes as its server name: an address, or a DNS name.
bool valid_server_name(const std::string& name) {
  std::error_code ec;
  (void)asio::ip::make_address(name, ec);
  if (!ec) return true;
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// TLS with `session` to the proxy and the CONNECT inside; `tls_error` wraps TLS failures.
asio::awaitable<Result<std::unique_ptr<ByteTransport>>> tls_and_connect(
    std::unique_ptr<ByteTransport> tcp, verifier::SslPtr session, const Proxy& proxy, ProxyTarget target,
    ProxyError::Kind tls_error) {
  auto tls = co_await tls::tls_connect(std::move(tcp), std::move(session));
  if (!tls) co_return wrap(ProxyError{tls_error, tls.error().message});
  co_return co_await http_tunnel(std::move(*tls), proxy, std::move(target));
}

asio::awaitable<Result<std::unique_ptr<ByteTransport>>> builtin_steps(std::unique_ptr<ByteTransport> tcp,
                                                                      const Proxy& proxy, ProxyTarget target,
                                                                      bool accept_invalid) {
  auto domain = proxy_tls_domain(proxy);
  if (!domain) co_return wrap(domain.error());
  if (!valid_server_name(*domain)) {
    co_return wrap(ProxyError{ProxyError::Kind::AddressResolutionFailed, "invalid dns name"});
  }
  std::optional<verifier::ClientConfig> config;
  if (accept_invalid) {
    tls::warn_unverified(*domain);
    config = verifier::accept_invalid_cert_client_config();
  } else {
    auto verifying = verifier::client_config();
    if (!verifying) co_return wrap(io_error(verifying.error().message));
    config = std::move(*verifying);
  }
  auto session = config->new_session(*domain);
  if (!session) co_return wrap(io_error(session.error().message));
  co_return co_await tls_and_connect(std::move(tcp), std::move(*session), proxy, std::move(target),
                                     ProxyError::Kind::IoError);
}

asio::awaitable<Result<std::unique_ptr<ByteTransport>>> openssl_steps(std::unique_ptr<ByteTransport> tcp,
                                                                      const Proxy& proxy, ProxyTarget target,
                                                                      bool accept_invalid) {
  auto domain = proxy_tls_domain(proxy);
  if (!domain) co_return wrap(domain.error());
  auto session = tls::openssl_session(*domain, accept_invalid);
  if (!session) co_return wrap(ProxyError{ProxyError::Kind::TlsError, session.error().message});
  co_return co_await tls_and_connect(std::move(tcp), std::move(*session), proxy, std::move(target),
                                     ProxyError::Kind::TlsError);
}

// The host of "https://" followed by the proxy's host text.
ProxyResult<std::string> url_host_of(std::string_view host) {
  auto url = detail::parse_special_authority("https", host);
  if (!url) return std::unexpected(ProxyError{ProxyError::Kind::UrlParseScheme, url.error().message});
  if (url->host.empty()) return std::unexpected(ProxyError{ProxyError::Kind::AddressResolutionFailed, std::string(host)});
  return url->host;
}

bool is_timeout(const Error& e) { return e.message == kDeadlineElapsed; }

asio::awaitable<Result<Tunnel>> https_entry(const Proxy& proxy, asio::ip::tcp::socket conn,
                                            asio::ip::tcp::endpoint proxy_addr, asio::ip::tcp::endpoint local,
                                            asio::ip::tcp::endpoint local_addr, const ProxyTarget& target) {
  auto host_port = target_with_default_port(proxy);
  if (!host_port) co_return wrap(host_port.error());
  HttpsAttempt attempt{proxy, proxy_addr, local, target, "https://" + *host_port};
  auto cached = tls::get_cached_tls_type(attempt.cache_url);
  auto flag = tls::get_cached_tls_danger_accept_invalid_cert(attempt.cache_url);
  Result<std::unique_ptr<ByteTransport>> r;
  if (cached == TlsType::OpenSsl) {
    r = co_await connect_https_openssl(attempt, std::move(conn), flag);
  } else if (cached == TlsType::Plain) {
    co_return make_error("Unreachable, TlsType::Plain in HTTPS proxy");
  } else {
    r = co_await connect_https_builtin(attempt, std::move(conn), cached == TlsType::Builtin, flag, flag);
  }
  if (!r) co_return std::unexpected(r.error());
  co_return Tunnel{std::move(*r), local_addr};
}

}  // namespace

std::pair<std::string, uint16_t> target_host_port(const ProxyTarget& target) {
  if (const auto* d = std::get_if<ProxyTarget::Domain>(&target.value)) return {d->name, d->port};
  const auto& ep = std::get<asio::ip::tcp::endpoint>(target.value);
  if (ep.address().is_v6()) {
    auto bytes = ep.address().to_v6().to_bytes();
    return {fmt::format("[{}]", asio::ip::address_v6(bytes).to_string()), ep.port()};
  }
  return {ep.address().to_string(), ep.port()};
}

std::string make_connect_request(const ProxyScheme& scheme, std::string_view host, uint16_t port) {
  std::string req = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, port);
  const auto& auth = std::visit([](const auto& s) -> const std::optional<ProxyAuth>& { return s.auth; }, scheme.value);
  if (auth) req += fmt::format("Proxy-Authorization: Basic {}\r\n", base64_encode(auth->user_name + ":" + auth->password));
  req += "\r\n";
  return req;
}

asio::awaitable<ProxyResult<void>> read_connect_answer(BufferedTransport& stream) {
  std::string answer;
  for (;;) {
    size_t before = answer.size();
    auto n = co_await stream.read_line(answer, kMaxAnswer);
    if (!n) co_return std::unexpected(io_error(n.error().message()));
    if (!text::is_valid_utf8(std::string_view(answer).substr(before))) {
      co_return std::unexpected(io_error("stream did not contain valid UTF-8"));
    }
    if (*n == 0) co_return std::unexpected(ProxyError{ProxyError::Kind::EndOfFile, {}});
    if (answer.size() > kMaxAnswer) {
      co_return std::unexpected(
          ProxyError{ProxyError::Kind::MaximumResponseHeaderLengthExceeded, std::to_string(answer.size())});
    }
    if (answer.size() >= 4 && answer.ends_with("\r\n\r\n")) break;
  }
  auto head = http::parse_response_head(answer, kMaxAnswerHeaders);
  if (!head) co_return std::unexpected(ProxyError{ProxyError::Kind::HttpParseError, head.error().message});
  if (!head->code) co_return std::unexpected(ProxyError{ProxyError::Kind::NoHttpCode, {}});
  if (*head->code != 200) {
    co_return std::unexpected(ProxyError{ProxyError::Kind::HttpCode200, std::to_string(*head->code)});
  }
  co_return ProxyResult<void>{};
}

asio::awaitable<ProxyResult<std::unique_ptr<BufferedTransport>>> http_connect(std::unique_ptr<ByteTransport> stream,
                                                                              const Proxy& proxy,
                                                                              const ProxyTarget& target) {
  auto buffered = std::make_unique<BufferedTransport>(std::move(stream));
  auto [host, port] = target_host_port(target);
  std::string request = make_connect_request(proxy.scheme, host, port);
  auto written = co_await write_all(*buffered, std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (!written) {
    co_return std::unexpected(io_error(written.error() == std::errc::io_error ? "failed to write whole buffer"
                                                                              : written.error().message()));
  }
  auto flushed = co_await buffered->flush();
  if (!flushed) co_return std::unexpected(io_error(flushed.error().message()));
  auto answer = co_await read_connect_answer(*buffered);
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(buffered);
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect_proxy_tcp(const asio::ip::tcp::endpoint& local,
                                                                 const asio::ip::tcp::endpoint& proxy_addr,
                                                                 uint64_t ms_timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto bound = tcp::bind_tcp_socket(ex, local);
  if (!bound) co_return make_error(bound.error().message());
  asio::ip::tcp::socket socket = std::move(*bound);
  auto connected = co_await timeout(ms_timeout, connect_socket(socket, proxy_addr));
  if (!connected) co_return std::unexpected(connected.error());
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return std::move(socket);
}

ProxyResult<std::string> proxy_tls_domain(const Proxy& proxy) {
  std::string_view host;
  if (const auto* https = std::get_if<ProxyScheme::Https>(&proxy.scheme.value)) host = https->host;
  if (const auto* http = std::get_if<ProxyScheme::Http>(&proxy.scheme.value)) host = http->host;
  auto addr = url_host_of(host);
  if (!addr) return std::unexpected(addr.error());
  return tls::server_name_of_host(*addr);
}

asio::awaitable<Result<std::unique_ptr<ByteTransport>>> connect_https_builtin(
    const HttpsAttempt& attempt, std::optional<asio::ip::tcp::socket> conn, bool cached,
    std::optional<bool> accept_invalid, std::optional<bool> kept_accept_invalid) {
  for (;;) {
    if (!conn) {
      auto fresh = co_await connect_proxy_tcp(attempt.local, attempt.proxy_addr, attempt.proxy.ms_timeout);
      if (!fresh) co_return std::unexpected(fresh.error());
      conn.emplace(std::move(*fresh));
    }
    const bool accept = accept_invalid.value_or(false);
    auto r = co_await timeout(attempt.proxy.ms_timeout,
                              builtin_steps(tcp_transport(std::move(*conn)), attempt.proxy, attempt.target, accept));
    conn.reset();
    if (r) {
      tls::upsert_tls_cache(attempt.cache_url, TlsType::Builtin, accept);
      co_return r;
    }
    if (is_timeout(r.error())) co_return r;
    if (!accept_invalid) {
      WLOG_WARN("HTTPS proxy server {}: falling back to the built-in TLS client accepting invalid certificates",
                attempt.cache_url);
      accept_invalid = true;
      continue;
    }
    if (!cached) {
      WLOG_WARN("HTTPS proxy server {}: falling back to the OpenSSL TLS client", attempt.cache_url);
      co_return co_await connect_https_openssl(attempt, std::nullopt, kept_accept_invalid);
    }
    WLOG_ERROR("Failed to connect to the HTTPS proxy server {}: {}", attempt.cache_url, r.error().message);
    co_return r;
  }
}

asio::awaitable<Result<std::unique_ptr<ByteTransport>>> connect_https_openssl(
    const HttpsAttempt& attempt, std::optional<asio::ip::tcp::socket> conn, std::optional<bool> accept_invalid) {
  if (!conn) {
    auto fresh = co_await connect_proxy_tcp(attempt.local, attempt.proxy_addr, attempt.proxy.ms_timeout);
    if (!fresh) co_return std::unexpected(fresh.error());
    conn.emplace(std::move(*fresh));
  }
  const bool accept = accept_invalid.value_or(false);
  auto r = co_await timeout(attempt.proxy.ms_timeout,
                            openssl_steps(tcp_transport(std::move(*conn)), attempt.proxy, attempt.target, accept));
  if (r) tls::upsert_tls_cache(attempt.cache_url, TlsType::OpenSsl, accept);
  co_return r;
}

asio::awaitable<Result<Tunnel>> Proxy::connect_tunnel(Target target, std::optional<asio::ip::tcp::endpoint> local) const {
  WLOG_TRACE("Connect to proxy server");
  auto proxy_addr = co_await resolve_proxy_addr();
  if (!proxy_addr) co_return wrap(proxy_addr.error());
  ProxyTarget dest;
  if (const auto* text = std::get_if<std::string>(&target)) {
    auto parsed = ProxyTarget::from_text(*text);
    if (!parsed) co_return wrap(parsed.error());
    dest = std::move(*parsed);
  } else {
    dest.value = std::get<asio::ip::tcp::endpoint>(target);
  }
  asio::ip::tcp::endpoint bind_to =
      local ? *local
            : asio::ip::tcp::endpoint(proxy_addr->address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                                     : asio::ip::address(asio::ip::address_v4::any()),
                                      0);
  auto socket = co_await connect_proxy_tcp(bind_to, *proxy_addr, ms_timeout);
  if (!socket) co_return std::unexpected(socket.error());
  std::error_code ec;
  auto local_addr = socket->local_endpoint(ec);
  if (ec) co_return make_error(ec.message());
  const std::string proxy_text = to_socket_addr(*proxy_addr).to_string();

  Result<std::unique_ptr<ByteTransport>> tunnel;
  switch (scheme.kind()) {
    case ProxyScheme::Kind::Http:
      WLOG_TRACE("Connect to remote http proxy server: {}", proxy_text);
      tunnel = co_await timeout(ms_timeout, http_tunnel(tcp_transport(std::move(*socket)), *this, dest));
      break;
    case ProxyScheme::Kind::Https:
      WLOG_TRACE("Connect to remote https proxy server: {}", proxy_text);
      co_return co_await https_entry(*this, std::move(*socket), *proxy_addr, bind_to, local_addr, dest);
    case ProxyScheme::Kind::Socks5:
      WLOG_TRACE("Connect to remote socket5 proxy server: {}", proxy_text);
      tunnel = co_await timeout(ms_timeout, socks_tunnel(tcp_transport(std::move(*socket)), dest, auth()));
      break;
  }
  if (!tunnel) co_return std::unexpected(tunnel.error());
  co_return Tunnel{std::move(*tunnel), local_addr};
}

asio::awaitable<Result<tcp::FramedStream>> Proxy::connect(Target target,
                                                          std::optional<asio::ip::tcp::endpoint> local) const {
  auto tunnel = co_await connect_tunnel(std::move(target), local);
  if (!tunnel) co_return std::unexpected(tunnel.error());
  co_return tcp::FramedStream(std::move(tunnel->transport), tunnel->local_addr);
}

}  // namespace wyq_common::proxy
