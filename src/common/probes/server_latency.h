#pragma once

// Measures the TCP connect time to every configured rendezvous server; the
// configuration switches to the fastest.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "wyq_common/error.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/stream/stream.h"

namespace common {

inline constexpr uint64_t kLatencyConnectTimeoutMs = wyq_common::config::CONNECT_TIMEOUT_MS;

// How a probe opens its stream; tests put a delay in front of the real one.
using LatencyConnect =
    std::function<asio::awaitable<wyq_common::Result<wyq_common::Stream>>(std::string target, uint64_t timeout_ms)>;
LatencyConnect default_latency_connect();

// Blocking: runs the test on a loop of its own. Callers start it on a thread.
void test_rendezvous_server();
asio::awaitable<void> test_rendezvous_server_async(LatencyConnect connect = default_latency_connect());
asio::awaitable<void> probe_rendezvous_latency(std::string server, LatencyConnect connect = default_latency_connect());

}  // namespace common
