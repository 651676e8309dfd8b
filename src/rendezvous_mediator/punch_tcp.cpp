// TCP hole punch: the answer from the rendezvous connection's own port, then for
// the punch window a listener (taking only the punched peer) raced against
// outgoing attempts from the same port. Also the local-subnet check of LAN listens.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/slot.h"
#include "net_helpers/interfaces.h"
#include "rendezvous_mediator/requests.h"
#include "wyq_common/log.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/tcp/listener.h"
#include "wyq_common/timeout.h"
#include "wyq_common/transport/transport.h"

namespace rendezvous_mediator {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::rendezvous_mediator";

using wyq_common::make_error;
using wyq_common::Result;

channel::Slot<PunchTiming>& TIMING() {
  static channel::Slot<PunchTiming> t;
  return t;
}

std::string text_of(const asio::ip::tcp::endpoint& ep) { return wyq_common::to_socket_addr(ep).to_string(); }

struct Accepted {
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint from;
};

asio::awaitable<std::optional<Accepted>> accept_punched_until(asio::ip::tcp::acceptor& listener,
                                                               Clock::time_point deadline,
                                                               asio::ip::tcp::endpoint peer, float error_pause_s) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      WLOG_INFO("Nothing connected to the hole punched to {}", text_of(peer));
      co_return std::nullopt;
    }
    auto accepted = co_await wyq_common::timeout(
        static_cast<uint64_t>(left), [&]() -> asio::awaitable<Result<asio::ip::tcp::socket>> {
          auto [ec, sock] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return make_error(ec.message());
          co_return std::move(sock);
        }());
    if (!accepted) {
      if (accepted.error().message == wyq_common::kDeadlineElapsed) {
        WLOG_INFO("Nothing connected to the hole punched to {}", text_of(peer));
        co_return std::nullopt;
      }
      WLOG_WARN("Failed to accept from {}: {}", text_of(peer), accepted.error().message);
      co_await wyq_common::sleep(error_pause_s);
      continue;
    }
    std::error_code ec;
    const auto from = accepted->remote_endpoint(ec);
    if (ec) {
      WLOG_WARN("Failed to read the address accepted from {}: {}", text_of(peer), ec.message());
      continue;
    }
    if (!is_punched_peer(from, peer)) {
      // The port is announced to the peer alone; anyone else is turned away.
      WLOG_WARN("refused a connection from {} to the hole punched to {}", text_of(from), text_of(peer));
      continue;
    }
    co_return Accepted{std::move(*accepted), from};
  }
}

// Ends with the other branch when this one found nothing, so that the race waits
// for a value or for both to find nothing.
struct RaceState {
  explicit RaceState(const asio::any_io_executor& ex) : wake(ex) {}
  int nothing = 0;
  asio::steady_timer wake;
};

template <typename T>
asio::awaitable<std::optional<T>> or_wait(asio::awaitable<std::optional<T>> op, std::shared_ptr<RaceState> st) {
  auto r = co_await std::move(op);
  if (r) co_return r;
  if (++st->nothing == 2) {
    st->wake.cancel();
    co_return std::nullopt;
  }
  st->wake.expires_at(asio::steady_timer::time_point::max());
  co_await st->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return std::nullopt;
}

asio::awaitable<void> serve_punched_connection(incoming::ConnectionHostPtr conn_host, wyq_common::FramedStream stream,
                                               asio::ip::tcp::endpoint peer, incoming::ControlData control) {
  WLOG_INFO("Punched tcp hole to {}, connected on the punch itself", text_of(peer));
  wyq_common::Stream s(std::move(stream));
  auto r = co_await incoming::create_tcp_connection(std::move(conn_host), std::move(s), peer, true, std::move(control));
  if (!r) WLOG_WARN("Failed to serve the connection punched to {}: {}", text_of(peer), r.error().message);
}

asio::awaitable<void> serve_accepted(incoming::ConnectionHostPtr conn_host, Accepted accepted,
                                     asio::ip::tcp::endpoint peer, incoming::ControlData control) {
  std::error_code ec;
  accepted.socket.set_option(asio::ip::tcp::no_delay(true), ec);
  const auto local = accepted.socket.local_endpoint(ec);
  wyq_common::Stream stream(
      wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(accepted.socket)), local));
  auto r = co_await incoming::create_tcp_connection(std::move(conn_host), std::move(stream), accepted.from, true,
                                                    std::move(control));
  if (!r) WLOG_WARN("Failed to serve the connection from {}: {}", text_of(peer), r.error().message);
}

}  // namespace

void set_punch_timing(PunchTiming timing) { TIMING().set(timing); }

PunchTiming punch_timing() { return TIMING().get(); }

bool is_punched_peer(const asio::ip::tcp::endpoint& accepted, const asio::ip::tcp::endpoint& peer) {
  return incoming::canonical_peer(accepted).address() == incoming::canonical_peer(peer).address();
}

asio::awaitable<std::optional<wyq_common::FramedStream>> punch_tcp_until(Clock::time_point deadline,
                                                                         asio::ip::tcp::endpoint peer,
                                                                         asio::ip::tcp::endpoint local) {
  const PunchTiming t = punch_timing();
  float pause = t.first_pause_s;
  uint32_t attempts = 0;
  while (true) {
    const auto now = Clock::now();
    const auto remaining = deadline > now ? deadline - now : Clock::duration::zero();
    if (remaining == Clock::duration::zero()) {
      WLOG_DEBUG("None of {} punches to {} was met", attempts, text_of(peer));
      co_return std::nullopt;
    }
    // The first attempt goes out at once: a NAT that tracks sequence numbers
    // takes a fresh SYN on the probe's mapping only while it has seen nothing
    // back, so the peer's SYN must meet a connecting socket here, not the
    // listener (whose SYN-ACK such a NAT drops as out of window).
    if (attempts > 0) {
      const float remaining_s = std::chrono::duration<float>(remaining).count();
      co_await wyq_common::sleep(std::min(remaining_s, pause));
      pause = std::min(pause * t.pause_growth, t.pause_cap_s);
    }
    const auto after = Clock::now();
    uint64_t connect_ms = t.extra_connect_ms;
    if (deadline > after) {
      connect_ms += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - after).count());
    }
    auto s = co_await wyq_common::socket_client::connect_tcp_from(peer, local, connect_ms);
    if (s) co_return std::move(*s);
    ++attempts;
  }
}

asio::awaitable<Result<void>> punch_tcp_hole(std::string host, asio::ip::tcp::endpoint peer,
                                             rendezvous::RendezvousMessage answer, std::optional<PunchSlot> slot,
                                             incoming::ConnectionHostPtr conn_host, incoming::ControlData control) {
  using namespace asio::experimental::awaitable_operators;
  const PunchTiming t = punch_timing();
  WLOG_DEBUG("Punch tcp hole to {}", text_of(peer));
  auto stream = co_await wyq_common::socket_client::connect_tcp(host, t.window_ms);
  if (!stream) co_return std::unexpected(stream.error());
  const auto local_opt = stream->local_addr();
  if (!local_opt) co_return make_error("the rendezvous connection has no local address");
  const auto local = *local_opt;

  {
    // Only opens the mapping in our NAT; a connection that does come about is closed here.
    auto probe = co_await wyq_common::socket_client::connect_tcp_from(peer, local, t.probe_timeout_ms);
    if (!probe) WLOG_DEBUG("{}, {}:{}", probe.error().message, __FILE__, __LINE__);
  }

  // The announced port must take connections before the peer hears of it.
  std::optional<asio::ip::tcp::acceptor> listener;
  if (slot) {
    auto l = co_await wyq_common::tcp::new_listener(local, true);
    if (l) {
      WLOG_INFO("Server listening on: {}", text_of(local));
      listener.emplace(std::move(*l));
    } else {
      WLOG_WARN("Failed to listen on {} after punching: {}", text_of(local), l.error().message);
    }
  }
  if (!slot) {
    if (auto r = co_await stream->send_raw(answer.write_to_bytes()); !r) co_return std::unexpected(r.error());
    log_refused_punch(PunchKind::Tcp, TCP_PUNCHES_IN_FLIGHT().load());
    co_return Result<void>{};
  }

  // The own connect is under way before the answer goes out: the peer starts on
  // the answer, and its SYN must meet a connecting socket (see punch_tcp_until).
  const auto deadline = Clock::now() + std::chrono::milliseconds(t.window_ms);
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState>(ex);
  auto race = [&]() -> asio::awaitable<std::variant<std::optional<wyq_common::FramedStream>, std::optional<Accepted>>> {
    if (!listener) co_return co_await punch_tcp_until(deadline, peer, local);
    auto won = co_await (or_wait(punch_tcp_until(deadline, peer, local), state) ||
                         or_wait(accept_punched_until(*listener, deadline, peer, t.accept_error_pause_s), state));
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return std::move(std::get<1>(won));
  };
  // Ends only when the answer could not be sent; then the race is called off.
  auto answer_then_hold = [&]() -> asio::awaitable<Result<void>> {
    auto sent = co_await stream->send_raw(answer.write_to_bytes());
    { auto closing = std::move(*stream); }
    if (!sent) co_return std::unexpected(sent.error());
    asio::steady_timer hold(ex, asio::steady_timer::time_point::max());
    co_await hold.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return Result<void>{};
  };
  // The operator flattens the race's variant: punched, accepted, or the failed answer.
  auto outcome = co_await (race() || answer_then_hold());
  listener.reset();
  slot.reset();
  if (outcome.index() == 2) co_return std::get<2>(std::move(outcome));
  if (outcome.index() == 0) {
    if (auto& s = std::get<0>(outcome))
      co_await serve_punched_connection(conn_host, std::move(*s), peer, std::move(control));
  } else if (auto& a = std::get<1>(outcome)) {
    co_await serve_accepted(conn_host, std::move(*a), peer, std::move(control));
  }
  co_return Result<void>{};
}

bool is_local_subnet_address(const asio::ip::address& addr) {
  return net_helpers::in_local_subnet(addr, net_helpers::list_interfaces());
}

}  // namespace rendezvous_mediator
