#pragma once

// The decoding state of one remote display on the viewing side: the decoder of
// the stream's codec (re-created when the codec changes), the picture every frame
// is converted into, the failure count and the optional local recording.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestrel/codec/codec.h"
#include "kestrel/codec/decoder.h"
#include "kestrel/record/record.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace client {

// The codec a frame's member names; raw and camera kinds are Unknown.
kestrel::common::codec::CodecFormat video_frame_format(const message::VideoFrame& frame);
// The member is an encoded-frame list holding at least one key frame.
bool has_key_frame(const message::VideoFrame& frame);
// The member is an encoded-frame list (VP8, VP9, AV1, H264, H265).
bool is_encoded_frame(const message::VideoFrame& frame);

class VideoHandler {
 public:
  // The picture starts as ARGB with rows aligned to 1; the viewer may change both.
  VideoHandler(kestrel::common::codec::CodecFormat format, size_t display);

  // Decodes the frame into `rgb()`; false when no picture came out.
  wyq_common::Result<bool> handle_frame(const message::VideoFrame& frame, message::Chroma& chroma);
  // A fresh decoder for `format`, or for the current one when none is given.
  void reset(std::optional<kestrel::common::codec::CodecFormat> format = std::nullopt);

  void set_recorder(std::shared_ptr<kestrel::common::record::SharedRecorder> recorder, bool record);
  // Starts recording this display into the video save directory, or stops it.
  void set_record(bool start, const std::string& peer_id, size_t display, bool camera);

  // After its creation or a reset the decoder can only start from a key frame: a
  // delta frame then is no failure of the codec, it is dropped and a key frame asked for.
  bool waits_for_key_frame(const message::VideoFrame& frame) const;

  const kestrel::common::RgbImage& rgb() const { return rgb_; }
  kestrel::common::RgbImage& rgb() { return rgb_; }
  const kestrel::common::codec::Decoder& decoder() const { return decoder_; }
  std::optional<uint64_t> fail_counter() const { return fail_counter_; }
  size_t display() const { return display_; }

 private:
  kestrel::common::codec::Decoder decoder_;
  kestrel::common::RgbImage rgb_;
  std::shared_ptr<kestrel::common::record::SharedRecorder> recorder_;
  bool record_ = false;
  std::optional<uint64_t> fail_counter_ = 0;
  bool first_frame_ = true;
  bool awaiting_key_ = true;
  size_t display_ = 0;
};

}  // namespace client
