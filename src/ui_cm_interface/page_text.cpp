#include "ui_cm_interface/page_text.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "text/utf8.h"
#include "wyq_common/base64.h"

namespace ui_cm_interface {
namespace {

bool dropped(uint32_t c, bool multiline) {
  if (multiline && (c == '\n' || c == '\t')) return false;
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return true;
  // Embeddings, overrides and isolates reorder what follows them; line and
  // paragraph separators break a line where the page does not expect one.
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
  return c == 0x2028 || c == 0x2029;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

std::string page_text(std::string_view text, size_t cap, bool multiline) {
  std::string lossy;
  if (!text::is_valid_utf8(text)) {
    lossy = text::utf8_lossy(text);
    text = lossy;
  }
  std::string out;
  out.reserve(std::min(text.size(), cap));
  for (size_t i = 0; i < text.size();) {
    // The text is valid UTF-8 here, so a character starts at every step.
    const auto ch = text::utf8_char_at(text, i);
    const size_t n = ch ? ch->length : 1;
    const uint32_t c = ch ? static_cast<uint32_t>(ch->value) : 0xFFFD;
    if (!dropped(c, multiline)) {
      if (out.size() + n > cap) break;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string page_avatar(std::string_view avatar) {
  if (avatar.size() > kPageAvatarCap) return {};
  std::string_view body;
  for (std::string_view prefix : {"data:image/png;base64,", "data:image/jpeg;base64,"}) {
    if (avatar.starts_with(prefix)) body = avatar.substr(prefix.size());
  }
  if (body.empty()) return {};
  if (!std::all_of(body.begin(), body.end(), is_base64_char)) return {};
  if (!wyq_common::base64_decode(body)) return {};
  return std::string(avatar);
}

bool ChatLimiter::allow(Clock::time_point now) {
  if (started_ && now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(kChatBurst, tokens_ + seconds * kChatPerSecond);
  }
  if (!started_ || now > last_) last_ = now;
  started_ = true;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  ++refused_;
  return false;
}

size_t ChatLimiter::take_refused() { return std::exchange(refused_, 0); }

}  // namespace ui_cm_interface
