#include "kestrel/wayland/placement.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"

namespace kestrel::wayland::pipewire {
namespace {

constexpr std::string_view kLogTarget = "kestrel::wayland::pipewire";
constexpr uint32_t kEmbeddedCursor = 2;
constexpr uint64_t kPullTimeoutMs = 1000;

using Pair = std::pair<int64_t, int64_t>;
using display::WaylandDisplayInfo;

std::chrono::steady_clock::time_point now_of(const PlacementClock& c) {
  return c.now ? c.now() : std::chrono::steady_clock::now();
}
void sleep_of(const PlacementClock& c, std::chrono::milliseconds d) {
  if (c.sleep) {
    c.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Pair resolution_of(const common::PipeWireDisplay& d) {
  return {static_cast<int64_t>(d.res_width), static_cast<int64_t>(d.res_height)};
}
bool physical_size_is(const WaylandDisplayInfo& o, Pair size) { return Pair{o.width, o.height} == size; }
// A rotated output shows its stream with the sides swapped.
bool has_size(const WaylandDisplayInfo& o, Pair size) {
  if (physical_size_is(o, size)) return true;
  return o.transform % 180 != 0 && Pair{o.height, o.width} == size;
}

void set_position(common::PipeWireDisplay& d, ScreenCastSession& session, size_t j, int32_t x, int32_t y) {
  d.x = x;
  d.y = y;
  if (j < session.streams.size()) session.streams[j].position = {x, y};
}

class StreamPuller final : public PicturePuller {
 public:
  explicit StreamPuller(std::unique_ptr<PipeWireStream> s) : stream_(std::move(s)) {}
  PullResult pull(uint64_t timeout_ms) override { return stream_->capture(timeout_ms); }

 private:
  std::unique_ptr<PipeWireStream> stream_;
};

wyq_common::Result<std::unique_ptr<PicturePuller>> open_stream_puller(const ScreenCastSession& s, size_t j) {
  if (auto ok = ensure_gstreamer(); !ok) return std::unexpected(ok.error());
  auto fd = s.duplicate_fd();
  if (!fd) return std::unexpected(fd.error());
  auto stream = PipeWireStream::create(StreamSource{s.streams[j].path, *fd});
  if (!stream) return std::unexpected(stream.error());
  return std::make_unique<StreamPuller>(std::move(*stream));
}

// Reads the stored assignment; true when it applied.
bool apply_offset_cache(std::vector<common::Display>& displays, ScreenCastSession& session,
                        std::span<const WaylandDisplayInfo> outputs) {
  using wyq_common::config::LocalConfig;
  std::string text = LocalConfig::get_option(display::kOffsetCacheOption);
  if (text.empty()) return false;
  auto cache = display::parse_offset_cache(text);
  bool usable = cache && cache->offsets.size() == displays.size() &&
                cache->display_key == display::display_key(outputs) &&
                cache->restore_token == LocalConfig::get_option(display::kRestoreTokenOption);
  if (!usable) {
    LocalConfig::set_option(std::string(display::kOffsetCacheOption), "");
    return false;
  }
  for (size_t i = 0; i < displays.size(); ++i) {
    if (auto* d = std::get_if<common::PipeWireDisplay>(&displays[i])) {
      set_position(*d, session, i, cache->offsets[i].first, cache->offsets[i].second);
    }
  }
  return true;
}

struct Reference {
  std::vector<uint8_t> bytes;
  size_t width = 0;
  PixelOrder order = PixelOrder::BGRx;
};

wyq_common::Result<void> disambiguate(PointerMover& mover, std::vector<common::Display>& displays,
                                      ScreenCastSession& session, std::span<const WaylandDisplayInfo> outputs,
                                      const std::vector<size_t>& ambiguous, const PlacementHooks& hooks) {
  WLOG_DEBUG("Multiple capturables ({}) match the same display size, attempting to disambiguate positions.",
             fmt::format("[{}]", fmt::join(ambiguous, ", ")));
  auto modes = hooks.cursor_modes ? hooks.cursor_modes() : available_cursor_modes();
  if (!modes || (*modes & kEmbeddedCursor) == 0) return {};
  wyq_common::Result<ScreenCastSession> second;
  if (hooks.open_cursor_session) {
    second = hooks.open_cursor_session();
  } else if (auto opened = request_screen_cast(true)) {
    second = ScreenCastSession(std::move(*opened));
  } else {
    second = std::unexpected(opened.error());
  }
  if (!second) return std::unexpected(second.error());

  std::vector<size_t> used;
  auto give = [&](size_t j, size_t o) {
    auto& d = std::get<common::PipeWireDisplay>(displays[j]);
    set_position(d, session, j, outputs[o].x, outputs[o].y);
    used.push_back(o);
    WLOG_DEBUG("Disambiguated position for capturable with size {} to ({}, {}).", resolution_of(d), outputs[o].x,
               outputs[o].y);
  };
  for (size_t j : ambiguous) {
    if (j >= second->streams.size() || j >= displays.size() || j >= session.streams.size()) continue;
    auto* d = std::get_if<common::PipeWireDisplay>(&displays[j]);
    if (!d) continue;
    const Pair res = resolution_of(*d);
    std::vector<size_t> candidates;
    for (size_t o = 0; o < outputs.size(); ++o) {
      if (physical_size_is(outputs[o], res) && std::find(used.begin(), used.end(), o) == used.end())
        candidates.push_back(o);
    }
    if (candidates.empty()) {
      WLOG_ERROR("No matching display found for capturable with size {}.", res);
      continue;
    }
    if (candidates.size() == 1) {
      give(j, candidates.front());
      continue;
    }
    move_pointer_and_wait(mover, 300, 300, hooks.clock);
    auto puller = hooks.open_puller ? hooks.open_puller(*second, j) : open_stream_puller(*second, j);
    if (!puller) return std::unexpected(puller.error());
    auto first = (*puller)->pull(kPullTimeoutMs);
    if (!first) {
      WLOG_ERROR("Failed to capture screen for position disambiguation: {}", first.error().text);
      continue;
    }
    const auto* ref_pixels = std::get_if<Pixels>(&*first);
    if (!ref_pixels) {
      WLOG_ERROR("Unexpected pixel format on first capture.");
      continue;
    }
    Reference ref{{ref_pixels->data.begin(), ref_pixels->data.end()}, ref_pixels->width, ref_pixels->order};
    bool given = false;
    for (size_t o : candidates) {
      move_pointer_and_wait(mover, outputs[o].x + 8, outputs[o].y + 8, hooks.clock);
      auto pulled = (*puller)->pull(kPullTimeoutMs);
      if (!pulled) {
        WLOG_ERROR("Failed to capture screen for position disambiguation: {}", pulled.error().text);
        continue;
      }
      const auto* px = std::get_if<Pixels>(&*pulled);
      if (!px || px->order != ref.order) {
        WLOG_ERROR("Pixel format changed between captures, cannot disambiguate position.");
        continue;
      }
      if (display::frames_differ(ref.width, ref.bytes, px->data)) {
        give(j, o);
        given = true;
        break;
      }
    }
    if (!given) WLOG_ERROR("Failed to disambiguate position for capturable with size {}.", res);
  }
  return {};
}

void place_by_size(PointerMover& mover, std::vector<common::Display>& displays, ScreenCastSession& session,
                   std::span<const WaylandDisplayInfo> outputs, const PlacementHooks& hooks,
                   wyq_common::Result<void>& failure) {
  WLOG_DEBUG("Multiple Wayland displays detected, adjusting stream positions accordingly.");
  if (apply_offset_cache(displays, session, outputs)) return;
  std::vector<size_t> ambiguous;
  for (size_t j = 0; j < displays.size(); ++j) {
    auto* d = std::get_if<common::PipeWireDisplay>(&displays[j]);
    if (!d) continue;
    size_t matches = 0;
    for (const auto& o : outputs) {
      if (!physical_size_is(o, resolution_of(*d))) continue;
      set_position(*d, session, j, o.x, o.y);
      ++matches;
    }
    if (matches > 1) ambiguous.push_back(j);
    if (matches == 0) WLOG_WARN("No matching display found for capturable with size {}.", resolution_of(*d));
  }
  if (!ambiguous.empty()) {
    failure = disambiguate(mover, displays, session, outputs, ambiguous, hooks);
    if (!failure) return;
  }
  auto names = display::display_key_parts(outputs);
  display::save_offset_cache(names, displays);
}

void correct_positions(std::vector<common::Display>& displays, ScreenCastSession& session,
                       std::span<const WaylandDisplayInfo> outputs) {
  for (size_t k = 0; k < displays.size(); ++k) {
    auto* d = std::get_if<common::PipeWireDisplay>(&displays[k]);
    if (!d || !d->resolution_read) continue;
    const Pair res = resolution_of(*d);
    const WaylandDisplayInfo* only = nullptr;
    size_t sized = 0;
    bool named = false;
    for (const auto& o : outputs) {
      if (!has_size(o, res)) continue;
      ++sized;
      only = &o;
      if (o.x == d->x && o.y == d->y) named = true;
    }
    if (named || sized != 1) continue;
    WLOG_WARN("Position {} names no output of size {}, using {}.", std::pair(d->x, d->y), res,
              std::pair(only->x, only->y));
    set_position(*d, session, k, only->x, only->y);
  }
}

void order_streams(std::vector<common::Display>& displays, ScreenCastSession& session,
                   const display::WaylandDisplayList& list) {
  if (session.streams.empty()) {
    WLOG_ERROR("No streams available to sort.");
    return;
  }
  std::vector<StreamPosition> order;
  if (list.primary_index < list.displays.size()) {
    const auto& p = list.displays[list.primary_index];
    order.push_back({p.x, p.y});
  }
  for (size_t i = 0; i < list.displays.size(); ++i) {
    if (i != list.primary_index) order.push_back({list.displays[i].x, list.displays[i].y});
  }
  std::vector<PortalStream> streams;
  std::vector<common::Display> kept;
  for (const auto& pos : order) {
    auto it = std::find_if(session.streams.begin(), session.streams.end(),
                           [&](const PortalStream& s) { return s.position == pos; });
    if (it == session.streams.end()) continue;
    size_t a = static_cast<size_t>(it - session.streams.begin());
    streams.push_back(*it);
    session.streams.erase(it);
    if (a < displays.size()) {
      kept.push_back(std::move(displays[a]));
      displays.erase(displays.begin() + static_cast<std::ptrdiff_t>(a));
    }
  }
  session.streams = std::move(streams);
  displays = std::move(kept);
}

}  // namespace

void move_pointer_and_wait(PointerMover& mover, int32_t x, int32_t y, const PlacementClock& clock) {
  const auto start = now_of(clock);
  for (;;) {
    if (now_of(clock) - start >= kPointerMoveLimit) {
      WLOG_WARN("Failed to move mouse to ({}, {}) within timeout: {}.", x, y,
                fmt::format("{}ms", kPointerMoveLimit.count()));
      return;
    }
    if (!mover.queue(x, y)) return;
    sleep_of(clock, std::chrono::milliseconds(20));
    if (mover.position() == std::pair(x, y)) return;
  }
}

wyq_common::Result<void> fix_multi_stream_positions(PointerMover& mover, std::vector<common::Display>& displays,
                                                    const PlacementHooks& hooks) {
  if (!(hooks.server_running ? hooks.server_running() : is_server_running())) return {};
  return SCREENCAST_SESSION().with([&](std::optional<ScreenCastSession>& slot) -> wyq_common::Result<void> {
    if (!slot) return wyq_common::make_error("RDP session info is None when filling display positions.");
    ScreenCastSession& session = *slot;
    auto list = hooks.outputs ? hooks.outputs() : display::get_displays();
    if (!list) list = std::make_shared<const display::WaylandDisplayList>();
    const std::span<const WaylandDisplayInfo> outputs = list->displays;
    const bool several = outputs.size() >= 2;

    if (!PORTAL_POSITIONS_REPORTED().load()) {
      if (several) {
        wyq_common::Result<void> failure;
        place_by_size(mover, displays, session, outputs, hooks, failure);
        if (!failure) return failure;
      }
      PORTAL_POSITIONS_REPORTED().store(true);
    }
    if (several) {
      correct_positions(displays, session, outputs);
      order_streams(displays, session, *list);
    }
    if (!displays.empty()) {
      if (auto* d = std::get_if<common::PipeWireDisplay>(&displays.front())) d->primary = true;
    }
    return {};
  });
}

}  // namespace kestrel::wayland::pipewire
