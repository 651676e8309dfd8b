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

// Wakes the loop from any thread. Wake-ups given while the loop is busy collapse
// into one; the loop looks at every source after each wake-up.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(const asio::any_io_executor& ex) : ex_(ex), timer_(ex) {}
  void wake() {
    // Posted under the lock, so that nothing is posted once close() has returned
    // and the runtime may be gone.
    std::lock_guard lock(mu_);
    if (pending_ || closed_) return;
    pending_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (take()) co_return;
    timer_.expires_at(deadline);
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    take();
  }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  bool take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::mutex mu_;
  bool pending_ = false;
  bool closed_ = false;
};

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

struct IoLoop::State {
  ui_session_interface::CommandReceiver rx;
  std::shared_ptr<Waker> waker;
  bool close_reason_exchanged = false;
  bool logged_in = false;
};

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
          go_on = co_await handle_peer_frame(**item, *stream);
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

asio::awaitable<bool> IoLoop::handle_peer_frame(const wyq_common::Bytes& frame, wyq_common::Stream& stream) {
  auto decoded = message::Message::parse_from_bytes(frame);
  if (!decoded) {
    WLOG_DEBUG("Failed to decode a peer message: {}", decoded.error().message());
    co_return true;
  }
  message::Message& msg = *decoded;
  using Case = message::Message::UnionCase;
  switch (msg.union_case()) {
    case Case::kTestDelay:
      // Awaited rather than spawned: a second writer would interleave frames on the stream.
      co_await client::send_and_log(stream, msg.test_delay());
      co_return true;
    case Case::kHash:
      co_return co_await client::handle_hash(session_.config(), session_.start_password, msg.hash(), session_,
                                             stream);
    case Case::kLoginResponse: {
      const auto& lr = msg.login_response();
      using LrCase = message::LoginResponse::UnionCase;
      if (lr.union_case() == LrCase::kError) {
        if (lr.error() == "2FA Required") {
          session_.config()->write([&](SessionConfig& c) {
            c.enable_trusted_devices = lr.enable_trusted_devices;
            return 0;
          });
        }
        co_return ui_session_interface::handle_login_error(session_, lr.error());
      }
      if (lr.union_case() == LrCase::kPeerInfo) {
        session_.handle_peer_info(lr.peer_info());
        state_->logged_in = true;
      }
      co_return true;
    }
    case Case::kMisc:
      if (msg.misc().has_close_reason()) {
        state_->close_reason_exchanged = true;
        session_.msgbox("error", "Connection Error", msg.misc().close_reason());
        co_return false;
      }
      co_return true;
    default:
      co_return true;
  }
}

asio::awaitable<bool> IoLoop::handle_session_command(SessionCommand command, wyq_common::Stream& stream) {
  if (std::holds_alternative<cmd::Close>(command)) {
    co_await send_close_reason(stream, "");
    co_return false;
  }
  if (auto* login = std::get_if<cmd::Login>(&command)) {
    co_await client::send_login(session_.config(), std::move(login->os_username), std::move(login->os_password),
                                std::move(login->password), login->remember, stream);
    co_return true;
  }
  if (auto* m = std::get_if<cmd::Message>(&command)) {
    if (auto sent = co_await stream.send(m->msg); !sent) {
      client::report_connection_error(session_, sent.error().message);
      co_return false;
    }
  }
  co_return true;
}

}  // namespace client::io_loop
