#include "common/rendezvous/public_ipv6.h"

#include <deque>
#include <exception>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/run_to_completion.h"
#include "net_helpers/stun.h"
#include "wyq_common/log.h"
#include "wyq_common/socket_address.h"
#include "wyq_common/socket_addr.h"
#include "wyq_common/transport/transport.h"
#include "wyq_common/webrtc/ice_servers.h"

namespace common {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::common";
using asio::ip::udp;

struct CacheState {
  std::mutex mu;
  PublicIpv6Cache cache;
  Ipv6DiscoverySettings settings;
};

CacheState& state() {
  static CacheState s;
  return s;
}

Ipv6DiscoverySettings settings_copy() {
  std::lock_guard lock(state().mu);
  return state().settings;
}

std::string addr_text(const udp::endpoint& ep) {
  return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
}

struct Race {
  explicit Race(const asio::any_io_executor& ex) : event(ex) {}
  asio::steady_timer event;
  size_t pending = 0;
  bool finished = false;
  std::optional<std::pair<udp::endpoint, std::string>> winner;
  std::optional<wyq_common::Error> last_error;
  std::deque<asio::cancellation_signal> signals;
};

}  // namespace

const std::vector<std::string>& default_stun_servers() {
  static const std::vector<std::string> servers = wyq_common::webrtc::default_ice_servers();
  return servers;
}

void set_ipv6_discovery_settings(Ipv6DiscoverySettings settings) {
  std::lock_guard lock(state().mu);
  state().settings = std::move(settings);
}

void reset_public_ipv6_cache() {
  std::lock_guard lock(state().mu);
  state().cache = PublicIpv6Cache{};
}

std::optional<udp::endpoint> cached_public_ipv6() {
  std::lock_guard lock(state().mu);
  return state().cache.addr;
}

void store_public_ipv6(udp::endpoint addr) {
  addr.port(0);
  std::lock_guard lock(state().mu);
  state().cache.addr = addr;
}

bool is_global_unicast_v6(const asio::ip::address& addr) {
  if (!addr.is_v6()) return false;
  const auto v6 = addr.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  return (v6.to_bytes()[0] & 0xE0) == 0x20;
}

StunTask::StunTask(const asio::any_io_executor& ex) : event_(ex, std::chrono::steady_clock::time_point::max()) {}

void StunTask::finish() {
  done_ = true;
  event_.cancel();
}

asio::awaitable<void> StunTask::wait() {
  // finish() runs on the query's strand; the wait takes its turn there too.
  co_await asio::co_spawn(event_.get_executor(), wait_in_turn(), asio::use_awaitable);
}

asio::awaitable<void> StunTask::wait_in_turn() {
  while (!done_) {
    std::error_code ec;
    co_await event_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<wyq_common::Result<std::pair<udp::endpoint, std::string>>> stun_query_ipv6(std::string server) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  udp::socket socket(ex);
  socket.open(udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) co_return wyq_common::make_error(ec.message());
  auto found = co_await wyq_common::socket_client::lookup_host(server);
  if (!found) co_return std::unexpected(found.error());
  std::optional<udp::endpoint> target;
  for (const auto& ep : *found) {
    if (ep.address().is_v6() && !ep.address().to_v6().is_v4_mapped()) {
      target = udp::endpoint(ep.address(), ep.port());
      break;
    }
  }
  if (!target) co_return wyq_common::make_error("Failed to resolve STUN ipv6 server address: " + server);
  auto mapped = co_await net_helpers::stun::binding_query(socket, *target);
  if (!mapped) co_return std::unexpected(mapped.error());
  if (!mapped->address().is_v6() || mapped->address().to_v6().is_v4_mapped()) {
    co_return wyq_common::make_error("STUN server returned non-IPv6 address: " +
                                     (mapped->address().is_v4() ? mapped->address().to_string() + ":" +
                                                                      std::to_string(mapped->port())
                                                                : addr_text(*mapped)));
  }
  co_return std::make_pair(*mapped, std::move(server));
}

asio::awaitable<void> stun_ipv6_query() {
  const auto settings = settings_copy();
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  race->pending = settings.stun_servers.size();
  race->event.expires_after(settings.race_limit);
  for (const auto& server : settings.stun_servers) {
    auto& signal = race->signals.emplace_back();
    asio::co_spawn(ex, stun_query_ipv6(server),
                   asio::bind_cancellation_slot(
                       signal.slot(), [race](std::exception_ptr e,
                                             wyq_common::Result<std::pair<udp::endpoint, std::string>> r) {
                         if (race->finished) return;
                         if (!e && r) {
                           race->winner = std::move(*r);
                         } else {
                           race->last_error = e ? wyq_common::Error("STUN query failed") : r.error();
                           if (--race->pending > 0) return;
                         }
                         race->finished = true;
                         race->event.cancel();
                       }));
  }
  if (race->pending > 0) {
    std::error_code ec;
    co_await race->event.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    race->finished = true;
  }
  const bool in_time = race->finished;
  race->finished = true;
  for (auto& s : race->signals) s.emit(asio::cancellation_type::terminal);
  if (!in_time) {
    WLOG_WARN("No STUN server answered for IPv6 within {}ms", settings.race_limit.count());
  } else if (race->winner) {
    store_public_ipv6(race->winner->first);
    auto stored = race->winner->first;
    stored.port(0);
    WLOG_DEBUG("Found public IPv6 address via STUN server {}: {}", race->winner->second, addr_text(stored));
  } else {
    WLOG_ERROR("Failed to get public IPv6 address: {}",
               race->last_error ? race->last_error->what() : std::string("no STUN server configured"));
  }
}

asio::awaitable<StunTaskHandle> get_public_ipv6() {
  udp::endpoint probe_target;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    const auto now = s.settings.now();
    if (s.cache.last_check && now - *s.cache.last_check < std::chrono::seconds(60) && now >= *s.cache.last_check) {
      co_return nullptr;
    }
    s.cache.last_check = now;
    probe_target = s.settings.probe_target;
  }
  auto ex = co_await asio::this_coro::executor;
  {
    std::error_code ec;
    udp::socket probe(ex);
    probe.open(udp::v6(), ec);
    if (!ec) probe.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    if (!ec) probe.connect(probe_target, ec);
    udp::endpoint local;
    if (!ec) local = probe.local_endpoint(ec);
    if (ec) {
      WLOG_WARN("Failed to bind IPv6 socket: {}", ec.message());
    } else if (is_global_unicast_v6(local.address())) {
      local.port(0);
      store_public_ipv6(local);
      WLOG_DEBUG("Found public IPv6 address locally: {}", addr_text(local));
    }
  }
  // The race's queries finish on any thread of a loop run by several; on a strand
  // their handlers, its state and the cancellations it sends them take turns.
  auto strand = asio::make_strand(ex);
  auto task = std::make_shared<StunTask>(strand);
  asio::co_spawn(strand, stun_ipv6_query(), [task](std::exception_ptr) { task->finish(); });
  co_return task;
}

void get_public_ipv6_blocking() {
  try {
    auto ended = channel::run_to_completion([]() -> asio::awaitable<void> {
      auto task = co_await get_public_ipv6();
      if (task) co_await task->wait();
    }());
    if (!ended) WLOG_DEBUG("{}", channel::exception_text(ended.error()));
  } catch (const std::exception& e) {
    WLOG_DEBUG("{}", e.what());
  }
}

}  // namespace common

namespace {

using asio::ip::udp;

// Bound to the cached address (port chosen by the system); nothing on failure.
asio::awaitable<std::pair<common::Ipv6PunchSocket, std::vector<uint8_t>>> bind_to_cached(std::string_view target) {
  const auto addr = common::cached_public_ipv6();
  if (!addr) co_return std::pair<common::Ipv6PunchSocket, std::vector<uint8_t>>{};
  auto socket = std::make_shared<udp::socket>(co_await asio::this_coro::executor);
  std::error_code ec;
  socket->open(udp::v6(), ec);
  if (!ec) socket->bind(udp::endpoint(addr->address(), 0), ec);
  if (ec) {
    WLOG_AT(wyq_common::log::Level::Warn, target, "Failed to create UDP socket for IPv6: {}", ec.message());
    co_return std::pair<common::Ipv6PunchSocket, std::vector<uint8_t>>{};
  }
  const auto local = socket->local_endpoint(ec);
  if (ec) co_return std::pair<common::Ipv6PunchSocket, std::vector<uint8_t>>{};
  auto encoded = wyq_common::AddrMangle::encode(
      wyq_common::to_socket_addr(asio::ip::tcp::endpoint(local.address(), local.port())));
  co_return std::make_pair(std::move(socket), std::move(encoded));
}

}  // namespace

namespace common {

asio::awaitable<std::pair<Ipv6PunchSocket, std::vector<uint8_t>>> bind_ipv6_udp_socket(std::string_view log_target) {
  co_return co_await bind_to_cached(log_target);
}

}  // namespace common
