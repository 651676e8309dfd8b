#pragma once

// One value shared between threads behind its own lock: read, replaced, swapped or
// changed in place. The lock is a leaf: nothing of the caller's runs under it but
// the function given to `with`, which must take no other lock of the slot's owner.
// With a shared mutex the const reads share the lock, for values read far more
// often than written.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace channel {

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

template <class T, class Mutex = std::mutex>
class Slot {
 public:
  Slot() = default;
  explicit Slot(T v) : value_(std::move(v)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  T get() const {
    auto lock = read_lock();
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  // Returns the old value.
  T exchange(T v) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(v));
  }
  // Runs `f` on the value under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    auto lock = read_lock();
    return std::forward<F>(f)(value_);
  }

  // For a slot that may be empty (`T` an optional): empties it, handing over what
  // it held.
  T take()
    requires detail::kIsOptional<T>
  {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }
  // Fills an empty slot; a filled one keeps its value. True when it filled it.
  template <class V>
  bool set_once(V&& v)
    requires detail::kIsOptional<T>
  {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::forward<V>(v));
    return true;
  }

 private:
  auto read_lock() const {
    if constexpr (requires { mu_.lock_shared(); })
      return std::shared_lock(mu_);
    else
      return std::lock_guard(mu_);
  }

  mutable Mutex mu_;
  T value_{};
};

}  // namespace channel
