// The per-connection outgoing queues and the routing of service messages into them.

#include "service/queues.h"

#include "channel/noted.h"

namespace service {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
}  // namespace

bool goes_to_video_queue(const message::Message& msg) {
  using Case = message::Message::UnionCase;
  if (msg.union_case() == Case::kVideoFrame) return true;
  return msg.union_case() == Case::kMisc && msg.misc().union_case() == message::Misc::UnionCase::kSwitchDisplay;
}

void ConnSubscriber::send(const std::optional<QueueSender>& main, const std::optional<QueueSender>& video,
                          SharedMessage msg) {
  if (!msg) return;
  const auto& target = goes_to_video_queue(*msg) ? video : main;
  if (!target) return;
  auto pushed = target->push(QueueItem{SteadyClock::now(), std::move(msg)});
  if (!pushed) channel::note_failure(kLogTarget, pushed.error().message);
}

}  // namespace service
