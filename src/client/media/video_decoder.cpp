#include "client/media/video_decoder.h"

#include <algorithm>
#include <string>
#include <vector>

#include "client/media/video_handler.h"
#include "kestrel/codec/codec.h"
#include "wyq_common/log.h"

namespace client {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";
namespace codec = kestrel::common::codec;

// A fail counter this high marks the codec unsupported.
constexpr uint64_t kUnsupportedFailures = 3;
// While a decoder waits for a key frame, the peer is asked again after this many
// dropped frames in case the first request was lost.
constexpr uint64_t kKeyFrameAskEvery = 30;

void request_refresh(const client::session::Session& session) { session.refresh_video(); }

class DecoderThread {
 public:
  DecoderThread(client::session::Session session, int32_t display, bool camera, DecoderSlots slots)
      : session_(std::move(session)), display_(display), camera_(camera), slots_(std::move(slots)) {}

  void run(media::MediaReceiver& rx) {
    while (auto item = rx.pop_blocking()) handle(std::move(*item));
    WLOG_INFO("Video decoder loop exits");
  }

 private:
  void handle(media::MediaData item) {
    if (std::holds_alternative<media::MediaData::VideoQueue>(item.value)) {
      auto frame = slots_.queue->pop();
      if (!frame || slots_.discard->get()) return;
      process(*frame);
    } else if (auto* direct = std::get_if<media::MediaData::VideoFrame>(&item.value)) {
      slots_.discard->set(false);
      if (direct->frame) process(*direct->frame);
    } else if (std::holds_alternative<media::MediaData::Reset>(item.value)) {
      if (handler_) handler_->reset();
    } else if (auto* rec = std::get_if<media::MediaData::RecordScreen>(&item.value)) {
      if (!handler_) return;
      const std::string id = session_.config()->read([](const SessionConfig& c) { return c.id; });
      handler_->set_record(rec->start, id, static_cast<size_t>(display_), camera_);
    }
  }

  void process(const message::VideoFrame& frame) {
    const codec::CodecFormat format = video_frame_format(frame);
    const auto start = std::chrono::steady_clock::now();
    if (!handler_) {
      handler_.emplace(format, static_cast<size_t>(std::max(frame.display, 0)));
      auto [record, allowed, id] = session_.config()->read([](const SessionConfig& c) {
        return std::tuple(c.recording_requested, c.recording_allowed, c.id);
      });
      if (record && allowed) handler_->set_record(true, id, static_cast<size_t>(std::max(frame.display, 0)), camera_);
    }
    if (handler_->waits_for_key_frame(frame)) {
      // Not the codec's fault: ask for a key frame and wait for it.
      if (dropped_while_waiting_++ % kKeyFrameAskEvery == 0) request_refresh(session_);
      return;
    }
    dropped_while_waiting_ = 0;
    const codec::CodecFormat before = handler_->decoder().format;
    message::Chroma chroma = message::Chroma::I420;
    auto result = handler_->handle_frame(frame, chroma);
    if (!result) {
      WLOG_ERROR("handle video frame error, {}", result.error().message);
      request_refresh(session_);
    } else if (*result) {
      slots_.frame_count->set(slots_.frame_count->get() + 1);
      hand_off();
      if (last_chroma_ != chroma) {
        last_chroma_ = chroma;
        slots_.chroma->set(chroma);
      }
      auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed.count() < 0) elapsed = {};
      if (auto fps = rate_.add(before != format, elapsed)) slots_.decode_fps->set(*fps);
    }
    check_unsupported();
  }

  void hand_off() {
    const auto& rgb = handler_->rgb();
    // The buffer only grows: the picture is what its rows cover, not the whole buffer.
    const size_t used = std::min(rgb.raw.size(), rgb.stride() * rgb.height);
    session_.ui().show_frame(static_cast<size_t>(std::max(display_, 0)), std::span(rgb.raw.data(), used), rgb.width,
                             rgb.height);
  }

  void check_unsupported() {
    const auto fails = handler_->fail_counter();
    const bool valid = handler_->decoder().valid;
    if (valid && (!fails || *fails < kUnsupportedFailures)) return;
    const auto code = static_cast<uint8_t>(handler_->decoder().format);
    const bool added = session_.config()->write([&](SessionConfig& c) {
      if (std::find(c.mark_unsupported.begin(), c.mark_unsupported.end(), code) != c.mark_unsupported.end())
        return false;
      c.mark_unsupported.push_back(code);
      std::vector<std::string> names;
      for (uint8_t m : c.mark_unsupported)
        names.emplace_back(codec::codec_format_name(static_cast<codec::CodecFormat>(m)));
      WLOG_INFO("mark {} decoder as unsupported, valid:{}, fail_counter:{}, all unsupported:[{}]",
                codec::codec_format_name(handler_->decoder().format), valid, fails.value_or(UINT64_MAX),
                fmt::join(names, ", "));
      return true;
    });
    if (!added) return;
    session_.send_message(
        session_.config()->read([](const SessionConfig& c) { return new_supported_decoding_message(c); }));
  }

  client::session::Session session_;
  int32_t display_;
  bool camera_;
  DecoderSlots slots_;
  std::optional<VideoHandler> handler_;
  std::optional<message::Chroma> last_chroma_;
  DecodeRate rate_;
  uint64_t dropped_while_waiting_ = 0;
};

}  // namespace

std::optional<uint32_t> DecodeRate::add(bool format_changed, std::chrono::nanoseconds elapsed) {
  if (format_changed) {
    counted_ = 0;
    summed_ = {};
    skip_ = 1;
    return std::nullopt;
  }
  if (skip_ < 3) {
    ++skip_;
    return std::nullopt;
  }
  summed_ += elapsed;
  ++counted_;
  std::optional<uint32_t> out;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(summed_).count();
  if (ms >= 1 && counted_ % 10 == 0)
    out = static_cast<uint32_t>(std::min<uint64_t>(counted_ * 1000 / static_cast<uint64_t>(ms), UINT32_MAX));
  if (counted_ > 29) {
    counted_ = 0;
    summed_ = {};
  }
  return out;
}

message::Message new_supported_decoding_message(const SessionConfig& config) {
  std::vector<codec::CodecFormat> excluded;
  for (uint8_t m : config.mark_unsupported) excluded.push_back(static_cast<codec::CodecFormat>(m));
  message::Message msg;
  msg.mut_misc().mut_option().supported_decoding.set(codec::supported_decodings(config.id, excluded));
  return msg;
}

void video_decoder_thread(media::MediaReceiver rx, client::session::Session session, int32_t display, bool camera,
                          DecoderSlots slots) {
  DecoderThread thread(std::move(session), display, camera, std::move(slots));
  thread.run(rx);
}

}  // namespace client
