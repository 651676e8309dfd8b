#pragma once

// The shared frame rate of the video services: one entry per connection that
// watches video, and the target every capture runs at.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "server/queues.h"

namespace server {

// The image quality a peer chose; the numbers are the controller's own.
enum class QualityKind : uint8_t { Best = 0, Balanced = 1, Low = 2, Custom = 3 };
inline constexpr float kBestRatio = 1.5f;
inline constexpr float kBalancedRatio = 0.67f;
inline constexpr float kLowRatio = 0.5f;
inline constexpr float kMinCustomRatio = 0.2f;
inline constexpr float kMaxCustomRatio = 40.0f;

struct QualityRecord {
  int64_t time_ms = 0;  // wall clock, when the peer chose it
  QualityKind kind = QualityKind::Balanced;
  float ratio = kBalancedRatio;  // read for Custom only; the others use their fixed ratio
};
// The ratio of a kind; `custom` is the record's own ratio.
float quality_ratio(QualityKind kind, float custom);
// The ratio a custom quality value carries in its bits 8 to 19: percent / 2, clamped.
float custom_quality_ratio(int32_t value);

struct QosUser {
  std::optional<uint32_t> custom_fps{};   // what the peer asked for
  std::optional<QualityRecord> quality{};
  std::optional<uint32_t> peer_auto_fps{};  // the rate the peer's own adjustment reported
  std::optional<uint32_t> auto_fps{};    // what this connection can take, from its delays
  std::optional<SteadyClock::time_point> opened_at{};
};

inline constexpr uint32_t kDefaultUserFps = 30;
inline constexpr uint32_t kNoUsersFps = 15;
// The cap of a user without a measured rate and in a connection's first second.
inline constexpr uint32_t kCautiousFps = 15;
inline constexpr uint32_t kMinFps = 1;
inline constexpr uint32_t kMaxFps = 120;

struct VideoQoS {
  std::map<ConnId, QosUser> users;
  uint32_t fps = kDefaultUserFps;
  bool abr = true;  // adaptive quality; off only when "enable-abr" is "N"
  float ratio = kBalancedRatio;  // the quality ratio every encoder follows

  // The rate one user asks for, within 1..120.
  static uint32_t user_fps(const QosUser& user);
  // Recomputes and stores the target.
  uint32_t refresh_fps(SteadyClock::time_point now = SteadyClock::now());
  // The ratio of the most recent quality record (on equal times the later entry);
  // kBalancedRatio when no entry has one. Stored and returned.
  float refresh_ratio();
  // Only for a known connection while any is known; false when nothing changed.
  bool set_user_quality(ConnId id, QualityRecord record);
  bool set_user_custom_fps(ConnId id, uint32_t fps);
};

struct GuardedVideoQoS {
  std::mutex mu;
  VideoQoS value;
};
// The one controller of the process.
GuardedVideoQoS& VIDEO_QOS();

}  // namespace server
