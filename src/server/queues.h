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

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace server {

using ConnId = int32_t;
using SteadyClock = std::chrono::steady_clock;
// One message value may sit in the queues of many connections at once.
using SharedMessage = std::shared_ptr<const message::Message>;

struct QueueItem {
  SteadyClock::time_point queued_at;
  SharedMessage message;
};

namespace detail {
struct QueueCore {
  std::mutex mu;
  std::deque<QueueItem> items;
  bool receiver_gone = false;
  std::function<void()> on_push;  // wakes the consumer; called outside the lock
};
}  // namespace detail

// Sending end: cheap to copy, never blocks, unbounded.
class QueueSender {
 public:
  // Fails once the receiving end is gone; the item is dropped then.
  wyq_common::Result<void> push(QueueItem item) const;

 private:
  friend class QueueReceiver;
  explicit QueueSender(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::QueueCore> core_;
};

// Receiving end, owned by the connection; dropping it makes later pushes fail.
class QueueReceiver {
 public:
  QueueReceiver();
  ~QueueReceiver();
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;

  QueueSender sender() const { return QueueSender(core_); }
  std::optional<QueueItem> try_pop();
  size_t size() const;
  // Called after every push, on the pushing thread (the consumer's wake-up).
  void set_on_push(std::function<void()> wake);

 private:
  std::shared_ptr<detail::QueueCore> core_;
};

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

}  // namespace server
