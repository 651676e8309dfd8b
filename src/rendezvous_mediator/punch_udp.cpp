// The punched UDP session of the controlled side: probes, then one reliable-UDP
// connection accepted on the socket and handed to the server; and the IPv6 punch,
// which runs the same session on a socket of its own.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "rendezvous_mediator/ipv6_punch_socket.h"
#include "text/duration.h"
#include "common/rendezvous/punch_udp.h"
#include "rendezvous_mediator/requests.h"
#include "wyq_common/kcp_stream/kcp_stream.h"
#include "wyq_common/log.h"
#include "wyq_common/socket_helpers.h"
#include "wyq_common/timeout.h"

namespace rendezvous_mediator {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::rendezvous_mediator";

using wyq_common::make_error;
using wyq_common::Result;

std::string local_debug(const asio::ip::udp::socket& socket) {
  std::error_code ec;
  const auto ep = socket.local_endpoint(ec);
  if (ec) return fmt::format("Err({})", ec.message());
  return fmt::format("Ok({})", wyq_common::to_socket_addr(asio::ip::tcp::endpoint(ep.address(), ep.port())).to_string());
}

}  // namespace

asio::awaitable<std::vector<uint8_t>> bind_ipv6_punch_socket(Ipv6PunchRequest request,
                                                             incoming::ConnectionHostPtr conn_host,
                                                             std::optional<PunchSlot> slot) {
  // The punch runs on the socket bound to the public IPv6 address; it owns the slot.
  std::optional<Ipv6PunchStart> start;
  if (slot) {
    auto ex = co_await asio::this_coro::executor;
    start.emplace([ex, request = std::move(request), conn_host = std::move(conn_host),
                   slot = std::move(*slot)](common::Ipv6PunchSocket socket) mutable {
      const auto peer = wyq_common::to_endpoint(wyq_common::AddrMangle::decode(request.socket_addr_v6));
      const asio::ip::udp::endpoint target(peer.address(), peer.port());
      std::optional<PunchSlot> held(std::move(slot));
      asio::co_spawn(ex,
                     run_udp_punch_task(std::move(request.control), target, target, std::move(socket),
                                        std::move(conn_host), std::move(held)),
                     asio::detached);
    });
  }
  co_return co_await ::rendezvous_mediator::bind_ipv6_punch_socket(std::move(start));
}

asio::awaitable<void> resend_datagram(UdpSocketPtr socket, std::vector<uint8_t> bytes, asio::ip::udp::endpoint to,
                                      wyq_common::WaitClock& clock) {
  for (int i = 0; i < 2; ++i) {
    co_await clock.wait_for(std::chrono::milliseconds(wyq_common::xorshift_rand15() % 20 + 10));
    // The socket is connected to the peer by then, and a port-unreachable answer to
    // a probe fails the next send with "connection refused" without sending it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto [ec, n] = co_await socket->async_send_to(asio::buffer(bytes), to,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec != asio::error::connection_refused) break;
    }
  }
}

asio::awaitable<Result<void>> udp_punch_kcp(incoming::ControlData control, asio::ip::udp::endpoint target,
                                            asio::ip::udp::endpoint conn_addr, UdpSocketPtr socket,
                                            incoming::ConnectionHostPtr conn_host, std::optional<PunchSlot> slot) {
  const auto start = Clock::now();
  auto fail = [&](const std::string& why) {
    return make_error(fmt::format("Stop listening on {} for remote {} with KCP, {} elapsed: {}", local_debug(*socket),
                                  wyq_common::to_socket_addr(asio::ip::tcp::endpoint(target.address(), target.port()))
                                      .to_string(),
                                  text::short_duration(Clock::now() - start), why));
  };
  std::error_code ec;
  socket->connect(target, ec);
  if (ec) co_return fail(ec.message());
  auto probed = co_await common::punch_udp(*socket, true);
  if (!probed) co_return fail(probed.error().message);
  auto endpoint = kcp_stream::Endpoint::create(socket->get_executor());
  auto kcp = co_await kcp_stream::KcpStream::accept(endpoint, socket, std::move(*probed), KCP_ACCEPT_TIMEOUT_MS);
  if (!kcp) co_return fail(kcp.error().message);
  const auto local = (*kcp)->framed_local_addr();
  wyq_common::Stream stream(wyq_common::FramedStream(std::move(*kcp), local));
  slot.reset();
  // The runtime has several threads and the reliable-UDP endpoint is not
  // thread-safe: the session runs on a strand nested in the endpoint's.
  auto session = incoming::create_tcp_connection(std::move(conn_host), std::move(stream),
                                                 asio::ip::tcp::endpoint(conn_addr.address(), conn_addr.port()), true,
                                                 std::move(control));
  auto r = co_await asio::co_spawn(endpoint->get_executor(), std::move(session), asio::use_awaitable);
  if (!r) co_return fail(r.error().message);
  co_return Result<void>{};
}

asio::awaitable<void> run_udp_punch_task(incoming::ControlData control, asio::ip::udp::endpoint target,
                                         asio::ip::udp::endpoint conn_addr, UdpSocketPtr socket,
                                         incoming::ConnectionHostPtr conn_host, std::optional<PunchSlot> slot) {
  auto r = co_await udp_punch_kcp(std::move(control), target, conn_addr, std::move(socket), std::move(conn_host),
                                  std::move(slot));
  if (!r) WLOG_DEBUG("{}, {}:{}", r.error().message, __FILE__, __LINE__);
}

}  // namespace rendezvous_mediator
