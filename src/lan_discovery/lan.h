#pragma once

// Answers "ping" queries of controlling sides on the local network with this
// device's identity. Only answers; it never queries.

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net_helpers/interfaces.h"
#include "wyq_common/error.h"

namespace lan {

inline constexpr uint16_t kDiscoveryPort = 21119;
inline constexpr size_t kRecvBufferSize = 2048;
// Answers per second to one sender address; a flood of pings gets no more.
inline constexpr uint32_t kMaxAnswersPerSecond = 3;
// Senders remembered at once by the answer limit.
inline constexpr size_t kMaxTrackedSenders = 1024;

// The asker's id when the datagram is a PeerDiscovery with cmd exactly "ping".
std::optional<std::string> parse_ping(std::span<const uint8_t> datagram);

// ASCII-lower-cased host name; "localhost" (and an unreadable name) become "unknown".
std::string normalize_hostname(std::optional<std::string> raw);
// The operating system's host name, normalised.
std::string host_name();

// At most kMaxAnswersPerSecond answers per sender in any one-second window.
class AnswerLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  bool allow(const asio::ip::address& sender, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    uint32_t count = 0;
  };
  std::map<asio::ip::address, Window> windows_;
};

struct ListenerParams {
  asio::ip::udp::endpoint bind{asio::ip::address_v4::any(), kDiscoveryPort};
  // Asked after every datagram and every receive time-out; the listener returns
  // success once it says true. Absent: runs for ever.
  std::function<bool()> stop;
  // Called once with the bound address, before the first receive.
  std::function<void(const asio::ip::udp::endpoint&)> on_started;
  std::function<std::vector<net_helpers::Interface>()> interfaces = net_helpers::list_interfaces;
  std::function<std::string()> hostname = host_name;
  // The active desktop user; absent: platform::active_username().
  std::function<std::string()> username;
  std::chrono::milliseconds recv_timeout{1000};
};

// Binds the UDP socket and answers queries until a fatal error (returned) or `stop`.
// While "enable-lan-discovery" is "N" the socket is closed; it is bound again at
// the same address when the option allows discovery once more.
wyq_common::Result<void> listen(ListenerParams params);

// The listener of the server process: 0.0.0.0:21119, for the life of the process.
wyq_common::Result<void> start_listening();

}  // namespace lan
