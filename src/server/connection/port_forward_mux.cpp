// The multiplexed port forward's per-connection state.

#include "server/connection/port_forward_mux.h"

#include <atomic>
#include <random>
#include <vector>

namespace server::port_forward_mux {

// One forwarded channel: the sender of the bytes bound for its socket, and the
// flag its tasks watch.
struct MuxChannel {
  std::optional<channel::MailboxSender<std::vector<uint8_t>>> data;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

namespace {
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
  for (auto& [id, channel] : channels) {
    channel->closed->store(true);
    channel->data.reset();  // the last sender gone closes the channel's queue
  }
  changes_->close();
}

size_t MuxState::channel_count() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

}  // namespace server::port_forward_mux
