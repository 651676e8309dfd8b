#pragma once

// The memory that frames being received may hold, across every connection of the
// process. A frame cap bounds one connection; without a shared bound, many
// connections each holding a frame just under the cap exhaust the machine.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace wyq_common::tcp {

// The process's share for receive buffers, all connections together. Every buffer
// that grew past a stream's first one counts: many small frames add up too.
inline constexpr size_t kProcessFrameBudget = size_t{256} << 20;

// Bytes taken and given back from any thread. A budget with a parent takes every
// byte from the parent as well, so that a share of one peer (its own capacity)
// still counts against the whole.
class FrameBudget {
 public:
  explicit FrameBudget(size_t capacity, FrameBudget* parent = nullptr) : capacity_(capacity), parent_(parent) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // The process's budget of kProcessFrameBudget bytes.
  static FrameBudget& process();

  // True when `bytes` more fit here and in every parent; then they are taken.
  bool try_take(size_t bytes);
  void give_back(size_t bytes);
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t capacity() const { return capacity_; }

 private:
  bool try_take_here(size_t bytes);

  const size_t capacity_;
  FrameBudget* const parent_;
  std::atomic<size_t> used_{0};
};

// What one receive buffer holds of a budget; given back when it ends or moves on.
class FrameBudgetHold {
 public:
  FrameBudgetHold() = default;
  FrameBudgetHold(FrameBudgetHold&& o) noexcept
      : budget_(o.budget_), owned_(std::move(o.owned_)), held_(std::exchange(o.held_, 0)) {}
  FrameBudgetHold& operator=(FrameBudgetHold&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = o.budget_;
      owned_ = std::move(o.owned_);
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~FrameBudgetHold() { release(); }

  void use(FrameBudget& budget) {
    release();
    budget_ = &budget;
    owned_.reset();
  }
  // A budget that lives as long as a hold uses it (a peer's share).
  void use(std::shared_ptr<FrameBudget> budget) {
    release();
    budget_ = budget.get();
    owned_ = std::move(budget);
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
  std::shared_ptr<FrameBudget> owned_;
  size_t held_ = 0;
};

}  // namespace wyq_common::tcp
