#pragma once

// What of a peer's texts reaches the page. The peer chooses its name, id, avatar
// and chat freely; the page gets them bounded, without control or direction-
// override characters (which could disguise one peer as another), and an avatar
// only as a small inline picture.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace ui_cm_interface {

inline constexpr size_t kPageNameCap = 256;
inline constexpr size_t kPageChatCap = 4096;
inline constexpr size_t kPageAvatarCap = 64 * 1024;

// Invalid UTF-8 replaced, control and direction-override characters dropped
// (line breaks and tabs kept when `multiline`), then cut to at most `cap` bytes on
// a character boundary.
std::string page_text(std::string_view text, size_t cap, bool multiline = false);
// A name, id or port-forward target for the page.
inline std::string page_name(std::string_view text) { return page_text(text, kPageNameCap); }
// A chat text for the page.
inline std::string page_chat(std::string_view text) { return page_text(text, kPageChatCap, true); }
// The avatar when it is a "data:image/png;base64," or "data:image/jpeg;base64,"
// URL of valid Base64 within kPageAvatarCap bytes; else empty.
std::string page_avatar(std::string_view avatar);

// Chat texts of one session: a burst of kChatBurst, then kChatPerSecond.
class ChatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kChatBurst = 20;
  static constexpr double kChatPerSecond = 5;

  // True when a text arriving at `now` may reach the page.
  bool allow(Clock::time_point now);
  // Texts refused since the last call.
  size_t take_refused();

 private:
  double tokens_ = kChatBurst;
  Clock::time_point last_{};
  bool started_ = false;
  size_t refused_ = 0;
};

}  // namespace ui_cm_interface
