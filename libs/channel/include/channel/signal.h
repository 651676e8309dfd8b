#pragma once

// A flag one thread raises and another waits for, with or without a time limit.
// A notice given while nobody waits is kept for the next wait, so none is lost. An
// auto-reset signal is lowered by the wait that sees it (a wake-up for a loop); a
// latched one stays raised once given (a "ready" that every waiter sees).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace channel {

class Signal {
 public:
  enum class Reset { Auto, Latched };
  explicit Signal(Reset reset = Reset::Auto) : reset_(reset) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // From any thread; wakes every waiter.
  void notify() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // Lowers the flag without waiting.
  void reset() {
    std::lock_guard lock(mu_);
    raised_ = false;
  }
  bool raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
    consume();
  }
  // True when raised before `limit` passed.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> limit) {
    return wait_until(std::chrono::steady_clock::now() + limit);
  }
  template <class Clock, class Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return raised_; })) return false;
    consume();
    return true;
  }

 private:
  void consume() {
    if (reset_ == Reset::Auto) raised_ = false;
  }

  const Reset reset_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace channel
