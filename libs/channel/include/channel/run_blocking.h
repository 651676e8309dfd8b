#pragma once

// Runs a blocking function on a pool and resumes the awaiting coroutine on its
// own executor with the function's value, or rethrows its exception there. The
// caller's hold on its executor (the work that keeps its loop running) ends on that
// executor, before the caller resumes: a co_spawn onto the pool drops it on the pool
// thread after the caller has resumed, when the caller's loop may already be gone
// (a loop of its own that ends with the task). What the function holds is
// destroyed on the pool.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace channel {

template <class Pool, class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "run_blocking hands a value back");
  auto ex = co_await asio::this_coro::executor;
  // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto initiation = [ex, &pool](auto handler, F fn) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, ex));
    asio::post(pool, [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
      std::exception_ptr error;
      std::optional<R> value;
      {
        F job = std::move(fn);
        try {
          value.emplace(job());
        } catch (...) {
          error = std::current_exception();
        }
      }
      auto target = work.get_executor();
      asio::post(target,
                 [handler = std::move(handler), work = std::move(work), error, value = std::move(value)]() mutable {
                   auto held = std::move(work);
                   std::move(handler)(error, std::move(value));
                 });
    });
  };
  std::optional<R> out =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
          std::move(initiation), asio::use_awaitable, std::move(f));
  co_return std::move(*out);
}

}  // namespace channel
