#include "ui_cm_interface/start.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <utility>

#include "channel/scope_exit.h"
#include "ipc/connection.h"
#include "ipc/listener.h"
#include "ui_cm_interface/ipc_task.h"
#include "ui_cm_interface/quit.h"
#include "wyq_common/log.h"

namespace ui_cm_interface {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ui_cm_interface";
constexpr auto kAcceptLogEvery = std::chrono::seconds(10);

// What one loop serves; touched on that loop only.
struct Serving {
  CmEventSink sink;
  ipc::Listener* listener = nullptr;
  size_t live = 0;                  // accepted connections whose task has not ended
  std::function<void()> when_idle;  // a quit that waits for them
  bool retired = false;
};

struct RunningLoop {
  asio::io_context* io;
  std::shared_ptr<Serving> serving;
};

std::mutex& loop_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<RunningLoop>& running_loops() {
  static std::vector<RunningLoop> loops;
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

void serve(ipc::Connection conn, const std::shared_ptr<Serving>& serving, const asio::any_io_executor& ex);

// With no connection left, the listener closes before the quit runs: a server
// that connects after it finds no manager and starts one, instead of reaching a
// manager on its way out, which would drop the session it brought.
void quit_if_idle(const std::shared_ptr<Serving>& serving, const asio::any_io_executor& ex) {
  // The quit of a manager that retired ran already.
  if (serving->retired) serving->when_idle = nullptr;
  if (!serving->when_idle || serving->live > 0) return;
  if (serving->listener != nullptr) {
    // Connections already queued are taken first, and keep the manager. Only a
    // queue that polls ready is accepted from: the loop's pending accept must find
    // the listener's mode as it left it.
    std::error_code ec;
    for (;;) {
      pollfd ready{serving->listener->native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 0) != 1) break;
      auto socket = serving->listener->accept(ec);
      if (ec) break;
      serve(ipc::Connection(std::move(socket)), serving, ex);
    }
    if (serving->live > 0) return;
    serving->retired = true;
    serving->listener->close(ec);
  }
  auto quit = std::move(serving->when_idle);
  serving->when_idle = nullptr;
  quit();
}

void serve(ipc::Connection conn, const std::shared_ptr<Serving>& serving, const asio::any_io_executor& ex) {
  ++serving->live;
  asio::co_spawn(ex, ipc_task(std::move(conn), serving->sink), [serving, ex](std::exception_ptr e) {
    --serving->live;
    quit_if_idle(serving, ex);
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
}

asio::awaitable<void> serve_listener(std::shared_ptr<Serving> serving, OnListenerFailure on_failure);

}  // namespace

std::chrono::milliseconds AcceptBackoff::after_failure(const std::error_code& ec) {
  if (!is_exhaustion(ec)) return std::chrono::milliseconds(0);
  const auto pause = next_;
  next_ = std::min(next_ * 2, kMost);
  return pause;
}

bool start_ipc_thread(CmEventSink sink, OnListenerFailure on_failure) {
  asio::io_context io(1);
  auto serving = std::make_shared<Serving>();
  serving->sink = std::move(sink);
  {
    std::lock_guard lock(loop_mu());
    if (std::exchange(stop_requested(), false)) return false;
    running_loops().push_back({&io, serving});
  }
  bool ended = false;
  asio::co_spawn(io, serve_listener(serving, on_failure), [&](std::exception_ptr) { ended = true; });
  io.run();
  std::lock_guard lock(loop_mu());
  std::erase_if(running_loops(), [&](const RunningLoop& l) { return l.io == &io; });
  stop_requested() = false;
  // A manager that retired did set its listener up.
  return ended && !serving->retired;
}

void quit_when_idle(std::function<void()> quit) {
  // Runs once, even with two loops (a second manager's, on its way out).
  auto once = std::make_shared<std::function<void()>>(std::move(quit));
  auto run_once = [once] {
    if (auto f = std::exchange(*once, nullptr)) f();
  };
  {
    std::lock_guard lock(loop_mu());
    for (const auto& l : running_loops()) {
      asio::post(*l.io, [serving = l.serving, run_once, ex = l.io->get_executor()] {
        serving->when_idle = run_once;
        quit_if_idle(serving, ex);
      });
    }
    if (!running_loops().empty()) return;
  }
  run_once();
}

void stop_ipc_thread() {
  std::lock_guard lock(loop_mu());
  if (running_loops().empty()) stop_requested() = true;
  for (const auto& l : running_loops()) l.io->stop();
}

asio::awaitable<void> start_ipc(CmEventSink sink, OnListenerFailure on_failure) {
  auto serving = std::make_shared<Serving>();
  serving->sink = std::move(sink);
  co_await serve_listener(std::move(serving), on_failure);
}

namespace {

asio::awaitable<void> serve_listener(std::shared_ptr<Serving> serving, OnListenerFailure on_failure) {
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
  serving->listener = &*listener;
  // A quit asked for before the listener stood waits no longer.
  const channel::ScopeExit clear([serving] { serving->listener = nullptr; });
  quit_if_idle(serving, ex);
  AcceptBackoff backoff;
  asio::steady_timer pause(ex);
  // A failure that repeats is logged once per kAcceptLogEvery, with the count.
  auto last_log = std::chrono::steady_clock::time_point{};
  size_t unlogged = 0;
  while (!serving->retired) {
    auto [ec, socket] = co_await listener->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (serving->retired) break;
    if (!ec) {
      backoff.after_success();
      WLOG_DEBUG("Got new connection");
      serve(ipc::Connection(std::move(socket)), serving, ex);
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

}  // namespace

}  // namespace ui_cm_interface
