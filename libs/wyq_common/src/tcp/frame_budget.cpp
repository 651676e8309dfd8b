#include "wyq_common/tcp/frame_budget.h"

namespace wyq_common::tcp {

FrameBudget& FrameBudget::process() {
  // Never destroyed: streams may still be closing while the process exits.
  static auto* budget = new FrameBudget(kProcessFrameBudget);
  return *budget;
}

bool FrameBudget::try_take_here(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > capacity_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool FrameBudget::try_take(size_t bytes) {
  if (!try_take_here(bytes)) return false;
  if (parent_ && !parent_->try_take(bytes)) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void FrameBudget::give_back(size_t bytes) {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  if (parent_) parent_->give_back(bytes);
}

}  // namespace wyq_common::tcp
