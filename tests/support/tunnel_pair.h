#pragma once

// A multiplexed port-forward tunnel over a loopback connection: the controlling
// side's tunnel task on one framed stream, and behind the other the controlled
// side's frame handler and channel tasks, each on a loop of its own (which may be
// the same). Header-only: the target links the server library.

#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "channel/loop_waker.h"
#include "port_forward_mux/tunnel_task.h"
#include "server/connection/forward/port_forward_mux.h"
#include "wyq_common/stream/peer_read.h"
#include "wyq_common/stream/stream.h"

namespace test {

inline std::shared_ptr<wyq_common::Stream> framed_stream(asio::ip::tcp::socket s) {
  s.set_option(asio::ip::tcp::no_delay(true));
  const auto local = s.local_endpoint();
  return std::make_shared<wyq_common::Stream>(
      wyq_common::tcp::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(s)), local));
}

// Two framed streams joined over 127.0.0.1, each on its own loop.
inline std::pair<std::shared_ptr<wyq_common::Stream>, std::shared_ptr<wyq_common::Stream>> stream_pair(
    asio::io_context& a, asio::io_context& b) {
  asio::ip::tcp::acceptor acceptor(b, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket one(a);
  one.connect(acceptor.local_endpoint());
  return {framed_stream(std::move(one)), framed_stream(acceptor.accept())};
}

// The controlled side of one connection, reduced to its tunnel: frames in, the
// connection's queue out, until the peer goes. Dropping the state at the end stops
// every channel, as the connection does.
inline asio::awaitable<void> serve_controlled(std::shared_ptr<wyq_common::Stream> stream,
                                              std::shared_ptr<server::port_forward_mux::MuxState> mux,
                                              server::QueueReceiver main, bool tunnel_allowed = true) {
  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<channel::LoopWaker<asio::steady_timer>>(ex);
  main.set_on_push([w = std::weak_ptr(waker)] {
    if (auto s = w.lock()) s->wake();
  });
  auto read = std::make_shared<wyq_common::PeerRead>();
  for (bool live = true; live;) {
    read->request(stream, waker);
    bool any = false;
    while (auto item = main.try_pop()) {
      any = true;
      if (!co_await stream->send(*item->message)) live = false;
    }
    if (auto item = read->take()) {
      any = true;
      if (!*item || !**item) break;
      auto msg = message::Message::parse_from_bytes(***item);
      if (msg && msg->has_port_forward_channel()) {
        mux->handle_frame(msg->port_forward_channel(), tunnel_allowed, [&](server::port_forward_mux::ChannelStart s) {
          asio::co_spawn(asio::make_strand(ex),
                         server::port_forward_mux::run_channel(
                             std::move(s), server::port_forward_mux::connection_sink(mux->main_sender())),
                         asio::detached);
        });
      }
    }
    if (!any && live) co_await waker->wait();
  }
  read->stop();
  mux.reset();
}

class NoSession final : public port_forward_mux::TunnelSession {
 public:
  asio::awaitable<void> send_message_task(message::TestDelay) override { co_return; }
  void msgbox(std::string_view, std::string_view, std::string_view text) override { boxes.emplace_back(text); }
  std::vector<std::string> boxes;
};

// Both sides of a tunnel logged in for `target`; the tunnel task runs on `controlling`.
struct TunnelPair {
  std::shared_ptr<port_forward_mux::Tunnel> tunnel;
  std::shared_ptr<port_forward_mux::TunnelState> state = std::make_shared<port_forward_mux::TunnelState>();
  std::shared_ptr<port_forward_mux::ChangeSignal> listener_stop = std::make_shared<port_forward_mux::ChangeSignal>();
  std::shared_ptr<NoSession> session = std::make_shared<NoSession>();
  std::weak_ptr<server::port_forward_mux::MuxState> mux;

  using Streams = std::pair<std::shared_ptr<wyq_common::Stream>, std::shared_ptr<wyq_common::Stream>>;
  TunnelPair(asio::io_context& controlling, asio::io_context& controlled, const std::string& target,
             bool tunnel_allowed = true)
      : TunnelPair(controlling, controlled, stream_pair(controlling, controlled), target, tunnel_allowed) {}
  // Over streams joined some other way (a delaying link).
  TunnelPair(asio::io_context& controlling, asio::io_context& controlled, Streams streams, const std::string& target,
             bool tunnel_allowed = true) {
    auto [near, far] = std::move(streams);
    auto [t, queues] = port_forward_mux::Tunnel::make();
    tunnel = t;
    state->set(port_forward_mux::TunnelState::Ready{tunnel});
    server::QueueReceiver main;
    auto state_made = std::make_shared<server::port_forward_mux::MuxState>(main.sender(), target);
    mux = state_made;
    asio::co_spawn(controlled, serve_controlled(far, std::move(state_made), std::move(main), tunnel_allowed),
                   asio::detached);
    asio::co_spawn(controlling,
                   port_forward_mux::tunnel_send_loop(near, session, tunnel, std::move(queues), state, listener_stop),
                   asio::detached);
  }
};

}  // namespace test
