#pragma once

// The memory that frames being received may hold, across every connection of the
// process. A frame cap bounds one connection; without a shared bound, many
// connections each holding a frame just under the cap exhaust the machine.

#include <atomic>
#include <cstddef>
#include <utility>

namespace wyq_common::tcp {

// A receive buffer up to this size is not counted: small frames never wait.
inline constexpr size_t kUnbudgetedFrameBuffer = size_t{1} << 20;
// The process's share for larger receive buffers, all connections together.
inline constexpr size_t kProcessFrameBudget = size_t{256} << 20;

// Bytes taken and given back from any thread.
class FrameBudget {
 public:
  explicit FrameBudget(size_t capacity) : capacity_(capacity) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // The process's budget of kProcessFrameBudget bytes.
  static FrameBudget& process();

  // True when `bytes` more fit; then they are taken.
  bool try_take(size_t bytes);
  void give_back(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::atomic<size_t> used_{0};
};

// What one receive buffer holds of a budget; given back when it ends or moves on.
class FrameBudgetHold {
 public:
  FrameBudgetHold() = default;
  FrameBudgetHold(FrameBudgetHold&& o) noexcept : budget_(o.budget_), held_(std::exchange(o.held_, 0)) {}
  FrameBudgetHold& operator=(FrameBudgetHold&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = o.budget_;
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~FrameBudgetHold() { release(); }

  void use(FrameBudget& budget) {
    release();
    budget_ = &budget;
  }
  // Holds `total` bytes in all; false, holding what it did, when they do not fit.
  bool hold(size_t total) {
    if (total <= held_) return true;
    if (!budget_->try_take(total - held_)) return false;
    held_ = total;
    return true;
  }
  void release() {
    if (held_ > 0) budget_->give_back(held_);
    held_ = 0;
  }
  size_t held() const { return held_; }

 private:
  FrameBudget* budget_ = &FrameBudget::process();
  size_t held_ = 0;
};

}  // namespace wyq_common::tcp
