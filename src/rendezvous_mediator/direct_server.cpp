#include "rendezvous_mediator/direct_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "incoming/peer_limits.h"
#include "wyq_common/config/config.h"
#include "wyq_common/in_turn.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"

namespace rendezvous_mediator {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::rendezvous_mediator";
using asio::ip::tcp;

struct ChangeSignal {
  std::mutex mu;
  std::atomic<uint64_t> generation{0};
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
};

ChangeSignal& change_signal() {
  static ChangeSignal s;
  return s;
}

bool server_on() {
  if (wyq_common::config::Config::get_option("direct-server") != "Y") return false;
  return wyq_common::config::Config::get_option("stop-service") != "Y";
}

void set_flag(int fd, int level, int name, int value) { (void)::setsockopt(fd, level, name, &value, sizeof value); }

// A raw non-blocking, close-on-exec listening socket handed to Asio.
wyq_common::Result<tcp::acceptor> listen_on(const asio::any_io_executor& ex, const tcp::endpoint& ep, bool dual) {
  const int family = ep.address().is_v6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return wyq_common::make_error(std::system_category().message(errno));
  set_flag(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  set_flag(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (dual) set_flag(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  if (::bind(fd, static_cast<const sockaddr*>(static_cast<const void*>(ep.data())), static_cast<socklen_t>(ep.size())) != 0 ||
      ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return wyq_common::make_error(std::system_category().message(err));
  }
  std::error_code ec;
  tcp::acceptor acceptor(ex);
  acceptor.assign(ep.address().is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return wyq_common::make_error(ec.message());
  }
  return acceptor;
}

wyq_common::Result<tcp::acceptor> open_listener(const asio::any_io_executor& ex, int32_t port) {
  if (port <= 0 || port > 65535) return wyq_common::make_error("invalid port");
  const auto p = static_cast<uint16_t>(port);
  if (auto v6 = listen_on(ex, tcp::endpoint(asio::ip::address_v6::any(), p), true)) return v6;
  return listen_on(ex, tcp::endpoint(asio::ip::address_v4::any(), p), false);
}

asio::awaitable<void> hand_over(incoming::ConnectionHostPtr conn_host, tcp::socket socket, tcp::endpoint peer) {
  try {
    std::error_code ec;
    tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) local = tcp::endpoint(asio::ip::address_v4::any(), 0);
    wyq_common::FramedStream framed(std::make_unique<wyq_common::TcpTransport>(std::move(socket)), local);
    wyq_common::Stream stream(std::move(framed));
    incoming::ControlData control;
    auto result = co_await incoming::create_tcp_connection(std::move(conn_host), std::move(stream), peer, true,
                                                           std::move(control));
    if (!result) WLOG_DEBUG("{}", result.error().what());
  } catch (const std::exception& e) {
    WLOG_DEBUG("{}", e.what());
  }
}

// The body of wait_or_options_changed; runs on one strand.
asio::awaitable<void> wait_for_change_or_poll(uint64_t seen, std::chrono::milliseconds period,
                                              wyq_common::WaitClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // Never expires: a change of options cancels it.
  auto signal = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
  {
    auto& s = change_signal();
    std::lock_guard lock(s.mu);
    if (s.generation.load() != seen) co_return;
    std::erase_if(s.waiters, [](const auto& w) { return w.expired(); });
    s.waiters.push_back(signal);
  }
  std::error_code ec;
  co_await (signal->async_wait(asio::redirect_error(asio::use_awaitable, ec)) || clock.wait_for(period));
}

}  // namespace

int32_t parse_direct_access_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t value = 0;
  if (digits.empty() || digits.front() == '+') return kDefaultDirectAccessPort;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return kDefaultDirectAccessPort;
  return value;
}

int32_t direct_access_port() { return parse_direct_access_port(wyq_common::config::Config::get_option("direct-access-port")); }

void direct_server_options_changed() {
  auto& s = change_signal();
  std::vector<std::shared_ptr<asio::steady_timer>> wake;
  {
    std::lock_guard lock(s.mu);
    s.generation.fetch_add(1);
    for (auto& w : s.waiters) {
      if (auto t = w.lock()) wake.push_back(std::move(t));
    }
    s.waiters.clear();
  }
  for (auto& t : wake) asio::post(t->get_executor(), [t] { t->cancel(); });
}

namespace detail {

uint64_t options_generation() { return change_signal().generation.load(); }

asio::awaitable<void> wait_or_options_changed(uint64_t seen, std::chrono::milliseconds period,
                                              wyq_common::WaitClock& clock) {
  // A change's wake-up is a cancel posted to the executor the wait runs on. On the
  // server's runtime of several threads it could run while the wait was being
  // armed: the change then waited for the poll. On a strand the two take turns.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, wait_for_change_or_poll(seen, period, clock), asio::use_awaitable);
}

}  // namespace detail

namespace {

// The body of direct_server; runs on one strand.
asio::awaitable<void> listen_in_turn(incoming::ConnectionHostPtr conn_host, wyq_common::WaitClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  using std::chrono::milliseconds;
  auto ex = co_await asio::this_coro::executor;
  std::optional<tcp::acceptor> listener;
  int32_t port = 0;
  for (;;) {
    const uint64_t gen = detail::options_generation();
    const bool on = server_on();
    if (on && !listener) {
      port = direct_access_port();
      auto opened = open_listener(ex, port);
      if (opened) {
        listener.emplace(std::move(*opened));
        std::error_code ec;
        const auto local = listener->local_endpoint(ec);
        if (ec) {
          WLOG_INFO("Direct server listening on: None");
        } else {
          WLOG_INFO("Direct server listening on: Some({})", wyq_common::to_socket_addr(local).to_string());
        }
      } else {
        WLOG_ERROR("Failed to start direct server on port: {}, error: {}", port, opened.error().what());
        // Stays failed until the port option changes; the switches are not looked at.
        for (;;) {
          const uint64_t seen = detail::options_generation();
          if (direct_access_port() != port) break;
          co_await detail::wait_or_options_changed(seen, milliseconds(1000), clock);
        }
        co_await clock.wait_for(milliseconds(1000));
        continue;
      }
    }
    if (listener) {
      if (!on || port != direct_access_port()) {
        WLOG_INFO("Exit direct access listen");
        listener.reset();
        continue;
      }
      tcp::socket socket(ex);
      std::error_code accept_ec;
      auto got = co_await (listener->async_accept(socket, asio::redirect_error(asio::use_awaitable, accept_ec)) ||
                           detail::wait_or_options_changed(gen, milliseconds(1000), clock));
      // A connection accepted just as the wait ended is served all the same.
      if ((got.index() != 0 && !socket.is_open()) || accept_ec) {
        // An empty or failed accept pass pauses; a change of options goes on at once.
        if (detail::options_generation() == gen) co_await clock.wait_for(milliseconds(100));
        continue;
      }
      std::error_code ec;
      socket.set_option(tcp::no_delay(true), ec);
      const auto peer = socket.remote_endpoint(ec);
      if (ec) continue;
      if (const auto end = incoming::prelogin_log_line(incoming::canonical_peer(peer).address())) {
        WLOG_INFO("direct access from {}{}", wyq_common::to_socket_addr(peer).to_string(), *end);
      }
      asio::co_spawn(ex, hand_over(conn_host, std::move(socket), peer), asio::detached);
      continue;
    }
    co_await detail::wait_or_options_changed(gen, milliseconds(1000), clock);
  }
}

}  // namespace

asio::awaitable<void> direct_server(incoming::ConnectionHostPtr conn_host, wyq_common::WaitClock& clock) {
  // The accept races the wait for a change of options. On the server's loop of
  // several threads the arm that finished cancelled the other as it ran on another
  // thread, which broke its cancellation slot and crashed the process. On a strand
  // they take turns.
  co_await wyq_common::in_turn(listen_in_turn(std::move(conn_host), clock));
}

}  // namespace rendezvous_mediator
