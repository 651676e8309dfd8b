#pragma once

// The pieces of the rendezvous attempt that depend on nothing but their inputs:
// the request, the answer texts and the punch time-out.

#include <cstdint>
#include <string>
#include <vector>

#include "client/session/session_config.h"
#include "rendezvous.wyq.h"

namespace client {

// The version the request announces, fixed whatever this build's version is.
inline constexpr const char* kPunchRequestVersion = "1.5.1";

struct PunchRequestInputs {
  std::string peer_id;
  std::string key;
  std::string token;
  ConnType conn_type = ConnType::DefaultConn;
  bool request_relay = false;
  int32_t own_nat_type = 0;
  uint16_t udp_port = 0;
  std::vector<uint8_t> ipv6_addr;
  std::string webrtc_offer;
};

rendezvous::PunchHoleRequest build_punch_hole_request(const PunchRequestInputs& in);

// The transports offered, joined with "+"; "Relay" when none.
std::string transport_list(bool udp, bool tcp, bool ipv6, bool webrtc);

// The error of a refused punch (an answer without address).
std::string punch_failure_text(const rendezvous::PunchHoleResponse& answer);

// Values above SYMMETRIC are not NAT types this side knows.
rendezvous::NatType known_nat_type(int32_t value);

struct PunchTimeoutInputs {
  bool is_local = false;
  rendezvous::NatType peer_nat = rendezvous::NatType::UNKNOWN_NAT;
  bool relay_server_empty = false;
  // Only read for an ASYMMETRIC peer; the caller asks again when it was unknown.
  rendezvous::NatType own_nat = rendezvous::NatType::UNKNOWN_NAT;
  uint64_t elapsed_ms = 0;
  int32_t direct_failures = 0;
};

uint64_t punch_timeout_ms(const PunchTimeoutInputs& in);

// The NAT-test wait: 400 ms after a quick connect, else half the connect time.
uint64_t nat_test_wait_budget_ms(uint64_t connect_ms);

}  // namespace client
