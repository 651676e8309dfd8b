#pragma once

// The controlled side's answers to what a rendezvous server forwards for a remote
// peer: punch hole (UDP, TCP, IPv6, or the relay), local-address requests and
// relay requests. install_request_handlers() hands them to the mediators.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "build_info.h"
#include "incoming/incoming.h"
#include "rendezvous.wyq.h"
#include "rendezvous_mediator/mediator.h"
#include "wyq_common/error.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/socket_address.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/wait_clock.h"

namespace rendezvous_mediator {

inline constexpr uint64_t PUNCH_WINDOW_MS = wyq_common::config::CONNECT_TIMEOUT_MS;
inline constexpr uint64_t PUNCH_PROBE_TIMEOUT_MS = 30;
inline constexpr uint32_t MAX_TCP_PUNCHES = 32;
inline constexpr uint32_t MAX_UDP_PUNCHES = 32;
inline constexpr uint32_t MAX_WEBRTC_ANSWERERS = 16;
// Relay connections being opened at once, and how often a new one may start: a
// request that a datagram brings may be spoofed, so neither may be unbounded.
inline constexpr uint32_t MAX_RELAY_CONNECTS = 16;
inline constexpr uint32_t RELAY_CONNECT_BURST = 16;
inline constexpr std::chrono::milliseconds RELAY_CONNECT_INTERVAL{1000};
inline constexpr std::string_view ANSWER_VERSION = build_info::VERSION;
inline constexpr std::chrono::milliseconds REPEAT_WINDOW{100};

// ---- repeat filter ----

struct LastRequest {
  std::mutex mu;
  std::optional<wyq_common::SocketAddr> peer;
  std::optional<Clock::time_point> at;
};
// Shared by punch-hole and local-address requests.
LastRequest& LAST_PUNCH_REQUEST();
LastRequest& LAST_RELAY_REQUEST();

// True when `peer` is the address of the latest request and that came less than
// 100 ms ago; otherwise this request becomes the latest.
bool is_repeated_request(LastRequest& last, const wyq_common::SocketAddr& peer);
bool is_repeated_request_at(LastRequest& last, const wyq_common::SocketAddr& peer, Clock::time_point now);

// ---- punch admission ----

std::atomic<uint32_t>& TCP_PUNCHES_IN_FLIGHT();
std::atomic<uint32_t>& UDP_PUNCHES_IN_FLIGHT();
std::atomic<uint32_t>& WEBRTC_ANSWERERS_IN_FLIGHT();
// Relay connections from their start until the relay stream is open.
std::atomic<uint32_t>& RELAY_CONNECTS_IN_FLIGHT();

enum class PunchKind { WebRtc, Udp, Tcp, LanListen, Relay };

// One unit of an in-flight count; given back exactly once (release or destruction).
class PunchSlot {
 public:
  // A slot when the count is below `limit`.
  static std::optional<PunchSlot> take(std::atomic<uint32_t>& count, uint32_t limit);
  static std::optional<PunchSlot> take_tcp() { return take(TCP_PUNCHES_IN_FLIGHT(), MAX_TCP_PUNCHES); }
  static std::optional<PunchSlot> take_udp() { return take(UDP_PUNCHES_IN_FLIGHT(), MAX_UDP_PUNCHES); }

  PunchSlot(PunchSlot&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
  PunchSlot& operator=(PunchSlot&& other) noexcept;
  PunchSlot(const PunchSlot&) = delete;
  PunchSlot& operator=(const PunchSlot&) = delete;
  ~PunchSlot() { release(); }
  void release();

 private:
  explicit PunchSlot(std::atomic<uint32_t>* count) : count_(count) {}
  std::atomic<uint32_t>* count_;
};

// The throttled warning for a refused slot of `kind`; `in_flight` is the count seen.
void log_refused_punch(PunchKind kind, uint32_t in_flight);
// The text the warning would carry, or nothing when the throttle holds it back.
std::optional<std::string> refused_punch_text_at(PunchKind kind, uint32_t in_flight, Clock::time_point now);

// The relay server for an answer: the option "relay-server", the federation
// server's relay when one is active, the request's, else the rendezvous host's
// port plus one.
std::string get_relay_server(std::string_view host, std::string_view requested);

// Whether a relay request may name `requested`: any relay when the request came on
// the server's verified channel; else only the relay the configuration names
// (get_relay_server without a request), since a datagram's sender can be forged.
bool relay_named_by_trusted_source(const RendezvousMediator& mediator, std::string_view requested);

// The start of one relay connection, at most RELAY_CONNECT_BURST at once and then
// one per RELAY_CONNECT_INTERVAL; `now` is the caller's clock.
bool relay_connect_due(Clock::time_point now);

// ---- relay hand-over ----

struct RelayHandover {
  std::string relay_server;
  std::string uuid;
  std::vector<uint8_t> socket_addr;  // the peer's mangled address, as received
  bool secure = true;
  bool punch_fallback = false;       // this device chose the relay
  std::string answer;                // WebRTC answer, empty when none
  std::vector<uint8_t> socket_addr_v6;
  incoming::ControlData control;
};

// RelayResponse to the rendezvous server on a fresh connection (kept open), then
// the relay connection until the relayed session ends.
asio::awaitable<wyq_common::Result<void>> create_relay(RendezvousMediator mediator,
                                                       incoming::ConnectionHostPtr conn_host, RelayHandover handover);

// Why a rendezvous key exchange left the stream unsecured; nothing when it succeeded.
std::optional<std::string> key_exchange_failure(const wyq_common::Result<bool>& exchanged);

// A version-4 UUID in text form.
std::string new_uuid_text();

// ---- handlers (RequestHandlers signatures) ----

asio::awaitable<wyq_common::Result<void>> handle_punch_hole(RendezvousMediator mediator,
                                                            incoming::ConnectionHostPtr conn_host,
                                                            rendezvous::PunchHole request);
asio::awaitable<wyq_common::Result<void>> handle_fetch_local_addr(RendezvousMediator mediator,
                                                                  incoming::ConnectionHostPtr conn_host,
                                                                  rendezvous::FetchLocalAddr request);
asio::awaitable<wyq_common::Result<void>> handle_request_relay(RendezvousMediator mediator,
                                                               incoming::ConnectionHostPtr conn_host,
                                                               rendezvous::RequestRelay request);

// UUID_MISMATCH: the federation decides; outside a federation the device registers
// again under a new identity.
asio::awaitable<wyq_common::Result<void>> handle_register_refused(const RendezvousMediator& record,
                                                                  ServerChannel& channel);

// Sets punch_hole, request_relay, fetch_local_addr and ice_candidate of the
// request handlers, keeping the others.
void install_request_handlers();

// ---- TCP hole punch ----

// Lengths of the punch, shortened by tests.
struct PunchTiming {
  uint64_t window_ms = PUNCH_WINDOW_MS;      // rendezvous connect, listen and connect phase
  uint64_t probe_timeout_ms = PUNCH_PROBE_TIMEOUT_MS;
  float first_pause_s = 0.15F;
  float pause_growth = 1.5F;
  float pause_cap_s = 2.0F;
  uint64_t extra_connect_ms = 3000;
  float accept_error_pause_s = 1.0F;
};
void set_punch_timing(PunchTiming timing);
PunchTiming punch_timing();

// Whether an accepted connection comes from the punched peer (same IP address).
bool is_punched_peer(const asio::ip::tcp::endpoint& accepted, const asio::ip::tcp::endpoint& peer);

asio::awaitable<wyq_common::Result<void>> punch_tcp_hole(std::string host, asio::ip::tcp::endpoint peer,
                                                         rendezvous::RendezvousMessage answer,
                                                         std::optional<PunchSlot> slot,
                                                         incoming::ConnectionHostPtr conn_host,
                                                         incoming::ControlData control);

// Outgoing attempts from `local` to the peer until the deadline.
asio::awaitable<std::optional<wyq_common::FramedStream>> punch_tcp_until(Clock::time_point deadline,
                                                                         asio::ip::tcp::endpoint peer,
                                                                         asio::ip::tcp::endpoint local);

// ---- local-address requests ----

// Whether `addr` lies in the subnet of one of this device's interfaces (loopback included).
bool is_local_subnet_address(const asio::ip::address& addr);

// ---- punched UDP session ----

using UdpSocketPtr = std::shared_ptr<asio::ip::udp::socket>;

inline constexpr uint64_t KCP_ACCEPT_TIMEOUT_MS = wyq_common::config::CONNECT_TIMEOUT_MS;

// Aims the socket at `target`, runs the probe exchange, accepts the reliable-UDP
// stream and hands it to the server; the slot is given back once accepted.
asio::awaitable<wyq_common::Result<void>> udp_punch_kcp(incoming::ControlData control, asio::ip::udp::endpoint target,
                                                        asio::ip::udp::endpoint conn_addr, UdpSocketPtr socket,
                                                        incoming::ConnectionHostPtr conn_host,
                                                        std::optional<PunchSlot> slot);
// The same as a task body: an error is logged at Debug.
asio::awaitable<void> run_udp_punch_task(incoming::ControlData control, asio::ip::udp::endpoint target,
                                         asio::ip::udp::endpoint conn_addr, UdpSocketPtr socket,
                                         incoming::ConnectionHostPtr conn_host, std::optional<PunchSlot> slot);

// What an IPv6 punch needs of its request.
struct Ipv6PunchRequest {
  std::vector<uint8_t> socket_addr_v6;  // the peer's, mangled
  incoming::ControlData control;
};
// Starts the IPv6 punch in a task of its own and returns at once with the encoded
// own IPv6 address (empty when none). Without a slot it refuses with its own warning.
asio::awaitable<std::vector<uint8_t>> bind_ipv6_punch_socket(Ipv6PunchRequest request,
                                                             incoming::ConnectionHostPtr conn_host,
                                                             std::optional<PunchSlot> slot);

// Sends `bytes` twice more, 10 to 29 ms apart on `clock`; send errors are ignored.
asio::awaitable<void> resend_datagram(UdpSocketPtr socket, std::vector<uint8_t> bytes, asio::ip::udp::endpoint to,
                                      wyq_common::WaitClock& clock = wyq_common::steady_wait_clock());

}  // namespace rendezvous_mediator
