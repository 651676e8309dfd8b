#pragma once

// Running coroutines to completion in tests, and a scripted in-memory transport.

#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "channel/run_to_completion.h"
#include "wyq_common/transport/transport.h"

namespace test {

// Runs `op` on `io` until it finishes and returns its result; an exception comes back.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr failed;
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
  asio::co_spawn(io, wrapped(std::move(op)), [&](std::exception_ptr e, std::optional<T> v) {
    failed = e;
    if (!e) out = std::move(v);
  });
  io.restart();
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

inline void run(asio::io_context& io, asio::awaitable<void> op) {
  std::exception_ptr failed;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { failed = e; });
  io.restart();
  io.run();
  if (failed) std::rethrow_exception(failed);
}

// On a loop of its own, for a test that keeps nothing on it between calls.
template <typename T>
T run(asio::awaitable<T> op) {
  auto out = channel::run_to_completion(std::move(op));
  if (!out) std::rethrow_exception(out.error());
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// The server's runtime in small: one io_context run by several threads, without a
// strand, from construction until stop() or drain(); the destructor stops it too.
class ThreadedLoop {
 public:
  explicit ThreadedLoop(int threads = 4) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ThreadedLoop(const ThreadedLoop&) = delete;
  ThreadedLoop& operator=(const ThreadedLoop&) = delete;
  ~ThreadedLoop() { stop(); }

  asio::io_context& io() { return io_; }
  // Ends at once; what is still queued is not run.
  void stop() {
    work_.reset();
    io_.stop();
    join();
  }
  // Runs what is queued to its end first.
  void drain() {
    work_.reset();
    join();
  }

 private:
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Hands out scripted reads one chunk per call; after the script, either the end of
// the transport or a wait for ever (until cancelled). Writes are recorded, or never
// complete when `stall_writes`.
class ScriptedTransport final : public wyq_common::ByteTransport {
 public:
  explicit ScriptedTransport(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

  std::deque<std::vector<uint8_t>> reads;
  bool end_after_script = true;
  bool stall_writes = false;
  std::vector<uint8_t> written;

  asio::awaitable<wyq_common::IoResult<size_t>> read_some(std::span<uint8_t> buffer) override {
    if (reads.empty()) {
      if (end_after_script) co_return size_t{0};
      co_return co_await wait_for_ever();
    }
    auto& chunk = reads.front();
    const size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) reads.pop_front();
    co_return n;
  }
  asio::awaitable<wyq_common::IoResult<size_t>> write_some(std::span<const uint8_t> data) override {
    if (stall_writes) co_return co_await wait_for_ever();
    written.insert(written.end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<wyq_common::IoResult<void>> flush() override { co_return wyq_common::IoResult<void>{}; }
  asio::awaitable<void> shutdown() override { co_return; }
  asio::any_io_executor get_executor() override { return ex_; }

 private:
  asio::awaitable<wyq_common::IoResult<size_t>> wait_for_ever() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::unexpected(ec ? ec : std::make_error_code(std::errc::timed_out));
  }

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
};

// Runs coroutines on a loop thread of its own; spawn() hands back a future of the
// result, call() runs a function on the loop and waits for it.
class SpawnLoop {
 public:
  SpawnLoop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~SpawnLoop() {
    io_.stop();
    thread_.join();
  }
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto f = promise->get_future();
    asio::co_spawn(io_, std::move(op), [promise](std::exception_ptr e, T v) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(v));
      }
    });
    return f;
  }
  std::future<void> spawn(asio::awaitable<void> op) {
    auto promise = std::make_shared<std::promise<void>>();
    auto f = promise->get_future();
    asio::co_spawn(io_, std::move(op), [promise](std::exception_ptr e) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value();
      }
    });
    return f;
  }
  template <typename F>
  auto call(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto f = task.get_future();
    asio::post(io_, [&task] { task(); });
    return f.get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace test
