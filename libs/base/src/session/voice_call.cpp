#include "base/session/voice_call.h"

#include <chrono>

#include "wyq_common/log.h"

namespace base::session {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

int64_t or_now(int64_t stamp, int64_t now_ms) { return stamp == 0 ? now_ms : stamp; }

}  // namespace

int64_t wall_clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : int64_t(ms);
}

message::VoiceCallRequest VoiceCallCaller::request(int64_t now_ms) {
  message::VoiceCallRequest r;
  r.req_timestamp = now_ms;
  r.is_connect = true;
  pending_ = now_ms == 0 ? wall_clock_ms() : now_ms;
  return r;
}

message::VoiceCallRequest VoiceCallCaller::hang_up(int64_t now_ms) {
  message::VoiceCallRequest r;
  r.req_timestamp = now_ms;
  return r;
}

VoiceCallCaller::Answer VoiceCallCaller::on_response(const message::VoiceCallResponse& response) {
  const auto pending = pending_;
  pending_.reset();
  if (!pending) return Answer::Ignored;
  if (response.req_timestamp != *pending) {
    WLOG_AT(wyq_common::log::Level::Debug, "libtarnovel::client", "Possible encountering a voice call attack.");
    return Answer::Mismatch;
  }
  return response.accepted ? Answer::Accepted : Answer::Refused;
}

void VoiceCallCallee::on_request(const message::VoiceCallRequest& request, int64_t now_ms) {
  if (!request.is_connect) return;
  pending_ = or_now(request.req_timestamp, now_ms);
}

std::optional<message::VoiceCallResponse> VoiceCallCallee::answer(bool accepted, int64_t now_ms) {
  if (!pending_) {
    WLOG_WARN("Possible a voice call attack.");
    return std::nullopt;
  }
  message::VoiceCallResponse r;
  r.accepted = accepted;
  r.req_timestamp = *pending_;
  r.ack_timestamp = now_ms;
  pending_.reset();
  return r;
}

}  // namespace base::session
