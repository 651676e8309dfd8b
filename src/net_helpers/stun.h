#pragma once

// A STUN Binding client (RFC 5389): the request, the response parser and one
// query with retransmissions over a caller's UDP socket.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "wyq_common/error.h"

namespace net_helpers::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;

using TransactionId = std::array<uint8_t, 12>;

TransactionId new_transaction_id();
std::array<uint8_t, 20> binding_request(const TransactionId& id);

enum class Verdict { Mapped, NotOurs, Failed };
struct Parsed {
  Verdict verdict = Verdict::NotOurs;
  asio::ip::udp::endpoint mapped;  // Mapped
  std::string error;               // Failed
};
// A datagram that is no STUN response to `id` is NotOurs (the client keeps
// waiting); a response to `id` gives its mapped address or why it has none.
// XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS.
Parsed parse_binding_response(std::span<const uint8_t> datagram, const TransactionId& id);

struct ClientTimings {
  std::chrono::milliseconds first_rto{500};
  int max_sends = 4;
  std::chrono::milliseconds last_wait{1600};
};

// Sends a Binding request to `server` and waits for the success response,
// resending with a doubling wait. Errors: the server's error response, a
// malformed answer, a socket error, or "STUN request timed out".
asio::awaitable<wyq_common::Result<asio::ip::udp::endpoint>> binding_query(asio::ip::udp::socket& socket,
                                                                          asio::ip::udp::endpoint server,
                                                                          ClientTimings timings = {});

}  // namespace net_helpers::stun
