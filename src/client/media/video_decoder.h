#pragma once

// One thread per display of a controlling session: it decodes the display's frames
// with its `VideoHandler`, hands each picture to the session's UI handler, keeps the
// statistics the frame-rate control reads, and withdraws a codec that keeps failing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/media/decoder_entry.h"
#include "client/session/session.h"
#include "media/audio_player.h"
#include "message.wyq.h"

namespace client {

// The slots a decoder thread shares with the session loop.
struct DecoderSlots {
  std::shared_ptr<io_loop::FrameQueue> queue;
  std::shared_ptr<::channel::Slot<bool>> discard;
  std::shared_ptr<::channel::Slot<uint64_t>> frame_count;
  std::shared_ptr<::channel::Slot<std::optional<uint32_t>>> decode_fps;
  // One per session; the last display to change it wins.
  std::shared_ptr<::channel::Slot<std::optional<message::Chroma>>> chroma;
};

// The rate a decoder sustains: the time spent on counted frames, not their arrival.
// The first three frames after the start or a codec change are not counted.
class DecodeRate {
 public:
  // A new rate to publish, every tenth counted frame.
  std::optional<uint32_t> add(bool format_changed, std::chrono::nanoseconds elapsed);

 private:
  uint32_t skip_ = 0;
  uint64_t counted_ = 0;
  std::chrono::nanoseconds summed_{0};
};

// The message that tells the peer what this side decodes, without the codecs
// marked unsupported.
message::Message new_supported_decoding_message(const SessionConfig& config);

// The thread body: runs until every sender of `rx` is gone.
void video_decoder_thread(media::MediaReceiver rx, client::session::Session session, int32_t display, bool camera,
                          DecoderSlots slots);

}  // namespace client
