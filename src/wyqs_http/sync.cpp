// The web console's close broadcast.

#include "wyqs_http/sync.h"

#include <algorithm>

#include "channel/slot.h"

namespace wyqs_http::sync {

namespace {

using Subscribers = std::vector<std::weak_ptr<SignalReceiver::Core>>;
channel::Slot<Subscribers>& SUBSCRIBERS() {
  static channel::Slot<Subscribers> s;
  return s;
}

}  // namespace

SignalReceiver::~SignalReceiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  core_->wake = nullptr;
}

std::optional<wyq_common::Result<ConnIds>> SignalReceiver::try_recv() {
  std::lock_guard lock(core_->mu);
  if (core_->lagged) {
    core_->lagged = false;
    return wyq_common::Result<ConnIds>(wyq_common::make_error("the close list lagged"));
  }
  if (core_->pending.empty()) return std::nullopt;
  ConnIds ids = std::move(core_->pending.front());
  core_->pending.pop_front();
  return wyq_common::Result<ConnIds>(std::move(ids));
}

void SignalReceiver::set_waker(std::function<void()> wake) {
  std::lock_guard lock(core_->mu);
  core_->wake = std::move(wake);
}

SignalReceiver subscribe_signal() {
  auto core = std::make_shared<SignalReceiver::Core>();
  SUBSCRIBERS().with([&](Subscribers& list) {
    std::erase_if(list, [](const auto& w) { return w.expired(); });
    list.push_back(core);
  });
  return SignalReceiver(std::move(core));
}

void publish_signal(const ConnIds& ids) {
  std::vector<std::shared_ptr<SignalReceiver::Core>> live;
  SUBSCRIBERS().with([&](Subscribers& list) {
    for (auto& w : list) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  });
  for (auto& core : live) {
    std::function<void()> wake;
    {
      std::lock_guard lock(core->mu);
      if (core->pending.size() >= kSignalCapacity) {
        core->pending.pop_front();
        core->lagged = true;
      }
      core->pending.push_back(ids);
      wake = core->wake;
    }
    if (wake) wake();
  }
}

}  // namespace wyqs_http::sync
