#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

#include "kcp_stream/connection.h"
#include "kcp/byte_order.h"
#include "wyq_common/config/config.h"
#include "wyq_common/timeout.h"

namespace kcp_stream {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A FIN that is never answered is given up on after this many sends.
constexpr uint32_t kFinTries = 10;

Clock::time_point after(Clock::time_point t, uint32_t ms) { return t + std::chrono::milliseconds(ms); }

// Waits for `signal` to be cancelled, or for `until` on `clock`.
asio::awaitable<void> signal_or_time(asio::steady_timer& signal, wyq_common::WaitClock& clock, Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  signal.expires_at(Clock::time_point::max());
  co_await (signal.async_wait(kTuple) || clock.wait_until(until));
}

}  // namespace

void encode_header(const PacketHeader& header, uint8_t* out) {
  kcp::put_u32le(out, header.conv);
  kcp::put_u32le(out + 4, header.src);
  kcp::put_u32le(out + 8, header.dst);
  out[12] = header.flags;
  out[13] = 0;
}

std::optional<PacketHeader> decode_header(std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeaderSize || datagram[13] != 0) return std::nullopt;
  const uint8_t* p = datagram.data();
  return PacketHeader{kcp::get_u32le(p), kcp::get_u32le(p + 4), kcp::get_u32le(p + 8), p[12]};
}

KcpParams default_params() { return KcpParams{}; }

ParamsFactory params_factory_from_options() {
  KcpParams params = default_params();
  params.congestion_control = wyq_common::config::Config::get_option("allow-kcp-congestion-control") == "Y";
  return [params](uint32_t) { return params; };
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    fire();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void StopSender::fire() {
  if (channel_) {
    channel_->close();
    channel_.reset();
  }
}

// ---- connection ----

Connection::Connection(Endpoint& endpoint, uint32_t conv_, uint32_t local_, uint32_t peer_, const KcpParams& params,
                       State state_)
    : conv(conv_),
      local(local_),
      peer(peer_),
      state(state_),
      engine(
          conv_, [this](std::span<const uint8_t> datagram) { emit(kAck | kData, datagram); }, params),
      last_heard(endpoint.clock().now()),
      last_sent(last_heard),
      read_signal(endpoint.get_executor()),
      write_signal(endpoint.get_executor()),
      endpoint_(&endpoint) {}

bool Connection::emit(uint8_t flags, std::span<const uint8_t> payload) {
  if (!endpoint_) return false;
  last_sent = endpoint_->clock().now();
  return endpoint_->emit(PacketHeader{conv, local, peer, flags}, payload);
}

void Connection::close(std::error_code error) {
  if (state == State::Closed) return;
  state = State::Closed;
  failure = error;
  notify_readers();
  notify_writers();
}

void Connection::on_packet(const PacketHeader& h, std::span<const uint8_t> payload, Clock::time_point now) {
  last_heard = now;
  if (h.flags & kRst) {
    close();
    return;
  }
  constexpr uint8_t kSynAck = kSyn | kAck;
  constexpr uint8_t kAckData = kAck | kData;
  switch (state) {
    case State::Closed: return;
    case State::SynSent:
      if (h.flags != kSynAck) return;
      peer = h.src;
      state = State::Established;
      emit(kAckData);
      notify_readers();
      return;
    case State::SynReceived:
      if ((h.flags & kAckData) != kAckData) return;
      state = State::Established;
      if (endpoint_) {
        endpoint_->accepted_.push_back(local);
        endpoint_->accept_signal_.cancel();
      }
      break;
    case State::Established:
      // Our ACK|DATA was lost: the peer repeats SYN|ACK.
      if (h.flags == kSynAck) {
        emit(kAckData);
        return;
      }
      break;
  }
  if (h.flags & kPing) emit(kPong);
  if (h.flags & kFin) {
    if (h.flags & kAck) {
      fin_done = true;
      notify_writers();
    } else {
      peer_fin = true;
      emit(kFin | kAck);
      notify_readers();
    }
  }
  if ((h.flags & kData) && !payload.empty()) {
    engine.update(engine_ms(now));
    if (!engine.input(payload)) {
      if (endpoint_) ++endpoint_->stats_.rejected;
    } else {
      acks_pending = true;
    }
    if (engine.peek_size()) notify_readers();
    notify_writers();
  }
}

void Connection::tick(Clock::time_point now, Clock::time_point& next) {
  if (!endpoint_) return;
  const EndpointTimings& t = endpoint_->timings();
  switch (state) {
    case State::Closed: return;
    case State::SynSent:
    case State::SynReceived:
      if (now >= handshake_at) {
        emit(state == State::SynSent ? kSyn : (kSyn | kAck));
        handshake_at = now + t.handshake_resend;
      }
      next = std::min(next, handshake_at);
      return;
    case State::Established: break;
  }
  const uint32_t now_ms = engine_ms(now);
  engine.update(now_ms);
  if (engine.dead() || now - last_heard >= t.idle_timeout) {
    close(std::make_error_code(std::errc::timed_out));
    return;
  }
  if (want_fin && !fin_done && engine.waiting_to_send() == 0 && now >= fin_at) {
    if (fin_tries++ >= kFinTries) {
      fin_done = true;
      notify_writers();
    } else {
      emit(kFin);
      fin_at = now + t.fin_resend;
    }
  }
  if (now - last_sent >= t.keepalive) emit(kPing);
  next = std::min(next, after(now, engine.check(now_ms) - now_ms));
  next = std::min(next, last_heard + t.idle_timeout);
  next = std::min(next, last_sent + t.keepalive);
  if (want_fin && !fin_done) next = std::min(next, std::max(fin_at, after(now, engine.settings().interval)));
}

// ---- endpoint ----

Endpoint::Endpoint(asio::any_io_executor ex, ParamsFactory factory, EndpointTimings timings,
                   wyq_common::WaitClock& clock)
    : ex_(asio::make_strand(ex)),
      clock_(&clock),
      steady_clock_(dynamic_cast<wyq_common::SteadyWaitClock*>(&clock) != nullptr),
      factory_(std::move(factory)),
      timings_(timings),
      input_(std::make_shared<DatagramChannel>(ex_, timings.input_capacity)),
      output_(std::make_shared<DatagramChannel>(ex_, timings.output_capacity)),
      timer_(ex_),
      accept_signal_(ex_) {}

Endpoint::~Endpoint() {
  for (auto& [id, conn] : connections_) conn->detach();
}

std::shared_ptr<Endpoint> Endpoint::create(asio::any_io_executor ex, ParamsFactory factory, EndpointTimings timings,
                                           wyq_common::WaitClock& clock) {
  std::shared_ptr<Endpoint> endpoint(new Endpoint(ex, std::move(factory), timings, clock));
  endpoint->start();
  return endpoint;
}

void Endpoint::start() {
  // The tasks keep the endpoint alive until close().
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->run_input(); }, asio::detached);
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->run_timer(); }, asio::detached);
}

std::optional<std::shared_ptr<DatagramChannel>> Endpoint::take_output() {
  if (output_taken_) return std::nullopt;
  output_taken_ = true;
  return output_;
}

void Endpoint::close() {
  if (closed_) return;
  closed_ = true;
  input_->close();
  output_->close();
  timer_.cancel();
  accept_signal_.cancel();
  for (auto& [id, conn] : connections_) {
    conn->close(std::make_error_code(std::errc::operation_canceled));
    conn->detach();
  }
  connections_.clear();
}

asio::awaitable<void> Endpoint::run_input() {
  while (!closed_) {
    auto [ec, datagram] = co_await input_->async_receive(kTuple);
    if (ec) break;
    ++stats_.datagrams;
    handle(datagram);
    while (!closed_ && input_->try_receive([this](std::error_code e, Bytes next) {
      if (e) return;
      ++stats_.datagrams;
      handle(next);
    })) {
    }
    // Acknowledge a burst at its end rather than at the next interval: the sender
    // sees the round trip of the path, not of the timer.
    if (!input_->ready()) {
      for (auto& [id, conn] : connections_) {
        if (!conn->acks_pending) continue;
        conn->acks_pending = false;
        conn->engine.flush();
      }
    }
  }
}

asio::awaitable<void> Endpoint::run_timer() {
  while (!closed_) {
    const auto now = clock_->now();
    auto next = now + std::chrono::seconds(1);
    for (auto& [id, conn] : connections_) conn->tick(now, next);
    if (steady_clock_) {
      // A wake-up cancels the wait.
      timer_.expires_at(next);
      co_await timer_.async_wait(kTuple);
    } else {
      co_await signal_or_time(timer_, *clock_, next);
    }
  }
}

void Endpoint::wake_timer() { timer_.cancel(); }

bool Endpoint::emit(const PacketHeader& h, std::span<const uint8_t> payload) {
  if (closed_) return false;
  Bytes datagram(kHeaderSize + payload.size());
  encode_header(h, datagram.data());
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), datagram.begin() + kHeaderSize);
  if (output_->try_send(std::error_code{}, std::move(datagram))) return true;
  // The socket is behind: this is loss, and the engine resends.
  ++stats_.output_dropped;
  return false;
}

// Out of line: inlined into a coroutine that resumed on another thread of the
// loop, the generator would be another thread's, used by two threads at once.
[[gnu::noinline]] uint32_t Endpoint::new_session_id() const {
  thread_local std::mt19937 rng{std::random_device{}()};
  for (;;) {
    const uint32_t id = rng();
    if (id != 0 && !connections_.contains(id)) return id;
  }
}

std::shared_ptr<Connection> Endpoint::make_connection(uint32_t conv, uint32_t local, uint32_t peer) {
  const auto state = peer == 0 ? Connection::State::SynSent : Connection::State::SynReceived;
  auto conn = std::make_shared<Connection>(*this, conv, local, peer, factory_(conv), state);
  connections_.emplace(local, conn);
  return conn;
}

void Endpoint::handle(std::span<const uint8_t> datagram) {
  const auto h = decode_header(datagram);
  if (!h) {
    ++stats_.unmatched;
    return;
  }
  if (h->dst == 0) {
    handle_syn(*h);
    return;
  }
  const auto it = connections_.find(h->dst);
  if (it == connections_.end()) {
    ++stats_.unmatched;
    return;
  }
  Connection& conn = *it->second;
  const bool peer_known = conn.state != Connection::State::SynSent;
  if (h->conv != conn.conv || (peer_known && h->src != conn.peer) || h->src == 0) {
    ++stats_.unmatched;
    return;
  }
  const auto now = clock_->now();
  last_received_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  conn.on_packet(*h, datagram.subspan(kHeaderSize), now);
}

void Endpoint::handle_syn(const PacketHeader& h) {
  if (!listening_ || h.flags != kSyn || h.conv == 0 || h.src == 0) {
    ++stats_.unmatched;
    return;
  }
  size_t half_open = 0;
  for (auto& [id, conn] : connections_) {
    if (conn->conv == h.conv && conn->peer == h.src && conn->state != Connection::State::SynSent) {
      // A repeated SYN: our SYN|ACK was lost.
      if (conn->state != Connection::State::Closed) conn->emit(kSyn | kAck);
      return;
    }
    if (conn->state == Connection::State::SynReceived) ++half_open;
  }
  if (half_open >= timings_.backlog) {
    ++stats_.unmatched;
    return;
  }
  auto conn = make_connection(h.conv, new_session_id(), h.src);
  conn->emit(kSyn | kAck);
  conn->handshake_at = clock_->now() + timings_.handshake_resend;
  wake_timer();
}

asio::awaitable<Result<uint32_t>> Endpoint::accept(Clock::time_point deadline) {
  auto self = shared_from_this();
  for (;;) {
    if (!accepted_.empty()) {
      const uint32_t id = accepted_.front();
      accepted_.erase(accepted_.begin());
      co_return id;
    }
    if (closed_) co_return wyq_common::make_error("KCP endpoint closed");
    if (clock_->now() >= deadline) co_return wyq_common::make_error(wyq_common::kDeadlineElapsed);
    co_await signal_or_time(accept_signal_, *clock_, deadline);
  }
}

asio::awaitable<Result<uint32_t>> Endpoint::connect(Clock::time_point deadline) {
  auto self = shared_from_this();
  if (closed_) co_return wyq_common::make_error("send connect packet failed: KCP endpoint closed");
  uint32_t conv = 0;
  while (conv == 0) conv = new_session_id();
  auto conn = make_connection(conv, new_session_id(), 0);
  if (!conn->emit(kSyn)) {
    connections_.erase(conn->local);
    co_return wyq_common::make_error("send connect packet failed");
  }
  conn->handshake_at = clock_->now() + timings_.handshake_resend;
  wake_timer();
  for (;;) {
    if (conn->state == Connection::State::Established) co_return conn->local;
    if (conn->state == Connection::State::Closed || closed_) co_return wyq_common::make_error("KCP endpoint closed");
    if (clock_->now() >= deadline) {
      connections_.erase(conn->local);
      co_return wyq_common::make_error(wyq_common::kDeadlineElapsed);
    }
    co_await signal_or_time(conn->read_signal, *clock_, deadline);
  }
}

std::shared_ptr<Connection> Endpoint::open(uint32_t id) {
  const auto it = connections_.find(id);
  if (it == connections_.end() || it->second->state != Connection::State::Established) return nullptr;
  return it->second;
}

}  // namespace kcp_stream
