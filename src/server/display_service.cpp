// The synchronised display list and the record of resolutions changed by peers.

#include "server/display_service.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "platform/resolutions.h"
#include "platform/wayland.h"
#include "server/process_flags.h"
#include "wyq_common/log.h"

namespace server::display_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::display_service";

// Rounded half away from zero, saturated into 0..u64::MAX (negative and NaN give 0),
// kept as its low 32 bits.
int32_t rounded_low32(double v) {
  uint64_t u = 0;
  if (std::isnan(v) || v <= 0) {
    u = 0;
  } else if (v >= 18446744073709551616.0) {
    u = std::numeric_limits<uint64_t>::max();
  } else {
    u = static_cast<uint64_t>(std::round(v));
  }
  return static_cast<int32_t>(static_cast<uint32_t>(u));
}

std::optional<ResolutionPair> recorded_original(const std::string& name) {
  auto& changes = PEER_RESOLUTION_CHANGES();
  std::unique_lock lock(changes.mu);
  auto it = changes.by_name.find(name);
  if (it == changes.by_name.end()) return std::nullopt;
  return it->second.original;
}

// Portal streams are reported in logical size; with several outputs the frames are
// in physical pixels, so the ratio between the two is the output's scale.
bool scaling_applies() {
  if (IS_X11() || !IS_SERVER_PROCESS()) return false;
  auto outputs = platform::linux::wayland_outputs();
  return outputs && outputs->size() >= 2;
}

}  // namespace

PublishedDisplays& PUBLISHED_DISPLAYS() {
  static auto* v = new PublishedDisplays;
  return *v;
}
PeerResolutionChanges& PEER_RESOLUTION_CHANGES() {
  static auto* v = new PeerResolutionChanges;
  return *v;
}

std::vector<message::DisplayInfo> convert_displays(const std::vector<kestrel::common::Display>& displays,
                                                   bool scaling) {
  std::vector<message::DisplayInfo> out;
  out.reserve(displays.size());
  for (const auto& d : displays) {
    message::DisplayInfo info;
    double scale = 1.0;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, kestrel::common::X11Display>) {
            info.name = v.name;
            info.x = v.x;
            info.y = v.y;
            info.width = v.width;
            info.height = v.height;
          } else {
            info.x = v.x;
            info.y = v.y;
            info.width = static_cast<int32_t>(static_cast<uint32_t>(v.res_width));
            info.height = static_cast<int32_t>(static_cast<uint32_t>(v.res_height));
            if (scaling && v.width != 0) scale = static_cast<double>(v.res_width) / static_cast<double>(v.width);
          }
        },
        d);
    auto& original = info.original_resolution.mut();
    if (auto recorded = recorded_original(info.name)) {
      original.width = recorded->width;
      original.height = recorded->height;
    } else {
      original.width = rounded_low32(info.width / scale);
      original.height = rounded_low32(info.height / scale);
    }
    info.online = true;
    info.cursor_embedded = false;
    info.scale = scale;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<message::DisplayInfo> update_synced_displays(const std::vector<kestrel::common::Display>& displays) {
  auto converted = convert_displays(displays, scaling_applies());
  auto& published = PUBLISHED_DISPLAYS();
  std::lock_guard lock(published.mu);
  // The records' equality compares doubles as doubles: a NaN scale is never equal.
  if (converted != published.displays) {
    published.displays = converted;
    published.is_published = false;
  }
  return converted;
}

std::vector<message::DisplayInfo> display_infos() {
  auto& published = PUBLISHED_DISPLAYS();
  std::lock_guard lock(published.mu);
  return published.displays;
}

void record_resolution_change(const std::string& name, ResolutionPair before, ResolutionPair after) {
  // A display without a name (every Wayland stream) could never be put back by name.
  if (name.empty()) return;
  auto& changes = PEER_RESOLUTION_CHANGES();
  std::unique_lock lock(changes.mu);
  auto [it, inserted] = changes.by_name.try_emplace(name, ResolutionChange{before, after});
  if (!inserted) it->second.changed = after;
}

void restore_changed_resolutions() {
  auto& changes = PEER_RESOLUTION_CHANGES();
  // Taken out first: a change recorded while xrandr runs stays for the next restore.
  std::unordered_map<std::string, ResolutionChange> taken;
  {
    std::unique_lock lock(changes.mu);
    taken.swap(changes.by_name);
  }
  for (const auto& [name, change] : taken) {
    const auto [w, h] = change.original;
    WLOG_INFO("Restore resolution of display '{}' to ({}, {})", name, w, h);
    auto r = w > 0 && h > 0 ? platform::change_resolution(name, static_cast<uint32_t>(w), static_cast<uint32_t>(h))
                            : wyq_common::Result<void>(wyq_common::make_error("not a screen size"));
    if (!r) WLOG_ERROR("Failed to restore resolution of display '{}' to ({},{}): {}", name, w, h, r.error().message);
  }
}

}  // namespace server::display_service
