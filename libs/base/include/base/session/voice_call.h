#pragma once

// The voice-call exchange: one pending request time per session and side.

#include <cstdint>
#include <optional>

#include "message.wyq.h"

namespace base::session {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
int64_t wall_clock_ms();

// Controlling side.
class VoiceCallCaller {
 public:
  message::VoiceCallRequest request(int64_t now_ms);
  static message::VoiceCallRequest hang_up(int64_t now_ms);

  enum class Answer { Ignored, Mismatch, Accepted, Refused };
  // Consumes the pending time whatever the answer; a mismatch logs a debug record.
  Answer on_response(const message::VoiceCallResponse& response);

  std::optional<int64_t> pending() const { return pending_; }

 private:
  std::optional<int64_t> pending_;
};

// Controlled side.
class VoiceCallCallee {
 public:
  // A request with `is_connect` true: remembered until the local user decides.
  void on_request(const message::VoiceCallRequest& request, int64_t now_ms);
  // The local user's decision; none (with the warning "Possible a voice call attack.")
  // when nothing is pending.
  std::optional<message::VoiceCallResponse> answer(bool accepted, int64_t now_ms);

  std::optional<int64_t> pending() const { return pending_; }

 private:
  std::optional<int64_t> pending_;
};

}  // namespace base::session
