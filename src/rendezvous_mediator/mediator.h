#pragma once

// The rendezvous client of the controlled side: one mediator per configured
// rendezvous server registers the device (over UDP, or over a secured TCP or
// WebSocket stream), keeps the registration alive and hands the server's
// requests to tasks of their own. A supervisor runs the mediators in cycles.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "channel/slot.h"
#include "incoming/connection_host.h"
#include "ipc/network_options.h"
#include "rendezvous.wyq.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/error.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/udp/udp.h"

namespace rendezvous_mediator {

using Clock = std::chrono::steady_clock;

inline constexpr int32_t DEFAULT_RENDEZVOUS_PORT = wyq_common::config::RENDEZVOUS_PORT;
inline constexpr uint64_t SERVER_CONNECT_TIMEOUT_MS = wyq_common::config::CONNECT_TIMEOUT_MS;
inline constexpr int32_t DEFAULT_KEEP_ALIVE_MS = 60000;
inline constexpr int64_t REGISTER_INTERVAL_MS = 15000;

// Every interval of the loops and the supervisor; the defaults are the protocol's,
// tests shorten them.
struct LoopSettings {
  int64_t tick_ms = 1000;                     // the loops' tick period; ticks at least 0.9 of it apart
  int64_t register_timeout_ms = 3000;         // first wait for an answer, and its growth step
  int64_t register_timeout_limit_ms = 30000;  // the wait grows only while below this
  int64_t register_interval_ms = REGISTER_INTERVAL_MS;
  int64_t rebind_interval_ms = 60000;
  int64_t deployment_pause_ms = 30000;
  int32_t default_keep_alive_ms = DEFAULT_KEEP_ALIVE_MS;
  uint64_t connect_timeout_ms = SERVER_CONNECT_TIMEOUT_MS;
  uint64_t key_exchange_timeout_ms = wyq_common::config::CONNECT_TIMEOUT_MS;
  // The supervisor's pause: a cycle lasts at least this long (shortened on quick-retry errors).
  uint64_t retry_wait_ms = wyq_common::config::CONNECT_TIMEOUT_MS;
  uint64_t quick_retry_wait_ms = 3000;
  // A host name that keeps failing to resolve is retried less and less often, up to this.
  uint64_t unresolved_retry_limit_ms = 60000;
  uint64_t restart_pause_ms = 33;
  uint64_t pause_granularity_ms = 1000;  // the pause is truncated to whole units of this
  // Called by the TCP loop when a re-registration fell due and the confirmed key made
  // it unneeded (a test counts these instead of waiting out the interval).
  std::function<void()> on_confirmed_registration_skipped;
  // What a cycle does while the service is stopped (the server tells its connected
  // peers); empty: nothing.
  std::function<void()> on_service_stopped;
};

// ---- the mediator record ----

// Where a mediator's server is: UDP target, the TCP stream's local address, or a
// host text (through a proxy).
using ServerAddr = std::variant<std::monostate, asio::ip::udp::endpoint, asio::ip::tcp::endpoint, std::string>;
std::string to_string(const ServerAddr& addr);

struct RendezvousMediator {
  ServerAddr server_addr;
  std::string host;        // the server text with its port
  std::string host_label;  // host_label_of(host): key-confirmation name of this server
  // The server's messages come on a channel its key exchange verified (a secured
  // stream); a datagram's sender can be forged.
  bool verified_channel = false;
  int32_t keep_alive_ms = DEFAULT_KEEP_ALIVE_MS;

  // Loops (they run until MEDIATORS_STOP or a failure). `settings` is for tests.
  static asio::awaitable<wyq_common::Result<void>> start_udp(incoming::ConnectionHostPtr conn_host,
                                                             std::string server_text, LoopSettings settings = {});
  static asio::awaitable<wyq_common::Result<void>> start_tcp(incoming::ConnectionHostPtr conn_host,
                                                             std::string server_text, LoopSettings settings = {});
};

// ---- the UDP socket of the registration loop ----

using UdpTarget = wyq_common::udp::TargetAddr;

struct Datagram {
  std::vector<uint8_t> bytes;
  UdpTarget from;
};

struct UdpRecv {
  enum class Kind { Datagram, Idle, Ended, Failed };
  Kind kind = Kind::Idle;
  Datagram datagram;  // Kind::Datagram
  std::string error;  // Kind::Failed
};

// What the UDP loop needs of its socket: one RendezvousMessage per datagram.
class RendezvousSocket {
 public:
  virtual ~RendezvousSocket() = default;
  virtual asio::awaitable<wyq_common::Result<void>> send_to(std::vector<uint8_t> bytes, const UdpTarget& to) = 0;
  // The next datagram, Idle when none came within `ms`, Ended when the socket can
  // deliver no more.
  virtual asio::awaitable<UdpRecv> next_timeout(uint64_t ms) = 0;
};

// The framed UDP socket of the transport as the loop's socket.
std::unique_ptr<RendezvousSocket> rendezvous_socket(wyq_common::udp::FramedSocket socket);

// ---- channel of replies ----

// How one message reaches the server: a datagram through the loop's socket, or a
// frame on its stream. Borrowed from the loop for one send.
struct ServerChannel {
  struct Datagram {
    RendezvousSocket* socket;
    UdpTarget to;
  };
  struct Stream {
    wyq_common::Stream* stream;
  };
  std::variant<Datagram, Stream> via;

  explicit ServerChannel(Datagram d) : via(d) {}
  explicit ServerChannel(Stream s) : via(s) {}

  asio::awaitable<wyq_common::Result<void>> send(const rendezvous::RendezvousMessage& msg);
};

// ---- registration and answers ----

// One registration step of the UDP loop: RegisterPeer, or RegisterPk while the key
// is not confirmed (for all servers or for this one).
asio::awaitable<wyq_common::Result<void>> send_register_peer(const RendezvousMediator& record, ServerChannel& channel,
                                                             int64_t deployment_pause_ms = 30000);
// RegisterPk, paced to one per deployment pause while the server demands a deployment;
// `now` is the instant of this call on the monotonic clock.
asio::awaitable<wyq_common::Result<void>> register_pk(const RendezvousMediator& record, ServerChannel& channel,
                                                      int64_t deployment_pause_ms = 30000,
                                                      Clock::time_point now = Clock::now());

using LatencyStep = std::function<void()>;

asio::awaitable<wyq_common::Result<void>> handle_server_answer(
    RendezvousMediator& record, const rendezvous::RendezvousMessage& msg, ServerChannel& channel,
    const incoming::ConnectionHostPtr& conn_host, const LatencyStep& latency_step, int64_t deployment_pause_ms = 30000);

// keep_alive seconds from the server as milliseconds; clamped so that it stays a
// positive 32-bit number of milliseconds.
int32_t keep_alive_ms_from_seconds(int32_t seconds);

// ---- hand-off of server requests ----

// The handlers that take the server's requests. Each request runs in a task of its
// own (run_request_task) with a copy of the record; the loop never waits for it.
// Unset handlers drop their requests. Set once at start-up, before mediators run.
struct RequestHandlers {
  template <typename Msg>
  using Handler =
      std::function<asio::awaitable<wyq_common::Result<void>>(RendezvousMediator, incoming::ConnectionHostPtr, Msg)>;
  Handler<rendezvous::PunchHole> punch_hole;
  Handler<rendezvous::RequestRelay> request_relay;
  Handler<rendezvous::FetchLocalAddr> fetch_local_addr;
  // Called inside the loop's task; must not wait.
  std::function<void(const rendezvous::IceCandidate&)> ice_candidate;
  // UUID_MISMATCH: resolves the identity conflict (the federation module); an error
  // ends the loop. Unset: nothing is done.
  std::function<asio::awaitable<wyq_common::Result<void>>(const RendezvousMediator&, ServerChannel&)>
      register_refused;
};
void set_request_handlers(RequestHandlers handlers);
RequestHandlers request_handlers();

// Starts the request's task on the caller's executor and returns at once.
asio::awaitable<void> hand_off_server_request(const RendezvousMediator& record,
                                              const rendezvous::RendezvousMessage& msg,
                                              const incoming::ConnectionHostPtr& conn_host);

// ---- process-wide state ----

std::atomic<bool>& MEDIATORS_STOP();
std::atomic<bool>& RESTART_REQUESTED();
std::atomic<bool>& DEPLOYMENT_REQUIRED();

using GuardedText = channel::Slot<std::string>;
GuardedText& UUID_MISMATCH_HOST();

using GuardedInstant = channel::Slot<std::optional<Clock::time_point>>;
GuardedInstant& LAST_PK_REGISTRATION();

// Makes every mediator reconnect: the loops end at their next tick and the
// supervisor starts the next cycle shortly after.
void restart();

std::string host_label_of(std::string_view host);

// ---- supervision ----

// The cycle's wait before the next cycle, lowered by quick-retry errors.
using RetryWait = channel::Slot<uint64_t, std::shared_mutex>;

// Runs one mediator until its loop ends, then stops the others of the cycle.
asio::awaitable<void> run_server_task(incoming::ConnectionHostPtr conn_host, std::string server_text,
                                      std::shared_ptr<RetryWait> retry_wait, LoopSettings settings = {});

// Whether an error text calls for the short wait: a connection reset by the
// server, or a host that cannot be found.
bool is_quick_retry_error(std::string_view text);
// The server's host name did not resolve.
bool is_unresolved_host_error(std::string_view text);
// The pause after the `streak`-th cycle in a row whose host did not resolve: the
// quick retry's, doubled each time up to `unresolved_retry_limit_ms`.
uint64_t unresolved_host_wait_ms(const LoopSettings& settings, uint32_t streak);

// The registration cycles of the server: never returns unless `max_cycles` is set
// (tests).
asio::awaitable<void> run_registration_cycles(incoming::ConnectionHostPtr conn_host, LoopSettings settings = {},
                                              std::optional<uint64_t> max_cycles = std::nullopt);

// ---- option changes ----

// The options the rendezvous client follows, as the main channel snapshots them.
using OptionsSnapshot = ipc::NetworkOptionsSnapshot;

// What other services do when their options change; each unset hook is skipped.
// The caller hands them in.
struct OptionChangeHooks {
  std::function<void()> clear_tls_cache;          // besides the transport's TLS cache, which is always cleared
  std::function<void()> restart_audio;            // "audio-input" changed
  std::function<void(std::string)> set_voice_call_input;  // "voice-call-input" changed
};

// Compares the snapshot with the current options and restarts what must follow.
// Returns true when the mediators were restarted.
bool apply_changed_options(const OptionsSnapshot& before, const OptionChangeHooks& hooks = {});

}  // namespace rendezvous_mediator
