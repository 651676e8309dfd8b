#pragma once

// The network helpers the punches stand on but that live elsewhere: the UDP probe
// exchange and the IPv6 punch socket. Until their module installs them, the
// placeholders below answer: the probe exchange fails, and no IPv6 punch runs.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rendezvous_mediator/requests.h"
#include "wyq_common/error.h"

namespace rendezvous_mediator {

inline constexpr const char* kProbesUnavailable = "UDP punch probes are not available";

// The probe exchange on a connected UDP socket: the peer's first data datagram, or
// nothing when an acknowledgement ended it (only with wait_for_peer_data false).
using PunchUdpFn = std::function<asio::awaitable<wyq_common::Result<std::optional<std::vector<uint8_t>>>>(
    UdpSocketPtr socket, bool wait_for_peer_data)>;

// What an IPv6 punch needs of its request.
struct Ipv6PunchRequest {
  std::vector<uint8_t> socket_addr_v6;  // the peer's, mangled
  server::ControlData control;
};
// Starts the IPv6 punch in a task of its own and returns at once with the encoded
// own IPv6 address (empty when none). Without a slot it refuses with its own warning.
using BindIpv6PunchSocketFn = std::function<asio::awaitable<std::vector<uint8_t>>(
    Ipv6PunchRequest request, ServerPtr server, std::optional<PunchSlot> slot)>;

struct PunchHooks {
  PunchUdpFn punch_udp;
  BindIpv6PunchSocketFn bind_ipv6_punch_socket;
};
// Unset members keep the placeholders.
void set_punch_hooks(PunchHooks hooks);

asio::awaitable<wyq_common::Result<std::optional<std::vector<uint8_t>>>> punch_udp(UdpSocketPtr socket,
                                                                                  bool wait_for_peer_data);
asio::awaitable<std::vector<uint8_t>> bind_ipv6_punch_socket(Ipv6PunchRequest request, ServerPtr server,
                                                             std::optional<PunchSlot> slot);

}  // namespace rendezvous_mediator
