#pragma once

// Bounding and pausing network waits on the process's Asio runtime.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "wyq_common/error.h"
#include "wyq_common/in_turn.h"

namespace wyq_common {

inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";

namespace detail {

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<std::expected<T, Error>> : std::true_type {};

// An operation that already gives a Result keeps its own type; anything else is wrapped.
template <typename T>
using timeout_result_t = std::conditional_t<is_result<T>::value, T, Result<T>>;

// Now plus `ms` on `Clock`; a sum past the clock's range becomes about 30 years from now.
template <typename Clock = std::chrono::steady_clock>
typename Clock::time_point deadline_after(uint64_t ms) {
  using namespace std::chrono;
  const auto now = Clock::now();
  const auto room = duration_cast<milliseconds>(Clock::time_point::max() - now).count();
  if (ms > static_cast<uint64_t>(room)) return now + seconds(946'080'000);
  return now + milliseconds(static_cast<int64_t>(ms));
}

template <typename Timer>
struct TimeoutState {
  explicit TimeoutState(const asio::any_io_executor& ex) : timer(ex) {}
  Timer timer;
  asio::cancellation_signal signal;
  bool fired = false;
};

// co_spawn needs a default-constructible result; this carries any result through it.
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// The deadline and the operation, both on the strand this runs on: the signal, the
// timer's handler and every start of the operation take turns there.
template <typename Timer, typename T>
asio::awaitable<timeout_result_t<T>> timeout_in_turn(uint64_t ms, asio::awaitable<T> op) {
  using R = timeout_result_t<T>;
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<TimeoutState<Timer>>(ex);
  state->timer.expires_at(deadline_after<typename Timer::clock_type>(ms));
  state->timer.async_wait([state](const std::error_code& ec) {
    if (ec) return;
    state->fired = true;
    state->signal.emit(asio::cancellation_type::terminal);
  });
  // A cancellation of the caller (an enclosing time limit) reaches the operation too.
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = caller.slot();
  if (outer.is_connected()) {
    outer.assign([state](asio::cancellation_type type) { state->signal.emit(type); });
  }
  std::optional<R> result;
  bool failed = false;
  std::exception_ptr thrown;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(state->signal.slot(), asio::use_awaitable));
      result.emplace();
    } else {
      auto value = co_await asio::co_spawn(ex, as_optional(std::move(op)),
                                           asio::bind_cancellation_slot(state->signal.slot(), asio::use_awaitable));
      result.emplace(std::move(*value));
    }
  } catch (...) {
    failed = true;
    thrown = std::current_exception();
  }
  state->timer.cancel();
  if (outer.is_connected()) outer.clear();
  if (state->fired && (failed || (is_result<T>::value && !*result))) co_return make_error(kDeadlineElapsed);
  if (failed) std::rethrow_exception(thrown);
  co_return std::move(*result);
}

}  // namespace detail

// Runs `op` with a deadline `ms` milliseconds away on the clock of `Timer`. The
// operation runs first and its result stands whenever it finished, even past the
// deadline or at 0 ms; an operation still waiting at the deadline is cancelled and
// the result is the error "deadline has elapsed". The operation runs on a strand of
// the caller's executor (in_turn): the deadline's handler emits its cancellation,
// which must not run beside the operation on another thread.
template <typename Timer, typename T>
asio::awaitable<detail::timeout_result_t<T>> timeout_on(uint64_t ms, asio::awaitable<T> op) {
  auto r = co_await in_turn(detail::as_optional(detail::timeout_in_turn<Timer>(ms, std::move(op))));
  co_return std::move(*r);
}

// The same on the steady clock.
template <typename T>
asio::awaitable<detail::timeout_result_t<T>> timeout(uint64_t ms, asio::awaitable<T> op) {
  return timeout_on<asio::steady_timer>(ms, std::move(op));
}

// Waits `seconds` on the runtime's timer; callers pass finite, non-negative constants.
asio::awaitable<void> sleep(float seconds);

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
int64_t get_time();

}  // namespace wyq_common
