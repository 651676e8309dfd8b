#pragma once

// The NAT-type test: two TCP connections from one local port to the rendezvous
// server's port and the port below it; the ports the server saw tell whether the
// NAT keeps a port across destinations (ASYMMETRIC) or not (SYMMETRIC).

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>

#include "wyq_common/error.h"
#include "wyq_common/config/servers.h"

namespace common {

inline constexpr uint64_t kNatTestConnectTimeoutMs = wyq_common::config::CONNECT_TIMEOUT_MS;

std::atomic<bool>& NAT_TEST_RUNNING();

// Work the test thread does around the test that lives elsewhere, handed in by the
// caller; unset members are skipped (the IPv6 refresh: this module's own).
struct NatTestHooks {
  std::function<void()> get_public_ipv6_blocking;  // the public IPv6 refresh
  std::function<void()> get_socks_ws;              // asks the service for the proxy settings
  std::function<void(uint64_t seconds)> sleep;     // the retry pause (tests shorten it)
};

// Starts the public IPv6 refresh and the test thread, both detached.
void start_nat_test(NatTestHooks hooks = {});
// The thread body: once per process at a time; retries with growing pauses.
void run_nat_test_thread(const NatTestHooks& hooks = {});
// true: a type was found and stored; false: none could be decided.
asio::awaitable<wyq_common::Result<bool>> test_nat_type(uint64_t timeout_ms = kNatTestConnectTimeoutMs);

// The retry pause after `previous` seconds: previous * 2 + 1, at most 300.
uint64_t next_nat_test_delay(uint64_t previous);

}  // namespace common
