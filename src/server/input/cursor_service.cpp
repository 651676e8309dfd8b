// The cursor shape and pointer position services.

#include "server/input/cursor_service.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// The hash state on the stack: the pixels are hashed without copying them behind the header.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <mutex>
#include <random>
#include <thread>

#include "channel/slot.h"
#include "media/cursor_hash.h"
#include "server/input/input_service.h"
#include "server/input/input_state.h"
#include "wyq_common/compress/compress.h"
#include "wyq_common/log.h"

namespace server::input_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::input_service";

class X11CursorReader final : public CursorReader {
 public:
  ~X11CursorReader() override {
    if (display_) XCloseDisplay(display_);
  }
  std::optional<CursorImage> current() override {
    if (!tried_) {
      tried_ = true;
      display_ = XOpenDisplay(nullptr);
      if (display_) {
        int event_base = 0, error_base = 0;
        if (!XFixesQueryExtension(display_, &event_base, &error_base)) {
          XCloseDisplay(display_);
          display_ = nullptr;
        }
      }
    }
    if (!display_) return std::nullopt;
    XFixesCursorImage* img = XFixesGetCursorImage(display_);
    if (!img) return std::nullopt;
    CursorImage out;
    out.serial = img->cursor_serial;
    out.width = img->width;
    out.height = img->height;
    out.xhot = img->xhot;
    out.yhot = img->yhot;
    const size_t n = static_cast<size_t>(img->width) * img->height;
    if (img->pixels) out.pixels.assign(img->pixels, img->pixels + n);
    XFree(img);
    return out;
  }

 private:
  bool tried_ = false;
  Display* display_ = nullptr;
};

}  // namespace

std::unique_ptr<CursorReader> new_x11_cursor_reader() { return std::make_unique<X11CursorReader>(); }

std::vector<uint8_t> cursor_rgba(const CursorImage& image) {
  const size_t n = static_cast<size_t>(image.width) * image.height;
  std::vector<uint8_t> rgba(4 * n, 0);
  for (size_t i = 0; i < n && i < image.pixels.size(); ++i) {
    const auto v = static_cast<uint32_t>(image.pixels[i]);
    if ((v >> 24) == 0) continue;
    rgba[4 * i] = static_cast<uint8_t>(v >> 16);
    rgba[4 * i + 1] = static_cast<uint8_t>(v >> 8);
    rgba[4 * i + 2] = static_cast<uint8_t>(v);
    rgba[4 * i + 3] = static_cast<uint8_t>(v >> 24);
  }
  return rgba;
}

SharedMessage cached_cursor_message(InputState& input, uint64_t id) {
  auto& c = input.cursor_messages;
  std::lock_guard lock(c.mu);
  auto it = c.by_id.find(id);
  return it == c.by_id.end() ? nullptr : it->second;
}

SharedMessage cache_cursor_message(InputState& input, SharedMessage message) {
  if (!message || !message->has_cursor_data()) return message;
  const auto& data = message->cursor_data();
  auto& c = input.cursor_messages;
  std::lock_guard lock(c.mu);
  auto [it, inserted] = c.by_id.try_emplace(data.id, message);
  if (inserted) c.cached_bytes += data.colors.size();
  return it->second;
}

uint64_t cursor_cache_bytes(InputState& input) {
  auto& c = input.cursor_messages;
  std::lock_guard lock(c.mu);
  return c.cached_bytes;
}

void clear_cursor_message_cache(InputState& input) {
  auto& c = input.cursor_messages;
  std::unordered_map<uint64_t, SharedMessage> dropped;
  std::lock_guard lock(c.mu);
  dropped.swap(c.by_id);
  c.cached_bytes = 0;
}

size_t SeededSerialHash::operator()(uint64_t serial) const {
  return static_cast<size_t>(XXH3_64bits_withSeed(&serial, sizeof serial, seed));
}

uint64_t CursorServiceState::random_seed() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

void CursorServiceState::reset() {
  last_serial = 0;
  last_message = std::make_shared<const message::Message>();
  shape_cache = decltype(shape_cache)(0, SeededSerialHash{random_seed()});
  clear_cursor_message_cache(input);
}

wyq_common::Result<void> run_cursor_service(TrackedServiceState& state, CursorServiceState& cursor,
                                            CursorReader& reader) {
  auto snapshot = [&] {
    if (!state.has_new_subscribers()) return;
    service::detail::log_snapshot_of(state.name());
    const SharedMessage last = cursor.last_message;
    // The newcomers get the current shape (or the empty envelope) before they join.
    state.with_new_subscribers([&](TrackedServiceState::Map& fresh) {
      for (auto& [id, sub] : fresh) sub.send(last);
    });
    state.promote_new_subscribers();
  };

  auto first = reader.current();
  if (!first) {
    snapshot();
    return {};
  }
  const uint64_t serial = first->serial;
  if (serial == cursor.last_serial) {
    snapshot();
    return {};
  }
  SharedMessage msg;
  if (auto it = cursor.shape_cache.find(serial); it != cursor.shape_cache.end()) {
    WLOG_TRACE("Cursor data cached, hcursor: {}", serial);
    msg = it->second;
  } else {
    auto image = reader.current();
    if (!image || image->serial != serial) return wyq_common::make_error(fmt::format("Failed to get cursor image of {}", serial));
    const auto rgba = cursor_rgba(*image);
    const uint64_t id = media::cursor_hash(image->width, image->height, image->xhot, image->yhot, rgba);
    msg = cached_cursor_message(cursor.input, id);
    if (!msg) {
      auto fresh = std::make_shared<message::Message>();
      auto& data = fresh->mut_cursor_data();
      data.id = id;
      data.hotx = image->xhot;
      data.hoty = image->yhot;
      data.width = image->width;
      data.height = image->height;
      data.colors = base::wire::Bytes(std::span<const uint8_t>(wyq_common::compress::compress(rgba)));
      msg = cache_cursor_message(cursor.input, std::move(fresh));
      if (cursor.shape_cache.size() >= kShapeCacheLimit || cursor_cache_bytes(cursor.input) >= kCursorCacheBytesLimit) {
        cursor.shape_cache.clear();
        clear_cursor_message_cache(cursor.input);
        msg = cache_cursor_message(cursor.input, std::move(msg));
      }
    }
    cursor.shape_cache.insert_or_assign(serial, msg);
    WLOG_TRACE("Cursor data updated, hcursor: {}", serial);
  }
  cursor.last_serial = serial;
  if (msg != cursor.last_message) {
    state.with_subscribers([&](TrackedServiceState::Map& subs) {
      for (auto& [id, sub] : subs) sub.send(msg);
    });
    cursor.last_message = msg;
  }
  snapshot();
  return {};
}

int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

void run_pos_service(InputState& input, ConnServiceState& state, std::pair<int32_t, int32_t>& last_position,
                     const WallClockMs& now_ms) {
  const auto pos = local_pointer_position(input);
  if (pos.x == INT32_MIN || pos.y == INT32_MIN) return;
  const std::pair<int32_t, int32_t> now_pos{pos.x, pos.y};
  if (last_position != kNoPosition && last_position != now_pos) {
    message::Message msg;
    msg.mut_cursor_position().x = pos.x;
    msg.mut_cursor_position().y = pos.y;
    const int64_t now = now_ms ? now_ms() : wall_clock_ms();
    const auto injected = last_injected_pointer(input);
    const ConnId skip = now - injected.time_ms <= kOwnMoveQuietMs ? injected.conn_id : 0;
    state.send_except(std::move(msg), skip);
  }
  last_position = now_pos;
}


std::unique_ptr<Service> start_cursor_service(std::shared_ptr<InputState> input,
                                              std::function<std::unique_ptr<CursorReader>()> make_reader,
                                              ThreadClock& clock, std::function<void(bool)> on_reset) {
  auto state = std::make_shared<TrackedServiceState>("mouse_cursor", true);
  std::weak_ptr<TrackedServiceState> weak = state;
  state->set_thread(spawn_service_thread([weak, input = std::move(input), make_reader = std::move(make_reader), &clock,
                                          on_reset = std::move(on_reset)] {
    auto strong = weak.lock();
    if (!strong) return;
    // The X display belongs to this thread, opened on the first tick that needs it.
    std::unique_ptr<CursorReader> reader = make_reader ? make_reader() : new_x11_cursor_reader();
    auto cursor = std::make_shared<CursorServiceState>(*input);
    PeriodicStep step{
        [weak, cursor, &reader, &clock] {
          auto s = weak.lock();
          if (!s) return;
          if (auto r = run_cursor_service(*s, *cursor, *reader); !r) {
            WLOG_ERROR("Error of {} service: {}", s->name(), r.error().message);
            clock.sleep_for(kFailedTickPause);
          }
        },
        [cursor, on_reset] {
          cursor->reset();
          if (on_reset) on_reset(true);
        }};
    run_periodic(std::move(strong), kCursorInterval, std::move(step), clock);
  }));
  return std::make_unique<ServiceHandle<TrackedSubscriber>>(std::move(state));
}

std::unique_ptr<Service> start_pos_service(std::shared_ptr<InputState> input, ThreadClock& clock, WallClockMs now_ms) {
  auto state = std::make_shared<ConnServiceState>("mouse_pos", false);
  std::weak_ptr<ConnServiceState> weak = state;
  auto last = std::make_shared<std::pair<int32_t, int32_t>>(kNoPosition);
  PeriodicStep step{[weak, last, input = std::move(input), now_ms = std::move(now_ms)] {
                      if (auto s = weak.lock()) run_pos_service(*input, *s, *last, now_ms);
                    },
                    [last] { *last = kNoPosition; }};
  state->set_thread(spawn_service_thread([weak, step = std::move(step), &clock]() mutable {
    if (auto s = weak.lock()) run_periodic(std::move(s), kCursorInterval, std::move(step), clock);
  }));
  return std::make_unique<ServiceHandle<ConnSubscriber>>(std::move(state));
}

}  // namespace server::input_service
