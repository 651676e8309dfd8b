// The per-server mediator task and the registration cycles that run them.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/slot.h"
#include "platform/install_service.h"
#include "rendezvous_mediator/mediator.h"
#include "wyq_common/config/config.h"
#include "wyq_common/in_turn.h"
#include "wyq_common/log.h"

namespace rendezvous_mediator {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::rendezvous_mediator";

using wyq_common::config::Config;

asio::awaitable<void> pause_ms(uint64_t ms) {
  if (ms == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// Cycles in a row, per server text, whose host name did not resolve.
using UnresolvedStreaks = std::map<std::string, uint32_t>;
channel::Slot<UnresolvedStreaks>& UNRESOLVED_STREAKS() {
  static channel::Slot<UnresolvedStreaks> s;
  return s;
}
uint32_t note_unresolved_host(const std::string& server_text, bool unresolved) {
  return UNRESOLVED_STREAKS().with([&](UnresolvedStreaks& by_server) -> uint32_t {
    if (!unresolved) {
      by_server.erase(server_text);
      return 0;
    }
    return ++by_server[server_text];
  });
}

}  // namespace

bool is_quick_retry_error(std::string_view text) {
  // The server reset the connection, or its host name did not resolve (now or for the moment).
  for (std::string_view marker : {"Connection reset by peer", "Host not found", "Name or service not known"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool is_unresolved_host_error(std::string_view text) {
  for (std::string_view marker : {"Host not found", "Name or service not known"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

uint64_t unresolved_host_wait_ms(const LoopSettings& settings, uint32_t streak) {
  uint64_t wait = settings.quick_retry_wait_ms;
  for (uint32_t i = 1; i < streak && wait < settings.unresolved_retry_limit_ms; ++i) wait *= 2;
  return std::min(wait, std::max(settings.unresolved_retry_limit_ms, settings.quick_retry_wait_ms));
}

asio::awaitable<void> run_server_task(incoming::ConnectionHostPtr conn_host, std::string server_text,
                                      std::shared_ptr<RetryWait> retry_wait, LoopSettings settings) {
  WLOG_INFO("start rendezvous mediator of {}", server_text);
  const bool tcp = Config::is_proxy_configured() || Config::get_option("allow-websocket") == "Y" ||
                   Config::get_option("disable-udp") == "Y";
  wyq_common::Result<void> r;
  try {
    // Two statements: g++ 12 evaluates both arms of a conditional holding co_await.
    if (tcp) {
      r = co_await RendezvousMediator::start_tcp(conn_host, server_text, settings);
    } else {
      r = co_await RendezvousMediator::start_udp(conn_host, server_text, settings);
    }
  } catch (const std::exception& e) {
    r = wyq_common::make_error(e.what());
  }
  const std::string text = r ? std::string() : "rendezvous mediator error: " + r.error().message;
  const uint32_t unresolved = note_unresolved_host(server_text, !r && is_unresolved_host_error(text));
  if (!r) {
    if (is_quick_retry_error(text)) {
      retry_wait->set(unresolved ? unresolved_host_wait_ms(settings, unresolved) : settings.quick_retry_wait_ms);
    }
    // A host that never resolves (the built-in one, offline) is said once, not every few seconds.
    if (unresolved <= 1) {
      WLOG_ERROR("{}", text);
    } else {
      WLOG_DEBUG("{}", text);
    }
    if (unresolved == 1) {
      WLOG_WARN("The rendezvous host of {} does not resolve: retrying with pauses growing up to {} s", server_text,
                settings.unresolved_retry_limit_ms / 1000);
    }
  }
  MEDIATORS_STOP().exchange(true);
}

asio::awaitable<void> run_registration_cycles(incoming::ConnectionHostPtr conn_host, LoopSettings settings,
                                              std::optional<uint64_t> max_cycles) {
  auto ex = co_await asio::this_coro::executor;
  LAST_PK_REGISTRATION().set(std::nullopt);
  for (uint64_t cycle = 0; !max_cycles || cycle < *max_cycles; ++cycle) {
    auto retry_wait = std::make_shared<RetryWait>(settings.retry_wait_ms);
    const auto started = Clock::now();
    UUID_MISMATCH_HOST().set({});
    if (Config::get_option("stop-service") == "Y" || platform::is_installing_service()) {
      // While the service is stopped every connected peer hears so, once a cycle.
      if (settings.on_service_stopped) settings.on_service_stopped();
    } else {
      const auto servers = Config::get_rendezvous_servers();
      MEDIATORS_STOP().exchange(false);
      RESTART_REQUESTED().exchange(false);
      if (!servers.empty()) {
        using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
        auto done = std::make_shared<Done>(ex, servers.size());
        for (const auto& s : servers) {
          asio::co_spawn(wyq_common::own_strand(ex), run_server_task(conn_host, s, retry_wait, settings),
                         [done](std::exception_ptr) { done->try_send(asio::error_code{}, 0); });
        }
        for (size_t i = 0; i < servers.size(); ++i) co_await done->async_receive(asio::use_awaitable);
      }
    }
    Config::reset_server_latencies();
    if (max_cycles && cycle + 1 == *max_cycles) break;
    if (RESTART_REQUESTED().load()) {
      co_await pause_ms(settings.restart_pause_ms);
    } else {
      const auto elapsed = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
      const uint64_t retry_ms = retry_wait->get();
      const uint64_t wait = elapsed < retry_ms ? retry_ms - elapsed : 0;
      const uint64_t unit = std::max<uint64_t>(1, settings.pause_granularity_ms);
      co_await pause_ms(wait / unit * unit);
    }
  }
}

}  // namespace rendezvous_mediator
