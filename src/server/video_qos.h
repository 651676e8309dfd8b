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

struct QosUser {
  std::optional<uint32_t> custom_fps{};   // what the peer asked for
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

  // The rate one user asks for, within 1..120.
  static uint32_t user_fps(const QosUser& user);
  // Recomputes and stores the target.
  uint32_t refresh_fps(SteadyClock::time_point now = SteadyClock::now());
};

struct GuardedVideoQoS {
  std::mutex mu;
  VideoQoS value;
};
// The one controller of the process.
GuardedVideoQoS& VIDEO_QOS();

}  // namespace server
