#pragma once

// The state of a multiplexed port forward: the forwarded channels that a peer
// opens over its session, to one target.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/core/queues.h"

namespace server::port_forward_mux {

struct MuxChannel;

// A watch on the channel set: a version raised at every change, and closed when the
// state goes. Watchers keep their own copy of the handle.
class ChangeSignal {
 public:
  void raise();
  void close();
  uint64_t version() const;
  bool closed() const;
  // Waits until the version is past `seen` or the signal is closed; false at the deadline.
  bool wait_past(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t version_ = 0;
  bool closed_ = false;
};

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

 private:
  std::string target_;
  QueueSender main_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<MuxChannel>, SeededIdHash> channels_;
  std::shared_ptr<ChangeSignal> changes_ = std::make_shared<ChangeSignal>();
};

}  // namespace server::port_forward_mux
