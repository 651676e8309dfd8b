#include "ui_cm_interface/start.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <exception>
#include <mutex>
#include <vector>
#include <utility>

#include "ipc/connection.h"
#include "ipc/listener.h"
#include "ui_cm_interface/ipc_task.h"
#include "ui_cm_interface/quit.h"
#include "wyq_common/log.h"

namespace ui_cm_interface {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ui_cm_interface";
constexpr auto kAcceptLogEvery = std::chrono::seconds(10);

std::mutex& loop_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<asio::io_context*>& running_loops() {
  static std::vector<asio::io_context*> loops;
  return loops;
}

// A stop that comes before the loop runs still counts.
bool& stop_requested() {
  static bool requested = false;
  return requested;
}

bool is_exhaustion(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

std::chrono::milliseconds AcceptBackoff::after_failure(const std::error_code& ec) {
  if (!is_exhaustion(ec)) return std::chrono::milliseconds(0);
  const auto pause = next_;
  next_ = std::min(next_ * 2, kMost);
  return pause;
}

bool start_ipc_thread(CmEventSink sink, OnListenerFailure on_failure) {
  asio::io_context io(1);
  {
    std::lock_guard lock(loop_mu());
    if (std::exchange(stop_requested(), false)) return false;
    running_loops().push_back(&io);
  }
  bool ended = false;
  asio::co_spawn(io, start_ipc(std::move(sink), on_failure), [&](std::exception_ptr) { ended = true; });
  io.run();
  std::lock_guard lock(loop_mu());
  std::erase(running_loops(), &io);
  stop_requested() = false;
  return ended;
}

void stop_ipc_thread() {
  std::lock_guard lock(loop_mu());
  if (running_loops().empty()) stop_requested() = true;
  for (auto* io : running_loops()) io->stop();
}

asio::awaitable<void> start_ipc(CmEventSink sink, OnListenerFailure on_failure) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = co_await ipc::new_listener("_cm");
  while (!listener) {
    WLOG_ERROR("Failed to start cm ipc server: {}", listener.error().message);
    if (on_failure == OnListenerFailure::Quit) {
      quit_cm();
      co_return;
    }
    asio::steady_timer wait(ex, kListenerRetryPause);
    (void)co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    listener = co_await ipc::new_listener("_cm");
  }
  AcceptBackoff backoff;
  asio::steady_timer pause(ex);
  // A failure that repeats is logged once per kAcceptLogEvery, with the count.
  auto last_log = std::chrono::steady_clock::time_point{};
  size_t unlogged = 0;
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      backoff.after_success();
      WLOG_DEBUG("Got new connection");
      asio::co_spawn(ex, ipc_task(ipc::Connection(std::move(socket)), sink), [](std::exception_ptr e) {
        // Nothing a peer sends should throw; if it does, only that session ends.
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          WLOG_ERROR("cm ipc task failed: {}", x.what());
        } catch (...) {
          WLOG_ERROR("cm ipc task failed");
        }
      });
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_log >= kAcceptLogEvery) {
      if (unlogged > 0) {
        WLOG_ERROR("Couldn't get cm client: Os {{ code: {}, kind: {} }} ({} more since the last report)", ec.value(),
                   ec.message(), unlogged);
      } else {
        WLOG_ERROR("Couldn't get cm client: Os {{ code: {}, kind: {} }}", ec.value(), ec.message());
      }
      last_log = now;
      unlogged = 0;
    } else {
      ++unlogged;
    }
    if (const auto wait = backoff.after_failure(ec); wait.count() > 0) {
      pause.expires_after(wait);
      (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace ui_cm_interface
