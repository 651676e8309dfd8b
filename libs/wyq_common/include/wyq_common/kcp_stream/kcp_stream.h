#pragma once

// A reliable, ordered byte stream over one punched UDP socket, for a FramedStream.
//
// Datagrams on the socket carry a 14-byte connection header (little-endian):
//   conv u32 | source session u32 | destination session u32 | flags u8 | reserved u8
// followed, on DATA packets, by the reliable-UDP engine's segments.
// Set-up: SYN, SYN|ACK, ACK|DATA; established packets carry ACK|DATA.
//
// Choices of this endpoint layer (both peers run the same code):
// - The connecting side picks the conversation id and its session id at random
//   (non-zero); the accepting side picks its own session id. A packet is matched to
//   a connection by destination session id and must carry the connection's conv and
//   the peer's session id, else it is dropped.
// - The connecting side repeats SYN and the accepting side repeats SYN|ACK every
//   handshake_resend until the other side answers, so a lost packet only delays set-up.
// - shutdown() sends FIN once everything written is acknowledged and waits (bounded)
//   for FIN|ACK; a FIN from the peer makes reads end after the bytes before it.
// - Dropping a stream sends RST once (best effort); RST ends reads at once.
// - An established connection that has sent nothing for keepalive sends PING (the peer
//   answers PONG); nothing heard for idle_timeout, or a segment sent dead_link times,
//   fails the connection with a time-out.
// - Packets that fit no connection or no state are dropped without an answer.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "kcp/kcp.h"
#include "wyq_common/error.h"
#include "wyq_common/transport/transport.h"
#include "wyq_common/wait_clock.h"

namespace kcp_stream {

using Bytes = std::vector<uint8_t>;
using wyq_common::Result;

inline constexpr size_t kHeaderSize = 14;
inline constexpr size_t kReceiveBufferSize = 1500;

enum Flag : uint8_t { kSyn = 1, kAck = 2, kFin = 4, kData = 8, kRst = 16, kPing = 32, kPong = 64 };

struct PacketHeader {
  uint32_t conv = 0;
  uint32_t src = 0;
  uint32_t dst = 0;
  uint8_t flags = 0;
  bool operator==(const PacketHeader&) const = default;
};

void encode_header(const PacketHeader& header, uint8_t* out);
// Nothing for a datagram shorter than the header or with a non-zero reserved byte.
std::optional<PacketHeader> decode_header(std::span<const uint8_t> datagram);

// The engine settings of one connection.
using KcpParams = kcp::Settings;
using ParamsFactory = std::function<KcpParams(uint32_t conv)>;

// MTU 1200, windows 1024/1024, no-delay, 10 ms, fast resend 2, congestion control off.
KcpParams default_params();
// The default factory, with congestion control on when "allow-kcp-congestion-control"
// is exactly "Y" now; later changes of the option do not reach it.
ParamsFactory params_factory_from_options();

struct EndpointTimings {
  std::chrono::milliseconds handshake_resend{200};
  std::chrono::milliseconds keepalive{5000};
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds fin_resend{200};
  std::chrono::milliseconds shutdown_wait{3000};
  size_t input_capacity = 1024;   // datagrams waiting for the endpoint
  size_t output_capacity = 4096;  // datagrams waiting for the socket; more are lost
  size_t backlog = 16;            // half-open accepted connections
};

using DatagramChannel = asio::experimental::channel<void(std::error_code, Bytes)>;
// The bool is unused: a channel of error_code alone does not build with this Asio.
using StopChannel = asio::experimental::channel<void(std::error_code, bool)>;

// One-shot stop signal; firing it or dropping it stops the receiver's task.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
  StopSender(StopSender&& other) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  ~StopSender() { fire(); }
  void fire();

 private:
  std::shared_ptr<StopChannel> channel_;
};

class Connection;

struct EndpointStats {
  uint64_t datagrams = 0;  // handed in
  uint64_t unmatched = 0;  // fit no connection or state
  uint64_t rejected = 0;   // engine refused the segments
  uint64_t output_dropped = 0;
};

// Multiplexes connections on one socket's datagrams: datagrams in through input(),
// datagrams out through the output channel, taken once. Its timers and deadlines,
// and those of its streams, run on `clock`, which must outlive the endpoint.
// Nothing here is thread-safe: the endpoint's tasks run on a strand of the given
// executor (get_executor()), and its streams must be used from that strand or a
// strand nested in it, also when the executor is run by several threads.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static std::shared_ptr<Endpoint> create(asio::any_io_executor ex, ParamsFactory factory = params_factory_from_options(),
                                          EndpointTimings timings = {},
                                          wyq_common::WaitClock& clock = wyq_common::steady_wait_clock());
  ~Endpoint();

  const std::shared_ptr<DatagramChannel>& input() const { return input_; }
  std::optional<std::shared_ptr<DatagramChannel>> take_output();

  // Accept incoming SYNs from now on.
  void listen() { listening_ = true; }
  // The session id of the next established incoming connection, by the deadline.
  asio::awaitable<Result<uint32_t>> accept(std::chrono::steady_clock::time_point deadline);
  // Starts a connection and waits until it is established, by the deadline.
  asio::awaitable<Result<uint32_t>> connect(std::chrono::steady_clock::time_point deadline);
  // The established connection with this session id; null when unknown.
  std::shared_ptr<Connection> open(uint32_t id);

  // Ends the endpoint's tasks and every connection.
  void close();
  bool closed() const { return closed_; }

  const EndpointStats& stats() const { return stats_; }
  // When a datagram of a known connection last arrived; none before the first.
  // Readable from any thread.
  std::optional<std::chrono::steady_clock::time_point> last_received() const {
    const auto rep = last_received_.load(std::memory_order_relaxed);
    if (rep == kNeverReceived) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(rep));
  }
  const EndpointTimings& timings() const { return timings_; }
  asio::any_io_executor get_executor() const { return ex_; }
  wyq_common::WaitClock& clock() const { return *clock_; }

 private:
  friend class Connection;
  Endpoint(asio::any_io_executor ex, ParamsFactory factory, EndpointTimings timings, wyq_common::WaitClock& clock);
  void start();
  asio::awaitable<void> run_input();
  asio::awaitable<void> run_timer();
  void handle(std::span<const uint8_t> datagram);
  void handle_syn(const PacketHeader& h);
  bool emit(const PacketHeader& h, std::span<const uint8_t> payload = {});
  uint32_t new_session_id() const;
  std::shared_ptr<Connection> make_connection(uint32_t conv, uint32_t local, uint32_t peer);
  void wake_timer();

  asio::any_io_executor ex_;
  wyq_common::WaitClock* clock_;
  // On the steady clock the tick waits on `timer_` itself: the flush interval wakes
  // it a hundred times a second, and a race of two waits costs each time.
  bool steady_clock_;
  ParamsFactory factory_;
  EndpointTimings timings_;
  std::shared_ptr<DatagramChannel> input_;
  std::shared_ptr<DatagramChannel> output_;
  bool output_taken_ = false;
  bool listening_ = false;
  bool closed_ = false;
  std::map<uint32_t, std::shared_ptr<Connection>> connections_;  // by local session id
  std::vector<uint32_t> accepted_;
  asio::steady_timer timer_;          // a wake-up signal; a fake clock keeps the time
  asio::steady_timer accept_signal_;  // likewise
  EndpointStats stats_;
  static constexpr std::chrono::steady_clock::rep kNeverReceived = std::numeric_limits<std::chrono::steady_clock::rep>::min();
  std::atomic<std::chrono::steady_clock::rep> last_received_{kNeverReceived};
};

class KcpStream final : public wyq_common::ByteTransport {
 public:
  using Socket = std::shared_ptr<asio::ip::udp::socket>;

  // The socket must be connected to the peer. `first` is a datagram already read
  // from it (handed in when at least 14 bytes long). Errors: "Failed to get output
  // receiver", "deadline has elapsed", "Failed to create KcpStream".
  static asio::awaitable<Result<std::unique_ptr<KcpStream>>> accept(std::shared_ptr<Endpoint> endpoint, Socket socket,
                                                                    std::optional<Bytes> first, uint64_t timeout_ms);
  // As accept, with the connection started here; "send connect packet failed" when
  // the SYN cannot be handed to the endpoint's output.
  static asio::awaitable<Result<std::unique_ptr<KcpStream>>> connect(std::shared_ptr<Endpoint> endpoint, Socket socket,
                                                                     std::optional<Bytes> first, uint64_t timeout_ms);

  ~KcpStream() override;
  KcpStream(const KcpStream&) = delete;
  KcpStream& operator=(const KcpStream&) = delete;

  asio::awaitable<wyq_common::IoResult<size_t>> read_some(std::span<uint8_t> buffer) override;
  asio::awaitable<wyq_common::IoResult<size_t>> write_some(std::span<const uint8_t> data) override;
  asio::awaitable<wyq_common::IoResult<void>> flush() override;
  asio::awaitable<void> shutdown() override;
  // Until the peer has acknowledged everything written, or `limit` has passed; the
  // connection stays open.
  asio::awaitable<void> drain(std::chrono::milliseconds limit);
  asio::any_io_executor get_executor() override { return endpoint_->get_executor(); }

  const asio::ip::udp::endpoint& local_addr() const { return local_addr_; }
  // The local address in the form a FramedStream records.
  asio::ip::tcp::endpoint framed_local_addr() const { return {local_addr_.address(), local_addr_.port()}; }
  const Endpoint& endpoint() const { return *endpoint_; }
  const KcpParams& params() const;

  // Moves datagrams between the socket and the endpoint until the stop signal; the
  // pauses after socket errors run on `clock`.
  static asio::awaitable<void> io_loop(Socket socket, std::shared_ptr<DatagramChannel> input,
                                       std::shared_ptr<DatagramChannel> output, std::shared_ptr<StopChannel> stop,
                                       wyq_common::WaitClock& clock = wyq_common::steady_wait_clock());

 private:
  KcpStream(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<Connection> connection, Socket socket,
            StopSender stop);
  static asio::awaitable<Result<std::unique_ptr<KcpStream>>> open(std::shared_ptr<Endpoint> endpoint, Socket socket,
                                                                  std::optional<Bytes> first, uint64_t timeout_ms,
                                                                  bool connecting);
  static asio::awaitable<Result<std::unique_ptr<KcpStream>>> open_on_strand(std::shared_ptr<Endpoint> endpoint,
                                                                            Socket socket, std::optional<Bytes> first,
                                                                            uint64_t timeout_ms, bool connecting);

  std::shared_ptr<Endpoint> endpoint_;
  std::shared_ptr<Connection> connection_;
  Socket socket_;
  asio::ip::udp::endpoint local_addr_;
  StopSender stop_;
};

}  // namespace kcp_stream
