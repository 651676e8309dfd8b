#pragma once

// Runs a blocking function on a pool and resumes the awaiting coroutine on its
// own executor with the function's value, or rethrows its exception there. The
// caller's hold on its executor (the work that keeps its loop running) ends on that
// executor, before the caller resumes: a co_spawn onto the pool drops it on the pool
// thread after the caller has resumed, when the caller's loop may already be gone
// (a loop of its own that ends with the task), and the completion waits until the
// pool thread's post has returned. What the function holds is destroyed on the pool.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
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

// A blocking job: it does the work and returns what hands the answer to the
// waiting coroutine. A pool that keeps its threads may count the thread free
// between the two, so that the caller's next job finds it.
using BlockingJob = std::move_only_function<std::move_only_function<void()>()>;

// As run_blocking, with `start(job)` choosing where the job runs.
template <class Start, class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_with(Start start, F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "run_blocking hands a value back");
  auto ex = co_await asio::this_coro::executor;
  // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto initiation = [ex, &start](auto handler, F fn) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, ex));
    start(BlockingJob([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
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
      return std::move_only_function<void()>([handler = std::move(handler), work = std::move(work), error,
                                              value = std::move(value)]() mutable {
        auto target = work.get_executor();
        // The posting thread still wakes the caller's loop after the completion is
        // queued; the completion waits until it is out, so the loop may end the moment
        // the caller's task returns.
        auto posted = std::make_shared<std::atomic<bool>>(false);
        asio::post(target, [handler = std::move(handler), work = std::move(work), error, value = std::move(value),
                            posted]() mutable {
          posted->wait(false, std::memory_order_acquire);
          auto held = std::move(work);
          std::move(handler)(error, std::move(value));
        });
        posted->store(true, std::memory_order_release);
        posted->notify_one();
      });
    }));
  };
  std::optional<R> out =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
          std::move(initiation), asio::use_awaitable, std::move(f));
  co_return std::move(*out);
}

template <class Pool, class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Pool& pool, F f) {
  auto start = [&pool](BlockingJob job) { asio::post(pool, [job = std::move(job)]() mutable { job()(); }); };
  co_return co_await run_blocking_with(std::move(start), std::move(f));
}

}  // namespace channel
