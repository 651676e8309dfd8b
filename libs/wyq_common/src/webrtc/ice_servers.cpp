// The option "ice-servers" as the ICE servers of a peer connection.

#include "wyq_common/webrtc/ice_servers.h"

#include <array>
#include <charconv>
#include <optional>

#include "wyq_common/proxy/url_host.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace wyq_common::webrtc {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::webrtc";

constexpr std::array<std::string_view, 4> kBuiltinStun = {
    "stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302", "stun:global.stun.twilio.com:3478",
    "stun:stun.nextcloud.com:443"};

struct HostPort {
  std::string host;
  uint16_t port = kDefaultIcePort;
};

// Warnings quote the item; "turn:user:pass@host" carries its password before the
// last "@", so that part never reaches the log.
std::string masked(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return "***" + std::string(text.substr(at));
}

// A decimal port of 16 bits; one leading "+" is allowed.
std::optional<uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "host", "host:port" or "[v6]:port" after the scheme's single colon.
std::optional<HostPort> opaque_host_port(std::string_view path) {
  std::string_view rest = path.substr(0, path.find_first_of("?#"));
  if (rest.empty()) return std::nullopt;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    HostPort out{"[" + std::string(rest.substr(1, close - 1)) + "]"};
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with(':')) out.port = read_port(after.substr(1)).value_or(kDefaultIcePort);
    return out;
  }
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return HostPort{std::string(rest)};
  if (rest.find(':', colon + 1) != std::string_view::npos) {
    WLOG_WARN("Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", masked(rest));
    return std::nullopt;
  }
  auto port = read_port(rest.substr(colon + 1));
  if (!port) {
    WLOG_WARN("Ignoring ICE server {}: invalid port", masked(rest));
    return std::nullopt;
  }
  return HostPort{std::string(rest.substr(0, colon)), *port};
}

std::optional<IceServer> parse_item(std::string_view item) {
  auto url = proxy::detail::parse_non_special_url(item);
  if (!url) return std::nullopt;
  const std::string& scheme = url->scheme;
  bool turn = scheme == "turn" || scheme == "turns";
  if (!turn && scheme != "stun" && scheme != "stuns") return std::nullopt;
  std::optional<HostPort> where;
  if (url->has_authority) {
    where = HostPort{url->host, url->port.value_or(kDefaultIcePort)};
  } else {
    where = opaque_host_port(url->path);
  }
  // "stun://" parses with an empty host; no server can be reached through it.
  if (!where || where->host.empty()) return std::nullopt;
  IceServer server{{fmt::format("{}:{}:{}", scheme, where->host, where->port)},
                   text::utf8_lossy(proxy::detail::percent_decode(url->username)),
                   text::utf8_lossy(proxy::detail::percent_decode(url->password))};
  if (turn && (server.username.empty() || server.credential.empty())) {
    WLOG_WARN("Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)", scheme,
              masked(where->host), where->port, scheme);
    return std::nullopt;
  }
  return server;
}

bool has_prefix(const IceServer& server, std::string_view prefix) {
  for (const auto& url : server.urls) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::vector<IceServer> parse_ice_servers(std::string_view option) {
  std::vector<IceServer> servers;
  for (;;) {
    size_t comma = option.find(',');
    if (auto server = parse_item(text::trim_unicode_space(option.substr(0, comma)))) {
      servers.push_back(std::move(*server));
    }
    if (comma == std::string_view::npos) break;
    option.remove_prefix(comma + 1);
  }
  bool named_stun = false;
  for (const auto& server : servers) named_stun |= has_prefix(server, "stun:") || has_prefix(server, "stuns:");
  if (!named_stun) servers.insert(servers.begin(), IceServer{{kBuiltinStun.begin(), kBuiltinStun.end()}, {}, {}});
  return servers;
}

bool load_ice_servers() {
  for (const auto& server : parse_ice_servers(config::Config::get_option("ice-servers"))) {
    if (has_prefix(server, "turn:") || has_prefix(server, "turns:")) return true;
  }
  return false;
}

std::vector<std::string> default_ice_servers() {
  std::vector<std::string> out;
  for (auto url : kBuiltinStun) out.emplace_back(url.substr(std::string_view("stun:").size()));
  return out;
}

}  // namespace wyq_common::webrtc
