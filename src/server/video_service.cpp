#include "server/video_service.h"

#include <fmt/format.h>

namespace server::video_service {

std::string service_name(bool camera, uint32_t index) { return fmt::format("{}{}", camera ? "camera" : "monitor", index); }
bool is_video_service_name(std::string_view name) { return name.starts_with("monitor") || name.starts_with("camera"); }
std::unique_ptr<Service> new_video_service(bool, uint32_t) { return nullptr; }
void post_fetch_notice(uint32_t, ConnId, std::optional<SteadyClock::time_point>) {}
void post_fetch_notice_for_conn(ConnId, std::optional<SteadyClock::time_point>) {}
void set_last_frame_recipients(uint32_t, std::vector<ConnId>) {}
std::vector<FetchNotice> take_fetch_notices(uint32_t) { return {}; }

}  // namespace server::video_service
