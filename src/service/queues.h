#pragma once

// The two outgoing queues of a connection. Services run on threads of their own
// and never touch a connection's stream: they push shared messages into its
// queues, and the connection drains them and writes to the peer.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "channel/mailbox.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace service {

using ConnId = int32_t;
using SteadyClock = std::chrono::steady_clock;
// One message value may sit in the queues of many connections at once.
using SharedMessage = std::shared_ptr<const message::Message>;

struct QueueItem {
  SteadyClock::time_point queued_at;
  SharedMessage message;
};

// Sending end: cheap to copy, never blocks, unbounded; fails once the connection is gone.
using QueueSender = channel::MailboxSender<QueueItem>;
// Receiving end, owned by the connection; dropping it makes later pushes fail.
using QueueReceiver = channel::MailboxReceiver<QueueItem>;

// What a service holds of one subscribed connection.
struct ConnSubscriber {
  ConnId id = 0;
  std::optional<QueueSender> main;
  std::optional<QueueSender> video;

  // Video frames and display switches go to the video queue, everything else to the
  // main queue; without the chosen queue the message is dropped.
  static void send(const std::optional<QueueSender>& main, const std::optional<QueueSender>& video,
                   SharedMessage msg);
  void send(SharedMessage msg) const { send(main, video, std::move(msg)); }
};

// Whether `msg` travels on the video queue.
bool goes_to_video_queue(const message::Message& msg);

}  // namespace service
