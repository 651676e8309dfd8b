#pragma once

// The frame rate and quality ratio shared by every video service of a server: one
// entry per connection that watches video, one per running video loop, and the
// targets every capture and encoder follow. The delay probes of each connection
// adapt that connection's frame rate.
//
// Every operation of VideoQoS expects the caller to hold the lock of the server's
// GuardedVideoQoS.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "channel/slot.h"
#include "server/core/queues.h"

namespace server {

// The image quality a peer chose; the numbers are the controller's own.
enum class QualityKind : uint8_t { Best = 0, Balanced = 1, Low = 2, Custom = 3 };
inline constexpr float kBestRatio = 1.5f;
inline constexpr float kBalancedRatio = 0.67f;
inline constexpr float kLowRatio = 0.5f;
inline constexpr float kMinCustomRatio = 0.2f;
inline constexpr float kMaxCustomRatio = 40.0f;
// What the loops accept when they read the ratio; anything else is reset.
inline constexpr float kMinValidRatio = 0.1f;
inline constexpr float kMaxValidRatio = 40.0f;

struct QualityRecord {
  int64_t time_ms = 0;  // wall clock, when the peer chose it
  QualityKind kind = QualityKind::Balanced;
  float ratio = kBalancedRatio;  // read for Custom only; the others use their fixed ratio
};
// The ratio of a kind; `custom` is the record's own ratio.
float quality_ratio(QualityKind kind, float custom);
// The ratio a custom quality value carries in its bits 8 to 19: percent / 2, clamped.
float custom_quality_ratio(int32_t value);

// The start-up ramp of a connection's rate: every second good sample doubles it,
// until a sample says otherwise. The numbers are the states' old values.
enum class RampState : uint8_t { FirstOfPair = 0, SecondOfPair = 1, Ended = 255 };

struct QosUser {
  std::optional<uint32_t> custom_fps{};   // what the peer asked for
  std::optional<QualityRecord> quality{};
  std::optional<uint32_t> peer_auto_fps{};  // the rate the peer's own adjustment reported
  std::optional<uint32_t> auto_fps{};    // what this connection can take, from its delays
  std::optional<SteadyClock::time_point> opened_at{};
  bool record = false;  // the peer records the session

  // Delay adaptation.
  std::deque<uint32_t> delay_samples{};  // the latest two round trips, ms
  std::deque<uint32_t> delay_history{};  // up to 20, for the base delay
  std::optional<uint32_t> base_delay{};  // the unloaded latency, ms
  std::optional<uint32_t> restore_fps{};  // the rate to return to after a drop
  std::optional<uint32_t> timeout_fps{};  // the rate when a probe first went overdue
  uint64_t low_delay_count = 0;
  uint64_t step_count = 0;
  uint64_t bad = 0;   // at most 3
  uint64_t good = 0;  // at most 3
  bool ratio_applied = false;
  uint8_t bad_after_ratio = 0;  // at most 2
  bool recovering = false;
  uint8_t since_recovery = 0;
  uint8_t timeout_ticks = 0;
  uint8_t bad_streak = 0;  // at most 3
  RampState probe_state = RampState::FirstOfPair;
  uint8_t prompt_fetches = 0;  // frames in a row whose fetch notice came within half an interval
};
// Prompt fetch notices in a row that end the start-up ramp at the user's limit.
inline constexpr uint8_t kPromptFetches = 5;
inline constexpr RampState kRampEnded = RampState::Ended;

// What a video loop reports of itself.
struct QosDisplay {
  uint64_t frame_count = 0;  // frames handed to the encoder since the last ratio adjustment
  bool can_change_quality = false;  // its current encoder changes quality in place
};

inline constexpr uint32_t kDefaultUserFps = 30;
inline constexpr uint32_t kNoUsersFps = 15;
// The cap of a user without a measured rate and in a connection's first second.
inline constexpr uint32_t kCautiousFps = 15;
inline constexpr uint32_t kMinFps = 1;
inline constexpr uint32_t kMaxFps = 120;

// Both clocks of the controller; empty members read the real clocks.
struct QosClock {
  std::function<SteadyClock::time_point()> steady{};
  std::function<int64_t()> wall_ms{};  // since the epoch, 0 before it

  SteadyClock::time_point now() const;
  int64_t wall() const;
};

struct VideoQoS {
  VideoQoS();
  explicit VideoQoS(QosClock clock);

  QosClock clock;
  SteadyClock::time_point last_adjust;  // the last tune_ratio that acted
  std::map<ConnId, QosUser> users;
  std::map<std::string, QosDisplay> displays;  // by video service name
  uint32_t fps = kDefaultUserFps;
  float ratio = kBalancedRatio;  // the quality ratio every encoder follows
  uint32_t bitrate = 0;  // kbit/s, the encoder's target as its loop last reported
  bool abr = true;  // adaptive quality; off only when "enable-abr" is "N"

  // Connections.
  // A fresh entry (replacing any), and the adaptive-quality switch from the option.
  void add_user(ConnId id);
  void remove_user(ConnId id);
  void set_custom_fps(ConnId id, uint32_t value);
  void set_peer_fps(ConnId id, uint32_t value);
  void set_record(ConnId id, bool value);
  // From an option message's image_quality and custom_image_quality.
  void set_image_quality(ConnId id, int32_t image_quality, int32_t custom_image_quality);
  // A probe answered after `delay_ms`.
  void update_user_delay(ConnId id, uint32_t delay_ms);
  // A probe still unanswered after `elapsed_ms`; acts only past 2000 ms.
  void note_overdue_probe(ConnId id, uint64_t elapsed_ms);
  // The connection's notice that it took a frame came `waited` after the frame was
  // queued. While the start-up ramp runs, kPromptFetches notices in a row within
  // half a frame interval at the user's rate show that the link has room: the rate
  // goes to the user's limit as soon as the first second's cap of 15 lets it,
  // instead of after two more probes. A link with a longer round trip, or one the
  // frames fill, never answers that fast and keeps the cautious ramp.
  void note_fetch(ConnId id, SteadyClock::duration waited);

  // Video loops.
  SteadyClock::duration frame_interval() const;
  // The ratio for an encoder; one outside 0.1..40 is reset to 0.67 first.
  float read_ratio();
  void set_bitrate(uint32_t kbps) { bitrate = kbps; }
  bool any_recording() const;
  void add_display(const std::string& name);
  void drop_display(const std::string& name);
  void set_can_change_quality(const std::string& name, bool value);
  // The loop's once-a-second count of frames handed to its encoder.
  void report_display_frames(const std::string& name, uint64_t frames);
  // The latest choice of any user.
  std::optional<QualityRecord> newest_quality() const;
  float target_ratio() const;

  // The rate one user asks for, within 1..120.
  static uint32_t user_fps(const QosUser& user);
  // Recomputes and stores the target.
  uint32_t refresh_fps();
  uint32_t refresh_fps(SteadyClock::time_point now);
  float ratio_floor() const;
  void tune_ratio(bool dynamic_screen);

  // Stores target_ratio and returns it (on equal times the later entry wins).
  float refresh_ratio();
  // Only for a known connection; false when nothing changed.
  bool set_user_quality(ConnId id, QualityRecord record);
  bool set_user_custom_fps(ConnId id, uint32_t fps);

 private:
  bool quality_adjustable() const;
  bool can_reduce_bitrate() const;
};

// A server's controller, a member of its video record (video_loop.h (VideoQosLink)).
using GuardedVideoQoS = channel::Slot<VideoQoS>;

}  // namespace server
