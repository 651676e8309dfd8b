// Turning the proxy setting into a Proxy, and finding the proxy's address.

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "wyq_common/proxy/url_host.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/proxy/proxy.h"
#include "wyq_common/transport/transport.h"

namespace wyq_common::proxy {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::proxy";

struct ParsedUrl {
  std::string scheme;
  bool has_host = false;
  std::string host;  // as the URL parser writes it (brackets for IPv6)
  std::optional<uint16_t> port;
  std::optional<ProxyAuth> credentials;  // only when a password is present
  std::string serialized;
};

using Fail = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The WHATWG userinfo percent-encode set.
std::string encode_userinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool encode = c <= 0x20 || c >= 0x7F;
    switch (c) {
      case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/':
      case ':': case ';': case '=': case '@': case '[': case '\\': case ']': case '^': case '|':
        encode = true;
        break;
      default:
        break;
    }
    if (encode) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void take_userinfo(std::string_view authority, ParsedUrl& url) {
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  std::string_view info = authority.substr(0, at);
  auto colon = info.find(':');
  if (colon == std::string_view::npos) return;  // a user name alone gives no credentials
  url.credentials = ProxyAuth{encode_userinfo(info.substr(0, colon)), encode_userinfo(info.substr(colon + 1))};
}

bool is_forbidden_host_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::expected<std::optional<uint16_t>, std::string> parse_port(std::string_view digits) {
  if (digits.empty()) return std::optional<uint16_t>{};
  uint32_t port = 0;
  for (char c : digits) {
    if (!is_digit(c)) return Fail("invalid port number");
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return Fail("invalid port number");
  }
  return std::optional<uint16_t>(static_cast<uint16_t>(port));
}

// The parts of a URL the proxy setting needs, read as the WHATWG URL Standard does.
std::expected<ParsedUrl, std::string> parse_url(std::string_view input) {
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string_view s = std::string_view(text).substr(b, e - b);

  if (s.empty() || !is_alpha(s[0])) return Fail("relative URL without a base");
  size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return Fail("relative URL without a base");
  ParsedUrl url;
  for (char c : s.substr(0, i)) url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  std::string_view rest = s.substr(i + 1);
  url.serialized = url.scheme + ":" + std::string(rest);

  const bool special = url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" ||
                       url.scheme == "wss" || url.scheme == "ftp";
  if (special) {
    auto authority_part = rest;
    while (!authority_part.empty() && (authority_part.front() == '/' || authority_part.front() == '\\')) {
      authority_part.remove_prefix(1);
    }
    take_userinfo(authority_part.substr(0, authority_part.find_first_of("/\\?#")), url);
    auto host = detail::parse_special_authority(url.scheme == "https" || url.scheme == "wss" ? "https" : "http", rest);
    if (!host) return Fail(host.error().message);
    url.has_host = true;
    url.host = host->host;
    url.port = host->port;
    url.serialized = url.scheme + "://" + url.host + (url.port ? fmt::format(":{}", *url.port) : "") + "/";
    return url;
  }
  if (url.scheme == "file" || !rest.starts_with("//")) return url;  // no host

  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  take_userinfo(authority, url);
  std::string_view host_port = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) host_port = authority.substr(at + 1);
  url.has_host = true;
  std::string_view port_text;
  if (host_port.starts_with('[')) {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return Fail("invalid IPv6 address");
    std::string inner(host_port.substr(1, close - 1));
    in6_addr a{};
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return Fail("invalid IPv6 address");
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    url.host = fmt::format("[{}]", buf);
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("invalid port number");
      port_text = after.substr(1);
    }
  } else {
    auto colon = host_port.find(':');
    std::string_view host = host_port.substr(0, colon);
    for (unsigned char c : host) {
      if (is_forbidden_host_char(c)) return Fail("invalid domain character");
    }
    url.host = std::string(host);
    if (colon != std::string_view::npos) port_text = host_port.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return Fail(port.error());
  url.port = *port;
  if (url.host.empty() && url.port) return Fail("empty host");
  return url;
}

// First address of a synchronous lookup; nullopt for an empty answer.
std::expected<std::optional<asio::ip::tcp::endpoint>, std::string> lookup_first(const std::string& host,
                                                                                uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc)));
  std::optional<asio::ip::tcp::endpoint> first;
  for (addrinfo* ai = res; ai && !first; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      asio::ip::tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      first = ep;
    }
  }
  ::freeaddrinfo(res);
  return first;
}

std::optional<asio::ip::address> literal_address(std::string_view host) {
  std::string text = host.starts_with('[') && host.ends_with(']') ? std::string(host.substr(1, host.size() - 2))
                                                                    : std::string(host);
  std::error_code ec;
  auto addr = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return addr;
}

ProxyError url_parse_error(std::string message) { return ProxyError{ProxyError::Kind::UrlParseScheme, std::move(message)}; }

}  // namespace

const std::optional<ProxyAuth>& Proxy::auth() const {
  return std::visit([](const auto& s) -> const std::optional<ProxyAuth>& { return s.auth; }, scheme.value);
}

Proxy& Proxy::with_auth(std::string user_name, std::string password) {
  std::visit([&](auto& s) { s.auth = ProxyAuth{std::move(user_name), std::move(password)}; }, scheme.value);
  return *this;
}

ProxyResult<Proxy> Proxy::from_conf(const config::Socks5Server& conf, uint64_t ms_timeout) {
  auto url = parse_url(conf.proxy);
  // An address without a scheme is a SOCKS5 proxy.
  if (!url) url = parse_url("socks5://" + conf.proxy);
  if (!url) return std::unexpected(url_parse_error(url.error()));
  if (!url->has_host) return std::unexpected(ProxyError{ProxyError::Kind::UrlBadScheme, url->serialized});

  Proxy proxy;
  proxy.ms_timeout = ms_timeout;
  std::string host_text = url->host + (url->port ? fmt::format(":{}", *url->port) : "");
  if (url->scheme == "http") {
    proxy.scheme.value = ProxyScheme::Http{host_text, url->credentials};
  } else if (url->scheme == "https") {
    proxy.scheme.value = ProxyScheme::Https{host_text, url->credentials};
  } else if (url->scheme == "socks5") {
    uint16_t port = url->port.value_or(1080);
    std::optional<asio::ip::tcp::endpoint> ep;
    if (url->host.empty()) return std::unexpected(url_parse_error("empty host"));
    if (url->host.starts_with('[')) {
      auto addr = literal_address(url->host);
      if (!addr) return std::unexpected(url_parse_error("invalid IPv6 address"));
      ep = asio::ip::tcp::endpoint(*addr, port);
    } else {
      auto found = lookup_first(url->host, port);
      if (!found) return std::unexpected(ProxyError{ProxyError::Kind::IoError, found.error()});
      if (!*found) return std::unexpected(url_parse_error("empty host"));
      ep = **found;
    }
    proxy.scheme.value = ProxyScheme::Socks5{to_socket_addr(*ep), url->credentials};
  } else {
    return std::unexpected(ProxyError{ProxyError::Kind::UrlBadScheme, url->scheme});
  }
  if (!conf.username.empty() && !conf.password.empty()) proxy.with_auth(conf.username, conf.password);
  return proxy;
}

ProxyResult<asio::ip::tcp::endpoint> url_socket_addr(ProxyScheme::Kind kind, std::string_view host,
                                                     uint16_t default_port) {
  const bool https = kind == ProxyScheme::Kind::Https;
  auto url = detail::parse_special_authority(https ? "https" : "http", host);
  if (!url) return std::unexpected(url_parse_error(url.error().message));
  if (url->host.empty()) return std::unexpected(ProxyError{ProxyError::Kind::IoError, "No host name in the URL"});
  (void)default_port;  // both schemes have a known default
  uint16_t port = url->port.value_or(https ? 443 : 80);
  if (auto addr = literal_address(url->host)) return asio::ip::tcp::endpoint(*addr, port);
  auto found = lookup_first(url->host, port);
  if (!found) return std::unexpected(ProxyError{ProxyError::Kind::IoError, found.error()});
  if (!*found) return std::unexpected(ProxyError{ProxyError::Kind::AddressResolutionFailed, std::string(host)});
  return **found;
}

asio::awaitable<ProxyResult<asio::ip::tcp::endpoint>> Proxy::resolve_proxy_addr() const {
  WLOG_TRACE("Resolving socket address");
  if (const auto* socks = std::get_if<ProxyScheme::Socks5>(&scheme.value)) co_return to_endpoint(socks->addr);
  if (const auto* http = std::get_if<ProxyScheme::Http>(&scheme.value)) {
    co_return url_socket_addr(ProxyScheme::Kind::Http, http->host, 80);
  }
  co_return url_socket_addr(ProxyScheme::Kind::Https, std::get<ProxyScheme::Https>(scheme.value).host, 443);
}

ProxyResult<ProxyTarget> ProxyTarget::from_text(std::string_view text) {
  if (auto addr = SocketAddr::parse(text)) return ProxyTarget{to_endpoint(*addr)};
  auto bad = [](std::string_view why) {
    return std::unexpected(ProxyError{ProxyError::Kind::TargetParseError, fmt::format("Target address is invalid: {}", why)});
  };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("invalid address format");
  auto digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return bad("invalid address format");
  uint32_t port = 0;
  for (char c : digits) {
    if (!is_digit(c)) return bad("invalid address format");
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return bad("invalid address format");
  auto name = text.substr(0, colon);
  if (name.size() > 255) return bad("overlong domain");
  return ProxyTarget{Domain{std::string(name), static_cast<uint16_t>(port)}};
}

}  // namespace wyq_common::proxy
