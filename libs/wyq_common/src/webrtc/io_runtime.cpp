// The stream's runtime and the waits between the stack's thread and the
// stream's users: wake-ups, the state watch, the send gate, the candidate queue,
// and the closes nobody waits for.

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "stream_parts.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace wyq_common::webrtc {

namespace {

constexpr std::string_view kLogTarget = "wyq_common::webrtc";

struct RuntimeState {
  std::mutex mutex;
  std::optional<Result<asio::any_io_executor>> built;
  std::optional<Result<asio::any_io_executor>> hook;
  int builds = 0;
};

RuntimeState& runtime_state() {
  // Never destroyed: the stack's threads, which run until the process ends, ask for it.
  static RuntimeState& state = *new RuntimeState;
  return state;
}

}  // namespace

Result<asio::any_io_executor> io_executor() {
  RuntimeState& s = runtime_state();
  std::lock_guard lock(s.mutex);
  if (!s.built) {
    ++s.builds;
    Result<asio::any_io_executor> r = make_error("");
    if (s.hook) {
      r = *s.hook;
    } else if (auto rt = stack::io_runtime()) {
      r = asio::any_io_executor(rt->io.get_executor());
    } else {
      r = std::unexpected(rt.error());
    }
    if (!r) WLOG_ERROR("failed to build the WebRTC I/O runtime: {}", r.error().what());
    s.built = std::move(r);
  }
  return *s.built;
}

void set_io_executor_for_tests(std::optional<Result<asio::any_io_executor>> executor) {
  RuntimeState& s = runtime_state();
  std::lock_guard lock(s.mutex);
  s.hook = std::move(executor);
  s.built.reset();
  s.builds = 0;
}

int runtime_builds_for_tests() { return runtime_state().builds; }

// ---- Signal

struct Signal::Impl {
  explicit Impl(asio::any_io_executor e) : ex(e), ch(e, 2) {}
  asio::any_io_executor ex;
  // The value says whether a notify (1) or the time limit (0) came first.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> ch;
};

Signal::Signal(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(ex)) {}
Signal::~Signal() = default;

asio::awaitable<std::shared_ptr<Signal>> Signal::make() {
  co_return std::make_shared<Signal>(co_await asio::this_coro::executor);
}

void Signal::notify() { impl_->ch.try_send(asio::error_code{}, 1); }

asio::awaitable<bool> Signal::wait(uint64_t ms) {
  std::shared_ptr<asio::steady_timer> timer;
  if (ms > 0) {
    timer = std::make_shared<asio::steady_timer>(impl_->ex);
    timer->expires_at(detail::deadline_after(ms));
    timer->async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!ec) self->impl_->ch.try_send(asio::error_code{}, 0);
    });
  }
  int notified = 0;
  try {
    notified = co_await impl_->ch.async_receive(asio::use_awaitable);
  } catch (...) {
    // The waiter itself was cancelled: unwind it, leaving no timer behind.
    if (timer) timer->cancel();
    throw;
  }
  if (timer) timer->cancel();
  co_return notified != 0;
}

// ---- StateWatch

StreamState StateWatch::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void StateWatch::publish(StreamState state) {
  std::vector<std::weak_ptr<Signal>> woken;
  {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    woken = waiters_.take();
  }
  Waiters::wake(woken);
}

void StateWatch::sender_added() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void StateWatch::sender_dropped() {
  std::vector<std::weak_ptr<Signal>> woken;
  {
    std::lock_guard lock(mutex_);
    if (--senders_ > 0) return;
    senders_gone_ = true;
    woken = waiters_.take();
  }
  Waiters::wake(woken);
}

asio::awaitable<std::optional<Result<void>>> StateWatch::wait_open(uint64_t ms) {
  const auto until = detail::deadline_after(ms);
  for (;;) {
    auto signal = co_await Signal::make();
    {
      std::lock_guard lock(mutex_);
      if (state_.kind == StreamState::Kind::Open) co_return Result<void>{};
      if (state_.kind == StreamState::Kind::Closed) {
        co_return make_error(fmt::format("WebRTC connection closed: {}", state_.reason));
      }
      if (senders_gone_) co_return make_error("WebRTC stream state is no longer kept");
      waiters_.add(signal);
    }
    const auto left = wait_left(ms, until);
    if (!left) co_return std::nullopt;
    if (!co_await signal->wait(*left)) co_return std::nullopt;
  }
}

// ---- SendGate and its permit

SendPermit::SendPermit(std::shared_ptr<SendGate> gate) : gate_(std::move(gate)) {}
SendPermit::SendPermit(SendPermit&& other) noexcept : gate_(std::move(other.gate_)) { other.gate_.reset(); }
SendPermit& SendPermit::operator=(SendPermit&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    other.gate_.reset();
  }
  return *this;
}
SendPermit::~SendPermit() { release(); }
void SendPermit::release() {
  if (auto gate = std::exchange(gate_, nullptr)) gate->release();
}

asio::awaitable<std::optional<SendPermit>> SendGate::acquire(uint64_t ms) {
  const auto until = detail::deadline_after(ms);
  for (;;) {
    auto signal = co_await Signal::make();
    {
      std::lock_guard lock(mutex_);
      if (!taken_) {
        taken_ = true;
        co_return SendPermit(shared_from_this());
      }
      waiters_.add(signal);
    }
    const auto left = wait_left(ms, until);
    if (!left) co_return std::nullopt;
    if (!co_await signal->wait(*left)) co_return std::nullopt;
  }
}

void SendGate::release() {
  std::vector<std::weak_ptr<Signal>> woken;
  {
    std::lock_guard lock(mutex_);
    taken_ = false;
    // Every waiter retries: one that was abandoned meanwhile cannot strand the permit.
    woken = waiters_.take();
  }
  Waiters::wake(woken);
}

bool SendGate::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

// ---- the candidate queue

void CandidateReceiver::Queue::push(std::string text) {
  std::vector<std::weak_ptr<Signal>> woken;
  {
    std::lock_guard lock(mutex);
    if (ended || receiver_gone) return;
    items.push_back(std::move(text));
    woken = waiters.take();
  }
  Waiters::wake(woken);
}

void CandidateReceiver::Queue::end() {
  std::vector<std::weak_ptr<Signal>> woken;
  {
    std::lock_guard lock(mutex);
    ended = true;
    woken = waiters.take();
  }
  Waiters::wake(woken);
}

CandidateReceiver::CandidateReceiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
CandidateReceiver::CandidateReceiver(CandidateReceiver&&) noexcept = default;
CandidateReceiver& CandidateReceiver::operator=(CandidateReceiver&&) noexcept = default;
CandidateReceiver::~CandidateReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->items.clear();
}

asio::awaitable<std::optional<std::string>> CandidateReceiver::next() {
  if (!queue_) co_return std::nullopt;
  for (;;) {
    auto signal = co_await Signal::make();
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->items.empty()) {
        std::string text = std::move(queue_->items.front());
        queue_->items.pop_front();
        co_return text;
      }
      if (queue_->ended) co_return std::nullopt;
      queue_->waiters.add(signal);
    }
    co_await signal->wait(0);
  }
}

// ---- background closes

void close_peer_in_background(std::shared_ptr<stack::PeerConnection> peer, SendPermit permit) {
  auto ex = io_executor();
  if (!ex || !peer) return;  // the permit goes back here
  asio::post(*ex, [peer = std::move(peer), permit = std::move(permit)]() mutable {
    peer->close();
    permit.release();
  });
}

}  // namespace wyq_common::webrtc
