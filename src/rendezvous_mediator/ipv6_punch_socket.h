#pragma once

// UDP sockets bound to this host's cached public IPv6 address, for IPv6 hole
// punching, and the encoded address that tells the peer where to punch.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/rendezvous/public_ipv6.h"

namespace rendezvous_mediator {

inline constexpr uint32_t kMaxUdpPunches = 32;

// Starts the UDP punch on the bound socket. It owns the caller's UDP-punch
// reservation (and the request data and context the punch needs): destroying it
// uncalled gives the reservation back, and so does the punch when it ends.
using Ipv6PunchStart = std::move_only_function<void(common::Ipv6PunchSocket)>;

// The controlled side: refreshes the public address in the background, binds a
// socket to the cached one and hands it to `start`. `start` is nothing when no
// reservation could be taken. Returns the encoded address, empty when no IPv6
// path is offered.
asio::awaitable<std::vector<uint8_t>> bind_ipv6_punch_socket(std::optional<Ipv6PunchStart> start);

}  // namespace rendezvous_mediator
