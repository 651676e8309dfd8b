#pragma once

// Runs a function when the scope ends, on every way out of it (a return, a
// co_return, an exception).

#include <utility>

namespace channel {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace channel
