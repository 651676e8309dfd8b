#pragma once

// A WaitClock that moves only when the test moves it. The code under test may run
// on another thread: parked() and next_due() tell the test what it waits for.

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wyq_common/wait_clock.h"

namespace test_support {

class ManualClock final : public wyq_common::WaitClock {
 public:
  explicit ManualClock(Clock::time_point start = Clock::time_point{} + std::chrono::hours(1)) : now_(start) {}

  Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  asio::awaitable<void> wait_until(Clock::time_point when) override {
    // The timer never expires by itself: advance() or a cancellation ends the wait.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, Clock::time_point::max());
    auto waiter = std::make_shared<Waiter>(Waiter{when, timer, false});
    {
      std::lock_guard lock(mu_);
      if (when <= now_) co_return;
      waiters_.push_back(waiter);
      ++parks_;
    }
    cv_.notify_all();
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(mu_);
      std::erase(waiters_, waiter);
    }
    cv_.notify_all();
  }

  // Moves the time forward to `to`, ending every wait due by then.
  void advance_to(Clock::time_point to) {
    std::lock_guard lock(mu_);
    now_ = std::max(now_, to);
    for (auto& w : waiters_) {
      if (w->fired || w->when > now_) continue;
      w->fired = true;
      asio::post(w->timer->get_executor(), [t = w->timer] { t->cancel(); });
    }
  }
  void advance(Clock::duration d) { advance_to(now() + d); }

  // Waits (real time, bounded) until a wait that is not yet due is parked; its due time,
  // the earliest of several. Nothing when none comes within `limit`.
  std::optional<Clock::time_point> next_due(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> due;
    cv_.wait_for(lock, limit, [&] {
      due = earliest_locked();
      return due.has_value();
    });
    return due;
  }
  // Waits until the count of waits begun so far exceeds `seen`, and that one is parked.
  std::optional<Clock::time_point> next_due_after(uint64_t seen,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> due;
    cv_.wait_for(lock, limit, [&] {
      due = earliest_locked();
      return parks_ > seen && due.has_value();
    });
    return parks_ > seen ? due : std::nullopt;
  }
  // Waits begun so far.
  uint64_t parks() {
    std::lock_guard lock(mu_);
    return parks_;
  }

 private:
  struct Waiter {
    Clock::time_point when;
    std::shared_ptr<asio::steady_timer> timer;
    bool fired;
  };
  std::optional<Clock::time_point> earliest_locked() const {
    std::optional<Clock::time_point> due;
    for (const auto& w : waiters_) {
      if (!w->fired && (!due || w->when < *due)) due = w->when;
    }
    return due;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point now_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  uint64_t parks_ = 0;
};

}  // namespace test_support
