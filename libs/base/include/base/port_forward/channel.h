#pragma once

// The channel rules of a multiplexed port-forward tunnel, apart from any I/O:
// what a `data` costs, how the opening messages set up each direction's window,
// when a side sends `window_update`, which `open` the controlled side accepts,
// and the messages with their fixed values and texts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "message.wyq.h"

namespace base::port_forward {

// What a side may send on a channel before `opened` arrives, and the receive
// window a channel starts with.
inline constexpr uint32_t INITIAL_WINDOW = 65536;
// The window this system offers in `open` and in a successful `opened`.
inline constexpr uint32_t kChannelWindow = 262144;
inline constexpr uint32_t kMinCost = 64;
inline constexpr size_t kMaxRead = 65536;
inline constexpr size_t kMaxChannels = 256;
// Pending credit is handed back once it exceeds this.
inline constexpr uint64_t kUpdateThreshold = 131071;
inline constexpr uint32_t kConnectTimeoutSeconds = 3;

inline constexpr std::string_view kNoPermission = "No permission of IP tunneling";
inline constexpr std::string_view kTooManyChannels = "Too many port forward channels";
inline constexpr std::string_view kNotAuthorized = "Port forward target not authorized";
// The controlling side's refusal of one more local connection.
inline constexpr std::string_view kTooManyLocal = "too many port forward channels";
inline constexpr std::string_view kNotMultiplexedLog = "port forward channel frame on a non-multiplexed connection";

// Every `data` costs its length, but never less than 64.
constexpr uint64_t cost(size_t size) { return size < kMinCost ? kMinCost : size; }

// A target as the login and `open` are compared: "RDP" with port 0 is
// localhost:3389, an empty host is localhost.
struct Target {
  std::string host;
  int32_t port = 0;
  bool operator==(const Target&) const = default;
};
Target resolve_target(std::string_view host, int32_t port);
// "host:port" of the resolved target.
std::string target_text(std::string_view host, int32_t port);
// The target as the connect-failure text names it: "RDP" for the shortcut.
std::string target_display(std::string_view host, int32_t port);
// "Failed to access remote {}. Please make sure it is reachable/open."
std::string connect_failed_text(std::string_view host, int32_t port);
// The same text for a target already shown as `shown`.
std::string connect_failed_message(std::string_view shown);
// "host:port", an IPv6 literal host in brackets so the port stays apart.
std::string host_port(std::string_view host, int32_t port);

// The controlled side's credit for sending on a newly accepted channel.
constexpr uint64_t initial_send_credit(uint32_t open_window) {
  return open_window < INITIAL_WINDOW ? INITIAL_WINDOW : open_window > kChannelWindow ? kChannelWindow : open_window;
}

// The two windows of one channel, as one side sees them. Credit is kept in 64
// bits and saturates, so a peer's stream of updates cannot wrap it.
class ChannelWindow {
 public:
  ChannelWindow(uint64_t send_credit, uint64_t receive_window)
      : send_credit_(send_credit), receive_window_(receive_window) {}

  // The controlling side before `opened`: INITIAL_WINDOW both ways.
  static ChannelWindow opener() { return {INITIAL_WINDOW, kChannelWindow}; }
  // The controlled side on accepting `open`, before the target is connected.
  static ChannelWindow acceptor(uint32_t open_window) { return {initial_send_credit(open_window), INITIAL_WINDOW}; }

  uint64_t send_credit() const { return send_credit_; }
  uint64_t receive_window() const { return receive_window_; }
  uint64_t pending() const { return pending_; }

  // Reading from the local end waits until this holds.
  bool can_read() const { return send_credit_ >= kMinCost; }
  // The most one read may take: the credit, and at most kMaxRead.
  size_t read_limit() const { return send_credit_ < kMaxRead ? size_t(send_credit_) : kMaxRead; }
  // A `data` of `size` bytes was sent.
  void on_sent(size_t size);
  // `window_update` arrived.
  void on_window_update(uint32_t add);
  // The opener's `opened` with `success` true: a window above INITIAL_WINDOW adds the difference.
  void on_opened(uint32_t window);
  // The controlled side's target is connected: its receive window grows to kChannelWindow.
  void on_connected();
  // A `data` of `size` bytes arrived. False when it overruns the window, which
  // breaks the channel; the window is then left as it was.
  bool on_received(size_t size);
  // `size` received bytes were written out. Returns the `add` of a `window_update`
  // to send when the pending count passed the threshold.
  std::optional<uint32_t> on_written(size_t size);

 private:
  uint64_t send_credit_;
  uint64_t receive_window_;
  uint64_t pending_ = 0;
};

// The controlled side's decision on an `open`, in the order it checks.
struct OpenDecision {
  enum class Kind : uint8_t { kAccept, kIgnore, kRefuse };
  Kind kind = Kind::kAccept;
  std::string_view refusal;  // the `message` of a refusing `opened`
};
struct OpenContext {
  bool tunnel_allowed = false;
  size_t channel_count = 0;         // after finished channels were forgotten
  bool live_with_same_id = false;
  Target login_target;              // resolved
};
OpenDecision decide_open(const message::PortForwardOpen& open, const OpenContext& context);

// The next channel id: the counter's value, skipping ids still live. The counter
// starts at 1 and wraps as a 32-bit number.
int32_t next_channel_id(uint32_t& counter, const std::function<bool(int32_t)>& is_live);

// Frames of the tunnel.
message::PortForwardChannel open_frame(int32_t channel_id, std::string_view host, int32_t port);
message::PortForwardChannel opened_frame(int32_t channel_id);
message::PortForwardChannel refused_frame(int32_t channel_id, std::string_view text);
message::PortForwardChannel data_frame(int32_t channel_id, std::span<const uint8_t> bytes);
message::PortForwardChannel close_frame(int32_t channel_id);
message::PortForwardChannel window_update_frame(int32_t channel_id, uint32_t add);

}  // namespace base::port_forward
