// The multiplexed port forward's per-connection state.

#include "server/connection/port_forward_mux.h"

#include <algorithm>
#include <random>
#include <vector>

#include "server/login/id_whitelist.h"
#include "wyq_common/log.h"

namespace server::port_forward_mux {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::port_forward_mux";

uint32_t wire_id(int32_t id) { return static_cast<uint32_t>(id); }

void refuse(const QueueSender& main, int32_t channel_id, std::string text) {
  message::Message msg;
  auto& opened = msg.mut_port_forward_channel().mut_opened();
  opened.channel_id = channel_id;
  opened.success = false;
  opened.message = std::move(text);
  opened.window = 0;
  post_to_connection(main, std::move(msg));
}

uint64_t random_key() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}
}  // namespace

size_t SeededIdHash::operator()(uint32_t id) const {
  // splitmix64 finaliser over the keyed id
  uint64_t z = key ^ id;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(z ^ (z >> 31));
}

std::optional<std::shared_ptr<MuxState>> MuxState::make(std::optional<QueueSender> main, std::string target) {
  if (!main) return std::nullopt;
  return std::make_shared<MuxState>(std::move(*main), std::move(target));
}

MuxState::MuxState(QueueSender main, std::string target)
    : target_(std::move(target)), main_(std::move(main)), channels_(0, SeededIdHash{random_key()}) {}

MuxState::~MuxState() {
  decltype(channels_) channels;
  {
    std::lock_guard lock(mu_);
    channels.swap(channels_);
  }
  channels.clear();  // the last senders gone close every channel's queue
  changes_->close();
}

size_t MuxState::channel_count() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

bool MuxState::has_channel(uint32_t id) const {
  std::lock_guard lock(mu_);
  return channels_.contains(id);
}

std::optional<ChannelEntry> MuxState::channel(uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

void post_to_connection(const QueueSender& main, message::Message msg) {
  (void)main.push(QueueItem{SteadyClock::now(), std::make_shared<const message::Message>(std::move(msg))});
}

void MuxState::handle_frame(const message::PortForwardChannel& frame, bool tunnel_allowed, const StartChannel& start) {
  using Case = message::PortForwardChannel::UnionCase;
  switch (frame.union_case()) {
    case Case::kNone: return;
    case Case::kOpened:
      WLOG_DEBUG("ignoring opened for channel {} on the controlled side", wire_id(frame.opened().channel_id));
      return;
    case Case::kOpen: {
      const auto& open = frame.open();
      const uint32_t id = wire_id(open.channel_id);
      std::optional<ChannelStart> started;
      std::vector<ChannelEntry> ended;  // dropped after the unlock
      {
        std::lock_guard lock(mu_);
        for (auto it = channels_.begin(); it != channels_.end();) {
          if (it->second.commands.receiver_alive()) {
            ++it;
            continue;
          }
          ended.push_back(std::move(it->second));
          it = channels_.erase(it);
        }
        if (!tunnel_allowed) {
          refuse(main_, open.channel_id, "No permission of IP tunneling");
          return;
        }
        if (channels_.size() >= MAX_CHANNELS) {
          refuse(main_, open.channel_id, "Too many port forward channels");
          return;
        }
        if (channels_.contains(id)) {
          WLOG_DEBUG("ignoring open for live channel {}", id);
          return;
        }
        message::PortForward asked;
        asked.host = open.host;
        asked.port = open.port;
        auto target = normalize_port_forward_target(asked);
        if (target.address != target_) {
          WLOG_WARN("port forward channel {} asked for {} on a tunnel logged in for {}", id, target.address, target_);
          refuse(main_, open.channel_id, "Port forward target not authorized");
          return;
        }
        CommandReceiver commands;
        ChannelEntry entry{commands.sender(),
                           std::make_shared<SendWindow>(std::clamp(open.window, INITIAL_WINDOW, MAX_WINDOW)),
                           std::make_shared<RecvWindow>(INITIAL_WINDOW), false};
        started = ChannelStart{
            id, std::move(target.address), target.rdp, std::move(commands), entry.send, entry.recv, changes_};
        channels_.emplace(id, std::move(entry));
        changes_->raise();
      }
      if (start) start(std::move(*started));
      return;
    }
    case Case::kData: {
      const auto& data = frame.data();
      const uint32_t id = wire_id(data.channel_id);
      decltype(channels_)::node_type gone;
      std::lock_guard lock(mu_);
      auto it = channels_.find(id);
      if (it == channels_.end()) {
        WLOG_DEBUG("port forward data for unknown channel {}", id);
        return;
      }
      if (!it->second.recv->take(frame_cost(data.data.size()))) {
        WLOG_WARN("port forward channel {} overran its window", id);
        (void)it->second.commands.push(ChannelCommand{ChannelCommand::Abort{}});
        gone = channels_.extract(it);
        return;
      }
      if (!it->second.commands.push(ChannelCommand{ChannelCommand::Data{data.data}})) gone = channels_.extract(it);
      return;
    }
    case Case::kClose: {
      const uint32_t id = wire_id(frame.close().channel_id);
      decltype(channels_)::node_type node;
      std::lock_guard lock(mu_);
      node = channels_.extract(id);
      if (node.empty()) {
        WLOG_DEBUG("port forward close for unknown channel {}", id);
        return;
      }
      (void)node.mapped().commands.push(ChannelCommand{ChannelCommand::Close{}});
      return;
    }
    case Case::kWindowUpdate: {
      const auto& update = frame.window_update();
      const uint32_t id = wire_id(update.channel_id);
      std::lock_guard lock(mu_);
      auto it = channels_.find(id);
      if (it == channels_.end()) {
        WLOG_DEBUG("port forward window update for unknown channel {}", id);
        return;
      }
      it->second.send->add(update.add);
      return;
    }
  }
}

}  // namespace server::port_forward_mux
