// Video services by source, and the fetch notices that pace their loops.

#include "server/video/video_service.h"

#include <fmt/format.h>

#include "server/core/service_thread.h"
#include "server/video/video_loop.h"

namespace server::video_service {

std::string service_name(bool camera, uint32_t index) { return fmt::format("{}{}", camera ? "camera" : "monitor", index); }

std::optional<uint32_t> monitor_index(std::string_view name) {
  constexpr std::string_view kMonitor = "monitor";
  if (!name.starts_with(kMonitor) || name.size() == kMonitor.size() || name.size() > kMonitor.size() + 9) return {};
  uint32_t index = 0;
  for (char c : name.substr(kMonitor.size())) {
    if (c < '0' || c > '9') return {};
    index = index * 10 + static_cast<uint32_t>(c - '0');
  }
  return index;
}

VideoServicesPtr make_video_services() { return std::make_shared<VideoServices>(); }

std::shared_ptr<FetchNotifier> fetch_notifier(VideoServices& services, uint32_t index) {
  return services.fetch_notices.with([&](FetchNotifiers& notifiers) -> std::shared_ptr<FetchNotifier> {
    auto it = notifiers.find(index);
    return it == notifiers.end() ? nullptr : it->second;
  });
}

std::unique_ptr<Service> new_video_service(const VideoServicesPtr& services, bool camera, uint32_t index,
                                           const ConnSubscriber* first, WaylandCaptureHooks wayland) {
  {
    services->fetch_notices.with([&](FetchNotifiers& notifiers) {
      if (!notifiers.contains(index)) notifiers.emplace(index, std::make_shared<FetchNotifier>());
    });
  }
  auto state = std::make_shared<ConnServiceState>(service_name(camera, index), true);
  if (first) state->subscribe(*first);
  const SourceKind kind = camera ? SourceKind::Camera : SourceKind::Monitor;
  // The thread keeps the record for as long as it runs.
  state->set_thread(spawn_service_thread([state, services, index, kind, wayland = std::move(wayland)] {
    run_video_service_thread(state, [&services, index, kind, &wayland](std::shared_ptr<ConnServiceState> s) {
      VideoLoopDeps deps = default_video_loop_deps(services, wayland);
      return run(VideoRun{std::move(s), index, kind}, deps);
    });
  }));
  return std::make_unique<ServiceHandle<ConnSubscriber>>(std::move(state));
}

void post_fetch_notice(VideoServices& services, uint32_t index, ConnId conn_id,
                       std::optional<SteadyClock::time_point> queued_at) {
  auto notifier = fetch_notifier(services, index);
  if (!notifier) return;
  // The receiver lives as long as the entry, so the push cannot fail.
  (void)notifier->tx.push(FetchNotice{conn_id, queued_at});
}

void post_fetch_notice_for_conn(VideoServices& services, ConnId conn_id,
                                std::optional<SteadyClock::time_point> queued_at) {
  std::vector<uint32_t> indices;
  {
    services.last_frame_recipients.with([&](RecipientsByIndex& by_index) {
      for (const auto& [index, ids] : by_index) {
        if (ids.contains(conn_id)) indices.push_back(index);
      }
    });
  }
  for (uint32_t index : indices) post_fetch_notice(services, index, conn_id, queued_at);
}

void set_last_frame_recipients(VideoServices& services, uint32_t index, std::vector<ConnId> conn_ids) {
  services.last_frame_recipients.with([&](RecipientsByIndex& by_index) {
    if (conn_ids.empty()) {
      by_index.erase(index);
    } else {
      by_index[index] = std::unordered_set<ConnId>(conn_ids.begin(), conn_ids.end());
    }
  });
}

std::vector<FetchNotice> take_fetch_notices(VideoServices& services, uint32_t index) {
  std::vector<FetchNotice> out;
  auto notifier = fetch_notifier(services, index);
  if (!notifier) return out;
  std::lock_guard lock(notifier->rx_mu);
  while (auto n = notifier->rx.try_pop()) out.push_back(*n);
  return out;
}

}  // namespace server::video_service
