#include "net_helpers/ipv6_punch_socket.h"

#include <asio/this_coro.hpp>

#include <chrono>

#include "net_helpers/public_ipv6.h"
#include "wyq_common/log_throttle.h"
#include "wyq_common/socket_address.h"
#include "wyq_common/log.h"
#include "wyq_common/transport.h"

namespace {

using asio::ip::udp;

// Bound to the cached address (port chosen by the system); nothing on failure.
asio::awaitable<std::pair<common::Ipv6PunchSocket, std::vector<uint8_t>>> bind_to_cached(std::string_view target) {
  const auto addr = common::cached_public_ipv6();
  if (!addr) co_return std::pair<common::Ipv6PunchSocket, std::vector<uint8_t>>{};
  auto socket = std::make_shared<udp::socket>(co_await asio::this_coro::executor);
  std::error_code ec;
  socket->open(udp::v6(), ec);
  if (!ec) socket->bind(udp::endpoint(addr->address(), 0), ec);
  if (ec) {
    WLOG_AT(wyq_common::log::Level::Warn, target, "Failed to create UDP socket for IPv6: {}", ec.message());
    co_return std::pair<common::Ipv6PunchSocket, std::vector<uint8_t>>{};
  }
  const auto local = socket->local_endpoint(ec);
  if (ec) co_return std::pair<common::Ipv6PunchSocket, std::vector<uint8_t>>{};
  auto encoded = wyq_common::AddrMangle::encode(
      wyq_common::to_socket_addr(asio::ip::tcp::endpoint(local.address(), local.port())));
  co_return std::make_pair(std::move(socket), std::move(encoded));
}

}  // namespace

namespace common {

asio::awaitable<std::pair<Ipv6PunchSocket, std::vector<uint8_t>>> bind_ipv6_udp_socket() {
  co_return co_await bind_to_cached("libtarnovel::common");
}

}  // namespace common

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
  auto [socket, encoded] = co_await bind_to_cached(kLogTarget);
  if (!socket) co_return std::vector<uint8_t>{};  // `start` goes out of scope: reservation given back
  (*start)(std::move(socket));
  co_return std::move(encoded);
}

}  // namespace rendezvous_mediator
