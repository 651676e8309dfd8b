#include "server/port_forward_mux.h"

namespace server::port_forward_mux {

struct MuxChannel {};

std::optional<std::shared_ptr<MuxState>> MuxState::make(std::optional<QueueSender> main, std::string target) {
  if (!main) return std::nullopt;
  return std::make_shared<MuxState>(std::move(*main), std::move(target));
}
MuxState::MuxState(QueueSender main, std::string target) : target_(std::move(target)), main_(std::move(main)) {}
MuxState::~MuxState() = default;
size_t MuxState::channel_count() const { return channels_.size(); }

}  // namespace server::port_forward_mux
