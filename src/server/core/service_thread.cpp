// The window-focus step and the display-change notice of the video services.

#include "server/core/service_thread.h"

#include <optional>

#include "wyq_common/log.h"

namespace server {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::service";
}  // namespace

void window_focus_step(ConnServiceState& state, int32_t& last_focus_display, FocusProbe& probe) {
  const auto displays = probe.displays();
  if (displays.size() < 2) return;
  const auto window = probe.active_window();
  if (!window) return;
  // In 64 bits: a window near the end of the coordinate range must not wrap.
  const int64_t cx = int64_t{window->x} + window->width / 2;
  const int64_t cy = int64_t{window->y} + window->height / 2;
  std::optional<int32_t> found;
  for (size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    if (cx >= d.x && cx < int64_t{d.x} + d.width && cy >= d.y && cy < int64_t{d.y} + d.height) {
      found = static_cast<int32_t>(i);
      break;
    }
  }
  if (!found) return;
  if (last_focus_display == kNoFocusDisplay) {
    last_focus_display = *found;
    return;
  }
  if (*found == last_focus_display) return;
  message::Message msg;
  msg.mut_misc().set_follow_current_display(*found);
  state.send_shared(std::make_shared<const message::Message>(std::move(msg)));
  last_focus_display = *found;
}

wyq_common::Result<void> notify_display_changed(ConnServiceState& state, int32_t display_index,
                                                const CapturerDisplay& seen, bool reread, DisplayList& displays) {
  if (reread && displays.is_x11()) displays.reread();
  if (!displays.is_x11()) return {};
  const auto list = displays.synced();
  if (seen.index >= list.size()) return {};
  const message::DisplayInfo& now = list[seen.index];
  const bool same = now.x == seen.rect.x && now.y == seen.rect.y && now.width == seen.rect.width &&
                    now.height == seen.rect.height;
  if (seen.display_count == list.size() && same) return {};
  WLOG_AT(wyq_common::log::Level::Info, "libtarnovel::server::video_service", "Display {} changed",
          fmt::format("{{name: {:?}, x: {}, y: {}, width: {}, height: {}}}", now.name, now.x, now.y, now.width,
                      now.height));
  auto notice = displays.switch_notice(display_index, now);
  if (!notice) return {};
  auto shared = std::make_shared<const message::Message>(std::move(*notice));
  state.send_shared(shared);
  if (state.has_new_subscribers()) {
    WLOG_INFO("Call snapshot of {} service", state.name());
    state.send_to_new_subscribers(shared);
    state.promote_new_subscribers();
  }
  return switch_error();
}

}  // namespace server
