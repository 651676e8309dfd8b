#include "common/rendezvous/punch_udp.h"
#include "text/duration.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "channel/scope_exit.h"
#include "wyq_common/log.h"
#include "wyq_common/socket_helpers.h"

namespace common {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::common";

uint64_t read_token(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<uint8_t, kProbeSize> punch_datagram(const std::array<uint8_t, 4>& magic, uint64_t token) {
  std::array<uint8_t, kProbeSize> d{};
  std::copy(magic.begin(), magic.end(), d.begin());
  for (size_t i = 0; i < 8; ++i) d[4 + i] = static_cast<uint8_t>(token >> (8 * i));
  return d;
}

std::chrono::microseconds next_punch_interval(std::chrono::microseconds current, std::chrono::microseconds max) {
  // Exact in microseconds down the whole 20 ms schedule (67.5 ms, 101.25 ms, 151.875 ms).
  const auto grown = std::chrono::microseconds(current.count() * 3 / 2);
  return std::min(grown, max);
}

asio::awaitable<wyq_common::Result<std::optional<std::vector<uint8_t>>>> punch_udp(asio::ip::udp::socket& socket,
                                                                                  bool wait_for_peer_data,
                                                                                  PunchTimings timings,
                                                                                  wyq_common::WaitClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const uint64_t token = (static_cast<uint64_t>(wyq_common::xorshift_rand15()) << 32) | wyq_common::xorshift_rand15();
  const auto probe = punch_datagram(kProbeMagic, token);
  std::array<uint8_t, 1500> buf{};
  std::error_code ec;

  // Readiness waits plus non-blocking reads: a wait cut short by the timer drops no datagram.
  const bool was_non_blocking = socket.non_blocking();
  socket.non_blocking(true, ec);
  channel::ScopeExit restore([&socket, was_non_blocking] {
    std::error_code ignored;
    socket.non_blocking(was_non_blocking, ignored);
  });

  for (;;) {
    socket.receive(asio::buffer(buf), 0, ec);
    if (ec) break;
  }

  uint32_t sent = 0, received = 0, recv_errors = 0;
  bool acked = false;
  socket.send(asio::buffer(probe), 0, ec);
  ++sent;
  const auto start = clock.now();
  const auto deadline = start + timings.deadline;
  auto interval = timings.first_interval;
  auto next_send = start + interval;

  for (;;) {
    std::error_code wait_ec;
    auto which = co_await (socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, wait_ec)) ||
                           clock.wait_until(std::min(deadline, next_send)));
    if (which.index() == 1) {
      const auto now = clock.now();
      if (now >= deadline) {
        co_return wyq_common::make_error(fmt::format(
            "UDP punch is timed out, {} probes sent, {} probes received, acked: {}, {} recv errors absorbed", sent,
            received, acked, recv_errors));
      }
      if (now >= next_send) {
        socket.send(asio::buffer(probe), 0, ec);
        ++sent;
        interval = next_punch_interval(interval, timings.max_interval);
        next_send = clock.now() + interval;
      }
      continue;
    }
    const size_t n = socket.receive(asio::buffer(buf), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || wait_ec) {
      if (recv_errors++ == 0) WLOG_DEBUG("UDP punch recv error (treated as loss): {}", (ec ? ec : wait_ec).message());
      co_await clock.wait_for(timings.error_pause);
      continue;
    }
    if (n == 0) continue;
    if (n == kProbeSize && std::equal(kAckMagic.begin(), kAckMagic.end(), buf.begin())) {
      if (read_token(buf.data() + 4) != token) continue;
      if (!wait_for_peer_data) {
        WLOG_DEBUG("UDP punch confirmed in {}, {} probes sent, {} received", text::short_duration(clock.now() - start), sent,
                   received);
        co_return std::optional<std::vector<uint8_t>>();
      }
      acked = true;
      continue;
    }
    if (n == kProbeSize && std::equal(kProbeMagic.begin(), kProbeMagic.end(), buf.begin())) {
      ++received;
      const auto ack = punch_datagram(kAckMagic, read_token(buf.data() + 4));
      socket.send(asio::buffer(ack), 0, ec);
      continue;
    }
    WLOG_DEBUG("UDP punch confirmed by {} bytes of peer data in {}, {} probes sent", n,
               text::short_duration(clock.now() - start), sent);
    co_return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

}  // namespace common
