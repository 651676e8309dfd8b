#include "client/io_loop/io_loop.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <utility>

#include "client/connect.h"
#include "client/handshake.h"
#include "client/health_check.h"
#include "client/login.h"
#include "client/io_loop/state.h"
#include "wyq_common/log.h"

namespace client::io_loop {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client::io_loop";
constexpr auto kPeerSilenceLimit = std::chrono::seconds(30);
constexpr auto kStatusPeriod = std::chrono::milliseconds(1000);

std::shared_mutex& setup_mu() {
  static std::shared_mutex mu;
  return mu;
}
ConnectionSetup& setup_slot() {
  static ConnectionSetup c;
  return c;
}

// One frame read in flight at a time; its result waits here for the loop.
struct PeerRead {
  bool in_flight = false;
  std::optional<wyq_common::NextItem> item;
  asio::cancellation_signal cancel;
};

asio::awaitable<void> pause(const asio::any_io_executor& ex, std::chrono::milliseconds d) {
  asio::steady_timer t(ex, d);
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
}

[[gnu::noinline]] bool peer_first() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return (gen() & 1) != 0;
}

}  // namespace

void set_connection_setup(ConnectionSetup setup) {
  std::unique_lock lock(setup_mu());
  setup_slot() = std::move(setup);
}

asio::awaitable<Result<PeerConnection>> connect_peer(std::string peer, std::string key, std::string token,
                                                     ConnType kind, ui_session_interface::Session session) {
  ConnectionSetup setup;
  {
    std::shared_lock lock(setup_mu());
    setup = setup_slot();
  }
  if (setup) co_return co_await setup(std::move(peer), std::move(key), std::move(token), kind, std::move(session));
  auto record = co_await client::Client::start(peer, std::move(key), std::move(token), kind, std::move(session));
  if (!record) co_return std::unexpected(record.error());
  WLOG_INFO("Connected to {} over {}", peer, record->transport);
  PeerConnection conn{std::move(record->stream), record->direct};
  conn.kcp = std::move(record->kcp);
  conn.rendezvous_server = std::move(record->rendezvous_server);
  conn.feedback = record->feedback;
  co_return conn;
}

std::optional<std::chrono::steady_clock::duration> kcp_idle_time(const std::shared_ptr<kcp_stream::Endpoint>& kcp) {
  if (!kcp) return std::nullopt;
  auto last = kcp->last_received();
  if (!last) return std::nullopt;
  return kcp->clock().now() - *last;
}


IoLoop::IoLoop(ui_session_interface::Session session)
    : session_(std::move(session)), state_(std::make_unique<State>()) {
  session_.set_sender(state_->rx.sender());
}

IoLoop::~IoLoop() {
  if (state_->waker) state_->waker->close();
}

void IoLoop::finish_round(uint32_t round) {
  // Only the current round owns the command slot; a newer one has put its own there.
  if (session_.round().finish(round)) session_.set_sender(std::nullopt);
}

asio::awaitable<void> IoLoop::run(std::string key, std::string token, uint32_t round) {
  auto [peer, kind] = session_.config()->read([](const SessionConfig& c) { return std::pair(c.id, c.conn_type); });
  auto conn = co_await connect_peer(peer, std::move(key), token, kind, session_);
  if (!conn) {
    client::report_connection_error(session_, conn.error().message);
    finish_round(round);
    co_return;
  }
  co_await run_established(std::move(*conn), round, std::move(token));
}

asio::awaitable<void> IoLoop::send_close_reason(wyq_common::Stream& stream, std::string reason) {
  if (state_->close_reason_exchanged) co_return;
  message::Message msg;
  msg.mut_misc().set_close_reason(std::move(reason));
  if (auto sent = co_await stream.send(msg); !sent) WLOG_DEBUG("Failed to send close reason: {}", sent.error().message);
  state_->close_reason_exchanged = true;
}

asio::awaitable<void> IoLoop::run_established(PeerConnection conn, uint32_t round, std::string token) {
  auto stream = std::make_shared<wyq_common::Stream>(std::move(conn.stream));
  auto kcp = std::move(conn.kcp);
  const std::string peer = session_.config()->read([](const SessionConfig& c) { return c.id; });
  {
    std::lock_guard lock(session_.round().mu);
    session_.round().state = 1;
  }
  auto ex = co_await asio::this_coro::executor;
  if (!state_->waker) state_->waker = std::make_shared<Waker>(ex);
  auto waker = state_->waker;

  if (!stream->is_secured() && !client::is_direct_target(peer)) {
    if (!co_await client::warn_insecure_connection(session_, state_->rx)) {
      co_await send_close_reason(*stream, "");
      if (kcp) co_await pause(ex, std::chrono::milliseconds(30));
      finish_round(round);
      co_return;
    }
  }
  session_.config()->set_direct(conn.direct ? 1 : 0);

  auto next_status = std::chrono::steady_clock::now();
  std::optional<client::HcHandle> health_check =
      client::spawn_hc_connection(ex, conn.rendezvous_server, token, conn.feedback);
  bool peer_stalled = false;

  state_->rx.set_on_push([waker] { waker->wake(); });
  auto read = std::make_shared<PeerRead>();
  auto request_read = [&] {
    if (read->in_flight || read->item) return;
    read->in_flight = true;
    // The read holds the stream, so a cancelled read that finishes late finds it.
    asio::co_spawn(
        ex,
        [stream, read, waker]() -> asio::awaitable<void> {
          wyq_common::NextItem item;
          try {
            item = co_await stream->next();
          } catch (const std::exception& e) {
            item = std::unexpected(wyq_common::IoError{wyq_common::IoErrorKind::Other, e.what()});
          }
          read->in_flight = false;
          read->item = std::move(item);
          waker->wake();
        },
        asio::bind_cancellation_slot(read->cancel.slot(), asio::detached));
  };

  auto last_receive = std::chrono::steady_clock::now();
  bool go_on = true;
  while (go_on) {
    request_read();
    bool handled = false;
    const bool peer_turn_first = peer_first();
    for (int k = 0; k < 2 && !handled && go_on; ++k) {
      const bool peer_turn = (k == 0) == peer_turn_first;
      if (peer_turn) {
        if (!read->item) continue;
        handled = true;
        auto item = std::move(*read->item);
        read->item.reset();
        if (!item) {
          if (session_.is_restarting_remote_device()) {
            WLOG_INFO("Restart remote device");
            session_.msgbox("restarting", "Restarting remote device", "Connection in progress. Please wait.");
          } else {
            WLOG_INFO("Reset by the peer");
            session_.msgbox("error", "Connection Error", "Reset by the peer");
          }
          go_on = false;
        } else if (!*item) {
          client::report_connection_error(session_, item->error().message);
          go_on = false;
        } else {
          last_receive = std::chrono::steady_clock::now();
          go_on = co_await handle_peer_message(**item, *stream);
        }
      } else if (auto command = state_->rx.try_pop()) {
        handled = true;
        go_on = co_await handle_session_command(std::move(*command), *stream);
      }
    }
    if (!go_on || handled) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_receive >= kPeerSilenceLimit) {
      session_.msgbox("error", "Connection Error", "Timeout");
      break;
    }
    if (now >= next_status) {
      next_status = now + kStatusPeriod;
      auto idle = kcp_idle_time(kcp);
      if (idle && std::chrono::duration_cast<std::chrono::seconds>(*idle) >= kKcpIdleLimit) {
        peer_stalled = true;
        WLOG_INFO("Peer stopped answering, reconnecting");
        session_.msgbox("error", "Connection Error", "Timeout");
        break;
      }
    }
    co_await waker->wait_until(std::min(last_receive + kPeerSilenceLimit, next_status));
  }

  WLOG_DEBUG("Exit io_loop of id={}", peer);
  if (kcp) {
    if (peer_stalled) stream->set_send_timeout(500);
    co_await send_close_reason(*stream, "kcp");
    co_await pause(ex, std::chrono::milliseconds(30));
  }
  health_check.reset();
  kcp.reset();
  state_->rx.set_on_push(nullptr);
  waker->close();
  read->cancel.emit(asio::cancellation_type::terminal);
  finish_round(round);
}

}  // namespace client::io_loop
