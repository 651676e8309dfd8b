#include "client/io_loop/io_loop.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/fair_start.h"
#include "channel/slot.h"
#include "client/connect/connect.h"
#include "client/connect/handshake.h"
#include "client/connect/health_check.h"
#include "client/io_loop/fps_control.h"
#include "client/io_loop/state.h"
#include "client/login/login.h"
#include "wyq_common/kcp_stream/kcp_stream.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/peer_read.h"

namespace client::io_loop {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client::io_loop";
constexpr auto kStatusPeriod = std::chrono::milliseconds(1000);
constexpr auto kRestartSilence = std::chrono::seconds(4);
constexpr auto kWebRtcStallLimit = std::chrono::seconds(2);
constexpr int kBranches = 4;  // the peer, the commands, the file timer, the status timer
using Clock = wyq_common::WaitClock::Clock;

channel::Slot<ConnectionSetup>& setup_slot() {
  static channel::Slot<ConnectionSetup> c;
  return c;
}

// Wakes the loop when the earliest timer deadline has come on the loop's clock.
struct DeadlineWatch {
  Clock::time_point deadline;
  bool done = false;
  bool cancelled = false;
  asio::cancellation_signal cancel;
  void stop() {
    if (done || cancelled) return;
    cancelled = true;
    cancel.emit(asio::cancellation_type::terminal);
  }
};

std::shared_ptr<DeadlineWatch> watch_deadline(const asio::any_io_executor& ex, wyq_common::WaitClock& clock,
                                              const std::shared_ptr<Waker>& waker, Clock::time_point deadline) {
  auto watch = std::make_shared<DeadlineWatch>();
  watch->deadline = deadline;
  asio::co_spawn(
      ex,
      [&clock, watch, waker]() -> asio::awaitable<void> {
        co_await clock.wait_until(watch->deadline);
        if (watch->cancelled) co_return;
        watch->done = true;
        waker->wake();
      },
      asio::bind_cancellation_slot(watch->cancel.slot(), asio::detached));
  return watch;
}

template <class D>
int64_t whole_seconds(D d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

ConnType connection_kind(const client::session::Session& session) {
  if (session.is_file_transfer()) return ConnType::FileTransfer;
  if (session.is_view_camera()) return ConnType::ViewCamera;
  if (session.is_terminal()) return ConnType::Terminal;
  return ConnType::DefaultConn;
}

std::optional<WebRtcReading> webrtc_reading(const wyq_common::Stream& stream) {
  const auto received = stream.bytes_received();
  if (!received) return std::nullopt;
  return WebRtcReading{*received, stream.is_secured()};
}

bool webrtc_stalled(WebRtcWatch& watch, std::optional<WebRtcReading> reading, Clock::time_point now) {
  if (!reading) {
    watch = {};
    return false;
  }
  bool stalled = false;
  if (watch.snapshot && *watch.snapshot == reading->received_bytes && reading->watch) {
    if (!watch.stall_start) watch.stall_start = now;
    stalled = std::chrono::duration_cast<std::chrono::seconds>(now - *watch.stall_start) > kWebRtcStallLimit;
  } else {
    watch.stall_start.reset();
  }
  watch.snapshot = reading->received_bytes;
  return stalled;
}

void set_connection_setup(ConnectionSetup setup) { setup_slot().set(std::move(setup)); }

asio::awaitable<Result<PeerConnection>> connect_peer(std::string peer, std::string key, std::string token,
                                                     ConnType kind, client::session::Session session) {
  ConnectionSetup setup = setup_slot().get();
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


IoLoop::IoLoop(client::session::Session session, wyq_common::WaitClock& clock)
    : session_(std::move(session)), clock_(&clock), state_(std::make_unique<State>()) {
  session_.set_sender(state_->rx.sender());
  // The loop keeps a sender of its own, so its queue never reports "closed" while it runs.
  state_->own_sender = state_->rx.sender();
  const auto now = clock_->now();
  state_->file_timer = PacedInterval(kFileTimerPeriod, now, now);
  state_->last_job_progress = now;
}

void IoLoop::set_audio_sender(media::MediaSender tx) { state_->audio_sender = std::move(tx); }

IoLoop::~IoLoop() {
  if (state_->waker) state_->waker->close();
  stop_client_clipboard();
}

void IoLoop::finish_round(uint32_t round) {
  // Only the current round owns the command slot; a newer one has put its own there.
  if (session_.round().finish(round)) session_.set_sender(std::nullopt);
  // The loop that started the clipboard thread ends it, current round or not.
  stop_client_clipboard();
}

asio::awaitable<void> IoLoop::run(std::string key, std::string token, uint32_t round) {
  const std::string peer = session_.config()->read([](const SessionConfig& c) { return c.id; });
  auto conn = co_await connect_peer(peer, std::move(key), token, connection_kind(session_), session_);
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
  wyq_common::WaitClock& clock = *clock_;
  auto stream = std::make_shared<wyq_common::Stream>(std::move(conn.stream));
  auto kcp = std::move(conn.kcp);
  const bool over_kcp = static_cast<bool>(kcp);
  const std::string peer = session_.config()->read([](const SessionConfig& c) { return c.id; });
  {
    std::lock_guard lock(session_.round().mu);
    session_.round().state = 1;
  }
  auto ex = co_await asio::this_coro::executor;
  if (!state_->waker) state_->waker = std::make_shared<Waker>(ex);
  auto waker = state_->waker;
  auto restarting = [&] {
    return session_.config()->read([&](const SessionConfig& c) { return c.is_restarting_remote_device(clock.now()); });
  };

  if (!stream->is_secured() && !client::is_direct_target(peer)) {
    if (!co_await client::warn_insecure_connection(session_, state_->rx)) {
      co_await send_close_reason(*stream, "");
      if (kcp) co_await clock.wait_for(std::chrono::milliseconds(30));
      finish_round(round);
      co_return;
    }
  }
  session_.config()->set_direct(conn.direct ? 1 : 0);

  auto now = clock.now();
  PacedInterval status_timer(kStatusPeriod, now, now);
  auto last_status = now;
  std::optional<client::HcHandle> health_check =
      client::spawn_hc_connection(ex, conn.rendezvous_server, token, conn.feedback);
  auto last_receive = now;
  WebRtcWatch webrtc;
  if (auto r = webrtc_reading(*stream)) webrtc.snapshot = r->received_bytes;
  QuietNotice quiet;
  auto tell_quiet = [this](int64_t seconds) { session_.ui().emit({{"ev", "quiet"}, {"seconds", seconds}}); };
  bool peer_stalled = false;

  state_->rx.set_on_push([waker] { waker->wake(); });
  // One frame read in flight at a time; its result waits there for the loop.
  auto read = std::make_shared<wyq_common::PeerRead>();

  // Each branch answers whether it had something; `go_on` false ends the loop.
  bool go_on = true;
  auto peer_branch = [&]() -> asio::awaitable<bool> {
    auto taken = read->take();
    if (!taken) co_return false;
    auto item = std::move(*taken);
    if (!item) {
      if (restarting()) {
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
      last_receive = clock.now();
      if (quiet.received()) tell_quiet(0);
      go_on = co_await handle_peer_message(**item, *stream);
    }
    co_return true;
  };
  auto command_branch = [&]() -> asio::awaitable<bool> {
    auto command = state_->rx.try_pop();
    if (!command) co_return false;
    go_on = co_await handle_session_command(std::move(*command), *stream);
    co_return true;
  };
  auto file_timer_branch = [&]() -> asio::awaitable<bool> {
    const auto t = clock.now();
    if (!state_->file_timer.poll(t)) co_return false;
    if (t - last_receive >= kPeerSilenceLimit) {
      session_.msgbox("error", "Connection Error", "Timeout");
      go_on = false;
      co_return true;
    }
    // Queuing a read job switches the timer to its 1 ms pace; without jobs, or with
    // jobs that all wait for the peer, it falls back to 30 s.
    if (state_->read_jobs.empty()) {
      state_->file_timer = PacedInterval(kFileTimerPeriod, t + kFileTimerPeriod, t);
    } else {
      co_await drive_read_jobs(*stream);
    }
    co_return true;
  };
  auto status_branch = [&]() -> bool {
    const auto t = clock.now();
    if (!status_timer.poll(t)) return false;
    if (restarting() && whole_seconds(t - last_receive) > kRestartSilence.count()) {
      session_.msgbox("restarting-show", "Restarting remote device", "Connection in progress. Please wait.");
      go_on = false;
      return true;
    }
    bool stalled = webrtc_stalled(webrtc, webrtc_reading(*stream), t);
    if (!stalled) {
      auto idle = kcp_idle_time(kcp);
      stalled = idle && whole_seconds(*idle) >= kKcpIdleLimit.count();
    }
    // Only a stall ends the session here; a tick without one goes on to the statistics.
    if (stalled) {
      peer_stalled = true;
      WLOG_INFO("Peer stopped answering, reconnecting");
      session_.msgbox("error", "Connection Error", "Timeout");
      go_on = false;
      return true;
    }
    // A peer that restarts is silent by design: its own box says so.
    if (auto seconds = quiet.tick(t - last_receive); seconds && !restarting()) tell_quiet(*seconds);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(t - last_status);
    if (elapsed >= kStatusPeriod) {
      last_status = t;
      run_fps_control(
          state_->decoder_entries, static_cast<uint64_t>(elapsed.count()), conn.direct, *session_.config(), t,
          [this](message::Message m) {
            if (state_->own_sender) (void)state_->own_sender->push(client::message_command(std::move(m)));
          },
          [this](message::Message m) { session_.send_message(std::move(m)); });
    }
    return true;
  };

  std::shared_ptr<DeadlineWatch> watch;
  while (go_on) {
    read->request(stream, waker);
    bool handled = false;
    const int first = channel::random_start_branch(kBranches);
    for (int k = 0; k < kBranches && !handled && go_on; ++k) {
      switch ((first + k) % kBranches) {
        case 0:
          handled = co_await peer_branch();
          break;
        case 1:
          handled = co_await command_branch();
          break;
        case 2:
          handled = co_await file_timer_branch();
          break;
        default:
          handled = status_branch();
          break;
      }
    }
    if (!go_on || handled) continue;
    const auto deadline = std::min(state_->file_timer.next_due(), status_timer.next_due());
    if (!watch || watch->done || watch->deadline != deadline) {
      if (watch) watch->stop();
      watch = watch_deadline(ex, clock, waker, deadline);
    }
    co_await waker->wait_until(Clock::time_point::max());
  }
  if (watch) watch->stop();

  WLOG_DEBUG("Exit io_loop of id={}", peer);
  if (auto stop = std::exchange(state_->voice_call_stop, std::nullopt)) stop->stop();
  if (kcp) {
    if (peer_stalled) stream->set_send_timeout(500);
    co_await send_close_reason(*stream, "kcp");
    // The close reason must reach the peer before the stream's end resets it: on a
    // lossy link that takes a resend, which a fixed pause would cut short.
    if (!co_await stream->drain(std::chrono::milliseconds(peer_stalled ? 500 : 1000))) {
      co_await clock.wait_for(std::chrono::milliseconds(30));
    }
  }
  health_check.reset();
  kcp.reset();
  state_->rx.set_on_push(nullptr);
  waker->close();
  read->stop();
  // The pending read holds the stream: ending our sending side lets the peer close,
  // which ends that read, instead of keeping the connection until the peer goes.
  // Over KCP the close reason was acknowledged, and the stream's end sends a reset:
  // waiting for the peer's FIN would only hold the viewer for its round.
  if (!over_kcp) co_await stream->shutdown();
  finish_round(round);
}

}  // namespace client::io_loop
