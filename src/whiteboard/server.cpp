/*
 * Accepts whiteboard clients on an asio loop and turns each connection into a coroutine that
 * forwards its event pairs to the overlay's proxy. The accept loop races each accept against a
 * waker, which the stop channel's callbacks fire, and checks the channel again on every round.
 * When the accept loop ends, its completion handler stops the asio loop, so the thread returns
 * even with clients still connected.
 */
#include "whiteboard/server.h"

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/loop_waker.h"
#include "ipc/listener.h"
#include "platform/thread.h"
#include "whiteboard/loop_proxy.h"
#include "wyq_common/log.h"

namespace whiteboard::server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::whiteboard::server";

using Waker = channel::LoopWaker<asio::steady_timer>;

std::string describe(const EventPair& pair) {
  const auto& [key, ev] = pair;
  const auto tag = std::visit([](const auto& v) { return std::decay_t<decltype(v)>::tag; }, ev.value);
  return fmt::format("(\"{}\", {})", key, tag);
}

void post_to_loop(const std::shared_ptr<LoopProxy>& proxy, EventPair pair) {
  if (!proxy) return;
  // Built before the post, because the pair is moved away by the time a failure is logged.
  const std::string what = describe(pair);
  if (!proxy->post(std::move(pair))) {
    WLOG_DEBUG("event loop closed, {} not delivered, libtarnovel::whiteboard::server:src/whiteboard/server:{}:1", what,
               __LINE__);
  }
}

bool stop_due(StopReceiver& stop) { return stop.try_pop().has_value() || stop.closed(); }

}  // namespace

asio::awaitable<void> handle_connection(ipc::Connection conn, std::shared_ptr<LoopProxy> overlay) {
  for (;;) {
    auto next = co_await conn.next();
    if (!next) {
      WLOG_INFO("whiteboard ipc connection closed: {}", next.error().message);
      break;
    }
    if (!*next) {
      WLOG_INFO("whiteboard ipc connection closed");
      break;
    }
    auto* wb = std::get_if<ipc::Data::Whiteboard>(&(*next)->value);
    if (!wb) continue;
    // A client's Exit is not forwarded here: leaving the loop reaches the one post at the end, so
    // each connection yields a single Exit.
    if (std::holds_alternative<CustomEvent::Exit>(std::get<1>(wb->value).value)) {
      WLOG_INFO("whiteboard ipc connection closed");
      break;
    }
    post_to_loop(overlay, std::move(wb->value));
  }
  post_to_loop(overlay, exit_event());
}

// The stop's callbacks run on the thread that ends the overlay, on copies that may
// outlive this loop: they keep the loop too, declared first so that the waker's
// timer goes before it.
struct WakeHold {
  std::shared_ptr<asio::io_context> loop;
  std::shared_ptr<Waker> waker;
};

asio::awaitable<void> start_ipc_server(StopReceiver stop, std::shared_ptr<LoopProxy> overlay,
                                       std::shared_ptr<asio::io_context> loop) {
  using namespace asio::experimental::awaitable_operators;
  auto listener = co_await ipc::new_listener(kChannel);
  if (!listener) {
    WLOG_ERROR("Failed to start whiteboard ipc server: {}", listener.error().message);
    // Nothing would ever feed or end the overlay otherwise.
    post_to_loop(overlay, exit_event());
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(ex);
  auto hold = std::make_shared<const WakeHold>(WakeHold{std::move(loop), waker});
  stop.set_on_push([hold] { hold->waker->wake(); });
  stop.set_on_closed([hold] { hold->waker->wake(); });
  // The coroutine's frame belongs to the loop, so a reference kept here would have the loop keep
  // itself alive.
  hold.reset();
  // Checked before the first accept, so a stop that came before the callbacks were set is seen
  // too.
  while (!stop_due(stop)) {
    auto got = co_await (listener->async_accept(asio::experimental::as_tuple(asio::use_awaitable)) || waker->wait());
    // The waker won; the loop condition decides whether this was a stop.
    if (got.index() == 1) continue;
    auto [ec, socket] = std::move(std::get<0>(got));
    if (ec) {
      WLOG_ERROR("Couldn't get whiteboard client: {}", ec.message());
      continue;
    }
    WLOG_DEBUG("Got new connection");
    asio::co_spawn(ex, handle_connection(ipc::Connection(std::move(socket)), overlay), asio::detached);
  }
  WLOG_INFO("Exiting IPC");
  // The callbacks own the loop through their hold; clearing them releases it.
  stop.set_on_push(nullptr);
  stop.set_on_closed(nullptr);
  waker->close();
}

void ipc_thread_main(StopReceiver stop, std::shared_ptr<LoopProxy> overlay) {
  auto loop = std::make_shared<asio::io_context>(1);
  // Without the stop on completion, run() would go on for as long as a client stayed connected.
  asio::co_spawn(*loop, start_ipc_server(std::move(stop), std::move(overlay), loop),
                 [&](std::exception_ptr) { loop->stop(); });
  loop->run();
  // Connection tasks still waiting are destroyed with the loop and post nothing.
}

StopSender start_ipc_thread(std::shared_ptr<LoopProxy> overlay) {
  channel::Mailbox<std::monostate> stop;
  platform::spawn_detached_thread([rx = std::move(stop.rx), overlay = std::move(overlay)]() mutable {
    ipc_thread_main(std::move(rx), std::move(overlay));
  });
  // The caller has to keep this sender, since closing the channel stops the server.
  return std::move(stop.tx);
}

}  // namespace whiteboard::server
