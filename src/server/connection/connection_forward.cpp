// A port-forward session: the target connected at login, and the relay that
// carries the forwarded bytes once the session has handed its stream over.

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "channel/fair_start.h"
#include "incoming/incoming.h"
#include "server/connection/connection.h"
#include "server/login/id_whitelist.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
using namespace std::chrono_literals;

constexpr uint64_t kTargetWriteTimeoutMs = 120000;
constexpr auto kRelayIdleLimit = std::chrono::seconds(3600);
constexpr size_t kTargetReadChunk = 64 * 1024;

}  // namespace

asio::awaitable<bool> Connection::setup_port_forward() {
  auto pf = login_state.login_request->port_forward();
  if (pf.multiplex) {
    // Forwarded channels travel as session messages: the pre-login cap returns.
    if (stream.kind() == wyq_common::Stream::Kind::Tcp) stream.set_frame_limit(incoming::PRE_AUTH_MAX_FRAME);
    auto state = port_forward_mux::MuxState::make(inner.main, forward.port_forward_target);
    forward.port_forward_mux.reset();
    if (!state) co_return false;
    forward.port_forward_mux = std::move(*state);
    co_return true;
  }
  const auto target = normalize_port_forward_target(pf);
  forward.port_forward_target = target.address;
  // The login already turned the shortcut into its address.
  const std::string shown = target.rdp || forward.port_forward_rdp ? "RDP" : target.address;
  // The deadline cancels the connect; the time-out has its own log line.
  auto connected = co_await wyq_common::timeout(port_forward_mux::kChannelConnectDeadline.count(),
                                                port_forward_mux::connect_target(target.address));
  if (!connected) {
    if (connected.error().message == wyq_common::kDeadlineElapsed) {
      WLOG_WARN("Port forward connect timed out for {}: {}", target.address, connected.error().message);
    } else {
      WLOG_WARN("Port forward connect failed for {}: {}", target.address, connected.error().message);
    }
    co_await send_login_error(base::port_forward::connect_failed_message(shown));
    co_return false;
  }
  forward.forwarding_socket.emplace(std::move(*connected));
  co_return true;
}

namespace {

// The target's side of the relay: at most one read in flight, its result kept
// until the relay takes it.
struct TargetRead {
  bool in_flight = false;
  std::optional<std::pair<asio::error_code, std::vector<uint8_t>>> result;
  asio::cancellation_signal cancel;
};

}  // namespace

asio::awaitable<std::optional<std::string>> Connection::run_port_forward_relay() {
  // Shared with the read in flight, which may finish after the relay.
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(*forward.forwarding_socket));
  forward.forwarding_socket.reset();
  WLOG_INFO("Running port forwarding loop");
  stream.set_raw();
  auto web = wyqs_http::sync::subscribe_signal();
  web.set_waker([w = waker_] { w->wake(); });
  last_recv_time = incoming::ConnClock::now();
  timer = PacedInterval::starting_now(std::chrono::seconds(30), incoming::ConnClock::now());
  auto target_read = std::make_shared<TargetRead>();
  auto ex = co_await asio::this_coro::executor;

  const auto request_target_read = [&] {
    if (target_read->in_flight || target_read->result) return;
    target_read->in_flight = true;
    asio::co_spawn(
        ex,
        [sock = socket, tr = target_read, w = waker_]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(kTargetReadChunk);
          auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
          buf.resize(n);
          tr->in_flight = false;
          tr->result.emplace(ec, std::move(buf));
          w->wake();
        },
        asio::bind_cancellation_slot(target_read->cancel.slot(), asio::detached));
  };

  std::optional<std::string> error;
  bool done = false;
  while (!done) {
    request_peer_read();
    request_target_read();
    const auto now = incoming::ConnClock::now();
    const int first = channel::random_start_branch(5);
    bool handled = false;
    for (int k = 0; k < 5 && !handled && !done; ++k) {
      switch ((first + k) % 5) {
        case 0:
          if (auto data = rx_from_cm.try_pop()) {
            handled = true;
            if (std::holds_alternative<ipc::Data::Close>(data->value)) {
              error = "Close requested from connection manager";
              done = true;
            } else if (auto* err = std::get_if<ipc::Data::CmErr>(&data->value)) {
              WLOG_ERROR("Connection manager error: {}", err->value);
              error = err->value;
              done = true;
            } else if (std::holds_alternative<ipc::Data::CmWindowClosed>(data->value)) {
              error = "Connection manager window closed";
              done = true;
            }
          }
          break;
        case 1:
          if (target_read->result) {
            handled = true;
            auto [ec, bytes] = std::move(*target_read->result);
            target_read->result.reset();
            if (ec == asio::error::eof) {
              error = "Forward reset by the peer";
              done = true;
            } else if (ec) {
              error = ec.message();
              done = true;
            } else {
              last_recv_time = incoming::ConnClock::now();
              if (auto sent = co_await stream.send_bytes(std::move(bytes)); !sent) {
                error = sent.error().message;
                done = true;
              }
            }
          }
          break;
        case 2:
          if (auto taken = peer_read_->take()) {
            handled = true;
            auto item = std::move(*taken);
            if (!item) {
              error = "Stream reset by the peer";
              done = true;
            } else if (!*item) {
              error = (*item).error().message;
              done = true;
            } else {
              last_recv_time = incoming::ConnClock::now();
              auto frame = std::move(**item);
              auto write = [&]() -> asio::awaitable<wyq_common::Result<void>> {
                auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(frame),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
                (void)n;
                if (ec) co_return wyq_common::make_error(ec.message());
                co_return wyq_common::Result<void>{};
              };
              if (auto w = co_await wyq_common::timeout(kTargetWriteTimeoutMs, write()); !w) {
                error = w.error().message;
                done = true;
              }
            }
          }
          break;
        case 3:
          if (timer.poll(now)) {
            handled = true;
            if (now - last_recv_time >= kRelayIdleLimit) {
              error = "Timeout";
              done = true;
            }
          }
          break;
        case 4:
          if (auto list = web.try_recv()) {
            handled = true;
            if (*list && std::find((*list)->begin(), (*list)->end(), id()) != (*list)->end()) {
              error = "Closed manually by the web console";
              done = true;
            }
          }
          break;
      }
    }
    if (done || handled) continue;
    co_await waker_->wait_until(timer.next_due());
  }
  target_read->cancel.emit(asio::cancellation_type::terminal);
  asio::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
  co_return error;
}

asio::awaitable<bool> Connection::on_port_forward_channel(message::PortForwardChannel channel) {
  if (!forward.port_forward_mux) {
    WLOG_DEBUG("port forward channel frame on a non-multiplexed connection");
    co_return true;
  }
  auto& mux = *forward.port_forward_mux;
  const bool allowed = scoped_option_enabled("enable-tunnel", permissions.control_permissions);
  auto ex = co_await asio::this_coro::executor;
  mux.handle_frame(channel, allowed, [&](port_forward_mux::ChannelStart start) {
    // A strand: the channel's reader and writer share one socket on a loop of several threads.
    asio::co_spawn(
        asio::make_strand(ex),
        port_forward_mux::run_channel(std::move(start), port_forward_mux::connection_sink(mux.main_sender())),
        asio::detached);
  });
  co_return true;
}

}  // namespace server
