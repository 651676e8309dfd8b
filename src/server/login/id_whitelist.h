#pragma once

// Which peers may log in at all (the address and identity whitelists), and two text
// helpers of the login path: direct network addresses and port-forward targets.

#include <asio/ip/address.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message.wyq.h"

namespace server {

// The pieces of "id-whitelist", trimmed; empty pieces are dropped.
std::vector<std::string> parse_id_whitelist(std::string_view option);
// A glob ("*" any run, "?" one character) covering the whole text, ignoring case,
// by characters; both sides are trimmed first.
bool whitelist_entry_matches(std::string_view pattern, std::string_view text);
// An empty list admits everyone; otherwise a pattern must match the identity or its
// part before the first "@".
bool id_whitelist_admits(const std::vector<std::string>& patterns, std::string_view peer_id);

inline constexpr std::string_view kIpBlocked = "Your ip is blocked by the peer";
inline constexpr std::string_view kIdBlocked = "Your ID is blocked by the peer";
inline constexpr uint8_t kIpWhitelistAlarm = 0;
inline constexpr uint8_t kIdWhitelistAlarm = 10;

struct WhitelistRequest {
  std::string_view ip_whitelist;  // option "whitelist"
  std::string_view id_whitelist;  // option "id-whitelist"
  asio::ip::address peer_ip;
  std::string_view ip;  // the peer address text used in records
  std::string_view peer_id;
  std::string_view peer_name;
};

enum class WhitelistVerdict { Admit, IpBlocked, IdBlocked };
struct WhitelistDecision {
  WhitelistVerdict verdict = WhitelistVerdict::Admit;
  // The identity list is in force: the kind-2 failure limits are checked before an
  // identity verdict is acted on, and an IdBlocked verdict is recorded as a failure.
  bool identity_list_in_force = false;
  std::string refusal;  // the login error to send when not admitted
  uint8_t alarm_type = 0;
  nlohmann::json alarm_info;  // posted with alarm_type when not admitted
};
WhitelistDecision check_whitelist(const WhitelistRequest& request);

// A direct address rather than a peer id: IPv4 with an optional port, IPv6 bare or
// "[...]:port", or a domain name with a port.
bool is_ip_or_domain_with_port(std::string_view text);

// "host:port" of a port-forward login, with the target adjusted in place: "RDP"
// with port 0 is the local remote-desktop port (rdp true), an empty host localhost.
struct PortForwardTarget {
  std::string address;
  bool rdp = false;
};
PortForwardTarget normalize_port_forward_target(message::PortForward& target);

}  // namespace server
