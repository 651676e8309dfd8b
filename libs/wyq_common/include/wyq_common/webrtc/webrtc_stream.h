#pragma once

// A peer session over one WebRTC data channel. The data channel protects itself,
// so the stream keeps only the key-exchanged flag instead of a frame cipher.
//
// Threads: set-up, the stack's handlers and background closes run on the WebRTC
// I/O runtime (`io_runtime()` of the stack); sends, receives and waits may be
// awaited from any executor. Copies made with `clone` share one peer connection,
// one channel and one state; dropping a copy never closes the peer connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "wyq_common/tcp/frame_budget.h"
#include "wyq_common/transport/transport.h"

namespace wyq_common::webrtc {

namespace stack {
class PeerConnection;
}

inline constexpr std::string_view kChannelLabel = "bootstrap";
// Frame bytes per data-channel message, behind the one-byte fragment header.
inline constexpr size_t kFragmentPayload = 60000;
inline constexpr uint8_t kFragEnd = 0;
inline constexpr uint8_t kFragMore = 1;
// The largest frame sent, and the receive limit until `set_frame_limit` lowers it.
inline constexpr size_t kMaxFrame = 1073741823;
// An endpoint text longer than this may not fit one UDP datagram to the peer.
inline constexpr size_t kEndpointUdpBudget = 1024;
// The warning logged for an endpoint text of this size; nothing when it fits.
std::optional<std::string> endpoint_size_warning(size_t endpoint_bytes);
// Binding requests per candidate pair on the answering side.
inline constexpr unsigned kAnswerBindingRequests = 74;
// The connection attempts' limit for connecting and for each step of a send.
inline constexpr uint64_t kConnectTimeoutMs = 18000;

struct StreamState {
  enum class Kind : uint8_t { Pending, Open, Closed };
  Kind kind = Kind::Pending;
  // For Closed: "failed" or "closed", the peer-connection state that ended it.
  std::string reason;
  bool operator==(const StreamState&) const = default;
};

enum class Description : uint8_t { Local, Remote };

// The local ICE candidates of one stream as candidate JSON texts, in gathering
// order; `next` yields nothing once gathering has ended (or the session ended).
class CandidateReceiver {
 public:
  struct Queue;
  explicit CandidateReceiver(std::shared_ptr<Queue> queue);
  CandidateReceiver(CandidateReceiver&&) noexcept;
  CandidateReceiver& operator=(CandidateReceiver&&) noexcept;
  ~CandidateReceiver();

  asio::awaitable<std::optional<std::string>> next();

 private:
  std::shared_ptr<Queue> queue_;
};

class WebRtcStream {
 public:
  struct Shared;
  WebRtcStream(std::shared_ptr<Shared> shared, std::string session_key, uint64_t connect_timeout_ms, bool relay_only);
  WebRtcStream(WebRtcStream&&) noexcept;
  WebRtcStream& operator=(WebRtcStream&&) noexcept;
  ~WebRtcStream();

  // The only copy: another handle on the same peer connection, channel and state.
  WebRtcStream clone() const;

  // The endpoint text of the local offer or answer, to signal to the peer.
  const std::string& local_endpoint() const;
  // The DTLS fingerprint of the offer: the same text on both sides.
  const std::string& session_key() const;
  uint64_t connect_timeout_ms() const { return connect_timeout_ms_; }
  bool relay_only() const { return relay_only_; }

  // The local candidate queue; only the first call gets it.
  std::optional<CandidateReceiver> take_candidate_rx();

  // Applies the peer's answer (an endpoint text) as the remote description.
  Result<void> set_remote_endpoint(std::string_view endpoint);
  // The fingerprint attribute value of the local or the remote description.
  Result<std::string> sdp_fingerprint(Description which) const;
  asio::awaitable<Result<std::string>> local_dtls_fingerprint() const;

  // One frame, cut into fragments of at most 60001 bytes.
  asio::awaitable<Result<void>> send(Bytes frame);
  // The next whole frame; nothing at the end of the channel.
  asio::awaitable<NextItem> recv();
  // 0 waits without limit; otherwise "WebRTC wait_connected timeout".
  asio::awaitable<Result<void>> wait_connected(uint64_t ms);
  StreamState state() const;

  // Whether the selected candidate pair runs through a relay; nothing before a
  // pair is selected. Always true for a relay-only stream.
  std::optional<bool> is_relayed_route() const;
  // The selected pair as the stack writes it, for logs.
  std::optional<std::string> route_text() const;

  // Closes the peer connection and waits for the close.
  asio::awaitable<void> close();
  std::shared_ptr<stack::PeerConnection> peer_connection() const;

  // Set once the secure handshake's key exchange completed on this stream; the
  // stall watch of the session loop looks at it too.
  void set_key_exchanged(bool value);
  bool key_exchanged() const;
  // Bytes of every data-channel message read, header bytes included.
  uint64_t bytes_received() const;
  // The largest frame `recv` puts together.
  void set_frame_limit(size_t bytes);
  size_t frame_limit() const;
  // The frame being put together counts against `budget` (the process's by default).
  void set_frame_budget(std::shared_ptr<tcp::FrameBudget> budget);

  // Older names of the flag and the counter.
  void set_secured(bool secured) { set_key_exchanged(secured); }
  bool secured() const { return key_exchanged(); }
  bool stall_watch() const { return key_exchanged(); }
  uint64_t received_bytes() const { return bytes_received(); }

  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::string session_key_;
  uint64_t connect_timeout_ms_ = 0;
  bool relay_only_ = false;
};

// Makes a stream on the WebRTC I/O runtime and waits for it: an empty
// `remote_endpoint` offers, the peer's endpoint text answers it. An asker that
// stops waiting leaves a stream that is closed in the background.
asio::awaitable<Result<WebRtcStream>> run_on_io_runtime(std::string remote_endpoint, uint64_t connect_timeout_ms,
                                                        bool relay_only);

// Candidate JSON from the peer, added to the stream's peer connection.
Result<void> add_remote_ice_candidates(const WebRtcStream& stream, std::string_view candidate_json);

// The one permit of a stream's send gate; given back when dropped.
class SendGate;
class SendPermit {
 public:
  SendPermit() = default;
  explicit SendPermit(std::shared_ptr<SendGate> gate);
  SendPermit(SendPermit&& other) noexcept;
  SendPermit& operator=(SendPermit&& other) noexcept;
  ~SendPermit();
  explicit operator bool() const { return gate_ != nullptr; }
  void release();

 private:
  std::shared_ptr<SendGate> gate_;
};

// Starts closing `peer` on the I/O runtime without waiting; the close holds
// `permit` until it has finished, so no other frame starts meanwhile.
void close_peer_in_background(std::shared_ptr<stack::PeerConnection> peer, SendPermit permit = {});

}  // namespace wyq_common::webrtc
