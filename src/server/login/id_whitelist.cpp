// The address and identity whitelists of a login, direct addresses and
// port-forward targets.

#include "server/login/id_whitelist.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <array>
#include <memory>

#include "base/port_forward/channel.h"
#include "server/login/connection_helpers.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace server {

namespace {

// Case folding by Unicode tables that do not depend on the user's locale.
char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8 || c > 0x10FFFF) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

// Lower-cased characters; a byte that starts no valid sequence stands for itself,
// outside the Unicode range, so that it only ever equals the same byte.
std::u32string lowered_chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = text::utf8_char_at(s, i);
    if (!c) {
      out.push_back(0x110000 + static_cast<uint8_t>(s[i]));
      ++i;
      continue;
    }
    out.push_back(to_lower(c->value));
    i += c->length;
  }
  return out;
}

bool glob_match(const std::u32string& p, const std::u32string& t) {
  size_t pi = 0, ti = 0;
  size_t star = std::u32string::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = ++pi;
      star_t = ti;
    } else if (star != std::u32string::npos) {
      pi = star;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

constexpr std::array<std::string_view, 3> kDirectAddressPatterns = {
    R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)",
    R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)",
    R"((?i)^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z-]{0,61}[a-z]:\d{1,5}$)",
};

// Compiled once; a pattern that does not compile stays null and never matches.
const std::array<Code, 3>& direct_address_codes() {
  static const std::array<Code, 3> codes = [] {
    std::array<Code, 3> out;
    for (size_t i = 0; i < kDirectAddressPatterns.size(); ++i) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      const auto& p = kDirectAddressPatterns[i];
      // "$" must not accept a trailing line feed: the whole text is the address.
      out[i].reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), PCRE2_DOLLAR_ENDONLY, &err,
                                 &offset, nullptr));
    }
    return out;
  }();
  return codes;
}

bool matches(const pcre2_code* code, std::string_view text) {
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!md) return false;
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr) >= 0;
}

}  // namespace

std::vector<std::string> parse_id_whitelist(std::string_view option) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t comma = option.find(',', pos);
    const auto piece = text::trim_unicode_space(option.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

bool whitelist_entry_matches(std::string_view pattern, std::string_view text) {
  return glob_match(lowered_chars(text::trim_unicode_space(pattern)), lowered_chars(text::trim_unicode_space(text)));
}

bool id_whitelist_admits(const std::vector<std::string>& patterns, std::string_view peer_id) {
  if (patterns.empty()) return true;
  const auto at = peer_id.find('@');
  const auto before_at = peer_id.substr(0, at);
  for (const auto& p : patterns) {
    if (whitelist_entry_matches(p, peer_id)) return true;
    if (at != std::string_view::npos && whitelist_entry_matches(p, before_at)) return true;
  }
  return false;
}

WhitelistDecision check_whitelist(const WhitelistRequest& r) {
  WhitelistDecision d;
  if (!whitelist_admits(r.ip_whitelist, r.peer_ip)) {
    d.verdict = WhitelistVerdict::IpBlocked;
    d.refusal = std::string(kIpBlocked);
    d.alarm_type = kIpWhitelistAlarm;
    d.alarm_info = nlohmann::json{{"ip", r.ip}};
    return d;
  }
  const auto patterns = parse_id_whitelist(r.id_whitelist);
  if (patterns.empty()) return d;
  d.identity_list_in_force = true;
  if (id_whitelist_admits(patterns, r.peer_id)) return d;
  d.verdict = WhitelistVerdict::IdBlocked;
  d.refusal = std::string(kIdBlocked);
  d.alarm_type = kIdWhitelistAlarm;
  d.alarm_info = nlohmann::json{{"id", r.peer_id}, {"ip", r.ip}, {"name", r.peer_name}};
  return d;
}

bool is_ip_or_domain_with_port(std::string_view text) {
  for (const auto& code : direct_address_codes()) {
    if (matches(code.get(), text)) return true;
  }
  return false;
}

PortForwardTarget normalize_port_forward_target(message::PortForward& target) {
  auto resolved = base::port_forward::resolve_target(target.host, target.port);
  // Only the shortcut changes a host that is not empty.
  const bool rdp = !target.host.empty() && resolved.host != target.host;
  target.host = std::move(resolved.host);
  target.port = resolved.port;
  return {base::port_forward::host_port(target.host, target.port), rdp};
}

}  // namespace server
