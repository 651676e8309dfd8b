#pragma once

// The audio player thread shared by both sides of a session: it owns the
// receiving end of an unbounded media queue and plays what arrives, ending once
// every sending end is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "message.wyq.h"
#include "server/mailbox.h"

namespace client {

// One item of a media queue (the decoder threads take the same type).
struct MediaData {
  struct VideoQueue {};
  struct VideoFrame {
    std::shared_ptr<const message::VideoFrame> frame;
  };
  struct AudioFrame {
    std::shared_ptr<const message::AudioFrame> frame;
  };
  struct AudioFormat {
    message::AudioFormat format;
  };
  struct Reset {};
  struct RecordScreen {
    bool start = false;
  };
  std::variant<VideoQueue, VideoFrame, AudioFrame, AudioFormat, Reset, RecordScreen> value;
};

using MediaSender = server::MailboxSender<MediaData>;
using MediaReceiver = server::MailboxReceiver<MediaData>;

// What the player keeps between items.
struct AudioPlayerState {
  std::optional<message::AudioFormat> format;  // the last one announced
  uint64_t frames = 0;                         // audio frames taken
};

// One item applied to the state; every variant but audio ones is dropped.
void apply_media_item(AudioPlayerState& state, MediaData item);

// The thread body: drains the queue until it is closed and empty.
void audio_player_thread(MediaReceiver rx);

// The body new player threads run (the default is audio_player_thread); tests
// and the playback back end replace it.
using AudioPlayerLoop = std::function<void(MediaReceiver)>;
void set_audio_player_loop(AudioPlayerLoop loop);

// Starts a detached player thread and returns the sending end of its queue.
MediaSender spawn_audio_player_thread();

}  // namespace client
