// The NAT-type test and its thread.

#include "common/probes/nat_type.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "channel/run_to_completion.h"
#include "common/rendezvous/public_ipv6.h"
#include "common/rendezvous/rendezvous_recv.h"
#include "common/servers/servers.h"
#include "platform/thread.h"
#include "rendezvous.wyq.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/socket_client/socket_client.h"

namespace common {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::common";

using wyq_common::Result;
using wyq_common::config::Config;

}  // namespace

std::atomic<bool>& NAT_TEST_RUNNING() {
  static std::atomic<bool> v{false};
  return v;
}

uint64_t next_nat_test_delay(uint64_t previous) { return std::min<uint64_t>(previous * 2 + 1, 300); }

asio::awaitable<Result<bool>> test_nat_type(uint64_t timeout_ms) {
  WLOG_INFO("Testing nat ...");
  const auto start = std::chrono::steady_clock::now();
  const std::string server1 = Config::get_rendezvous_server();
  const std::string server2 = increase_port(server1, -1);
  rendezvous::RendezvousMessage request;
  request.mut_test_nat_request().serial = Config::get_serial();
  std::optional<wyq_common::TcpEndpoint> local;
  int32_t ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const std::string& target = i == 0 ? server1 : server2;
    auto framed = co_await wyq_common::socket_client::connect_tcp_from(target, local, timeout_ms);
    if (!framed) co_return std::unexpected(framed.error());
    wyq_common::Stream stream(std::move(*framed));
    if (i == 0) {
      local = stream.local_addr();
      if (local) Config::set_option("local-ip-addr", local->address().to_string());
    }
    if (auto sent = co_await stream.send(request); !sent) co_return std::unexpected(sent.error());
    auto answer = co_await recv_rendezvous_message_timeout(stream, timeout_ms);
    if (!answer) break;
    if (answer->has_test_nat_response()) {
      ports[i] = answer->test_nat_response().port;
      WLOG_DEBUG("Got nat response from {}: port={}", target, ports[i]);
    }
  }
  if (ports[0] > 0 && ports[1] > 0) {
    const bool same = ports[0] == ports[1];
    Config::set_nat_type(same ? 1 : 2);
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    WLOG_INFO("Tested nat type: {} in {:.3}ms", same ? "ASYMMETRIC" : "SYMMETRIC", ms);
    co_return true;
  }
  co_return false;
}

void run_nat_test_thread(const NatTestHooks& h) {
  if (NAT_TEST_RUNNING().exchange(true)) return;
  if (h.get_socks_ws) h.get_socks_ws();
  if (Config::get_socks() || Config::get_option("allow-websocket") == "Y") {
    Config::set_nat_type(2);
    NAT_TEST_RUNNING().exchange(false);
    return;
  }
  uint64_t delay = 0;
  while (true) {
    auto r = channel::run_to_completion(test_nat_type());
    if (r && !*r) WLOG_ERROR("test nat: {}", r->error().message);
    if (r && *r && **r) break;
    if (Config::get_nat_type() != 0) break;
    delay = next_nat_test_delay(delay);
    if (h.sleep) {
      h.sleep(delay);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(delay));
    }
  }
  NAT_TEST_RUNNING().exchange(false);
}

void start_nat_test(NatTestHooks hooks) {
  // The public IPv6 refresh runs beside the test unless a test replaced it.
  auto v6 = hooks.get_public_ipv6_blocking;
  if (!v6) v6 = [] { get_public_ipv6_blocking(); };
  platform::spawn_detached_thread(std::move(v6));
  platform::spawn_detached_thread([hooks = std::move(hooks)] { run_nat_test_thread(hooks); });
}

}  // namespace common
