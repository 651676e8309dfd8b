#include "wyq_common/socket_helpers.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>

namespace wyq_common {

namespace {

constexpr std::string_view kIpv4Pattern =
    R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
    R"((?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)";
constexpr std::string_view kIpv6Pattern =
    R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)";
constexpr std::string_view kIdPattern = R"(^[a-zA-Z][\w-]{5,15}$)";

// Compiled per call on purpose: these run at connection set-up only. UCP gives
// \d and \w their Unicode meaning; DOLLAR_ENDONLY keeps "$" from accepting a
// trailing newline. Text that is not UTF-8, or a pattern that fails, is no match.
bool matches(std::string_view pattern, std::string_view text) {
  int err = 0;
  PCRE2_SIZE err_off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &err_off, nullptr);
  if (!code) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  bool ok = false;
  if (md) {
    ok = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr) >= 0;
    pcre2_match_data_free(md);
  }
  pcre2_code_free(code);
  return ok;
}

}  // namespace

bool is_ip_str(std::string_view text) { return matches(kIpv4Pattern, text) || matches(kIpv6Pattern, text); }

bool is_valid_custom_id(std::string_view id) { return matches(kIdPattern, id); }

namespace detail {
uint32_t xorshift15_of(uint64_t seconds, uint32_t nanos) {
  uint32_t x = static_cast<uint32_t>(seconds) * 1'000'000'000u + nanos;
  x ^= x << 13;
  x ^= x >> 7;
  return x & 0x7FFF;
}
}  // namespace detail

uint32_t xorshift_rand15() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return detail::xorshift15_of(static_cast<uint64_t>(secs.count()), static_cast<uint32_t>(nanos.count()));
}

const std::map<std::string, std::string, std::less<>>& HELP_LINKS() {
  static const std::map<std::string, std::string, std::less<>> links = {
      {"tarnovel docs home", "https://pellamtarnovel.net/docs/"},
      {"tarnovel docs x11-required", "https://pellamtarnovel.net/docs/linux/x11-required"},
  };
  return links;
}

std::optional<std::string> help_link(std::string_view name) {
  const auto& links = HELP_LINKS();
  if (auto it = links.find(name); it != links.end()) return it->second;
  return std::nullopt;
}

}  // namespace wyq_common

namespace common {

std::string with_default_port(std::string_view address, int32_t port) {
  const std::string p = std::to_string(port);
  if (wyq_common::matches(wyq_common::kIpv6Pattern, address)) {
    if (address.starts_with('[')) return std::string(address);
    return "[" + std::string(address) + "]:" + p;
  }
  if (address.find(':') != std::string_view::npos) return std::string(address);
  return std::string(address) + ":" + p;
}

}  // namespace common
