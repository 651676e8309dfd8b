#include "server/connection/video/display_handler.h"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "kestrel/camera/camera.h"
#include "kestrel/capture/display.h"
#include "kestrel/codec/codec.h"
#include "platform/resolutions.h"
#include "server/core/server.h"
#include "server/display/display_service.h"
#include "server/video/video_loop.h"
#include "server/video/video_qos.h"
#include "server/video/video_service.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/stream.h"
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

// ---- the peer's requests ----

asio::awaitable<void> DisplayHandler::on_misc(const message::Misc& misc) {
  using M = message::Misc::UnionCase;
  const auto current = static_cast<uint32_t>(std::max(state_.current_display, 0));
  switch (misc.union_case()) {
    case M::kSwitchDisplay:
      co_await on_switch_display(misc.switch_display());
      co_return;
    case M::kVideoReceived:
      video_service::post_fetch_notice_for_conn(*port_.video(), port_.id(), SteadyClock::now());
      co_return;
    case M::kChangeResolution:
      if (state_.view_camera) co_return;
      change_resolution(current, port_.permissions().keyboard, false, 0, misc.change_resolution());
      co_return;
    case M::kChangeDisplayResolution: {
      if (state_.view_camera) co_return;
      const auto& dr = misc.change_display_resolution();
      if (dr.display < 0) co_return;
      change_resolution(current, port_.permissions().keyboard, true, static_cast<uint32_t>(dr.display),
                        dr.resolution ? dr.resolution.get() : message::Resolution{});
      co_return;
    }
    case M::kAutoAdjustFps:
      port_.video()->qos.controller().with(
          [&](VideoQoS& qos) { qos.set_peer_fps(port_.id(), misc.auto_adjust_fps()); });
      co_return;
    case M::kClientRecordStatus:
      port_.video()->qos.controller().with(
          [&](VideoQoS& qos) { qos.set_record(port_.id(), misc.client_record_status()); });
      co_return;
    case M::kCaptureDisplays: {
      const auto& c = misc.capture_displays();
      capture_displays(c.add, c.sub, c.set);
      co_return;
    }
    case M::kMessageQuery: {
      const int32_t display = misc.message_query().switch_display;
      if (display < 0) co_return;
      if (auto msg = describe_display(port_.displays(), static_cast<uint32_t>(display), state_.view_camera)) {
        co_await port_.send(*msg);
      }
      co_return;
    }
    default:
      co_return;
  }
}

asio::awaitable<void> DisplayHandler::on_switch_display(const message::SwitchDisplay& sw) {
  if (sw.display < 0 || sw.display == state_.current_display) co_return;
  if (!switch_display_to(static_cast<uint32_t>(sw.display))) co_return;
  if (!state_.view_camera && sw.width != 0 && sw.height != 0) {
    message::Resolution r;
    r.width = sw.width;
    r.height = sw.height;
    change_resolution(static_cast<uint32_t>(state_.current_display), port_.permissions().keyboard, false, 0, r);
  }
  const auto current = static_cast<uint32_t>(state_.current_display);
  if (auto msg = describe_display(port_.displays(), current, state_.view_camera)) {
    co_await port_.send(*msg);
  }
}

asio::awaitable<bool> DisplayHandler::on_screenshot_request(message::ScreenshotRequest request) {
  // The video loop answers with its next picture; a fresh frame makes that soon.
  if (!subscriber_.main) co_return true;
  WLOG_DEBUG("Screenshot of display {} requested ({})", request.display, request.sid);
  if (request.display < 0) co_return true;
  video_service::file_screenshot_request(
      *port_.video(), state_.view_camera ? video_service::SourceKind::Camera : video_service::SourceKind::Monitor,
      static_cast<uint32_t>(request.display), std::move(request.sid), *subscriber_.main);
  refresh_video_display(request.display);
  co_return true;
}

void DisplayHandler::refresh_video_display(std::optional<int32_t> display) {
  auto srv = server_.lock();
  if (!srv) return;
  for (const auto& name : srv->service_names()) {
    if (!video_service::is_video_service_name(name)) continue;
    if (display && name != video_service::service_name(state_.view_camera, static_cast<uint32_t>(*display))) continue;
    srv->set_service_option(name, "refresh", "1");
  }
}

// ---- switching and resolutions ----

bool DisplayHandler::switch_display_to(uint32_t index) {
  const bool camera = state_.view_camera;
  size_t count = 0;
  if (camera) {
    if (auto cams = kestrel::common::camera::camera_displays()) count = cams->size();
  } else {
    count = display_service::display_infos(port_.displays()).size();
  }
  if (index >= count) {
    WLOG_WARN("Ignore switch to invalid {} index {}, available source count: {}", camera ? "Camera" : "Monitor",
              index, count);
    return false;
  }
  auto srv = server_.lock();
  if (!srv) return false;
  const auto to = video_service::service_name(camera, index);
  const auto from = video_service::service_name(camera, static_cast<uint32_t>(std::max(state_.current_display, 0)));
  static const int64_t kAllDisplaysSince = wyq_common::version_to_number("1.2.4");
  const auto& login = port_.login_request();
  const std::string version = login ? login->version : std::string();
  const bool leave_old = wyq_common::version_to_number(version) < kAllDisplaysSince;
  srv->switch_video(subscriber_, from, to, leave_old, [this, camera, index] {
    return video_service::new_video_service(port_.video(), camera, index, nullptr, port_.video_capture());
  });
  state_.current_display = static_cast<int32_t>(index);
  return true;
}

void DisplayHandler::change_resolution(uint32_t current, bool keyboard_on, bool use_given, uint32_t given,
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
  display_service::record_resolution_change(port_.displays(), name, original,
                                            {resolution.width, resolution.height});
  auto r = platform::change_resolution(name, static_cast<uint32_t>(resolution.width),
                                       static_cast<uint32_t>(resolution.height));
  if (!r) {
    WLOG_ERROR("Failed to change resolution '{}' to ({},{}): {}", name, resolution.width, resolution.height,
               r.error().message);
  }
}

// ---- the displays' list and the subscriptions ----

void DisplayHandler::capture_displays(const std::vector<int32_t>& add, const std::vector<int32_t>& sub,
                                      const std::vector<int32_t>& set) {
  auto srv = server_.lock();
  // A camera view watches its camera, not the displays.
  if (!srv || state_.view_camera) return;
  const size_t count = display_service::display_infos(port_.displays()).size();
  const auto valid = [&](int32_t i) { return i >= 0 && static_cast<size_t>(i) < count; };
  const auto join = [&](int32_t i) {
    const auto index = static_cast<uint32_t>(i);
    const auto name = video_service::service_name(false, index);
    srv->switch_video(subscriber_, name, name, false, [this, index] {
      return video_service::new_video_service(port_.video(), false, index, nullptr, port_.video_capture());
    });
  };
  const auto leave = [&](size_t i) {
    srv->unsubscribe(video_service::service_name(false, static_cast<uint32_t>(i)), port_.id());
  };
  if (!add.empty()) {
    for (int32_t i : add) {
      if (valid(i)) join(i);
    }
  } else if (!sub.empty()) {
    for (int32_t i : sub) {
      if (valid(i)) leave(static_cast<size_t>(i));
    }
  } else if (!set.empty()) {
    for (size_t i = 0; i < count; ++i) {
      const auto index = static_cast<int32_t>(i);
      if (std::find(set.begin(), set.end(), index) != set.end()) {
        join(index);
      } else {
        leave(i);
      }
    }
  }
}

bool DisplayHandler::leave_removed_displays(size_t count) {
  auto srv = server_.lock();
  if (!srv || state_.view_camera || count == 0) return false;
  // Before any refresh: a service of a display gone would start again for this peer
  // and fail on every try.
  for (const auto& name : srv->service_names()) {
    const auto index = video_service::monitor_index(name);
    if (index && *index >= count) srv->unsubscribe(name, port_.id());
  }
  if (static_cast<size_t>(std::max(state_.current_display, 0)) < count) return false;
  WLOG_INFO("#{} display {} was removed: the peer moves to display 0", port_.id(), state_.current_display);
  const auto to = video_service::service_name(false, 0);
  srv->switch_video(subscriber_, to, to, false, [this] {
    return video_service::new_video_service(port_.video(), false, 0, nullptr, port_.video_capture());
  });
  state_.current_display = 0;
  return true;
}

bool DisplayHandler::on_display_list(const std::vector<message::DisplayInfo>& displays) {
  // The display service's first pass repeats the list of the login answer: a refresh
  // then would restart a video run that has only just begun (a new grab and encoder).
  if (state_.displays_told == displays) return false;
  state_.displays_told = displays;
  const bool moved = leave_removed_displays(displays.size());
  refresh_video_display(std::nullopt);
  return moved;
}

void DisplayHandler::describe_cameras(message::PeerInfo& info) {
  if (auto cameras = kestrel::common::camera::camera_displays()) {
    info.displays = std::move(*cameras);
    state_.displays_told = info.displays;
  }
  info.current_display = 0;
  if (auto res = kestrel::common::camera::camera_resolution(0)) info.resolutions.mut().resolutions.push_back(*res);
}

std::pair<uint32_t, uint32_t> DisplayHandler::describe_displays(message::PeerInfo& info,
                                                                std::vector<message::DisplayInfo> displays,
                                                                size_t primary, std::optional<std::string_view> modes_of,
                                                                std::vector<platform::linux::Resolution> modes) {
  std::pair<uint32_t, uint32_t> start_size{0, 0};
  const size_t current = primary < displays.size() ? primary : 0;
  state_.current_display = static_cast<int32_t>(current);
  info.current_display = state_.current_display;
  if (current < displays.size()) {
    // The modes read beside the queries, unless the synced list put another display first.
    if (modes_of != displays[current].name) modes = platform::linux::display_resolutions(displays[current].name);
    for (const auto& mode : modes) {
      message::Resolution r;
      r.width = mode.width;
      r.height = mode.height;
      info.resolutions.mut().resolutions.push_back(r);
    }
    start_size = {static_cast<uint32_t>(std::max(displays[current].width, 0)),
                  static_cast<uint32_t>(std::max(displays[current].height, 0))};
  }
  info.displays = std::move(displays);
  state_.displays_told = info.displays;
  return start_size;
}

std::optional<message::Message> DisplayHandler::describe_display(display_service::DisplayServiceState& displays,
                                                                 uint32_t index, bool camera) {
  std::vector<message::DisplayInfo> infos;
  if (camera) {
    if (auto cams = kestrel::common::camera::camera_displays()) infos = std::move(*cams);
  } else {
    infos = display_service::display_infos(displays);
  }
  if (index >= infos.size()) return std::nullopt;
  const auto& d = infos[index];
  message::Message msg;
  auto& sw = msg.mut_misc().mut_switch_display();
  sw.display = static_cast<int32_t>(index);
  sw.x = d.x;
  sw.y = d.y;
  sw.width = d.width;
  sw.height = d.height;
  sw.cursor_embedded = d.cursor_embedded;
  if (d.original_resolution) sw.original_resolution.mut() = d.original_resolution.get();
  if (!camera && !d.name.empty()) {
    auto& modes = sw.resolutions.mut().resolutions;
    for (const auto& m : platform::linux::display_resolutions(d.name)) {
      message::Resolution r;
      r.width = m.width;
      r.height = m.height;
      modes.push_back(r);
    }
  }
  return msg;
}

// ---- the pointer, the frames and the codecs ----

asio::awaitable<wyq_common::Result<void>> DisplayHandler::send_displays_task(int32_t x, int32_t y) {
  // Only a peer that asked to follow the remote pointer wants the notice.
  if (!state_.follow_remote_cursor) co_return wyq_common::Result<void>{};
  const auto index = display_service::display_index_at(display_service::display_infos(port_.displays()), x, y);
  if (!index || static_cast<int64_t>(*index) == state_.current_display) co_return wyq_common::Result<void>{};
  message::Message msg;
  msg.mut_misc().set_follow_current_display(static_cast<int32_t>(*index));
  co_return co_await port_.peer_stream().send(msg);
}

void DisplayHandler::note_video_sent(const QueueItem& item) {
  // The video loop waits for each connection to take its frame before it grabs the
  // next; a peer that asked to acknowledge frames releases it with `video_received`.
  if (state_.video_ack_required || !item.message->has_video_frame()) return;
  const int32_t display = item.message->video_frame().display;
  if (display >= 0) {
    video_service::post_fetch_notice(*port_.video(), static_cast<uint32_t>(display), port_.id(), item.queued_at);
  }
}

void DisplayHandler::register_peer_decoding() {
  namespace codec = kestrel::common::codec;
  const auto& login = port_.login_request();
  if (login && login->option.has() && login->option->supported_decoding.has()) {
    codec::Encoder::update(codec::EncodingUpdate::update(port_.id(), login->option->supported_decoding.get()));
  } else {
    codec::Encoder::update(codec::EncodingUpdate::new_only_vp9(port_.id()));
  }
}

}  // namespace server
