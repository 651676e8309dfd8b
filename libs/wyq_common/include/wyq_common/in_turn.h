#pragma once

// Runs an operation on a strand of its own, made from the caller's executor.
//
// Asio's cancellation slots are not safe against a signal emitted on one thread
// while the operation it cancels runs on another. The awaitable operators (`a || b`)
// and parallel groups emit from the arm that finished, on its thread: on a loop run
// by several threads without a strand that ran beside the other arm finishing, and
// freed or overwrote its slot's handler (the process crashed). On a strand the arms
// take turns. The caller's own cancellation is handed over through the strand too.

#include <memory>
#include <typeinfo>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace wyq_common {

// A strand for a task of its own, made on the loop beneath `ex`: a task spawned
// from one on a strand would otherwise take turns with the one that spawned it.
inline asio::strand<asio::any_io_executor> own_strand(const asio::any_io_executor& ex) {
  using Strand = asio::strand<asio::any_io_executor>;
  asio::any_io_executor loop = ex;
  // This Asio's target() does not check the type.
  while (loop.target_type() == typeid(Strand)) {
    auto inner = loop.target<Strand>()->get_inner_executor();
    loop = std::move(inner);
  }
  return asio::make_strand(loop);
}

template <typename T>
asio::awaitable<T> in_turn(asio::awaitable<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  struct Forward {
    asio::cancellation_slot outer;
    ~Forward() {
      if (outer.is_connected()) outer.clear();
    }
  } forward{caller.slot()};
  if (forward.outer.is_connected()) {
    forward.outer.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  co_return co_await asio::co_spawn(strand, std::move(op),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace wyq_common
