// Windows, commands and the controlling side's tunnel of a multiplexed port forward.

#include "port_forward_mux/tunnel.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "wyq_common/log.h"

namespace port_forward_mux {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::port_forward_mux::tunnel";

// The wire field is signed; the id travels bit for bit.
uint32_t wire_id(int32_t id) { return static_cast<uint32_t>(id); }
}  // namespace

void ChangeSignal::raise() {
  {
    std::lock_guard lock(mu_);
    ++version_;
  }
  cv_.notify_all();
}

void ChangeSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

uint64_t ChangeSignal::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool ChangeSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool ChangeSignal::wait_past(uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return closed_ || version_ > seen; });
}

uint32_t frame_cost(size_t payload_len) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(base::port_forward::cost(payload_len), std::numeric_limits<uint32_t>::max()));
}

void SendWindow::add(uint32_t n) {
  {
    std::lock_guard lock(mu_);
    const uint64_t sum = static_cast<uint64_t>(credit_) + n;
    credit_ = static_cast<uint32_t>(std::min<uint64_t>(sum, MAX_WINDOW));
    woken_ = true;
  }
  cv_.notify_one();
}

uint32_t SendWindow::credit() const {
  std::lock_guard lock(mu_);
  return credit_;
}

bool SendWindow::try_take(uint32_t cost) {
  std::lock_guard lock(mu_);
  if (credit_ < cost) return false;
  credit_ -= cost;
  return true;
}

bool SendWindow::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return woken_; })) return false;
  woken_ = false;
  return true;
}

bool RecvWindow::take(uint32_t cost) {
  std::lock_guard lock(mu_);
  if (credit_ < cost) return false;
  credit_ -= cost;
  return true;
}

std::optional<uint32_t> RecvWindow::written(uint32_t cost) {
  std::lock_guard lock(mu_);
  consumed_ = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(consumed_) + cost, MAX_WINDOW));
  if (consumed_ < WINDOW_RETURN_THRESHOLD) return std::nullopt;
  const uint32_t back = consumed_;
  consumed_ = 0;
  credit_ = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(credit_) + back, MAX_WINDOW));
  return back;
}

uint32_t RecvWindow::credit() const {
  std::lock_guard lock(mu_);
  return credit_;
}

uint32_t RecvWindow::consumed() const {
  std::lock_guard lock(mu_);
  return consumed_;
}

bool RefusalLimiter::should_report(const std::string& text, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [&](const auto& e) { return e.second <= now && now - e.second >= REFUSAL_QUIET; });
  if (auto it = seen_.find(text); it != seen_.end()) {
    it->second = now;
    return false;
  }
  if (seen_.size() >= MAX_REFUSAL_TEXTS) return false;
  seen_.emplace(text, now);
  return true;
}

Tunnel::Tunnel() = default;

Tunnel::~Tunnel() {
  // Watchers of the closed signal must not wait on a tunnel nobody holds.
  close_all();
  closed_signal_->close();
}

wyq_common::Result<uint32_t> Tunnel::add_channel(ChannelEntry entry) {
  std::lock_guard lock(table_mu_);
  if (table_.size() >= MAX_CHANNELS) return wyq_common::make_error("too many port forward channels");
  // Fewer than 2^32 live ids, so a free one is always found; a live one is never reused.
  uint32_t id = next_id_++;
  while (table_.contains(id)) id = next_id_++;
  table_.emplace(id, std::move(entry));
  return id;
}

void Tunnel::remove_channel(uint32_t id) {
  decltype(table_)::node_type gone;
  std::lock_guard lock(table_mu_);
  gone = table_.extract(id);
}

size_t Tunnel::channel_count() const {
  std::lock_guard lock(table_mu_);
  return table_.size();
}

bool Tunnel::has_channel(uint32_t id) const {
  std::lock_guard lock(table_mu_);
  return table_.contains(id);
}

std::optional<ChannelEntry> Tunnel::channel(uint32_t id) const {
  std::lock_guard lock(table_mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Tunnel::handle_frame(const message::PortForwardChannel& frame,
                                                std::chrono::steady_clock::time_point now) {
  using Case = message::PortForwardChannel::UnionCase;
  switch (frame.union_case()) {
    case Case::kNone: return std::nullopt;
    case Case::kOpen:
      WLOG_DEBUG("ignoring open for channel {} on the controller", wire_id(frame.open().channel_id));
      return std::nullopt;
    case Case::kOpened: {
      const auto& opened = frame.opened();
      const uint32_t id = wire_id(opened.channel_id);
      if (opened.success) {
        std::lock_guard lock(table_mu_);
        auto it = table_.find(id);
        if (it != table_.end() && !it->second.opened) {
          it->second.opened = true;
          if (opened.window > INITIAL_WINDOW) it->second.send->add(opened.window - INITIAL_WINDOW);
        }
        return std::nullopt;
      }
      {
        decltype(table_)::node_type node;  // dropped after the unlock: its sender may wake the writer
        std::lock_guard lock(table_mu_);
        node = table_.extract(id);
        if (node.empty()) return std::nullopt;
        WLOG_DEBUG("port forward channel {} refused: {}", id, opened.message);
        (void)node.mapped().commands.push(ChannelCommand{ChannelCommand::Close{}});
      }
      if (!opened.message.empty() && limiter_.should_report(opened.message, now)) return opened.message;
      return std::nullopt;
    }
    case Case::kData: {
      const auto& data = frame.data();
      const uint32_t id = wire_id(data.channel_id);
      decltype(table_)::node_type gone;
      std::lock_guard lock(table_mu_);
      auto it = table_.find(id);
      if (it == table_.end()) {
        WLOG_DEBUG("port forward data for unknown channel {}", id);
        return std::nullopt;
      }
      if (it->second.recv->take(frame_cost(data.data.size()))) {
        if (!it->second.commands.push(ChannelCommand{ChannelCommand::Data{data.data}})) gone = table_.extract(it);
        return std::nullopt;
      }
      WLOG_WARN("port forward channel {} overran its window", id);
      (void)it->second.commands.push(ChannelCommand{ChannelCommand::Abort{}});
      gone = table_.extract(it);
      return std::nullopt;
    }
    case Case::kClose: {
      decltype(table_)::node_type node;
      std::lock_guard lock(table_mu_);
      node = table_.extract(wire_id(frame.close().channel_id));
      if (!node.empty()) (void)node.mapped().commands.push(ChannelCommand{ChannelCommand::Close{}});
      return std::nullopt;
    }
    case Case::kWindowUpdate: {
      const auto& update = frame.window_update();
      std::lock_guard lock(table_mu_);
      auto it = table_.find(wire_id(update.channel_id));
      if (it != table_.end()) it->second.send->add(update.add);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void Tunnel::close_all() {
  std::unordered_map<uint32_t, ChannelEntry> gone;
  {
    std::lock_guard lock(table_mu_);
    gone.swap(table_);
    closed_ = true;
  }
  gone.clear();  // the last senders go: every channel's writer sees its queue closed
  closed_signal_->raise();
}

bool Tunnel::closed() const {
  std::lock_guard lock(table_mu_);
  return closed_;
}

}  // namespace port_forward_mux
