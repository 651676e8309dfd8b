#pragma once

// The state of a multiplexed port forward: the forwarded channels that a peer
// opens over its session, to one target.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "message.wyq.h"
#include "port_forward_mux/tunnel.h"
#include "server/core/queues.h"
#include "wyq_common/error.h"

namespace server::port_forward_mux {

// The channel pieces both ends of a tunnel share.
using ::port_forward_mux::ChangeSignal;
using ::port_forward_mux::ChannelCommand;
using ::port_forward_mux::ChannelEntry;
using ::port_forward_mux::CommandReceiver;
using ::port_forward_mux::CommandSender;
using ::port_forward_mux::frame_cost;
using ::port_forward_mux::INITIAL_WINDOW;
using ::port_forward_mux::MAX_CHANNELS;
using ::port_forward_mux::MAX_WINDOW;
using ::port_forward_mux::RecvWindow;
using ::port_forward_mux::SendWindow;

// What the frame handler hands to the task that connects a new channel.
struct ChannelStart {
  uint32_t channel_id = 0;
  std::string target;
  bool rdp = false;
  CommandReceiver commands;
  std::shared_ptr<SendWindow> send;
  std::shared_ptr<RecvWindow> recv;
  std::shared_ptr<const ChangeSignal> closed;
};
using StartChannel = std::function<void(ChannelStart)>;

// Stamps, shares and queues a message for the connection's writer; a closed queue drops it.
void post_to_connection(const QueueSender& main, message::Message msg);
// The channel I/O's sink over the connection's writer.
::port_forward_mux::TunnelSender connection_sink(const QueueSender& main);

// Time a channel's target has to accept.
inline constexpr std::chrono::milliseconds kChannelConnectDeadline =
    std::chrono::seconds(base::port_forward::kConnectTimeoutSeconds);

// Resolves "host:port" (a bracketed IPv6 host allowed) and connects to each address in turn.
asio::awaitable<wyq_common::Result<asio::ip::tcp::socket>> connect_target(std::string target);

// Connects an accepted channel's target within the deadline, buffering what the
// peer sends meanwhile, answers the open, and then runs the channel's I/O.
asio::awaitable<void> run_channel(ChannelStart start, ::port_forward_mux::TunnelSender sink,
                                  std::chrono::milliseconds deadline = kChannelConnectDeadline);

// Channel ids come from the peer: the map's hash takes a fresh random key per state.
struct SeededIdHash {
  uint64_t key = 0;
  size_t operator()(uint32_t id) const;
};

class MuxState {
 public:
  // None when the connection has no main-queue sender.
  static std::optional<std::shared_ptr<MuxState>> make(std::optional<QueueSender> main, std::string target);
  MuxState(QueueSender main, std::string target);
  ~MuxState();  // closes the open channels
  MuxState(const MuxState&) = delete;
  MuxState& operator=(const MuxState&) = delete;

  const std::string& target() const { return target_; }
  size_t channel_count() const;
  const QueueSender& main_sender() const { return main_; }
  std::shared_ptr<const ChangeSignal> changes() const { return changes_; }
  bool has_channel(uint32_t id) const;
  std::optional<ChannelEntry> channel(uint32_t id) const;

  // One frame from the controlling side. `tunnel_allowed` is the "enable-tunnel"
  // permission now; `start` runs the connect task of an accepted open.
  void handle_frame(const message::PortForwardChannel& frame, bool tunnel_allowed, const StartChannel& start);

 private:
  // The branches of handle_frame.
  std::optional<ChannelStart> open_channel(const message::PortForwardOpen& open, bool tunnel_allowed);
  void on_data(const message::PortForwardData& data);
  void on_close(uint32_t id);
  void on_window_update(const message::PortForwardWindowUpdate& update);

  std::string target_;
  QueueSender main_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, ChannelEntry, SeededIdHash> channels_;
  std::shared_ptr<ChangeSignal> changes_ = std::make_shared<ChangeSignal>();
};

}  // namespace server::port_forward_mux
