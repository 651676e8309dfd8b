// The controlling side's tunnel task and channel tasks, on the session's loop.

#include "port_forward_mux/tunnel_task.h"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "channel/fair_start.h"
#include "channel/loop_waker.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/peer_read.h"
#include "wyq_common/stream/stream.h"

namespace port_forward_mux {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::port_forward_mux::tunnel";
using Waker = channel::LoopWaker<asio::steady_timer>;

std::function<void()> wake_of(const std::shared_ptr<Waker>& waker) {
  return [w = std::weak_ptr<Waker>(waker)] {
    if (auto s = w.lock()) s->wake();
  };
}

// What one received frame asks of the loop: nothing, or the end reason.
asio::awaitable<std::optional<std::string>> on_frame(const wyq_common::Bytes& bytes, TunnelSession& session,
                                                     Tunnel& tunnel) {
  auto parsed = message::Message::parse_from_bytes(bytes);
  if (!parsed) co_return std::nullopt;
  auto& msg = *parsed;
  using Case = message::Message::UnionCase;
  switch (msg.union_case()) {
    case Case::kTestDelay: co_await session.send_message_task(std::move(msg.mut_test_delay())); break;
    case Case::kMisc:
      if (msg.misc().has_close_reason()) co_return "closed by peer: " + msg.misc().close_reason();
      break;
    case Case::kPortForwardChannel:
      if (auto refusal = tunnel.handle_frame(msg.port_forward_channel())) session.msgbox("error", "Error", *refusal);
      break;
    default: break;
  }
  co_return std::nullopt;
}

}  // namespace

wyq_common::Result<void> open_channel(const std::shared_ptr<Tunnel>& tunnel, std::string_view host, int32_t port,
                                      asio::ip::tcp::socket local, base::wire::Bytes initial) {
  if (tunnel->sink().closed()) return wyq_common::make_error("port forward tunnel is gone");
  CommandReceiver commands;
  auto send = std::make_shared<SendWindow>(INITIAL_WINDOW);
  auto recv = std::make_shared<RecvWindow>(MAX_WINDOW);
  auto id = tunnel->add_channel(ChannelEntry{commands.sender(), send, recv, false});
  if (!id) return std::unexpected(id.error());

  auto open = base::port_forward::open_frame(static_cast<int32_t>(*id), host, port);

  auto ex = local.get_executor();
  ChannelIo io{*id,
               std::make_shared<asio::ip::tcp::socket>(std::move(local)),
               std::move(initial),
               {},
               std::move(send),
               std::move(recv),
               std::move(commands),
               tunnel->sink(),
               tunnel->closed_signal()};
  asio::co_spawn(ex, channel_task(std::move(open), std::move(io), tunnel), asio::detached);
  return {};
}

asio::awaitable<void> channel_task(message::PortForwardChannel open, ChannelIo io, std::shared_ptr<Tunnel> tunnel) {
  const uint32_t id = io.channel_id;
  message::Message msg;
  msg.mut_port_forward_channel() = std::move(open);
  if (co_await io.sink.send(std::move(msg))) {
    try {
      co_await run_channel_io(std::move(io));
    } catch (const std::exception&) {
    }
  }
  tunnel->remove_channel(id);
}

asio::awaitable<void> tunnel_send_loop(std::shared_ptr<wyq_common::Stream> stream,
                                       std::shared_ptr<TunnelSession> session, std::shared_ptr<Tunnel> tunnel,
                                       TunnelQueues queues, std::shared_ptr<TunnelState> state,
                                       std::shared_ptr<const ChangeSignal> listener_stop) {
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  queues.data.set_waker(wake_of(waker));
  queues.control.set_waker(wake_of(waker));
  auto stop_watch = listener_stop->watch(wake_of(waker));
  const uint64_t stop_seen = listener_stop->version();
  auto read = std::make_shared<wyq_common::PeerRead>();

  std::string reason;
  const auto send = [&](const message::Message& msg) -> asio::awaitable<void> {
    if (auto sent = co_await stream->send(msg); !sent) reason = "send failed: " + sent.error().message;
  };
  while (reason.empty()) {
    read->request(stream, waker);
    const auto deadline = Waker::clock::now() + std::chrono::milliseconds(TUNNEL_READ_TIMEOUT_MS);
    bool handled = false;
    while (!handled && reason.empty()) {
      const int at = channel::random_start_branch(4);
      for (int k = 0; k < 4 && !handled; ++k) {
        switch ((at + k) % 4) {
          case 0:
            if (auto msg = queues.control.try_pop()) {
              handled = true;
              co_await send(*msg);
            }
            break;
          case 1:
            if (auto item = read->take()) {
              handled = true;
              if (!*item) {
                reason = "timeout or reset by the peer";
              } else if (!**item) {
                reason = "read failed: " + (**item).error().message;
              } else if (auto ended = co_await on_frame(***item, *session, *tunnel)) {
                reason = std::move(*ended);
              }
            }
            break;
          case 2:
            if (auto msg = queues.data.try_pop()) {
              handled = true;
              co_await send(*msg);
            }
            break;
          case 3:
            if (listener_stop->version() != stop_seen || listener_stop->closed()) {
              handled = true;
              reason = "window closed";
            }
            break;
        }
      }
      if (handled) break;
      if (Waker::clock::now() >= deadline) {
        reason = "timeout or reset by the peer";
        break;
      }
      co_await waker->wait_until(deadline);
    }
  }
  WLOG_INFO("port forward tunnel ended: {}", reason);
  read->stop();
  tunnel->close_all();
  state->set(TunnelState::NoTunnel{});
}

}  // namespace port_forward_mux
