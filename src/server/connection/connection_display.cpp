// Switching the watched display and changing a display's resolution for the peer.

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "kestrel/camera/camera.h"
#include "kestrel/capture/display.h"
#include "platform/resolutions.h"
#include "server/connection/connection.h"
#include "server/display/display_service.h"
#include "server/core/server.h"
#include "server/video/video_service.h"
#include "wyq_common/log.h"
#include "wyq_common/version.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

int32_t saturated_i32(uint64_t v) {
  return static_cast<int32_t>(std::min<uint64_t>(v, std::numeric_limits<int32_t>::max()));
}

// The name restore uses and the size before the change.
std::pair<std::string, display_service::ResolutionPair> name_and_size(const kestrel::common::Display& d) {
  return std::visit(
      [](const auto& v) -> std::pair<std::string, display_service::ResolutionPair> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, kestrel::common::X11Display>) {
          return {v.name, {saturated_i32(v.width), saturated_i32(v.height)}};
        } else {
          return {"", {saturated_i32(v.width), saturated_i32(v.height)}};
        }
      },
      d);
}

}  // namespace

bool Connection::switch_display_to(uint32_t index, std::shared_ptr<Server> srv) {
  size_t count = 0;
  if (view_camera) {
    if (auto cams = kestrel::common::camera::camera_displays()) count = cams->size();
  } else {
    count = display_service::display_infos().size();
  }
  if (index >= count) {
    WLOG_WARN("Ignore switch to invalid {} index {}, available source count: {}", view_camera ? "Camera" : "Monitor",
              index, count);
    return false;
  }
  if (!srv) return false;
  const auto to = video_service::service_name(view_camera, index);
  const auto from = video_service::service_name(view_camera, static_cast<uint32_t>(std::max(current_display, 0)));
  static const int64_t kAllDisplaysSince = wyq_common::version_to_number("1.2.4");
  const std::string version = login_state.login_request ? login_state.login_request->version : std::string();
  const bool leave_old = wyq_common::version_to_number(version) < kAllDisplaysSince;
  const bool camera = view_camera;
  srv->switch_video(inner, from, to, leave_old, [camera, index] { return video_service::new_video_service(camera, index); });
  current_display = static_cast<int32_t>(index);
  return true;
}

void Connection::change_resolution(uint32_t current, bool keyboard_on, bool use_given, uint32_t given,
                                   const message::Resolution& resolution) {
  if (!keyboard_on) return;
  // A size from the peer is checked before anything is recorded or run.
  if (!platform::is_screen_size(resolution.width, resolution.height)) {
    WLOG_WARN("Refused resolution ({},{}) asked by the peer", resolution.width, resolution.height);
    return;
  }
  auto displays = kestrel::common::enumerate_displays();
  if (!displays) return;
  const uint32_t index = use_given ? given : current;
  if (index >= displays->size()) return;
  auto [name, original] = name_and_size((*displays)[index]);
  display_service::record_resolution_change(name, original, {resolution.width, resolution.height});
  auto r = platform::change_resolution(name, static_cast<uint32_t>(resolution.width),
                                       static_cast<uint32_t>(resolution.height));
  if (!r) {
    WLOG_ERROR("Failed to change resolution '{}' to ({},{}): {}", name, resolution.width, resolution.height,
               r.error().message);
  }
}

void Connection::capture_displays(const std::vector<int32_t>& add, const std::vector<int32_t>& sub,
                                  const std::vector<int32_t>& set) {
  auto srv = server.lock();
  // A camera view watches its camera, not the displays.
  if (!srv || view_camera) return;
  const size_t count = display_service::display_infos().size();
  const auto valid = [&](int32_t i) { return i >= 0 && static_cast<size_t>(i) < count; };
  const auto join = [&](int32_t i) {
    const auto index = static_cast<uint32_t>(i);
    const auto name = video_service::service_name(false, index);
    srv->switch_video(inner, name, name, false, [index] { return video_service::new_video_service(false, index); });
  };
  if (!add.empty()) {
    for (int32_t i : add) {
      if (valid(i)) join(i);
    }
  } else if (!sub.empty()) {
    for (int32_t i : sub) {
      if (valid(i)) srv->unsubscribe(video_service::service_name(false, static_cast<uint32_t>(i)), id());
    }
  } else if (!set.empty()) {
    for (size_t i = 0; i < count; ++i) {
      const auto index = static_cast<int32_t>(i);
      if (std::find(set.begin(), set.end(), index) != set.end()) {
        join(index);
      } else {
        srv->unsubscribe(video_service::service_name(false, static_cast<uint32_t>(i)), id());
      }
    }
  }
}

bool Connection::leave_removed_displays(size_t count) {
  auto srv = server.lock();
  if (!srv || view_camera || count == 0) return false;
  // Before any refresh: a service of a display gone would start again for this peer
  // and fail on every try.
  for (const auto& name : srv->service_names()) {
    const auto index = video_service::monitor_index(name);
    if (index && *index >= count) srv->unsubscribe(name, id());
  }
  if (static_cast<size_t>(std::max(current_display, 0)) < count) return false;
  WLOG_INFO("#{} display {} was removed: the peer moves to display 0", id(), current_display);
  const auto to = video_service::service_name(false, 0);
  srv->switch_video(inner, to, to, false, [] { return video_service::new_video_service(false, 0); });
  current_display = 0;
  return true;
}

}  // namespace server
