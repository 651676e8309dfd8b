#pragma once

// The WebRTC stack of the program: peer connections carrying data channels only,
// built from libnice (ICE), OpenSSL (DTLS 1.2) and usrsctp (SCTP over the DTLS
// records), with our own channel-open protocol and session descriptions.
//
// Threads: every peer connection's state is owned by the stack's GLib thread (one
// of the two "webrtc-io" threads of `io_runtime()`); public calls from other
// threads are carried over to it and wait there. Every handler is called on that
// thread and may call back into the stack.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace asio {
class io_context;
}

namespace wyq_common::webrtc::stack {

// The largest message a channel carries either way; also what descriptions advertise.
inline constexpr size_t kMaxMessageSize = 65536;
// Remote candidates taken per peer connection; an unauthenticated peer gets no more.
inline constexpr size_t kMaxRemoteCandidates = 32;

enum class PeerState : uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view state_name(PeerState state);

enum class IceTransport : uint8_t { Udp, Tcp, Tls };

// One STUN or TURN server, already read from its URL.
struct IceServerAddress {
  bool turn = false;
  std::string host;
  uint16_t port = 3478;
  IceTransport transport = IceTransport::Udp;
  std::string username;
  std::string credential;
};

// Looks a host name up, answering its addresses as numeric text (both families).
using IceHostResolver = std::function<std::vector<std::string>(const std::string& host)>;

// The servers with each host replaced by its addresses, in the listed order (an
// IPv4 and an IPv6 address each, when the host has both). The lookups run on
// threads of their own, side by side; a host not answered within `deadline`, or
// that does not resolve, is left out with a warning. Numeric hosts are kept as
// they are. Answers are kept for five minutes, failures for thirty seconds.
std::vector<IceServerAddress> resolve_ice_servers(const std::vector<IceServerAddress>& servers,
                                                  std::chrono::milliseconds deadline);
// The lookup used by resolve_ice_servers (getaddrinfo when none is given); for tests.
void set_ice_host_resolver(IceHostResolver resolver);

// The whole wait of a peer connection's set-up for its server names.
inline constexpr std::chrono::milliseconds kIceLookupDeadline{2000};

struct Configuration {
  std::vector<IceServerAddress> ice_servers;
  bool relay_only = false;
  // Local addresses offered as candidates; empty accepts all but IPv6 link-local.
  std::function<bool(std::string_view address)> local_address_filter;
  // Binding requests sent on a candidate pair before it counts as failed.
  unsigned max_binding_requests = 7;
};

struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

// A candidate as trickled: its SDP attribute value ("candidate:..."), empty for the
// end of candidates.
struct IceCandidate {
  std::string candidate;
  std::string sdp_mid = "0";
  uint16_t sdp_mline_index = 0;
};

struct ChannelOptions {
  bool ordered = true;
  std::optional<uint16_t> max_packet_life_time;
  std::optional<uint16_t> max_retransmits;
  std::string protocol;
};

struct Message {
  std::vector<uint8_t> data;
  bool binary = true;
};

// Why a read or write failed; `InvalidData` also closes the channel.
enum class ChannelErrorKind : uint8_t { Closed, InvalidInput, InvalidData };
struct ChannelError {
  ChannelErrorKind kind = ChannelErrorKind::Closed;
  std::string message;
};

// A data channel in detached form: whole messages read and written directly.
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual ChannelOptions options() const = 0;
  virtual bool is_open() const = 0;
  // Fully reliable and ordered.
  bool reliable_ordered() const;

  // Called once when the channel opens (at once when it already is open).
  virtual void on_open(std::function<void()> handler) = 0;
  // Called once when the channel has closed.
  virtual void on_close(std::function<void()> handler) = 0;

  // One read at a time: `done` gets the next message, nothing at the channel's
  // end, or the error that ended it.
  using ReadDone = std::function<void(std::expected<std::optional<Message>, ChannelError>)>;
  virtual void read(ReadDone done) = 0;
  // `done` is called once the message is queued in the transport's send buffer.
  using WriteDone = std::function<void(std::expected<void, ChannelError>)>;
  virtual void write(Message message, WriteDone done) = 0;
  virtual void close() = 0;
};

struct CandidatePairInfo {
  std::string local_type;  // "host", "srflx", "prflx" or "relay"
  std::string remote_type;
  std::string text;  // "(local) udp host 10.0.0.1:5000 <-> (remote) ..."
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                                   const ChannelOptions& options) = 0;
  virtual Result<SessionDescription> create_offer() = 0;
  virtual Result<SessionDescription> create_answer() = 0;
  virtual Result<void> set_local_description(const SessionDescription& description) = 0;
  virtual Result<void> set_remote_description(const SessionDescription& description) = 0;
  virtual std::optional<SessionDescription> local_description() const = 0;
  virtual std::optional<SessionDescription> remote_description() const = 0;
  // Candidates that arrive before the remote description wait for it.
  virtual Result<void> add_remote_candidate(const IceCandidate& candidate) = 0;
  virtual std::optional<CandidatePairInfo> selected_pair() const = 0;
  virtual PeerState state() const = 0;
  virtual void close() = 0;

  // Nothing for the end of gathering.
  virtual void on_local_candidate(std::function<void(std::optional<IceCandidate>)> handler) = 0;
  virtual void on_state_change(std::function<void(PeerState)> handler) = 0;
  // Channels the peer opened.
  virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
};

Result<std::shared_ptr<PeerConnection>> create_peer_connection(const Configuration& configuration);

// Process-wide: true turns the SCTP congestion control off for associations
// created afterwards.
void set_congestion_control_off(bool off);
bool congestion_control_off();

// The two "webrtc-io" threads, built on first use: one runs the stack's GLib
// context, the other this I/O context for the stack's users.
struct IoRuntime {
  asio::io_context& io;
};
Result<IoRuntime> io_runtime();

// The stream's rule for incoming channels: the first ordered, fully reliable
// one is taken; others are closed as soon as they open.
class ChannelGate {
 public:
  // True for the channel to use; false for one refused (logged, closed on open).
  bool admit(const std::shared_ptr<DataChannel>& channel);

 private:
  bool taken_ = false;
};

}  // namespace wyq_common::webrtc::stack
