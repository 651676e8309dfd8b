// The per-connection outgoing queues and the routing of service messages into them.

#include "server/queues.h"

#include "server/noted.h"

namespace server {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
}  // namespace

wyq_common::Result<void> QueueSender::push(QueueItem item) const {
  std::function<void()> wake;
  {
    std::lock_guard lock(core_->mu);
    if (core_->receiver_gone) return wyq_common::make_error("the connection's queue is closed");
    core_->items.push_back(std::move(item));
    wake = core_->on_push;
  }
  if (wake) wake();
  return {};
}

QueueReceiver::QueueReceiver() : core_(std::make_shared<detail::QueueCore>()) {}

QueueReceiver::~QueueReceiver() {
  if (!core_) return;  // moved from
  std::deque<QueueItem> dropped;
  {
    std::lock_guard lock(core_->mu);
    core_->receiver_gone = true;
    core_->on_push = nullptr;
    dropped.swap(core_->items);
  }
}

std::optional<QueueItem> QueueReceiver::try_pop() {
  std::lock_guard lock(core_->mu);
  if (core_->items.empty()) return std::nullopt;
  QueueItem item = std::move(core_->items.front());
  core_->items.pop_front();
  return item;
}

size_t QueueReceiver::size() const {
  std::lock_guard lock(core_->mu);
  return core_->items.size();
}

void QueueReceiver::set_on_push(std::function<void()> wake) {
  std::lock_guard lock(core_->mu);
  core_->on_push = std::move(wake);
}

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
  if (!pushed) note_failure(kLogTarget, pushed.error().message);
}

}  // namespace server
