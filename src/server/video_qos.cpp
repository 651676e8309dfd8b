// The target frame rate shared by every video service.

#include "server/video_qos.h"

#include <algorithm>

namespace server {

uint32_t VideoQoS::user_fps(const QosUser& user) {
  uint32_t fps = user.custom_fps.value_or(kDefaultUserFps);
  if (user.peer_auto_fps && (fps == 0 || *user.peer_auto_fps < fps)) fps = *user.peer_auto_fps;
  return std::clamp(fps, kMinFps, kMaxFps);
}

uint32_t VideoQoS::refresh_fps(SteadyClock::time_point now) {
  if (users.empty()) {
    fps = kNoUsersFps;
    return fps;
  }
  uint32_t wanted = kMaxFps;
  uint32_t allowed = UINT32_MAX;
  bool young = false;
  for (const auto& [id, user] : users) {
    wanted = std::min(wanted, user_fps(user));
    allowed = std::min(allowed, user.auto_fps.value_or(kCautiousFps));
    // A mark in the future counts as young too.
    if (user.opened_at && now - *user.opened_at < std::chrono::seconds(1)) young = true;
  }
  wanted = std::max(wanted, kMinFps);
  if (young) allowed = std::min(allowed, kCautiousFps);
  fps = allowed == 0 ? 1 : std::min(allowed, wanted);
  return fps;
}

GuardedVideoQoS& VIDEO_QOS() {
  static GuardedVideoQoS qos;
  return qos;
}

}  // namespace server
