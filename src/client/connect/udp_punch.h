#pragma once

// The UDP side of a direct connection: the NAT test that learns the public port
// of the punching socket, and the punch with the reliable stream on top.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "channel/slot.h"
#include "client/session/session_config.h"
#include "common/rendezvous/punch_udp.h"
#include "wyq_common/error.h"
#include "wyq_common/kcp_stream/kcp_stream.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/wait_clock.h"

namespace client {

using UdpSocket = std::shared_ptr<asio::ip::udp::socket>;

using PortCell = channel::Slot<uint16_t>;  // 0: not learnt

// One-shot stop of a helper task: the sender fires it, or is dropped. The task
// waits on the receiving end, so a stop takes effect at once.
using StopSender = kcp_stream::StopSender;
using StopReceiver = std::shared_ptr<kcp_stream::StopChannel>;
struct StopSignal {
  StopSender sender;
  StopReceiver receiver;
};
StopSignal make_stop_signal(asio::any_io_executor ex);
// True once the sender fired or was dropped (a value sent counts too).
bool stop_requested(const StopReceiver& receiver);

// Learns the socket's public port from the rendezvous server's answers (only
// answers from `server` count: anyone can send a datagram to the socket). Leaves
// the socket non-blocking, as the punch and the reliable stream on it want it.
asio::awaitable<Result<void>> udp_nat_test(asio::ip::udp::endpoint server, UdpSocket socket,
                                           std::shared_ptr<PortCell> port, StopReceiver stop,
                                           wyq_common::WaitClock& clock = wyq_common::steady_wait_clock());

// The resend interval after `ms`: ×1.5 in whole milliseconds, at most 200.
uint64_t next_nat_test_interval(uint64_t ms);

struct PunchedStream {
  wyq_common::Stream stream;
  std::shared_ptr<kcp_stream::Endpoint> endpoint;
};

// `socket` is connected to the peer. `label` is "UDP" or "IPv6". The punch
// schedule, the stream set-up and the stream's timers run on `clock`.
asio::awaitable<Result<PunchedStream>> udp_punch_connect(std::string label, uint64_t timeout_ms, UdpSocket socket,
                                                         common::PunchTimings timings = {},
                                                         wyq_common::WaitClock& clock = wyq_common::steady_wait_clock());

}  // namespace client
