#include "client/media/video_handler.h"

#include <mutex>
#include <utility>

#include "common/identity/app.h"
#include "kestrel/codec/aom.h"
#include "kestrel/codec/vpxcodec.h"
#include "wyq_common/log.h"

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";

namespace codec = kestrel::common::codec;
using Case = message::VideoFrame::UnionCase;

const message::EncodedVideoFrames* encoded_list(const message::VideoFrame& frame) {
  switch (frame.union_case()) {
    case Case::kVp9s:
      return &frame.vp9s();
    case Case::kVp8s:
      return &frame.vp8s();
    case Case::kAv1s:
      return &frame.av1s();
    case Case::kH264s:
      return &frame.h264s();
    case Case::kH265s:
      return &frame.h265s();
    default:
      return nullptr;
  }
}

}  // namespace

codec::CodecFormat video_frame_format(const message::VideoFrame& frame) {
  switch (frame.union_case()) {
    case Case::kVp9s:
      return codec::CodecFormat::VP9;
    case Case::kVp8s:
      return codec::CodecFormat::VP8;
    case Case::kAv1s:
      return codec::CodecFormat::AV1;
    case Case::kH264s:
      return codec::CodecFormat::H264;
    case Case::kH265s:
      return codec::CodecFormat::H265;
    default:
      return codec::CodecFormat::Unknown;
  }
}

bool is_encoded_frame(const message::VideoFrame& frame) { return encoded_list(frame) != nullptr; }

bool has_key_frame(const message::VideoFrame& frame) {
  const auto* list = encoded_list(frame);
  if (list == nullptr) return false;
  for (const auto& f : list->frames)
    if (f.key) return true;
  return false;
}

VideoHandler::VideoHandler(codec::CodecFormat format, size_t display) : display_(display) {
  WLOG_INFO("new video handler for display #{}, format: {}, luid: None", display, codec::codec_format_name(format));
  decoder_ = codec::Decoder::create(format);
  rgb_.format = kestrel::common::RgbFormat::ARGB;
  rgb_.align = 1;
}

void VideoHandler::reset(std::optional<codec::CodecFormat> format) {
  WLOG_INFO("reset video handler for display #{}, format: {}", display_,
            format ? fmt::format("Some({})", codec::codec_format_name(*format)) : std::string("None"));
  // The old contexts are released when the new record replaces them.
  decoder_ = codec::Decoder::create(format.value_or(decoder_.format));
  fail_counter_ = 0;
  first_frame_ = true;
  awaiting_key_ = true;
}

bool VideoHandler::waits_for_key_frame(const message::VideoFrame& frame) const {
  if (!is_encoded_frame(frame) || has_key_frame(frame)) return false;
  return awaiting_key_ || video_frame_format(frame) != decoder_.format;
}

void VideoHandler::set_record(bool start, const std::string& peer_id, size_t display, bool camera) {
  auto slot = std::make_shared<kestrel::common::record::SharedRecorder>();
  if (start) {
    kestrel::common::record::RecorderContext ctx;
    ctx.server = false;
    ctx.id = peer_id;
    ctx.dir = common::video_save_directory();
    ctx.display = display;
    ctx.camera = camera;
    slot->set(std::make_unique<kestrel::common::record::Recorder>(std::move(ctx)));
  }
  set_recorder(std::move(slot), start);
}

void VideoHandler::set_recorder(std::shared_ptr<kestrel::common::record::SharedRecorder> recorder, bool record) {
  recorder_ = std::move(recorder);
  record_ = record;
}

wyq_common::Result<bool> VideoHandler::handle_frame(const message::VideoFrame& frame, message::Chroma& chroma) {
  const codec::CodecFormat format = video_frame_format(frame);
  if (format != decoder_.format) reset(format);

  wyq_common::Result<bool> result = false;
  switch (frame.union_case()) {
    case Case::kNone:
      break;
    case Case::kVp9s:
      result = decoder_.vp9 ? decoder_.vp9->decode_and_convert(frame.vp9s().frames, rgb_, chroma)
                            : wyq_common::make_error("vp9 decoder not available");
      break;
    case Case::kVp8s:
      result = decoder_.vp8 ? decoder_.vp8->decode_and_convert(frame.vp8s().frames, rgb_, chroma)
                            : wyq_common::make_error("vp8 decoder not available");
      break;
    case Case::kAv1s:
      result = decoder_.av1 ? decoder_.av1->decode_and_convert(frame.av1s().frames, rgb_, chroma)
                            : wyq_common::make_error("av1 decoder not available");
      break;
    default:
      result = wyq_common::make_error("unsupported video frame type!");
      break;
  }

  if (result && *result) {
    fail_counter_ = 0;
    awaiting_key_ = false;
  } else if (fail_counter_) {
    if (*fail_counter_ <= 2 && first_frame_) {
      WLOG_ERROR("decode first frame failed");
      fail_counter_ = 3;
    } else {
      // The largest value stops the count.
      if (*fail_counter_ < UINT64_MAX) ++*fail_counter_;
    }
    WLOG_ERROR("Failed to handle video frame, fail counter: {}", *fail_counter_);
  }
  first_frame_ = false;

  if (record_ && recorder_) {
    recorder_->with([&](std::unique_ptr<kestrel::common::record::Recorder>& recorder) {
      if (recorder) (void)recorder->write_frame(frame, rgb_.width, rgb_.height);
    });
  }
  return result;
}

}  // namespace client
