// Address texts of rendezvous and relay endpoints and their WebSocket URLs.
//
// The two address shapes are matched by hand rather than by a regular-expression
// engine: they are fixed, small, and this keeps matching linear in the text length.

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"

namespace wyq_common::websocket {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Hexadecimal groups of 1 to 4 digits joined by ":" or "::", at least two groups,
// beginning and ending with a group.
bool is_hex_groups(std::string_view s) {
  if (s.empty() || !is_hex(s.front()) || !is_hex(s.back())) return false;
  size_t separators = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t run = 0;
    while (i < s.size() && is_hex(s[i])) ++i, ++run;
    if (run == 0 || run > 4) return false;
    if (i == s.size()) break;
    size_t colons = 0;
    while (i < s.size() && s[i] == ':') ++i, ++colons;
    if (colons == 0 || colons > 2) return false;  // a character that is neither
    ++separators;
  }
  return separators > 0;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// 1 to 3 decimal digits of a value up to 255 (leading zeros allowed).
bool is_octet(std::string_view s) {
  if (s.empty() || s.size() > 3 || !all_digits(s)) return false;
  int value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  return value <= 255;
}

}  // namespace

bool is_ipv6_literal(std::string_view text) {
  if (text.starts_with('[')) {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return false;
    return is_hex_groups(text.substr(1, close - 1)) && all_digits(text.substr(close + 2));
  }
  return is_hex_groups(text);
}

bool is_ipv4_literal(std::string_view text) {
  std::string_view rest = text;
  for (int octet = 0; octet < 4; ++octet) {
    size_t end = 0;
    while (end < rest.size() && is_digit(rest[end])) ++end;
    if (!is_octet(rest.substr(0, end))) return false;
    rest.remove_prefix(end);
    if (octet < 3) {
      if (!rest.starts_with('.')) return false;
      rest.remove_prefix(1);
    }
  }
  if (rest.empty()) return true;
  return rest.starts_with(':') && all_digits(rest.substr(1));
}

std::optional<int32_t> parse_i32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) return std::nullopt;
  // Parsed with its sign so that the smallest value fits.
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<std::pair<std::string, int32_t>> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (is_ipv6_literal(text)) {
    if (!text.starts_with('[')) return std::nullopt;
    // The pattern allows exactly one "]:".
    size_t close = text.find("]:");
    host = text.substr(0, close + 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto number = parse_i32(port);
  if (!number || *number <= 0) return std::nullopt;
  return std::pair{std::string(host), *number};
}

std::string ws_endpoint_for(std::string_view endpoint) {
  using config::Config;
  if (Config::get_option("allow-websocket") != "Y") return std::string(endpoint);
  if (endpoint.empty()) return {};
  if (endpoint.starts_with("ws://") || endpoint.starts_with("wss://")) return std::string(endpoint);
  auto parts = split_host_port(endpoint);
  if (!parts) return std::string(endpoint);
  const auto& [host, port] = *parts;

  int32_t rendezvous_port = config::RENDEZVOUS_PORT;
  if (auto server = split_host_port(Config::get_rendezvous_server())) rendezvous_port = server->second;

  // In 64 bits: a port near the 32-bit limit must not overflow.
  // The ID server listens on the rendezvous port and the one below it; its WebSocket
  // listener is on the rendezvous port plus 2, a relay's on its own port plus 2.
  const int64_t p = port;
  const bool below_rendezvous = p == int64_t{rendezvous_port} - 1;
  const bool id_server = p == rendezvous_port || below_rendezvous;
  const int64_t ws_port = below_rendezvous ? p + 3 : p + 2;

  if (is_ipv4_literal(endpoint) || is_ipv6_literal(endpoint)) {
    return fmt::format("{}://{}", "ws", fmt::format("{}:{}", host, ws_port));
  }
  const char* scheme = Config::get_option("api-server").starts_with("https") ? "wss" : "ws";
  return fmt::format("{}://{}{}", scheme, host, id_server ? "/ws/id" : "/ws/relay");
}

}  // namespace wyq_common::websocket
