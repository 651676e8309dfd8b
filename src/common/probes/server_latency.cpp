#include "common/probes/server_latency.h"

#include "wyq_common/config/servers.h"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "channel/run_to_completion.h"
#include "wyq_common/config/config.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/socket_helpers.h"

namespace common {

namespace {
constexpr int32_t kDefaultRendezvousPort = wyq_common::config::RENDEZVOUS_PORT;
}  // namespace

LatencyConnect default_latency_connect() {
  return [](std::string target, uint64_t timeout_ms) {
    return wyq_common::socket_client::connect_tcp_any(std::move(target), timeout_ms);
  };
}

asio::awaitable<void> probe_rendezvous_latency(std::string server, LatencyConnect connect) {
  const auto start = std::chrono::steady_clock::now();
  const std::string target = ::common::with_default_port(server, kDefaultRendezvousPort);
  int64_t latency = -1;
  {
    auto stream = co_await connect(target, kLatencyConnectTimeoutMs);
    if (stream) {
      const auto took = std::chrono::steady_clock::now() - start;
      latency = took.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    }
  }  // the stream closes at once
  wyq_common::config::Config::update_latency(server, latency);
}

asio::awaitable<void> test_rendezvous_server_async(LatencyConnect connect) {
  const auto servers = wyq_common::config::Config::get_rendezvous_servers();
  if (servers.size() < 2) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Concurrent probes; the count of those still running wakes the waiter at zero.
  auto pending = std::make_shared<size_t>(servers.size());
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  for (const auto& server : servers) {
    asio::co_spawn(ex, probe_rendezvous_latency(server, connect), [pending, done](std::exception_ptr) {
      if (--*pending == 0) done->cancel();
    });
  }
  std::error_code ec;
  while (*pending > 0) co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  wyq_common::config::Config::reset_server_latencies();
}

void test_rendezvous_server() {
  (void)channel::run_to_completion(test_rendezvous_server_async());
}

}  // namespace common
