#pragma once

// The video services: one per captured display ("monitor" + index) or camera
// ("camera" + index), and the fetch notices through which connections tell a
// video loop that they took its frame.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/mailbox.h"
#include "server/queues.h"
#include "server/service.h"

namespace server::video_service {

// "monitor0", "camera1".
std::string service_name(bool camera, uint32_t index);
bool is_video_service_name(std::string_view name);

// Creates the named service with new subscribers kept apart and starts its thread.
// The capture loop itself comes with the media services; until then the thread
// only waits for its end.
std::unique_ptr<Service> new_video_service(bool camera, uint32_t index);

struct FetchNotice {
  ConnId conn_id = 0;
  std::optional<SteadyClock::time_point> queued_at;
};

// The queue through which connections tell one source's loop that they took its
// frame; the loop holds rx_mu while it drains, so one waiter at a time owns it.
struct FetchNotifier {
  MailboxReceiver<FetchNotice> rx;
  MailboxSender<FetchNotice> tx = rx.sender();
  std::mutex rx_mu;
};
// Notifiers by source index; an entry lives for the rest of the process.
struct FetchNoticeQueues {
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<FetchNotifier>> by_index;
};
FetchNoticeQueues& FETCH_NOTICE_QUEUES();
std::shared_ptr<FetchNotifier> fetch_notifier(uint32_t index);

// The connections the latest frame of each source was queued for.
struct LastFrameRecipients {
  std::mutex mu;
  std::unordered_map<uint32_t, std::unordered_set<ConnId>> by_index;
};
LastFrameRecipients& LAST_FRAME_RECIPIENTS();

// Queues a notice to the index's notifier (created with the first service of that
// index); nothing when there is none.
void post_fetch_notice(uint32_t index, ConnId conn_id, std::optional<SteadyClock::time_point> queued_at);
// Notifies every source whose latest frame went to the connection.
void post_fetch_notice_for_conn(ConnId conn_id, std::optional<SteadyClock::time_point> queued_at);
// Records the connections the latest frame of a source was queued for (the video
// loop's side; also for tests); an empty list removes the entry.
void set_last_frame_recipients(uint32_t index, std::vector<ConnId> conn_ids);
// Takes every notice queued for the index without waiting (the video loop's side).
std::vector<FetchNotice> take_fetch_notices(uint32_t index);

}  // namespace server::video_service
