#include "base/session/displays.h"

#include <algorithm>
#include <vector>

#include "base/session/login.h"
#include "base/session/peer_info.h"
#include "wyq_common/log.h"

namespace base::session {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

std::vector<int32_t> valid_only(const std::vector<int32_t>& list, size_t sources) {
  std::vector<int32_t> out;
  for (int32_t i : list)
    if (display_index_valid(i, sources)) out.push_back(i);
  return out;
}

}  // namespace

std::optional<std::set<int32_t>> apply_capture_displays(const message::CaptureDisplays& request, size_t sources,
                                                        const std::set<int32_t>& receiving) {
  const auto add = valid_only(request.add, sources);
  const auto sub = valid_only(request.sub, sources);
  const auto set = valid_only(request.set, sources);
  const size_t removed = (request.add.size() - add.size()) + (request.sub.size() - sub.size()) +
                         (request.set.size() - set.size());
  if (removed) WLOG_WARN("Capture displays: {} invalid display indexes removed, {} sources", removed, sources);

  if (!request.add.empty()) {
    if (add.empty()) return std::nullopt;
    std::set<int32_t> out = receiving;
    out.insert(add.begin(), add.end());
    return out;
  }
  if (!request.sub.empty()) {
    if (sub.empty()) return std::nullopt;
    std::set<int32_t> out;
    for (int32_t i : receiving)
      if (std::find(sub.begin(), sub.end(), i) != sub.end()) out.insert(i);
    return out;
  }
  if (!request.set.empty() && set.empty()) return std::nullopt;
  return std::set<int32_t>(set.begin(), set.end());
}

std::optional<SwitchDisplayAction> switch_display_action(const message::SwitchDisplay& request, int32_t current,
                                                         size_t sources, std::string_view peer_version,
                                                         bool camera_session) {
  if (request.display == current) return std::nullopt;
  if (!display_index_valid(request.display, sources)) {
    WLOG_WARN("Switch display: invalid display index {}, {} sources", request.display, sources);
    return std::nullopt;
  }
  SwitchDisplayAction action;
  action.display = request.display;
  action.stop_previous = !version_at_least(peer_version, "1.2.4");
  if (!camera_session && request.width != 0 && request.height != 0) {
    message::Resolution r;
    r.width = request.width;
    r.height = request.height;
    action.resolution = std::move(r);
  }
  return action;
}

message::SwitchDisplay describe_display(int32_t index, const message::DisplayInfo& info,
                                        const message::SupportedResolutions* resolutions) {
  message::SwitchDisplay d;
  d.display = index;
  d.x = info.x;
  d.y = info.y;
  d.width = info.width;
  d.height = info.height;
  d.cursor_embedded = info.cursor_embedded;
  if (resolutions) d.resolutions.set(*resolutions);
  if (info.original_resolution.has()) d.original_resolution.set(info.original_resolution.get());
  return d;
}

std::optional<int32_t> queried_display(const message::MessageQuery& query, size_t sources) {
  if (!display_index_valid(query.switch_display, sources)) return std::nullopt;
  return query.switch_display;
}

}  // namespace base::session
