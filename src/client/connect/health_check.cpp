#include "client/connect/health_check.h"

#include <memory>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "channel/mailbox.h"
#include "channel/paced_interval.h"
#include "common/rendezvous/rendezvous_recv.h"
#include "common/rendezvous/secure_tcp.h"
#include "rendezvous.wyq.h"
#include "wyq_common/log.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/socket_helpers.h"
#include "wyq_common/timeout.h"

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";
constexpr uint64_t kHcConnectTimeoutMs = 18000;

}  // namespace

// The handle is the only sender of a mailbox that carries nothing: the receiver
// learns when the last copy of the handle is gone, and the wake-up, run on the
// thread that drops it, cancels the task's timer on the task's own executor.
struct HcReceiver::State {
  explicit State(asio::any_io_executor executor) : wake(std::move(executor)) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;
  channel::MailboxReceiver<std::monostate> handles;
};

asio::awaitable<void> HcReceiver::closed() {
  while (!state_->handles.closed()) {
    co_await state_->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (state_->handles.closed()) break;
    // Cancelled because a frame or a tick came first.
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
  }
}

std::pair<HcHandle, HcReceiver> hc_channel(asio::any_io_executor executor) {
  auto state = std::make_shared<HcReceiver::State>(executor);
  // Weak: the mailbox's wake-up must not keep the task's state alive.
  state->handles.set_on_closed([executor, weak = std::weak_ptr<HcReceiver::State>(state)] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) s->wake.cancel();
    });
  });
  HcHandle handle = std::make_shared<channel::MailboxSender<std::monostate>>(state->handles.sender());
  return {std::move(handle), HcReceiver(std::move(state))};
}

std::string hc_address(std::string_view rendezvous_server) {
  return common::with_default_port(rendezvous_server, wyq_common::config::RENDEZVOUS_PORT);
}

asio::awaitable<Result<void>> hc_connection(std::string rendezvous_server, std::string token, HcReceiver receiver,
                                            HcTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  using Steady = std::chrono::steady_clock;

  auto stream = co_await wyq_common::socket_client::connect_tcp(hc_address(rendezvous_server), kHcConnectTimeoutMs);
  if (!stream) co_return std::unexpected(stream.error());
  const std::string key = co_await common::get_rendezvous_key(false);
  if (auto secured = co_await common::secure_tcp(*stream, key); !secured) co_return std::unexpected(secured.error());
  {
    rendezvous::RendezvousMessage msg;
    msg.mut_hc().token = std::move(token);
    if (auto sent = co_await stream->send(msg); !sent) co_return std::unexpected(sent.error());
  }

  int64_t limit_ms = timing.base_limit_ms;
  auto last_receipt = timing.now();
  // The first tick comes at once; a late tick is not followed by a burst of catch-up ticks.
  auto ticks = channel::PacedInterval<Steady>::starting_now(timing.tick);
  while (true) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(ticks.next_due() - Steady::now());
    const uint64_t wait_ms = wait.count() > 0 ? static_cast<uint64_t>(wait.count()) : 0;
    auto event = co_await (receiver.closed() || wyq_common::timeout(wait_ms, common::next_frame(*stream)));
    if (event.index() == 0) {
      WLOG_DEBUG("HC connection is closed as controlling connection exits");
      co_return Result<void>{};
    }
    auto& got = std::get<1>(event);
    if (!got) {
      if (!ticks.poll()) continue;
      const auto silent =
          std::chrono::duration_cast<std::chrono::milliseconds>(timing.now() - last_receipt).count();
      if (silent > limit_ms + limit_ms / 2) co_return make_error("HC connection is timeout");
      continue;
    }
    const wyq_common::NextItem& item = *got;
    if (!item) co_return make_error("Rendezvous connection is reset by the peer");
    if (!*item) co_return make_error(item->error().message);
    last_receipt = timing.now();
    auto msg = rendezvous::RendezvousMessage::parse_from_bytes(**item);
    if (!msg) co_return make_error(msg.error().message());
    if (msg->has_register_pk_response() && msg->register_pk_response().keep_alive > 0) {
      limit_ms = static_cast<int64_t>(msg->register_pk_response().keep_alive) * 1000;
      WLOG_INFO("keep_alive: {}ms", limit_ms);
    }
  }
}

std::optional<HcHandle> spawn_hc_connection(asio::any_io_executor executor, std::string rendezvous_server,
                                            std::string token, int32_t feedback) {
  if (feedback == 0 || rendezvous_server.empty() || token.empty()) return std::nullopt;
  auto [handle, receiver] = hc_channel(executor);
  asio::co_spawn(
      executor,
      [](std::string server, std::string token, HcReceiver receiver) -> asio::awaitable<void> {
        // Named, not the default argument: g++ 12 destroys a brace-initialised
        // temporary inside a co_await twice.
        HcTiming timing;
        auto ended = co_await hc_connection(std::move(server), std::move(token), std::move(receiver), std::move(timing));
        if (!ended) WLOG_DEBUG("{}", ended.error().message);
      }(std::move(rendezvous_server), std::move(token), std::move(receiver)),
      asio::detached);
  return handle;
}

}  // namespace client
