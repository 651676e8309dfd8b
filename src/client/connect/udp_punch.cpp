#include "client/connect/udp_punch.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "rendezvous.wyq.h"
#include "text/duration.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"
#include "wyq_common/transport/transport.h"

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";
constexpr auto kErrorPause = std::chrono::milliseconds(10);
constexpr uint64_t kFirstNatTestInterval = 20;
constexpr uint64_t kMaxNatTestInterval = 200;

std::string shown(const asio::ip::udp::endpoint& ep) {
  return wyq_common::to_socket_addr(asio::ip::tcp::endpoint(ep.address(), ep.port())).to_string();
}

wyq_common::LogThrottle& nat_test_error_throttle() {
  static wyq_common::LogThrottle throttle(std::chrono::seconds(60));
  return throttle;
}

}  // namespace

StopSignal make_stop_signal(asio::any_io_executor ex) {
  auto channel = std::make_shared<kcp_stream::StopChannel>(ex, 1);
  return StopSignal{StopSender(channel), channel};
}

bool stop_requested(const StopReceiver& receiver) {
  if (!receiver || !receiver->is_open()) return true;
  return receiver->try_receive([](std::error_code, bool) {});
}

uint64_t next_nat_test_interval(uint64_t ms) { return std::min(ms * 3 / 2, kMaxNatTestInterval); }

asio::awaitable<Result<void>> udp_nat_test(asio::ip::udp::endpoint server, UdpSocket socket,
                                           std::shared_ptr<PortCell> port, StopReceiver stop,
                                           wyq_common::WaitClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  rendezvous::RendezvousMessage message;
  message.mut_test_nat_request().serial = 0;
  const std::vector<uint8_t> request = message.write_to_bytes();
  if (request.empty()) co_return make_error("Failed to encode the UDP NAT test request");

  // Readiness waits with non-blocking reads: a wait cut short by the timer or the
  // stop loses no datagram. The punch and the reliable stream later on this socket
  // want it non-blocking too, so it stays so.
  std::error_code ec;
  socket->non_blocking(true, ec);

  const auto start = clock.now();
  uint32_t sent = 0;
  for (int i = 0; i < 2; ++i) {
    socket->send_to(asio::buffer(request), server, 0, ec);
    if (ec) {
      WLOG_WARN("Failed to send initial UDP NAT test packet: {}", ec.message());
    } else {
      ++sent;
    }
  }
  auto last_send = clock.now();
  uint64_t interval = kFirstNatTestInterval;
  std::array<uint8_t, 1500> buf{};

  for (;;) {
    std::error_code wait_ec;
    auto which = co_await (
        stop->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
        clock.wait_until(last_send + std::chrono::milliseconds(interval)) ||
        socket->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, wait_ec)));
    if (which.index() == 0) {
      WLOG_DEBUG("UDP NAT test received stop signal after {} packets", sent);
      break;
    }
    if (which.index() == 1) {
      if (clock.now() - last_send < std::chrono::milliseconds(interval)) continue;
      socket->send_to(asio::buffer(request), server, 0, ec);
      if (ec) {
        WLOG_WARN("Failed to send UDP NAT test retry packet: {}", ec.message());
      } else {
        ++sent;
      }
      interval = next_nat_test_interval(interval);
      last_send = clock.now();
      continue;
    }
    asio::ip::udp::endpoint from;
    size_t n = 0;
    if (!wait_ec) {
      n = socket->receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    }
    if (wait_ec || ec) {
      const auto [allowed, count] = nat_test_error_throttle().should_log();
      if (allowed) WLOG_WARN("UDP NAT test socket error x{}, last: {}", count, (wait_ec ? wait_ec : ec).message());
      co_await clock.wait_for(kErrorPause);
      continue;
    }
    // Any host can aim a datagram at this socket; only the server's answer tells our port.
    if (from != server) continue;
    auto answer = rendezvous::RendezvousMessage::parse_from_bytes(std::span<const uint8_t>(buf.data(), n));
    if (!answer) {
      WLOG_WARN("Failed to parse UDP NAT test response: {}", answer.error().message());
      continue;
    }
    if (!answer->has_test_nat_response()) continue;
    port->set(static_cast<uint16_t>(answer->test_nat_response().port));
    break;
  }

  const uint16_t learnt = port->get();
  WLOG_DEBUG("UDP NAT test to {} finished: time={}, port={}, packets_sent={}, success={}", shown(server),
             text::short_duration(clock.now() - start), learnt, sent, learnt != 0);
  stop->close();
  co_return Result<void>{};
}

asio::awaitable<Result<PunchedStream>> udp_punch_connect(std::string label, uint64_t timeout_ms, UdpSocket socket,
                                                         common::PunchTimings timings, wyq_common::WaitClock& clock) {
  auto punched = co_await common::punch_udp(*socket, false, timings, clock);
  if (!punched) {
    WLOG_DEBUG("{}", punched.error().message);
    co_return std::unexpected(punched.error());
  }
  // The peer's first data datagram, when it ended the punch, is not part of our stream.
  auto endpoint = kcp_stream::Endpoint::create(co_await asio::this_coro::executor,
                                               kcp_stream::params_factory_from_options(), {}, clock);
  auto kcp = co_await kcp_stream::KcpStream::connect(endpoint, socket, std::nullopt, timeout_ms);
  if (!kcp) {
    WLOG_DEBUG("Failed to connect KCP stream: {}", kcp.error().message);
    co_return std::unexpected(kcp.error());
  }
  WLOG_DEBUG("{} stream connected to the peer", label);
  const auto local = (*kcp)->framed_local_addr();
  co_return PunchedStream{wyq_common::Stream(wyq_common::FramedStream(std::move(*kcp), local)), std::move(endpoint)};
}

}  // namespace client
