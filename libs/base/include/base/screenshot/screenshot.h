#pragma once

// Screenshot requests on the controlled side: one pending request per display,
// a later one replacing it, and the response texts.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "message.wyq.h"

namespace base::screenshot {

inline constexpr std::string_view kNoFrameText = "Failed to take screenshot, please try again later.";
inline constexpr std::string_view kConvertPrefix = "Convert pixfmt: ";
inline constexpr std::string_view kEncodePrefix = "Error encoding png: ";
inline constexpr std::string_view kSendFailedPrefix = "Failed to send screenshot, ";

// Requests waiting for the next frame of their display. The capture threads and
// the connection share it, hence the lock.
class PendingRequests {
 public:
  // Records the request under its display. A request still pending for that
  // display is replaced and never answered.
  void add(const message::ScreenshotRequest& request);
  // The `sid` waiting for this display, removed from the record.
  std::optional<std::string> take(int32_t display);
  bool has(int32_t display) const;

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, std::string> by_display_;
};

message::ScreenshotResponse picture_response(std::string_view sid, std::span<const uint8_t> png);
message::ScreenshotResponse no_frame_response(std::string_view sid);
message::ScreenshotResponse convert_failed_response(std::string_view sid, std::string_view reason);
message::ScreenshotResponse encode_failed_response(std::string_view sid, std::string_view reason);

}  // namespace base::screenshot
