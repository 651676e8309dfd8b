// The proxy description's error texts and the address the proxy connector dials.

#include "wyq_common/proxy/proxy.h"

#include <fmt/format.h>

#include "wyq_common/proxy/url_host.h"

namespace wyq_common::proxy {

std::string ProxyError::to_string() const {
  switch (kind) {
    case Kind::IoError: return fmt::format("IO Error: {}", detail);
    case Kind::TargetParseError: return fmt::format("Target parse error: {}", detail);
    case Kind::HttpParseError: return fmt::format("HTTP parse error: {}", detail);
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("The maximum response header length is exceeded: {}", detail);
    case Kind::EndOfFile: return "The end of file is reached";
    case Kind::UrlBadScheme: return fmt::format("The url is error: {}", detail);
    case Kind::UrlParseScheme: return fmt::format("The url parse error: {}", detail);
    case Kind::NoHttpCode: return "No HTTP code was found in the response";
    case Kind::HttpCode200: return fmt::format("The HTTP code is not equal 200: {}", detail);
    case Kind::AddressResolutionFailed: return fmt::format("The proxy address resolution failed: {}", detail);
    case Kind::TlsError: return fmt::format("TLS error (OpenSSL): {}", detail);
  }
  return detail;
}

ProxyResult<std::string> host_port_of_url(ProxyScheme::Kind scheme, std::string_view host,
                                          uint16_t default_port) {
  const bool https = scheme == ProxyScheme::Kind::Https;
  auto url = detail::parse_special_authority(https ? "https" : "http", host);
  if (!url) return std::unexpected(ProxyError{ProxyError::Kind::UrlParseScheme, url.error().message});
  // A special-scheme URL always has a host; kept for the shape of the rule.
  if (url->host.empty()) {
    return std::unexpected(ProxyError{ProxyError::Kind::AddressResolutionFailed, std::string(host)});
  }
  // Both schemes have a known default port, so `default_port` is never reached.
  (void)default_port;
  return fmt::format("{}:{}", url->host, url->port.value_or(https ? 443 : 80));
}

ProxyResult<std::string> target_with_default_port(const Proxy& proxy) {
  const auto& v = proxy.scheme.value;
  if (const auto* http = std::get_if<ProxyScheme::Http>(&v)) {
    return host_port_of_url(ProxyScheme::Kind::Http, http->host, 80);
  }
  if (const auto* https = std::get_if<ProxyScheme::Https>(&v)) {
    return host_port_of_url(ProxyScheme::Kind::Https, https->host, 443);
  }
  return std::get<ProxyScheme::Socks5>(v).addr.to_string();
}

}  // namespace wyq_common::proxy
