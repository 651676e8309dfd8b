#pragma once

// The state of a multiplexed port forward: the forwarded channels that a peer
// opens over its session, to one target.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/queues.h"

namespace server::port_forward_mux {

struct MuxChannel;

class MuxState {
 public:
  // None when the connection has no main-queue sender.
  static std::optional<std::shared_ptr<MuxState>> make(std::optional<QueueSender> main, std::string target);
  MuxState(QueueSender main, std::string target);
  ~MuxState();  // closes the open channels

  const std::string& target() const { return target_; }
  size_t channel_count() const;

 private:
  std::string target_;
  QueueSender main_;
  std::unordered_map<uint32_t, std::shared_ptr<MuxChannel>> channels_;
};

}  // namespace server::port_forward_mux
