#pragma once

// Wakes a loop's task from any thread. Wake-ups given while the task is busy
// collapse into one; the task looks at every source after each wake-up. A timer on
// the task's executor carries the wake-up, so none is lost to a wait that ended on
// its deadline. Both ends of a session run their loops on it: the controlling
// side's on the steady clock (`asio::steady_timer`), the controlled side's on the
// connections' clock (`incoming::ConnTimer`).
//
// The executor must run one handler at a time: a strand, or a loop of one thread.
// The wake-up is a cancel posted there; on a loop of several threads without a
// strand it could run between the wait's look at the pending flag and the arming of
// its timer, and that wake-up would be lost, every later one with it (the flag stays
// set), besides touching the timer from two threads at once.
//
// The flags are guarded by the waker's own lock, a leaf: the post happens under it,
// so that once close() has returned nothing more is posted (the executor's runtime
// may be gone by then). Asio's scheduler takes only its own lock inside the post and
// calls nothing of ours there.

#include <memory>
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace channel {

template <class Timer>
class LoopWaker : public std::enable_shared_from_this<LoopWaker<Timer>> {
 public:
  using timer_type = Timer;
  using clock = typename Timer::clock_type;
  using time_point = typename Timer::time_point;

  explicit LoopWaker(const asio::any_io_executor& ex) : ex_(ex), timer_(ex) {}

  // From any thread; a no-op once a wake-up is pending or the waker is closed.
  void wake() {
    std::lock_guard lock(mu_);
    if (pending_ || closed_) return;
    pending_ = true;
    asio::post(ex_, [self = this->shared_from_this()] { self->timer_.cancel(); });
  }
  // No wake-up is posted after this returns.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Until a wake-up (one given before the call counts) or the deadline. Runs on the
  // executor (one handler at a time, see above), one wait at a time.
  asio::awaitable<void> wait_until(time_point deadline) {
    if (take()) co_return;
    timer_.expires_at(deadline);
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    take();
  }
  // Until a wake-up, with no deadline.
  asio::awaitable<void> wait() { return wait_until(time_point::max()); }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  bool take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }

  asio::any_io_executor ex_;
  Timer timer_;
  std::mutex mu_;
  bool pending_ = false;
  bool closed_ = false;
};

}  // namespace channel
