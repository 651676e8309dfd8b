#pragma once

// The probe exchange that opens a UDP path through the NATs between two peers,
// on a socket already connected to the peer.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wyq_common/error.h"
#include "wyq_common/wait_clock.h"

namespace common {

inline constexpr std::array<uint8_t, 4> kProbeMagic = {'T', 'N', 'P', '?'};
inline constexpr std::array<uint8_t, 4> kAckMagic = {'T', 'N', 'P', '!'};
inline constexpr size_t kProbeSize = 12;

struct PunchTimings {
  std::chrono::microseconds first_interval{20'000};
  std::chrono::microseconds max_interval{200'000};
  std::chrono::microseconds deadline{3'000'000};
  std::chrono::microseconds error_pause{10'000};
};

// "TNP?"/"TNP!" followed by the token, little-endian.
std::array<uint8_t, kProbeSize> punch_datagram(const std::array<uint8_t, 4>& magic, uint64_t token);

// The next resend interval: ×1.5, at most `max`.
std::chrono::microseconds next_punch_interval(std::chrono::microseconds current, std::chrono::microseconds max);


// Peer data that ended the exchange (nothing when an acknowledgement ended it),
// or the time-out error. `wait_for_peer_data`: end only on the peer's first data
// datagram instead of the first acknowledgement. The caller keeps the socket; the
// schedule runs on `clock`.
asio::awaitable<wyq_common::Result<std::optional<std::vector<uint8_t>>>> punch_udp(
    asio::ip::udp::socket& socket, bool wait_for_peer_data, PunchTimings timings = {},
    wyq_common::WaitClock& clock = wyq_common::steady_wait_clock());

}  // namespace common
