#pragma once

// Address-text rules and small process-wide utilities used around connections.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wyq_common {

// A dotted IPv4 address with an optional port, or an IPv6 address (bare, or
// bracketed with a port).
bool is_ip_str(std::string_view text);

// An ASCII letter, then 5 to 15 (Unicode) word characters or "-".
bool is_valid_custom_id(std::string_view id);

// 0..32767 from the wall clock; not for secrets.
uint32_t xorshift_rand15();

namespace detail {
// The mixing step of xorshift_rand15 for a given wall-clock time.
uint32_t xorshift15_of(uint64_t seconds, uint32_t nanos);
}  // namespace detail

// The documentation pages a peer's message box may point at, by link name.
const std::map<std::string, std::string, std::less<>>& HELP_LINKS();
// The page address for `name` (exact, case-sensitive), or nothing.
std::optional<std::string> help_link(std::string_view name);

}  // namespace wyq_common

namespace common {

// `address` with ":port" added when it has no port; a bare IPv6 address is
// bracketed first.
std::string with_default_port(std::string_view address, int32_t port);

}  // namespace common
