#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <tuple>
#include <limits>

#include "kcp_stream/connection.h"
#include "wyq_common/error.h"
#include "wyq_common/log_throttle.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace kcp_stream {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::kcp_stream";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kErrorPause = std::chrono::milliseconds(10);

using wyq_common::IoResult;

// Process-wide, so that several streams share one rate limit per site.
wyq_common::LogThrottle& send_throttle() {
  static wyq_common::LogThrottle throttle(std::chrono::seconds(5));
  return throttle;
}
wyq_common::LogThrottle& recv_throttle() {
  static wyq_common::LogThrottle throttle(std::chrono::seconds(5));
  return throttle;
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(kTuple);
}

Clock::time_point deadline_in(Clock::time_point now, uint64_t ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (ms >= static_cast<uint64_t>(room)) return now + std::chrono::seconds(946'080'000);
  return now + std::chrono::milliseconds(ms);
}

// Waits until `signal` is cancelled.
asio::awaitable<void> wait_signal(asio::steady_timer& signal) {
  signal.expires_at(Clock::time_point::max());
  co_await signal.async_wait(kTuple);
}

asio::awaitable<void> receive_stop(std::shared_ptr<StopChannel> stop) {
  co_await stop->async_receive(kTuple);
}

void count_send_error(const std::error_code& ec) {
  if (auto [allowed, count] = send_throttle().should_log(); allowed)
    WLOG_DEBUG("KCP send error x{} (treated as loss), last: {}", count, ec.message());
}

void count_recv_error(const std::error_code& ec) {
  if (auto [allowed, count] = recv_throttle().should_log(); allowed)
    WLOG_DEBUG("KCP recv error x{} (treated as loss), last: {}", count, ec.message());
}

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<void> send_datagrams(KcpStream::Socket socket, std::shared_ptr<DatagramChannel> output,
                                     wyq_common::WaitClock& clock) {
  for (;;) {
    auto [ec, datagram] = co_await output->async_receive(kTuple);
    if (co_await cancelled()) co_return;
    if (ec) {
      // The endpoint is gone: nothing more will come from this side.
      co_await wait_forever();
      co_return;
    }
    // A burst goes out without a trip through the scheduler per datagram; only a
    // full socket buffer waits.
    bool failed = false;
    for (bool more = true; more && !failed;) {
      std::error_code send_ec;
      socket->send(asio::buffer(datagram), 0, send_ec);
      if (would_block(send_ec)) {
        std::tie(send_ec, std::ignore) = co_await socket->async_send(asio::buffer(datagram), kTuple);
        if (co_await cancelled()) co_return;
      }
      if (send_ec) {
        // Not retried: the engine resends what the peer does not acknowledge.
        count_send_error(send_ec);
        failed = true;
        break;
      }
      more = output->try_receive([&](std::error_code e, Bytes next) {
        if (!e) datagram = std::move(next);
        else more = false;
      });
    }
    if (failed) co_await clock.wait_for(kErrorPause);
  }
}

asio::awaitable<void> receive_datagrams(KcpStream::Socket socket, std::shared_ptr<DatagramChannel> input,
                                        wyq_common::WaitClock& clock) {
  // Longer datagrams are truncated by the socket to this size.
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    auto [ec, n] = co_await socket->async_receive(asio::buffer(buffer), kTuple);
    if (co_await cancelled()) co_return;
    // Then what else is queued, without waiting.
    for (;;) {
      if (ec) {
        count_recv_error(ec);
        co_await clock.wait_for(kErrorPause);
        if (co_await cancelled()) co_return;
        break;
      }
      if (n >= kHeaderSize && input->is_open()) {
        Bytes datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (!input->try_send(std::error_code{}, std::move(datagram))) {
          // Full: wait, which keeps the socket unread until the endpoint catches up.
          Bytes copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
          co_await input->async_send(std::error_code{}, std::move(copy), kTuple);
          if (co_await cancelled()) co_return;
        }
      }
      n = socket->receive(asio::buffer(buffer), 0, ec);
      if (would_block(ec)) break;
    }
  }
}

}  // namespace

asio::awaitable<void> KcpStream::io_loop(Socket socket, std::shared_ptr<DatagramChannel> input,
                                         std::shared_ptr<DatagramChannel> output, std::shared_ptr<StopChannel> stop,
                                         wyq_common::WaitClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // Synchronous sends and receives must not block the loop.
  std::error_code ec;
  socket->non_blocking(true, ec);
  // The two directions run side by side rather than in one select, so that neither
  // can starve the other; the stop signal ends both.
  co_await (receive_stop(stop) || send_datagrams(socket, output, clock) || receive_datagrams(socket, input, clock));
  WLOG_DEBUG("KCP io loop received stop signal");
}

KcpStream::KcpStream(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<Connection> connection, Socket socket,
                     StopSender stop)
    : endpoint_(std::move(endpoint)),
      connection_(std::move(connection)),
      socket_(std::move(socket)),
      stop_(std::move(stop)) {
  std::error_code ec;
  local_addr_ = socket_->local_endpoint(ec);
  if (ec) local_addr_ = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
}

KcpStream::~KcpStream() {
  if (connection_->state == Connection::State::Established) {
    // Best effort, so that the peer ends at once instead of at its idle time-out;
    // the I/O task stops with this stream and cannot carry it.
    uint8_t rst[kHeaderSize];
    encode_header(PacketHeader{connection_->conv, connection_->local, connection_->peer, kRst}, rst);
    std::error_code ec;
    socket_->send(asio::buffer(rst), MSG_DONTWAIT, ec);
    connection_->close();
  }
  endpoint_->close();
  stop_.fire();
}

const KcpParams& KcpStream::params() const { return connection_->engine.settings(); }

asio::awaitable<Result<std::unique_ptr<KcpStream>>> KcpStream::accept(std::shared_ptr<Endpoint> endpoint,
                                                                      Socket socket, std::optional<Bytes> first,
                                                                      uint64_t timeout_ms) {
  return open(std::move(endpoint), std::move(socket), std::move(first), timeout_ms, false);
}

asio::awaitable<Result<std::unique_ptr<KcpStream>>> KcpStream::connect(std::shared_ptr<Endpoint> endpoint,
                                                                       Socket socket, std::optional<Bytes> first,
                                                                       uint64_t timeout_ms) {
  return open(std::move(endpoint), std::move(socket), std::move(first), timeout_ms, true);
}

asio::awaitable<Result<std::unique_ptr<KcpStream>>> KcpStream::open(std::shared_ptr<Endpoint> endpoint, Socket socket,
                                                                    std::optional<Bytes> first, uint64_t timeout_ms,
                                                                    bool connecting) {
  // The hand-shake drives the endpoint, so it runs where the endpoint's tasks run.
  auto ex = endpoint->get_executor();
  auto opened = open_on_strand(std::move(endpoint), std::move(socket), std::move(first), timeout_ms, connecting);
  co_return co_await asio::co_spawn(ex, std::move(opened), asio::use_awaitable);
}

asio::awaitable<Result<std::unique_ptr<KcpStream>>> KcpStream::open_on_strand(std::shared_ptr<Endpoint> endpoint,
                                                                              Socket socket, std::optional<Bytes> first,
                                                                              uint64_t timeout_ms, bool connecting) {
  const auto deadline = deadline_in(endpoint->clock().now(), timeout_ms);
  auto output = endpoint->take_output();
  if (!output) co_return wyq_common::make_error("Failed to get output receiver");
  auto ex = endpoint->get_executor();
  auto stop_channel = std::make_shared<StopChannel>(ex, 1);
  StopSender stop(stop_channel);
  if (!connecting) endpoint->listen();
  if (first && first->size() >= kHeaderSize) co_await endpoint->input()->async_send(std::error_code{}, std::move(*first), kTuple);
  asio::co_spawn(ex, io_loop(socket, endpoint->input(), *output, stop_channel, endpoint->clock()), asio::detached);

  Result<uint32_t> id = 0;
  if (connecting) {
    id = co_await endpoint->connect(deadline);
  } else {
    id = co_await endpoint->accept(deadline);
  }
  if (!id) {
    endpoint->close();
    co_return std::unexpected(id.error());
  }
  auto connection = endpoint->open(*id);
  if (!connection) {
    endpoint->close();
    co_return wyq_common::make_error("Failed to create KcpStream");
  }
  co_return std::unique_ptr<KcpStream>(new KcpStream(endpoint, std::move(connection), std::move(socket), std::move(stop)));
}

asio::awaitable<IoResult<size_t>> KcpStream::read_some(std::span<uint8_t> buffer) {
  Connection& c = *connection_;
  for (;;) {
    if (buffer.empty()) co_return 0;
    if (auto got = c.engine.recv(buffer)) co_return *got;
    if (c.state == Connection::State::Closed) {
      if (c.failure) co_return std::unexpected(c.failure);
      co_return 0;
    }
    if (c.peer_fin) co_return 0;
    co_await wait_signal(c.read_signal);
  }
}

asio::awaitable<IoResult<size_t>> KcpStream::write_some(std::span<const uint8_t> data) {
  Connection& c = *connection_;
  const KcpParams& params = c.engine.settings();
  // Two send windows queued keep the engine busy while the peer acknowledges.
  const size_t limit = 2 * static_cast<size_t>(params.send_window);
  const size_t segment = params.mtu - kcp::kHeaderSize;
  for (;;) {
    if (c.state == Connection::State::Closed) {
      co_return std::unexpected(c.failure ? c.failure : std::make_error_code(std::errc::broken_pipe));
    }
    if (c.want_fin) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    if (data.empty()) co_return 0;
    const size_t waiting = c.engine.waiting_to_send();
    if (waiting < limit) {
      const size_t take = std::min(data.size(), (limit - waiting) * segment);
      (void)c.engine.send(data.first(take));
      c.engine.update(engine_ms(endpoint_->clock().now()));
      c.engine.flush();
      co_return take;
    }
    co_await wait_signal(c.write_signal);
  }
}

asio::awaitable<IoResult<void>> KcpStream::flush() {
  Connection& c = *connection_;
  if (c.state == Connection::State::Closed && c.failure) co_return std::unexpected(c.failure);
  c.engine.update(engine_ms(endpoint_->clock().now()));
  c.engine.flush();
  co_return IoResult<void>{};
}

asio::awaitable<void> KcpStream::drain(std::chrono::milliseconds limit) {
  Connection& c = *connection_;
  using namespace asio::experimental::awaitable_operators;
  auto& clock = endpoint_->clock();
  const auto until = clock.now() + limit;
  c.engine.update(engine_ms(clock.now()));
  c.engine.flush();
  while (c.state == Connection::State::Established && c.engine.waiting_to_send() > 0 && clock.now() < until)
    co_await (wait_signal(c.write_signal) || clock.wait_until(until));
}

asio::awaitable<void> KcpStream::shutdown() {
  Connection& c = *connection_;
  if (c.state != Connection::State::Established || c.want_fin) co_return;
  c.want_fin = true;
  using namespace asio::experimental::awaitable_operators;
  auto& clock = endpoint_->clock();
  const auto until = clock.now() + endpoint_->timings().shutdown_wait;
  while (c.state == Connection::State::Established && !c.fin_done && clock.now() < until)
    co_await (wait_signal(c.write_signal) || clock.wait_until(until));
}

}  // namespace kcp_stream
