// Host and port of a special-scheme URL, after the WHATWG URL Standard.
// International domain names are refused rather than mapped: proxy addresses
// are ASCII in practice and an IDNA table is not worth carrying for them.

#include "wyq_common/proxy/url_host.h"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "text/strings.h"

namespace wyq_common::proxy::detail {
namespace {

using Failure = std::unexpected<std::string>;

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal. Values beyond
// 2^32 are clamped: they fail the range checks anyway.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > (1ULL << 40)) value = 1ULL << 40;
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Failure("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Failure("invalid IPv4 address");
  }
  uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Failure("invalid IPv4 address");
  uint64_t ip = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

// Lower-case hexadecimal pieces with the first longest run of two or more zero
// pieces written as "::" (unlike inet_ntop, no dotted tail for mapped addresses).
std::string serialize_ipv6(const std::array<uint8_t, 16>& b) {
  std::array<uint16_t, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// "[...]" of either host kind: the address in its shortest form, brackets kept.
std::expected<std::string, std::string> parse_bracketed_ipv6(std::string_view input) {
  if (!input.ends_with(']') || input.size() < 2) return Failure("invalid IPv6 address");
  std::string inner(input.substr(1, input.size() - 2));
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return Failure("invalid IPv6 address");
  return serialize_ipv6(bytes);
}

std::expected<std::string, std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) return parse_bracketed_ipv6(input);
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return Failure("invalid international domain name");
    if (is_forbidden_domain_char(u)) return Failure("invalid domain character");
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (domain.empty()) return Failure("empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_forbidden_host_char(char c) {
  return c == '\0' || std::string_view("\t\n\r #/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

void percent_encode_into(std::string& out, char c, std::string_view extra) {
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u > 0x7E || extra.find(c) != std::string_view::npos) {
    out += fmt::format("%{:02X}", u);
  } else {
    out.push_back(c);
  }
}

std::string percent_encode(std::string_view s, std::string_view extra) {
  std::string out;
  for (char c : s) percent_encode_into(out, c, extra);
  return out;
}

std::expected<std::string, std::string> parse_opaque_host(std::string_view input) {
  if (input.starts_with('[')) return parse_bracketed_ipv6(input);
  for (char c : input) {
    if (is_forbidden_host_char(c)) return Failure("invalid host character");
  }
  return percent_encode(input, "");
}

bool is_dot_segment(std::string_view s) { return s == "." || text::equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || text::equals_ignoring_ascii_case(s, ".%2e") || text::equals_ignoring_ascii_case(s, "%2e.") ||
         text::equals_ignoring_ascii_case(s, "%2e%2e");
}

// The path of a URL without an opaque path: its segments with "." and ".." applied.
std::string serialize_segments(std::string_view rest) {
  std::vector<std::string> segments;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (is_double_dot_segment(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_dot_segment(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, " \"#<>?^`{}"));
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

wyq_common::Result<NonSpecialUrl> parse_non_special_url(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  while (!text.empty() && is_c0_or_space(text.back())) text.pop_back();
  std::string_view s = text;
  while (!s.empty() && is_c0_or_space(s.front())) s.remove_prefix(1);

  size_t colon = s.find(':');
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0])) return wyq_common::make_error("no scheme");
  NonSpecialUrl url;
  for (char c : s.substr(0, colon)) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return wyq_common::make_error("no scheme");
    }
    url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (is_special_scheme(url.scheme)) return wyq_common::make_error("special scheme");
  s.remove_prefix(colon + 1);
  s = s.substr(0, s.find_first_of("?#"));

  if (!s.starts_with("/")) {
    for (char c : s) percent_encode_into(url.path, c, "");
    return url;
  }
  if (!s.starts_with("//")) {
    url.path = serialize_segments(s.substr(1));
    return url;
  }
  s.remove_prefix(2);
  url.has_authority = true;
  size_t authority_end = s.find('/');
  std::string_view authority = s.substr(0, authority_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t split = userinfo.find(':');
    url.username = userinfo.substr(0, split);
    if (split != std::string_view::npos) url.password = userinfo.substr(split + 1);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return wyq_common::make_error("empty host");
  }
  size_t host_end = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size() && host_end == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) host_end = i;
  }
  std::string_view host_text = authority.substr(0, host_end);
  if (host_end != std::string_view::npos && host_text.empty()) return wyq_common::make_error("empty host");
  auto host = parse_opaque_host(host_text);
  if (!host) return wyq_common::make_error(host.error());
  url.host = std::move(*host);
  if (host_end != std::string_view::npos) {
    std::string_view digits = authority.substr(host_end + 1);
    uint32_t port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return wyq_common::make_error("invalid port number");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return wyq_common::make_error("invalid port number");
    }
    if (!digits.empty()) url.port = static_cast<uint16_t>(port);
  }
  if (authority_end != std::string_view::npos) url.path = serialize_segments(s.substr(authority_end + 1));
  return url;
}

wyq_common::Result<UrlAuthority> parse_special_authority(std::string_view scheme,
                                                                 std::string_view rest) {
  std::string text;
  text.reserve(rest.size());
  for (char c : rest) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  while (!text.empty() && is_c0_or_space(text.back())) text.pop_back();

  std::string_view s = text;
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  std::string_view authority = s.substr(0, s.find_first_of("/\\?#"));
  std::string_view host_port = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return wyq_common::make_error("empty host");
  }

  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty()) return wyq_common::make_error("empty host");
  auto host = parse_host(host_text);
  if (!host) return wyq_common::make_error(host.error());

  UrlAuthority out{std::move(*host), std::nullopt};
  if (colon != std::string_view::npos) {
    std::string_view digits = host_port.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return wyq_common::make_error("invalid port number");
    }
    if (!digits.empty()) {
      uint32_t port = 0;
      for (char c : digits) {
        port = port * 10 + static_cast<uint32_t>(c - '0');
        if (port > 65535) return wyq_common::make_error("invalid port number");
      }
      uint16_t def = scheme == "https" ? 443 : 80;
      if (port != def) out.port = static_cast<uint16_t>(port);
    }
  }
  return out;
}

}  // namespace wyq_common::proxy::detail
