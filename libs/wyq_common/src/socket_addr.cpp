#include "wyq_common/socket_addr.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/thread.h"
#include "wyq_common/timeout.h"

namespace wyq_common::socket_client {

using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

namespace {

constexpr uint64_t kResolveLimitMs = 1000;
constexpr uint64_t kProbeLimitMs = 1000;

std::unexpected<Error> io_error(const std::error_code& ec) { return make_error(ec.message()); }

// getaddrinfo cannot be abandoned, and the resolver service of a loop joins its
// worker thread when the loop is destroyed, so a hanging look-up (an unreachable
// name server waits 5 s a try) would hold the end of whatever owns the loop. Each
// look-up therefore runs on a detached thread of its own. The caller waits on a
// timer that the answer or its own cancellation ends; once the caller is gone the
// thread only drops its answer.
struct LookupShared {
  std::mutex mu;
  std::optional<Result<Endpoints>> answer;
  bool abandoned = false;  // the waiting side has ended: its loop may be gone
  // The waiting side's executor, dropped under the lock by whichever side is last
  // while the loop still stands: a strand's executor reaches its loop's strand
  // service when it is destroyed, so the thread must not hold one past the loop.
  std::optional<asio::any_io_executor> ex;
};

Result<Endpoints> resolve_blocking(const std::string& host, const std::string& port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  std::error_code ec;
  // No AI_ADDRCONFIG: the IPv6 mapping needs AAAA answers whatever the host has configured.
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return io_error(ec);
  Endpoints all;
  for (const auto& entry : results) all.push_back(entry.endpoint());
  return all;
}

void start_lookup(std::shared_ptr<LookupShared> shared, asio::any_io_executor ex,
                  std::weak_ptr<asio::steady_timer> wake, std::string host, std::string port) {
  {
    std::lock_guard lock(shared->mu);
    shared->ex.emplace(std::move(ex));
  }
  platform::spawn_detached_thread([shared = std::move(shared), wake = std::move(wake), host = std::move(host),
                                   port = std::move(port)] {
    auto answer = resolve_blocking(host, port);
    std::lock_guard lock(shared->mu);
    shared->answer.emplace(std::move(answer));
    // Posted under the lock: the waiting side marks itself gone under the same lock,
    // before its loop can be destroyed.
    if (shared->abandoned) return;
    asio::post(*shared->ex, [wake] {
      if (auto t = wake.lock()) t->expires_at(std::chrono::steady_clock::time_point::min());
    });
    shared->ex.reset();
  });
}

asio::awaitable<Result<tcp::endpoint>> probe_connect(std::string target) {
  auto answer = co_await lookup_host(std::move(target));
  if (!answer) co_return std::unexpected(answer.error());
  auto ex = co_await asio::this_coro::executor;
  std::error_code last = asio::error::host_not_found;
  for (const auto& ep : *answer) {
    tcp::socket socket(ex);
    std::error_code ec;
    co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return io_error(ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto peer = socket.remote_endpoint(ec);
    socket.close();
    if (ec) co_return io_error(ec);
    co_return peer;
  }
  co_return io_error(last);
}

}  // namespace

std::string wildcard_dns_host(const asio::ip::address_v4& v4) {
  return v4.to_string() + "." + std::string(kWildcardDnsDomain);
}

Result<tcp::endpoint> first_ipv6(const Endpoints& answer, uint16_t port) {
  for (const auto& ep : answer)
    if (ep.address().is_v6()) return tcp::endpoint(ep.address(), port);
  return make_error("Failed to get ipv6 from " + std::string(kWildcardDnsDomain));
}

Result<std::pair<std::string, std::string>> split_host_port(std::string_view target) {
  std::string_view host;
  std::string_view port;
  if (target.starts_with('[')) {
    const auto close = target.find(']');
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':')
      return make_error("invalid socket address");
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return make_error("invalid socket address");
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  if (host.empty()) return make_error("invalid socket address");
  uint32_t value = 0;
  if (port.empty() || port.size() > 5) return make_error("invalid port value");
  for (char c : port) {
    if (c < '0' || c > '9') return make_error("invalid port value");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return make_error("invalid port value");
  return std::pair{std::string(host), std::string(port)};
}

asio::awaitable<Result<Endpoints>> lookup_host(std::string target) {
  auto parts = split_host_port(target);
  if (!parts) co_return std::unexpected(parts.error());
  // An address literal needs no resolver: the resolver's one worker thread may be
  // stuck on a slow name look-up of another task.
  std::error_code literal_ec;
  const auto literal = asio::ip::make_address(parts->first, literal_ec);
  if (!literal_ec) {
    unsigned port = 0;
    const auto& p = parts->second;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec == std::errc() && end == p.data() + p.size() && port <= 65535) {
      co_return Endpoints{tcp::endpoint(literal, static_cast<uint16_t>(port))};
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<LookupShared>();
  auto wake = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
  // Also runs when the loop is destroyed with this frame still waiting.
  struct Leave {
    LookupShared& shared;
    ~Leave() {
      std::lock_guard lock(shared.mu);
      shared.abandoned = true;
      shared.ex.reset();
    }
  } leave{*shared};
  start_lookup(shared, ex, wake, std::move(parts->first), std::move(parts->second));
  while (true) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->answer) co_return std::move(*shared->answer);
    }
    std::error_code ec;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) {
      std::lock_guard lock(shared->mu);
      if (shared->answer) co_return std::move(*shared->answer);
      co_return io_error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<Result<tcp::endpoint>> query_ipv6_via_dns(tcp::endpoint v4) {
  if (!v4.address().is_v4()) co_return make_error(fmt::format("Not an IPv4 address: {}", v4.address().to_string()));
  auto answer = co_await lookup_host(wildcard_dns_host(v4.address().to_v4()) + ":" + std::to_string(v4.port()));
  if (!answer) co_return std::unexpected(answer.error());
  co_return first_ipv6(*answer, v4.port());
}

asio::awaitable<Result<tcp::endpoint>> resolve_ipv6_via_dns(tcp::endpoint v4) {
  co_return co_await query_ipv6_via_dns(v4);
}

asio::awaitable<Result<UdpFor>> new_udp_for(std::string target) {
  auto answer = co_await timeout(kResolveLimitMs, lookup_host(target));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->empty()) co_return make_error(fmt::format("Failed to look up host for {}", target));
  const auto& first = answer->front();
  asio::ip::udp::endpoint remote(first.address(), first.port());
  auto socket = std::make_shared<asio::ip::udp::socket>(co_await asio::this_coro::executor);
  std::error_code ec;
  socket->open(remote.protocol(), ec);
  if (!ec) socket->bind(asio::ip::udp::endpoint(remote.protocol(), 0), ec);
  if (ec) co_return io_error(ec);
  co_return UdpFor{std::move(socket), remote};
}

asio::awaitable<Result<tcp::endpoint>> probe_target_addr(std::string target) {
  auto probed = co_await timeout(kProbeLimitMs, probe_connect(target));
  if (probed) co_return *probed;
  auto answer = co_await lookup_host(target);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->empty()) co_return make_error(fmt::format("Failed to look up host for {}", target));
  co_return answer->front();
}

}  // namespace wyq_common::socket_client
