#pragma once

// The loop of one video source: capture, convert, encode and queue, paced by the
// frame-rate controller and by the connections' fetch notices; static refresh of
// a still picture, the privacy-mode check and screenshots.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrel/capture/capturer.h"
#include "kestrel/codec/codec.h"
#include "kestrel/record/record.h"
#include "server/core/queues.h"
#include "server/core/service.h"
#include "server/core/service_thread.h"
#include "server/video/heal_regions.h"
#include "server/video/video_qos.h"
#include "server/video/video_service.h"
#include "wyq_common/error.h"
#include "wyq_common/log_throttle.h"

namespace server::video_service {

enum class SourceKind : uint8_t { Monitor = 0, Camera = 1 };

struct VideoRun {
  std::shared_ptr<ConnServiceState> state;
  uint32_t index = 0;
  SourceKind kind = SourceKind::Monitor;
};

// Capturer creation for a source; `x11` picks the X11 enumeration (or the capturer
// `services` made ahead) over the Wayland capture for a monitor, whose capturer
// comes from `wayland`.
wyq_common::Result<CaptureSetup> create_capture_setup(VideoServices& services, uint32_t index, SourceKind kind,
                                                      bool x11, const WaylandCaptureHooks& wayland);

// ---- what the loop reads of the frame-rate controller ----
struct QosView {
  std::chrono::nanoseconds frame_interval{std::chrono::milliseconds(33)};
  float ratio = 0.67f;  // already reset to 0.67 when outside 0.1..40
  bool any_recording = false;
  bool abr_all_can_change = false;  // abr on and every display can change quality
  bool newest_is_custom = false;
};
class QosLink {
 public:
  virtual ~QosLink() = default;
  virtual void add_display(const std::string& name) = 0;
  virtual void drop_display(const std::string& name) = 0;
  // One section under the controller's lock.
  virtual QosView read(const std::string& name) = 0;
  virtual void set_bitrate(uint32_t kbps) = 0;
  virtual void set_can_change_quality(const std::string& name, bool can) = 0;
  virtual void report_display_frames(const std::string& name, uint32_t frames) = 0;
  // A connection's fetch notice, `waited` after its frame was queued.
  virtual void note_fetch(ConnId, SteadyClock::duration /*waited*/) {}
};
// One fixed view, and nothing taken: a loop run without a controller (the
// benchmarks, the tests).
class FixedQosLink : public QosLink {
 public:
  explicit FixedQosLink(QosView fixed = {}) : view(fixed) {}
  void add_display(const std::string&) override {}
  void drop_display(const std::string&) override {}
  QosView read(const std::string&) override { return view; }
  void set_bitrate(uint32_t) override {}
  void set_can_change_quality(const std::string&, bool) override {}
  void report_display_frames(const std::string&, uint32_t) override {}
  QosView view;
};
// The server's controller and the loops' link to it, each call under its lock. The
// link owns it, so a server's loops and connections reach the one controller
// through the record they are handed.
class VideoQosLink final : public QosLink {
 public:
  GuardedVideoQoS& controller() { return controller_; }
  void add_display(const std::string& name) override;
  void drop_display(const std::string& name) override;
  QosView read(const std::string& name) override;
  void set_bitrate(uint32_t kbps) override;
  void set_can_change_quality(const std::string& name, bool can) override;
  void report_display_frames(const std::string& name, uint32_t frames) override;
  void note_fetch(ConnId id, SteadyClock::duration waited) override;

 private:
  GuardedVideoQoS controller_;
};

// ---- frame fetch flow control ----
// Over the notifier and the recipients of one source in the server's `services`.
class FetchWait {
 public:
  FetchWait(VideoServices& services, uint32_t index) : services_(services), index_(index) {}
  void clear() { sent_to_.clear(); }
  void mark_sent(SteadyClock::time_point at, const std::unordered_set<ConnId>& ids);
  // Waits up to `timeout` for one notice, then takes those already queued. Only
  // connections the frame went to count as fetched.
  void wait_notices(std::unordered_set<ConnId>& fetched, std::chrono::milliseconds timeout);
  const std::unordered_set<ConnId>& sent_to() const { return sent_to_; }
  SteadyClock::time_point sent_at() const { return sent_at_; }
  VideoServices& services() const { return services_; }

 private:
  VideoServices& services_;
  uint32_t index_;
  std::unordered_set<ConnId> sent_to_;
  SteadyClock::time_point sent_at_{};
};

// ---- encode and send ----
struct EncodeOutcome {
  std::unordered_set<ConnId> sent_to;
  bool no_output = false;
  bool encoded = false;  // the encoder put out a frame (sent or not)
};
// Per-run state of the encode step: failures in a row and the first frame.
struct EncodeCounters {
  uint64_t failures = 0;
  uint64_t broken = 0;  // of those, the ones that were not a picture the rate control dropped
  bool first_frame = true;
  std::shared_ptr<wyq_common::LogThrottle> fail_log = std::make_shared<wyq_common::LogThrottle>(std::chrono::seconds(5));
};
inline constexpr uint64_t kMaxEncodeFailures = 3;
// The recipients are noted in `services` before the frame is queued.
wyq_common::Result<EncodeOutcome> encode_and_queue_frame(
    VideoServices& services, uint32_t index, ConnServiceState& state, std::span<const uint8_t> picture, int64_t ms,
    kestrel::common::codec::Encoder& encoder, const std::shared_ptr<kestrel::common::record::SharedRecorder>& recorder,
    EncodeCounters& counters, uint32_t width, uint32_t height);

// "SWITCH" when privacy mode changed hands since the capturer was made.
using PrivacyOwner = std::function<int32_t()>;  // 0: nobody
wyq_common::Result<void> check_privacy_owner(ConnServiceState& state, uint32_t index, const CaptureSetup& setup,
                                             const PrivacyOwner& owner, const DisplayChanged& display_changed);

// ---- static refresh ----
// Refreshes allowed after a new picture for the codec at quality q.
uint64_t refresh_budget(kestrel::common::codec::CodecFormat format, float q);
// Heal frames: the tiles of the picture that changed and then stood still (see
// HealRegions) are sent once more at the finest quantizer the codec has there, as
// a frame of the stream, not before this long after the last frame and a few tries
// a cycle at most; a heal ends the refreshes of its cycle.
inline constexpr std::chrono::milliseconds kHealAfterFrame{100};
inline constexpr uint64_t kHealTries = 3;

class StaticRefreshState {
 public:
  StaticRefreshState(SourceKind kind, kestrel::common::codec::CodecFormat format, uint32_t index, uint32_t width,
                     uint32_t height, std::shared_ptr<kestrel::common::record::SharedRecorder> recorder,
                     const kestrel::common::codec::EncodeInputFormat& layout, SteadyClock::time_point start)
      : kind_(kind), format_(format), index_(index), width_(width), height_(height),
        recorder_(std::move(recorder)), regions_(layout), last_frame_(start) {}
  // A new picture starts a cycle. Returns the tiles it changes, which the stream's
  // frames of the cycle are to code (none: the whole picture, as for a camera,
  // which is never still anywhere).
  const kestrel::common::codec::HealRegion* new_cycle(SteadyClock::time_point now, std::span<const uint8_t> picture);
  const kestrel::common::codec::HealRegion* changes() const;
  void after_send(bool new_picture, const EncodeOutcome& out, SteadyClock::time_point now);
  wyq_common::Result<void> step(ConnServiceState& state, SteadyClock::time_point now, int64_t ms,
                                std::chrono::nanoseconds frame_interval, float q, std::span<const uint8_t> picture,
                                kestrel::common::codec::Encoder& encoder, FetchWait& fetch, ThreadClock& clock);
  uint64_t refreshes() const { return count_; }
  uint64_t heals() const { return heals_; }

 private:
  bool vpx() const;
  wyq_common::Result<void> send_heal(ConnServiceState& state, SteadyClock::time_point now, int64_t ms,
                                     std::span<const uint8_t> picture, kestrel::common::codec::Encoder& encoder,
                                     FetchWait& fetch);
  void send(ConnServiceState& state, message::VideoFrame frame, SteadyClock::time_point now, FetchWait& fetch);
  void log_failure(const wyq_common::Error& error);
  SourceKind kind_;
  kestrel::common::codec::CodecFormat format_;
  uint32_t index_, width_, height_;
  std::shared_ptr<kestrel::common::record::SharedRecorder> recorder_;
  HealRegions regions_;
  SteadyClock::time_point last_frame_;
  bool pending_ = false;
  bool streamed_ = false;  // a frame of the run reached a connection
  bool healed_ = false;    // this cycle's heal went out
  uint64_t heal_failures_ = 0, heals_ = 0;
  uint64_t count_ = 0, budget_ = 0, attempts_ = 0, failures_ = 0;
  std::shared_ptr<wyq_common::LogThrottle> no_output_log_ =
      std::make_shared<wyq_common::LogThrottle>(std::chrono::seconds(60));
  std::shared_ptr<wyq_common::LogThrottle> fail_log_ =
      std::make_shared<wyq_common::LogThrottle>(std::chrono::seconds(60));
};

// ---- screenshots ----
struct ScreenshotRequest {
  std::string sid;
  QueueSender sender;  // the requesting connection's main queue
};
// The pending requests by source kind and index, one each.
using ScreenshotRequests = std::map<std::pair<uint8_t, uint32_t>, ScreenshotRequest>;
using ScreenshotTable = channel::Slot<ScreenshotRequests>;
void file_screenshot_request(VideoServices& services, SourceKind kind, uint32_t index, std::string sid,
                             QueueSender sender);
std::optional<ScreenshotRequest> take_screenshot_request(VideoServices& services, SourceKind kind, uint32_t index);
struct ScreenshotJob {
  std::string sid;
  QueueSender sender;
  std::string msg;  // non-empty: the picture could not be converted
  std::vector<uint8_t> rgba;
  uint32_t width = 0, height = 0;
};
void answer_screenshot(ScreenshotJob job);
// Tightly packed RGBA of a captured picture.
wyq_common::Result<std::vector<uint8_t>> frame_to_rgba(const kestrel::common::Frame& frame);

// ---- the loop ----
struct EncoderArgs {
  uint32_t width = 0, height = 0;
  std::string name;
  bool record = false, auto_record = false;
  float quality = 0.67f;
  SourceKind kind = SourceKind::Monitor;
  uint32_t index = 0;
};
struct VideoLoopDeps {
  ThreadClock* clock = &steady_thread_clock();
  // The server's record: the run's fetch notices, recipients and screenshot requests.
  VideoServicesPtr services;
  // The server's Wayland capture; empty members: nothing to sync, no capturer.
  WaylandCaptureHooks wayland;
  // Given by default_video_loop_deps: the link of `services`.
  QosLink* qos = nullptr;
  std::function<wyq_common::Result<CaptureSetup>(uint32_t, SourceKind)> create_capturer;
  std::function<wyq_common::Result<EncoderSetup>(const EncoderArgs&)> setup_encoder;
  // Takes the run's encoder when the run ends; none drops it.
  std::function<void(EncoderSetup)> park_encoder;
  PrivacyOwner privacy_owner;
  DisplayChanged display_changed;
  std::function<bool()> auto_record;  // "allow-auto-record-incoming" is "Y"
  // Waits for fetch notices; the default is FetchWait::wait_notices.
  std::function<void(FetchWait&, std::unordered_set<ConnId>&, std::chrono::milliseconds)> wait_notices;
};
// The real capture (its Wayland side and the display-change check given), encoder
// set-up, privacy state and option, over the server's `services`.
VideoLoopDeps default_video_loop_deps(VideoServicesPtr services, WaylandCaptureHooks wayland = {});

wyq_common::Result<void> run(const VideoRun& run, VideoLoopDeps& deps);

// ---- made ahead of a run ----
// At most one capturer made ahead, for the display of the login answer.
struct PreparedCapture {
  std::mutex mu;
  uint32_t index = 0;
  SteadyClock::time_point made_at{};
  std::future<wyq_common::Result<CaptureSetup>> setup;
};

using MadeEncoder = wyq_common::Result<std::unique_ptr<kestrel::common::codec::Encoder>>;
// At most one encoder made ahead or kept from a run, known by its settings' text
// and chroma.
struct PreparedEncoder {
  enum class Origin : uint8_t {
    Login,   // a login answer asked for it
    Start,   // made before any login: dropped when the AV1 speed test ends
    Parked,  // a run's, kept for the next: dropped after a few seconds
  };
  std::mutex mu;
  std::string key;
  std::future<MadeEncoder> encoder;
  Origin origin = Origin::Login;
  uint64_t generation = 0;  // which parked encoder a linger's end may drop
  // Set when a run waits for the encoder still in the making: it skips its warm-up.
  std::shared_ptr<std::atomic<bool>> awaited;
};

// ---- what the video services of a server share ----
// One record for the server, which its start makes and hands, by handle, to the
// video services, the connections (their send and input paths reach it by source
// index) and the login's encoder made ahead; the server record sits below this
// library, so it is not a member there. Its copies share one; another server has
// its own.
struct VideoServices {
  FetchNoticeQueues fetch_notices;
  LastFrameRecipients last_frame_recipients;
  ScreenshotTable screenshots;
  PreparedCapture prepared_capture;
  PreparedEncoder prepared_encoder;
  // The frame-rate and quality controller: the connections' probes and options
  // change it, the loops read it.
  VideoQosLink qos;
};

}  // namespace server::video_service
