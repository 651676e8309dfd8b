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
constexpr auto kCloseDrainLimit = std::chrono::seconds(2);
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

// One established round: the loop's shared locals, and its branches as members.
// Each branch answers whether it had something; `go_on_` false ends the loop.
class IoLoop::Round {
 public:
  Round(IoLoop& loop, PeerConnection& conn, asio::any_io_executor ex)
      : loop_(loop),
        state_(*loop.state_),
        clock_(*loop.clock_),
        stream_(std::make_shared<wyq_common::Stream>(std::move(conn.stream))),
        kcp_(std::move(conn.kcp)),
        over_kcp_(static_cast<bool>(kcp_)),
        direct_(conn.direct),
        peer_(loop.session_.config()->read([](const SessionConfig& c) { return c.id; })),
        ex_(std::move(ex)) {}

  // False when the user declined an unsecured connection; the peer was told.
  asio::awaitable<bool> accept_unsecured() {
    bool accepted = stream_->is_secured() || client::is_direct_target(peer_);
    if (!accepted) accepted = co_await client::warn_insecure_connection(loop_.session_, state_.rx);
    if (!accepted) {
      co_await loop_.send_close_reason(*stream_, "");
      if (kcp_) co_await clock_.wait_for(std::chrono::milliseconds(30));
    }
    co_return accepted;
  }

  // The timers start once the user has accepted the connection.
  void start(const std::string& token, const PeerConnection& conn) {
    const auto now = clock_.now();
    status_timer_ = PacedInterval(kStatusPeriod, now, now);
    last_status_ = now;
    last_receive_ = now;
    health_check_ = client::spawn_hc_connection(ex_, conn.rendezvous_server, token, conn.feedback);
    if (auto r = webrtc_reading(*stream_)) webrtc_.snapshot = r->received_bytes;
    state_.rx.set_on_push([waker = waker_] { waker->wake(); });
  }

  asio::awaitable<void> loop() {
    while (go_on_) {
      read_->request(stream_, waker_);
      const bool handled = co_await run_branches();
      if (handled || !go_on_) continue;
      co_await wait_for_work();
    }
    if (watch_) watch_->stop();
  }

  asio::awaitable<void> close() {
    WLOG_DEBUG("Exit io_loop of id={}", peer_);
    if (auto stop = std::exchange(state_.voice_call_stop, std::nullopt)) stop->stop();
    if (kcp_) co_await say_goodbye_over_kcp();
    health_check_.reset();
    kcp_.reset();
    state_.rx.set_on_push(nullptr);
    // The pending read holds the stream: ending our sending side lets the peer close,
    // which ends that read, instead of keeping the connection until the peer goes.
    // Over KCP the close reason was acknowledged, and the stream's end sends a reset:
    // waiting for the peer's FIN would only hold the viewer for its round.
    if (!over_kcp_ && stream_->kind() == wyq_common::Stream::Kind::Tcp) {
      co_await stream_->shutdown();
      if (state_.close_reason_exchanged) co_await discard_until_peer_ends();
    }
    waker_->close();
    read_->stop();
  }

 private:
  // Tries the branches once, from a random one; true when one had something.
  asio::awaitable<bool> run_branches() {
    bool handled = false;
    const int first = channel::random_start_branch(kBranches);
    for (int k = 0; k < kBranches && !handled && go_on_; ++k) {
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
    co_return handled;
  }

  // Sleeps until a frame, a command or the earliest timer wakes the loop.
  asio::awaitable<void> wait_for_work() {
    const auto deadline = std::min(state_.file_timer.next_due(), status_timer_.next_due());
    if (!watch_ || watch_->done || watch_->deadline != deadline) {
      if (watch_) watch_->stop();
      watch_ = watch_deadline(ex_, clock_, waker_, deadline);
    }
    co_await waker_->wait_until(Clock::time_point::max());
  }

  bool restarting() const {
    return loop_.session_.config()->read(
        [&](const SessionConfig& c) { return c.is_restarting_remote_device(clock_.now()); });
  }

  void tell_quiet(int64_t seconds) { loop_.session_.ui().emit({{"ev", "quiet"}, {"seconds", seconds}}); }

  asio::awaitable<bool> peer_branch() {
    auto taken = read_->take();
    if (!taken) co_return false;
    auto item = std::move(*taken);
    if (!item) {
      report_peer_end();
      go_on_ = false;
    } else if (!*item) {
      client::report_connection_error(loop_.session_, item->error().message);
      go_on_ = false;
    } else {
      last_receive_ = clock_.now();
      if (quiet_.received()) tell_quiet(0);
      go_on_ = co_await loop_.handle_peer_message(**item, *stream_);
    }
    co_return true;
  }

  void report_peer_end() {
    if (restarting()) {
      WLOG_INFO("Restart remote device");
      loop_.session_.msgbox("restarting", "Restarting remote device", "Connection in progress. Please wait.");
    } else {
      WLOG_INFO("Reset by the peer");
      loop_.session_.msgbox("error", "Connection Error", "Reset by the peer");
    }
  }

  asio::awaitable<bool> command_branch() {
    auto command = state_.rx.try_pop();
    if (!command) co_return false;
    go_on_ = co_await loop_.handle_session_command(std::move(*command), *stream_);
    co_return true;
  }

  asio::awaitable<bool> file_timer_branch() {
    const auto t = clock_.now();
    if (!state_.file_timer.poll(t)) co_return false;
    if (t - last_receive_ >= kPeerSilenceLimit) {
      loop_.session_.msgbox("error", "Connection Error", "Timeout");
      go_on_ = false;
      co_return true;
    }
    // Queuing a read job switches the timer to its 1 ms pace; without jobs, or with
    // jobs that all wait for the peer, it falls back to 30 s.
    if (state_.read_jobs.empty()) {
      state_.file_timer = PacedInterval(kFileTimerPeriod, t + kFileTimerPeriod, t);
    } else {
      co_await loop_.drive_read_jobs(*stream_);
    }
    co_return true;
  }

  bool status_branch() {
    const auto t = clock_.now();
    if (!status_timer_.poll(t)) return false;
    if (restarting() && whole_seconds(t - last_receive_) > kRestartSilence.count()) {
      loop_.session_.msgbox("restarting-show", "Restarting remote device", "Connection in progress. Please wait.");
      go_on_ = false;
      return true;
    }
    // Only a stall ends the session here; a tick without one goes on to the statistics.
    if (link_stalled(t)) {
      peer_stalled_ = true;
      WLOG_INFO("Peer stopped answering, reconnecting");
      loop_.session_.msgbox("error", "Connection Error", "Timeout");
      go_on_ = false;
      return true;
    }
    // A peer that restarts is silent by design: its own box says so.
    if (auto seconds = quiet_.tick(t - last_receive_); seconds && !restarting()) tell_quiet(*seconds);
    control_frame_rate(t);
    return true;
  }

  bool link_stalled(Clock::time_point t) {
    if (webrtc_stalled(webrtc_, webrtc_reading(*stream_), t)) return true;
    auto idle = kcp_idle_time(kcp_);
    return idle && whole_seconds(*idle) >= kKcpIdleLimit.count();
  }

  void control_frame_rate(Clock::time_point t) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(t - last_status_);
    if (elapsed < kStatusPeriod) return;
    last_status_ = t;
    run_fps_control(
        state_.decoder_entries, static_cast<uint64_t>(elapsed.count()), direct_, *loop_.session_.config(), t,
        [this](message::Message m) {
          if (state_.own_sender) (void)state_.own_sender->push(client::message_command(std::move(m)));
        },
        [this](message::Message m) { loop_.session_.send_message(std::move(m)); });
  }

  // A socket closed with bytes unread sends a reset, and a reset throws away what we
  // sent that the peer has not acknowledged yet: on a lossy link, the close reason.
  // So the peer's bytes are read and dropped until its end, or for a short while. A
  // peer that went silent is not waited for: it was told nothing.
  asio::awaitable<void> discard_until_peer_ends() {
    const auto until = Waker::clock::now() + kCloseDrainLimit;
    while (Waker::clock::now() < until) {
      (void)read_->take();
      read_->request(stream_, waker_);
      co_await waker_->wait_until(until);
      if (read_->in_flight()) continue;
      auto item = read_->take();
      if (item && (!*item || !**item)) break;  // the peer's end, or an error
    }
  }

  asio::awaitable<void> say_goodbye_over_kcp() {
    if (peer_stalled_) stream_->set_send_timeout(500);
    co_await loop_.send_close_reason(*stream_, "kcp");
    // The close reason must reach the peer before the stream's end resets it: on a
    // lossy link that takes a resend, which a fixed pause would cut short.
    const bool drained = co_await stream_->drain(std::chrono::milliseconds(peer_stalled_ ? 500 : 1000));
    if (!drained) co_await clock_.wait_for(std::chrono::milliseconds(30));
  }

  IoLoop& loop_;
  State& state_;
  wyq_common::WaitClock& clock_;
  std::shared_ptr<wyq_common::Stream> stream_;
  std::shared_ptr<kcp_stream::Endpoint> kcp_;
  const bool over_kcp_;
  const bool direct_;
  const std::string peer_;
  asio::any_io_executor ex_;
  std::shared_ptr<Waker> waker_ = state_.waker ? state_.waker : (state_.waker = std::make_shared<Waker>(ex_));
  PacedInterval status_timer_{kStatusPeriod, {}, {}};
  Clock::time_point last_status_;
  Clock::time_point last_receive_;
  std::optional<client::HcHandle> health_check_;
  WebRtcWatch webrtc_;
  QuietNotice quiet_;
  bool peer_stalled_ = false;
  // One frame read in flight at a time; its result waits there for the loop.
  std::shared_ptr<wyq_common::PeerRead> read_ = std::make_shared<wyq_common::PeerRead>();
  bool go_on_ = true;
  std::shared_ptr<DeadlineWatch> watch_;
};

void IoLoop::mark_round_connected() {
  std::lock_guard lock(session_.round().mu);
  session_.round().state = client::session::RoundState::Connected;
}

asio::awaitable<void> IoLoop::run_established(PeerConnection conn, uint32_t round, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  Round r(*this, conn, ex);
  mark_round_connected();
  // Named, as in accept_unsecured: gcc 12 mistranslates a co_await in an if's
  // condition followed by a co_return (a resumed frame that was gone).
  const bool accepted = co_await r.accept_unsecured();
  if (!accepted) {
    finish_round(round);
    co_return;
  }
  session_.config()->set_direct(client::road_kind(conn.direct));
  r.start(token, conn);
  co_await r.loop();
  co_await r.close();
  finish_round(round);
}

}  // namespace client::io_loop
