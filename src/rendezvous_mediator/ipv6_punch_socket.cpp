#include "rendezvous_mediator/ipv6_punch_socket.h"

#include <asio/this_coro.hpp>

#include <chrono>

#include "common/rendezvous/public_ipv6.h"
#include "wyq_common/log_throttle.h"
#include "wyq_common/socket_address.h"
#include "wyq_common/log.h"
#include "wyq_common/transport/transport.h"

namespace rendezvous_mediator {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::rendezvous_mediator";
}

asio::awaitable<std::vector<uint8_t>> bind_ipv6_punch_socket(std::optional<Ipv6PunchStart> start) {
  if (!start) {
    static wyq_common::LogThrottle throttle(std::chrono::seconds(60));
    const auto [log, count] = throttle.should_log();
    if (log) {
      WLOG_WARN("declined an IPv6 punch: {} UDP punches already in flight{}", kMaxUdpPunches,
                wyq_common::LogThrottle::suffix(count));
    }
    co_return std::vector<uint8_t>{};
  }
  // The refreshed address serves later punches; this one uses what is cached now.
  (void)co_await common::get_public_ipv6();
  auto [socket, encoded] = co_await common::bind_ipv6_udp_socket(kLogTarget);
  if (!socket) co_return std::vector<uint8_t>{};  // `start` goes out of scope: reservation given back
  (*start)(std::move(socket));
  co_return std::move(encoded);
}

}  // namespace rendezvous_mediator
