#include "base/screenshot/screenshot.h"

namespace base::screenshot {
namespace {

message::ScreenshotResponse failed(std::string_view sid, std::string msg) {
  message::ScreenshotResponse out;
  out.sid = std::string(sid);
  out.msg = std::move(msg);
  return out;
}

}  // namespace

void PendingRequests::add(const message::ScreenshotRequest& request) {
  std::lock_guard lock(mutex_);
  by_display_.insert_or_assign(request.display, request.sid);
}

std::optional<std::string> PendingRequests::take(int32_t display) {
  std::lock_guard lock(mutex_);
  auto it = by_display_.find(display);
  if (it == by_display_.end()) return std::nullopt;
  auto sid = std::move(it->second);
  by_display_.erase(it);
  return sid;
}

bool PendingRequests::has(int32_t display) const {
  std::lock_guard lock(mutex_);
  return by_display_.contains(display);
}

message::ScreenshotResponse picture_response(std::string_view sid, std::span<const uint8_t> png) {
  message::ScreenshotResponse out;
  out.sid = std::string(sid);
  out.data = wire::Bytes(png);
  return out;
}

message::ScreenshotResponse no_frame_response(std::string_view sid) { return failed(sid, std::string(kNoFrameText)); }

message::ScreenshotResponse convert_failed_response(std::string_view sid, std::string_view reason) {
  return failed(sid, std::string(kConvertPrefix) + std::string(reason));
}

message::ScreenshotResponse encode_failed_response(std::string_view sid, std::string_view reason) {
  return failed(sid, std::string(kEncodePrefix) + std::string(reason));
}

}  // namespace base::screenshot
