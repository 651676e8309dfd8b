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

float quality_ratio(QualityKind kind, float custom) {
  switch (kind) {
    case QualityKind::Best:
      return kBestRatio;
    case QualityKind::Balanced:
      return kBalancedRatio;
    case QualityKind::Low:
      return kLowRatio;
    case QualityKind::Custom:
      return custom;
  }
  return kBalancedRatio;
}

float custom_quality_ratio(int32_t value) {
  const auto percent = static_cast<float>((static_cast<uint32_t>(value) >> 8) & 0xFFF);
  return std::clamp(percent * 2.0f / 100.0f, kMinCustomRatio, kMaxCustomRatio);
}

float VideoQoS::refresh_ratio() {
  const QualityRecord* latest = nullptr;
  for (const auto& [id, user] : users) {
    if (user.quality && (!latest || user.quality->time_ms >= latest->time_ms)) latest = &*user.quality;
  }
  ratio = latest ? quality_ratio(latest->kind, latest->ratio) : kBalancedRatio;
  return ratio;
}

bool VideoQoS::set_user_quality(ConnId id, QualityRecord record) {
  auto it = users.find(id);
  if (it == users.end()) return false;
  it->second.quality = record;
  refresh_ratio();
  return true;
}

bool VideoQoS::set_user_custom_fps(ConnId id, uint32_t value) {
  if (value < kMinFps || value > kMaxFps) return false;
  auto it = users.find(id);
  if (it == users.end()) return false;
  it->second.custom_fps = value;
  return true;
}

GuardedVideoQoS& VIDEO_QOS() {
  static GuardedVideoQoS qos;
  return qos;
}

}  // namespace server
