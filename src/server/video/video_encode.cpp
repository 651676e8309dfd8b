// The per-frame encode-and-send step, the privacy-mode check, static refresh,
// capturer creation and screenshots of the video loop.

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "clipboard/png.h"
#include "kestrel/camera/camera.h"
#include "kestrel/codec/convert.h"
#include "platform/privacy_mode.h"
#include "server/video/video_loop.h"
#include "wyq_common/log.h"

namespace server::video_service {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::video_service";
namespace codec = kestrel::common::codec;

bool has_content(const message::VideoFrame& f) { return f.union_case() != message::VideoFrame::UnionCase::kNone; }

void record_frame(const std::shared_ptr<kestrel::common::record::SharedRecorder>& recorder,
                  const message::VideoFrame& frame, uint32_t width, uint32_t height) {
  if (!recorder || !has_content(frame)) return;
  recorder->with([&](std::unique_ptr<kestrel::common::record::Recorder>& r) {
    // A recording failure never stops the stream.
    if (r) (void)r->write_frame(frame, width, height);
  });
}

// A prompt viewer may acknowledge a frame before the loop notes whom it went to:
// its notice would be dropped and the loop would wait out the fetch deadline. So
// the recipients are noted before the frame is queued (the loop notes the exact
// set after the send).
void note_recipients_before_send(VideoServices& services, uint32_t index, const ConnServiceState& state) {
  if (auto ids = state.served_ids(); !ids.empty()) {
    set_last_frame_recipients(services, index, std::vector<ConnId>(ids.begin(), ids.end()));
  }
}
}  // namespace

wyq_common::Result<EncodeOutcome> encode_and_queue_frame(
    VideoServices& services, uint32_t index, ConnServiceState& state, std::span<const uint8_t> picture, int64_t ms,
    codec::Encoder& encoder, const std::shared_ptr<kestrel::common::record::SharedRecorder>& recorder,
    EncodeCounters& counters, uint32_t width, uint32_t height) {
  if (state.has_new_subscribers()) {
    WLOG_INFO("Call snapshot of {} service", state.name());
    const bool running = state.with_subscribers([](auto& subs) { return !subs.empty(); });
    state.promote_new_subscribers();
    if (running) {
      WLOG_INFO("switch due to new subscriber");
      return switch_error();
    }
  }
  const bool first = std::exchange(counters.first_frame, false);
  auto encoded = encoder.encode_to_message(picture, ms);
  if (!encoded) {
    const bool no_output = encoded.error().message == "no valid frame";
    ++counters.failures;
    if (!no_output) ++counters.broken;
    // A broken encoder fails every frame; one line per period is enough.
    if (auto [allowed, count] = counters.fail_log->should_log(); allowed) {
      WLOG_ERROR("encode fail: {}, times: {}{}", encoded.error().message, counters.failures,
                 wyq_common::LogThrottle::suffix(count));
    }
    // Three failures in a row end the run whatever the encoder claims: otherwise a
    // broken encoder sends no video for ever. A picture the rate control dropped is
    // no fault of the encoder: a restart for a few drops under full-screen motion
    // would cost a new encoder and a key frame, which only makes the next drops come
    // sooner.
    const bool restart =
        encoder.abandons_on_failures() ? counters.failures >= kMaxEncodeFailures : counters.broken >= kMaxEncodeFailures;
    if ((first && encoder.never_repeats_picture()) || restart) {
      counters.failures = counters.broken = 0;
      if (encoder.abandons_on_failures()) encoder.before_abandon();
      WLOG_ERROR("switch due to encoding fails, first frame: {}, error: {}", first, encoded.error().message);
      return switch_error();
    }
    if (encoded.error().message == "ENCODE_NEED_SWITCH") {
      encoder.before_abandon();
      WLOG_ERROR("switch due to encoder need switch");
      return switch_error();
    }
    return EncodeOutcome{{}, no_output, false};
  }
  counters.failures = counters.broken = 0;
  encoded->display = static_cast<int32_t>(index);
  record_frame(recorder, *encoded, width, height);
  message::Message msg;
  msg.mut_video_frame() = std::move(*encoded);
  note_recipients_before_send(services, index, state);
  auto sent_to = state.send(std::move(msg));
  if (first) {
    WLOG_DEBUG("First frame of {} queued for {} connection(s)", state.name(), sent_to.size());
    codec::release_speed_test();
  }
  return EncodeOutcome{std::move(sent_to), false, true};
}

wyq_common::Result<void> check_privacy_owner(ConnServiceState& state, uint32_t index, const CaptureSetup& setup,
                                             const PrivacyOwner& owner, const DisplayChanged& display_changed) {
  const int32_t current = owner ? owner() : 0;
  if (current == setup.capturer_privacy_conn_id) return {};
  if (current != 0) {
    message::Message msg;
    auto& back = msg.mut_misc().mut_back_notification();
    back.set_privacy_mode_state(message::BackNotification_PrivacyModeState::PrvOnByOther);
    back.impl_key.clear();
    state.send_except(std::move(msg), current);
  }
  WLOG_INFO("switch due to privacy mode changed");
  if (display_changed) (void)display_changed(state, index, setup, true);
  return switch_error();
}

// ---- static refresh ----

uint64_t refresh_budget(codec::CodecFormat format, float q) {
  const int band = q >= 1.5f ? 0 : q >= 0.67f ? 1 : q >= 0.5f ? 2 : 3;
  static constexpr uint64_t kVp8[] = {30, 20, 20, 20};
  static constexpr uint64_t kVp9[] = {20, 20, 20, 40};
  static constexpr uint64_t kH26x[] = {30, 60, 60, 90};
  switch (format) {
    case codec::CodecFormat::VP8: return kVp8[band];
    case codec::CodecFormat::VP9: return kVp9[band];
    case codec::CodecFormat::H264:
    case codec::CodecFormat::H265: return kH26x[band];
    default: return 0;
  }
}

bool StaticRefreshState::vpx() const {
  return format_ == codec::CodecFormat::VP8 || format_ == codec::CodecFormat::VP9;
}

const codec::HealRegion* StaticRefreshState::new_cycle(SteadyClock::time_point now, std::span<const uint8_t> picture) {
  pending_ = false;
  count_ = budget_ = attempts_ = 0;
  healed_ = false;
  heal_failures_ = 0;
  if (kind_ == SourceKind::Camera) return nullptr;
  return &regions_.note_picture(now, picture);
}

const codec::HealRegion* StaticRefreshState::changes() const {
  return kind_ == SourceKind::Camera ? nullptr : &regions_.changes();
}

void StaticRefreshState::after_send(bool new_picture, const EncodeOutcome& out, SteadyClock::time_point now) {
  last_frame_ = now;
  regions_.note_delivery(out.encoded);
  if (!out.sent_to.empty()) streamed_ = true;
  if (!out.sent_to.empty() || (new_picture && vpx() && out.no_output)) {
    pending_ = true;
    failures_ = 0;
  }
}

wyq_common::Result<void> StaticRefreshState::step(ConnServiceState& state, SteadyClock::time_point now, int64_t ms,
                                                  std::chrono::nanoseconds frame_interval, float q,
                                                  std::span<const uint8_t> picture, codec::Encoder& encoder,
                                                  FetchWait& fetch, ThreadClock& clock) {
  budget_ = std::max(budget_, refresh_budget(format_, q));
  // A camera is never still for long; its picture is not worth the large frames.
  if (kind_ != SourceKind::Camera && encoder.heals() && streamed_ && !picture.empty() && heal_failures_ < kHealTries &&
      now - last_frame_ >= kHealAfterFrame && regions_.any_due(now))
    return send_heal(state, now, ms, picture, encoder, fetch);
  // After the heal a refresh at the stream's quality could only blur it.
  if (healed_) return {};
  std::chrono::nanoseconds threshold = std::max<std::chrono::nanoseconds>(frame_interval, std::chrono::nanoseconds(33'333'333));
  if (vpx() || (count_ == 0 && attempts_ == 0)) threshold = std::max<std::chrono::nanoseconds>(threshold, std::chrono::milliseconds(100));
  const bool allowed = kind_ != SourceKind::Camera && format_ != codec::CodecFormat::AV1 && pending_ &&
                       (vpx() || failures_ < 3) && attempts_ < 100 && count_ < budget_ && !picture.empty() &&
                       now - last_frame_ >= threshold;
  if (!allowed) return {};
  if (auto r = state.snapshot_new_subscribers(); !r) return r;
  encoder.set_changed_region(changes());
  auto encoded = encoder.encode_to_message(picture, ms);
  last_frame_ = vpx() ? clock.now() : now;
  if (encoded) {
    ++count_;
    failures_ = 0;
    send(state, std::move(*encoded), now, fetch);
    return {};
  }
  ++attempts_;
  ++failures_;
  log_failure(encoded.error());
  return {};
}

void StaticRefreshState::send(ConnServiceState& state, message::VideoFrame frame, SteadyClock::time_point now,
                              FetchWait& fetch) {
  frame.display = static_cast<int32_t>(index_);
  record_frame(recorder_, frame, width_, height_);
  message::Message msg;
  msg.mut_video_frame() = std::move(frame);
  note_recipients_before_send(fetch.services(), index_, state);
  fetch.mark_sent(now, state.send(std::move(msg)));
}

wyq_common::Result<void> StaticRefreshState::send_heal(ConnServiceState& state, SteadyClock::time_point now,
                                                       int64_t ms, std::span<const uint8_t> picture,
                                                       codec::Encoder& encoder, FetchWait& fetch) {
  if (auto r = state.snapshot_new_subscribers(); !r) return r;
  // Most of the picture due: the whole of it may come, so every tile that needs it goes.
  codec::HealRegion due = regions_.due(now);
  if (due.most()) due = regions_.dirty();
  auto encoded = encoder.encode_heal(picture, ms, due);
  WLOG_AT(wyq_common::log::Level::Debug, "libtarnovel::server::video_service::static_refresh", "heal of {} of {} tiles: {}",
          std::count(due.cells.begin(), due.cells.end(), 1), due.cells.size(), encoded ? "sent" : encoded.error().message);
  last_frame_ = now;
  if (!encoded) {
    // The stream goes on as it was; a few tries, then the cycle does without.
    ++heal_failures_;
    log_failure(encoded.error());
    return {};
  }
  regions_.healed(due);
  healed_ = true;
  ++heals_;
  // A frame of the stream: recorded as any other.
  send(state, std::move(*encoded), now, fetch);
  return {};
}

void StaticRefreshState::log_failure(const wyq_common::Error& error) {
  constexpr std::string_view kRefreshTarget = "libtarnovel::server::video_service::static_refresh";
  if (error.message == "no valid frame") {
    if (auto [ok, n] = no_output_log_->should_log(); ok) {
      WLOG_AT(wyq_common::log::Level::Trace, kRefreshTarget, "static refresh produced no output: {}{}", error.message,
              wyq_common::LogThrottle::suffix(n));
    }
  } else if (auto [ok, n] = fail_log_->should_log(); ok) {
    WLOG_AT(wyq_common::log::Level::Debug, kRefreshTarget, "static refresh failed ({}): {}{}", failures_, error.message,
            wyq_common::LogThrottle::suffix(n));
  }
}

// ---- capturer creation ----

namespace {

wyq_common::Result<CaptureSetup> x11_capture_setup(uint32_t index, int32_t privacy, unsigned cpus) {
  // X11 is settled: asking the session manager again would cost a process start.
  auto displays = kestrel::common::enumerate_x11_displays();
  if (!displays) return wyq_common::make_error(displays.error().message);
  if (index >= displays->size()) {
    return wyq_common::make_error(fmt::format("Failed to get display {}, displays len: {}", index, displays->size()));
  }
  const size_t count = displays->size();
  kestrel::common::Display display = std::move((*displays)[index]);
  displays->clear();
  CaptureSetup setup;
  std::string name;
  if (const auto* x = std::get_if<kestrel::common::X11Display>(&display)) {
    setup.origin_x = x->x;
    setup.origin_y = x->y;
    setup.width = x->width;
    setup.height = x->height;
    name = x->name;
  } else if (const auto* p = std::get_if<kestrel::common::PipeWireDisplay>(&display)) {
    setup.origin_x = p->x;
    setup.origin_y = p->y;
    setup.width = static_cast<uint32_t>(p->width);
    setup.height = static_cast<uint32_t>(p->height);
  }
  WLOG_DEBUG("#displays={}, current={}, origin: ({}, {}), width={}, height={}, cpus={}/{}, name:{}", count, index,
             setup.origin_x, setup.origin_y, setup.width, setup.height, cpus, cpus, name);
  WLOG_DEBUG("Try create capturer with capturer privacy mode id {}", privacy);
  if (privacy != 0) WLOG_INFO("In privacy mode, the peer side cannot watch the screen");
  WLOG_DEBUG("Create capturer from kestrel");
  auto cap = kestrel::common::Capturer::create(std::move(display));
  if (!cap) return wyq_common::make_error(fmt::format("Failed to create capturer: {}", cap.error().message));
  setup.capturer = std::shared_ptr<kestrel::common::Capturer>(std::move(*cap));
  setup.display_count = count;
  setup.current = index;
  setup.privacy_conn_id = setup.capturer_privacy_conn_id = privacy;
  return setup;
}

// A capture set-up older than this may no longer match the screen.
constexpr auto kPreparedCaptureLife = std::chrono::seconds(5);

// The capturer made ahead for this display, waited for if still in the making;
// none when it was made for another display, long ago, for another privacy-mode
// holder or could not be made (the caller then makes one and reports its failure).
std::optional<CaptureSetup> take_prepared_capture(PreparedCapture& slot, uint32_t index, int32_t privacy) {
  std::future<wyq_common::Result<CaptureSetup>> setup;
  {
    std::lock_guard lock(slot.mu);
    if (!slot.setup.valid()) return std::nullopt;
    setup = std::move(slot.setup);
    if (slot.index != index || SteadyClock::now() - slot.made_at > kPreparedCaptureLife) return std::nullopt;
  }
  auto made = setup.get();
  if (!made || made->capturer_privacy_conn_id != privacy) return std::nullopt;
  WLOG_DEBUG("Taking the capturer made ahead");
  return std::move(*made);
}

}  // namespace

wyq_common::Result<CaptureSetup> create_capture_setup(VideoServices& services, uint32_t index, SourceKind kind,
                                                      bool x11, const WaylandCaptureHooks& wayland) {
  const int32_t privacy = platform::privacy_mode::check_current_impl().value_or(0);
  const unsigned cpus = std::thread::hardware_concurrency();
  if (kind == SourceKind::Camera) {
    const auto cameras = kestrel::common::camera::camera_infos();
    if (index >= cameras.size()) {
      return wyq_common::make_error(fmt::format("Failed to get camera {}, cameras len: {}", index, cameras.size()));
    }
    auto cap = kestrel::common::camera::create_camera_capturer(index);
    if (!cap) return wyq_common::make_error(cap.error().message);
    const auto& c = cameras[index];
    WLOG_DEBUG("#cameras={}, current={}, origin: ({}, {}), width={}, height={}, cpus={}/{}, name:{}", cameras.size(),
               index, c.x, c.y, c.width, c.height, cpus, cpus, c.name);
    return CaptureSetup{std::shared_ptr<kestrel::common::Capturer>(std::move(*cap)),
                        c.x,
                        c.y,
                        static_cast<uint32_t>(c.width),
                        static_cast<uint32_t>(c.height),
                        cameras.size(),
                        index,
                        privacy,
                        privacy};
  }
  if (!x11) {
    const auto& get = wayland.get_capturer;
    if (!get) return wyq_common::make_error(fmt::format("Failed to get capturer display info for display {}", index));
    return get(index);
  }
  if (auto ready = take_prepared_capture(services.prepared_capture, index, privacy)) return std::move(*ready);
  return x11_capture_setup(index, privacy, cpus);
}

void prepare_capture(VideoServices& services, uint32_t index) {
  std::packaged_task<wyq_common::Result<CaptureSetup>()> make([index] {
    auto setup = x11_capture_setup(index, platform::privacy_mode::check_current_impl().value_or(0),
                                   std::thread::hardware_concurrency());
    if (setup) setup->capturer->warm_up();
    return setup;
  });
  {
    auto& slot = services.prepared_capture;
    std::lock_guard lock(slot.mu);
    slot.index = index;
    slot.made_at = SteadyClock::now();
    slot.setup = make.get_future();
  }
  std::thread(std::move(make)).detach();
}

// ---- screenshots ----

void file_screenshot_request(VideoServices& services, SourceKind kind, uint32_t index, std::string sid,
                             QueueSender sender) {
  std::optional<ScreenshotRequest> replaced;
  services.screenshots.with([&](ScreenshotRequests& requests) {
    const auto key = std::make_pair(static_cast<uint8_t>(kind), index);
    if (auto it = requests.find(key); it != requests.end()) {
      replaced.emplace(std::move(it->second));
      it->second = ScreenshotRequest{std::move(sid), std::move(sender)};
    } else {
      requests.emplace(key, ScreenshotRequest{std::move(sid), std::move(sender)});
    }
  });
}

std::optional<ScreenshotRequest> take_screenshot_request(VideoServices& services, SourceKind kind, uint32_t index) {
  return services.screenshots.with([&](ScreenshotRequests& requests) -> std::optional<ScreenshotRequest> {
    auto it = requests.find(std::make_pair(static_cast<uint8_t>(kind), index));
    if (it == requests.end()) return std::nullopt;
    auto r = std::move(it->second);
    requests.erase(it);
    return r;
  });
}

wyq_common::Result<std::vector<uint8_t>> frame_to_rgba(const kestrel::common::Frame& frame) {
  if (frame.stride.empty()) return wyq_common::make_error("Invalid pixel buf stride.");
  const size_t stride = frame.stride[0];
  std::vector<uint8_t> out;
  if (stride == frame.width * 4) {
    if (auto r = kestrel::common::convert::convert_pixfmt(frame, out); !r) return std::unexpected(r.error());
    return out;
  }
  // Padded BGRA rows; a data area shorter than the rows describe cannot be read.
  if (stride < frame.width * 4 || (frame.height > 0 && frame.data.size() < (frame.height - 1) * stride + frame.width * 4)) {
    return wyq_common::make_error("Invalid pixel buf size.");
  }
  out.resize(frame.width * frame.height * 4);
  for (size_t y = 0; y < frame.height; ++y) {
    const uint8_t* row = frame.data.data() + y * stride;
    uint8_t* dst = out.data() + y * frame.width * 4;
    for (size_t x = 0; x < frame.width; ++x) {
      dst[4 * x] = row[4 * x + 2];
      dst[4 * x + 1] = row[4 * x + 1];
      dst[4 * x + 2] = row[4 * x];
      dst[4 * x + 3] = row[4 * x + 3];
    }
  }
  return out;
}

void answer_screenshot(ScreenshotJob job) {
  message::ScreenshotResponse response;
  response.sid = std::move(job.sid);
  if (!job.msg.empty()) {
    response.msg = std::move(job.msg);
  } else if (!job.rgba.empty()) {
    auto png = clipboard::encode_png(clipboard::Rgba{std::move(job.rgba), job.width, job.height});
    if (png) {
      response.data = base::wire::Bytes(std::span<const uint8_t>(*png));
    } else {
      response.msg = png.error().message;
    }
  } else {
    response.msg = "Failed to take screenshot, please try again later.";
  }
  message::Message msg;
  msg.mut_screenshot_response() = std::move(response);
  auto shared = std::make_shared<const message::Message>(std::move(msg));
  if (auto r = job.sender.push(QueueItem{SteadyClock::now(), std::move(shared)}); !r) {
    WLOG_ERROR("Failed to send screenshot, {}", r.error().message);
  }
}

}  // namespace server::video_service
