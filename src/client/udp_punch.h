#pragma once

// The UDP side of a direct connection: the NAT test that learns the public port
// of the punching socket, and the punch with the reliable stream on top.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "client/session_config.h"
#include "wyq_common/error.h"
#include "wyq_common/kcp_stream.h"
#include "wyq_common/stream.h"

namespace client {

using UdpSocket = std::shared_ptr<asio::ip::udp::socket>;

struct PortCell {
  std::mutex mu;
  uint16_t port = 0;  // 0: not learnt
};

// Fired or dropped by the caller when the test is no longer needed.
struct StopSignal {
  std::shared_ptr<bool> token = std::make_shared<bool>(false);
};

// Learns the socket's public port from the rendezvous server's answers (only
// answers from `server` count).
asio::awaitable<Result<void>> udp_nat_test(asio::ip::udp::endpoint server, UdpSocket socket,
                                           std::shared_ptr<PortCell> port, std::weak_ptr<bool> stop);

struct PunchedStream {
  wyq_common::Stream stream;
  std::shared_ptr<kcp_stream::Endpoint> endpoint;
};

// `socket` is connected to the peer. `label` is "UDP" or "IPv6".
asio::awaitable<Result<PunchedStream>> udp_punch_connect(std::string label, uint64_t timeout_ms, UdpSocket socket);

}  // namespace client
