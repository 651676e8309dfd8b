#include "base/port_forward/channel.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace base::port_forward {
namespace {

constexpr std::string_view kRdpHost = "RDP";
constexpr int32_t kRdpPort = 3389;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool is_rdp_shortcut(std::string_view host, int32_t port) { return host == kRdpHost && port == 0; }

}  // namespace

Target resolve_target(std::string_view host, int32_t port) {
  if (is_rdp_shortcut(host, port)) return {"localhost", kRdpPort};
  return {host.empty() ? std::string("localhost") : std::string(host), port};
}

std::string host_port(std::string_view host, int32_t port) {
  const bool bare_v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return bare_v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string target_text(std::string_view host, int32_t port) {
  auto t = resolve_target(host, port);
  return host_port(t.host, t.port);
}

std::string target_display(std::string_view host, int32_t port) {
  return is_rdp_shortcut(host, port) ? std::string(kRdpHost) : target_text(host, port);
}

std::string connect_failed_message(std::string_view shown) {
  return fmt::format("Failed to access remote {}. Please make sure it is reachable/open.", shown);
}

std::string connect_failed_text(std::string_view host, int32_t port) {
  return connect_failed_message(target_display(host, port));
}

void ChannelWindow::on_sent(size_t size) {
  const uint64_t c = cost(size);
  send_credit_ = c > send_credit_ ? 0 : send_credit_ - c;
}

// No send window ever holds more than the window this system offers.
void ChannelWindow::on_window_update(uint32_t add) {
  send_credit_ = std::min<uint64_t>(saturating_add(send_credit_, add), kChannelWindow);
}

void ChannelWindow::on_opened(uint32_t window) {
  if (window > INITIAL_WINDOW) {
    send_credit_ = std::min<uint64_t>(saturating_add(send_credit_, window - INITIAL_WINDOW), kChannelWindow);
  }
}

void ChannelWindow::on_connected() {
  receive_window_ = saturating_add(receive_window_, kChannelWindow - INITIAL_WINDOW);
}

bool ChannelWindow::on_received(size_t size) {
  const uint64_t c = cost(size);
  if (c > receive_window_) return false;
  receive_window_ -= c;
  return true;
}

std::optional<uint32_t> ChannelWindow::on_written(size_t size) {
  pending_ = saturating_add(pending_, cost(size));
  if (pending_ <= kUpdateThreshold) return std::nullopt;
  // One write is at most a few 64 KiB reads past the threshold, far below 2^32.
  const auto add = static_cast<uint32_t>(pending_ > std::numeric_limits<uint32_t>::max()
                                             ? std::numeric_limits<uint32_t>::max()
                                             : pending_);
  receive_window_ = saturating_add(receive_window_, add);
  pending_ = 0;
  return add;
}

OpenDecision decide_open(const message::PortForwardOpen& open, const OpenContext& context) {
  using Kind = OpenDecision::Kind;
  if (!context.tunnel_allowed) return {Kind::kRefuse, kNoPermission};
  if (context.channel_count >= kMaxChannels) return {Kind::kRefuse, kTooManyChannels};
  if (context.live_with_same_id) return {Kind::kIgnore, {}};
  if (resolve_target(open.host, open.port) != context.login_target) return {Kind::kRefuse, kNotAuthorized};
  return {Kind::kAccept, {}};
}

int32_t next_channel_id(uint32_t& counter, const std::function<bool(int32_t)>& is_live) {
  // At most kMaxChannels ids are live, so this ends within kMaxChannels + 1 steps.
  for (;;) {
    const auto id = static_cast<int32_t>(counter++);
    if (!is_live(id)) return id;
  }
}

message::PortForwardChannel open_frame(int32_t channel_id, std::string_view host, int32_t port) {
  message::PortForwardOpen open;
  open.channel_id = channel_id;
  open.host = std::string(host);
  open.port = port;
  open.window = kChannelWindow;
  message::PortForwardChannel frame;
  frame.set_open(std::move(open));
  return frame;
}

message::PortForwardChannel opened_frame(int32_t channel_id) {
  message::PortForwardOpened opened;
  opened.channel_id = channel_id;
  opened.success = true;
  opened.window = kChannelWindow;
  message::PortForwardChannel frame;
  frame.set_opened(std::move(opened));
  return frame;
}

message::PortForwardChannel refused_frame(int32_t channel_id, std::string_view text) {
  message::PortForwardOpened opened;
  opened.channel_id = channel_id;
  opened.message = std::string(text);
  message::PortForwardChannel frame;
  frame.set_opened(std::move(opened));
  return frame;
}

message::PortForwardChannel data_frame(int32_t channel_id, std::span<const uint8_t> bytes) {
  message::PortForwardData data;
  data.channel_id = channel_id;
  data.data = wire::Bytes(bytes);
  message::PortForwardChannel frame;
  frame.set_data(std::move(data));
  return frame;
}

message::PortForwardChannel close_frame(int32_t channel_id) {
  message::PortForwardClose close;
  close.channel_id = channel_id;
  message::PortForwardChannel frame;
  frame.set_close(std::move(close));
  return frame;
}

message::PortForwardChannel window_update_frame(int32_t channel_id, uint32_t add) {
  message::PortForwardWindowUpdate update;
  update.channel_id = channel_id;
  update.add = add;
  message::PortForwardChannel frame;
  frame.set_window_update(std::move(update));
  return frame;
}

}  // namespace base::port_forward
