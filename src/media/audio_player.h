#pragma once

// The audio player thread shared by both sides of a session: it owns the
// receiving end of an unbounded media queue and plays what arrives, ending once
// every sending end is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "channel/mailbox.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace media {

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

using MediaSender = channel::MailboxSender<MediaData>;
using MediaReceiver = channel::MailboxReceiver<MediaData>;

// A playback stream of 32-bit float little-endian samples, interleaved.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Blocks until the sound server has taken the samples, which paces the player.
  virtual void write(std::span<const float> samples) = 0;
};

// Opens a playback stream; the error text says why it could not.
using AudioOutputOpener =
    std::function<wyq_common::Result<std::unique_ptr<AudioOutput>>(uint32_t sample_rate, uint32_t channels)>;
// The PulseAudio simple interface: default server and device, stream "playback".
wyq_common::Result<std::unique_ptr<AudioOutput>> open_pulse_playback(uint32_t sample_rate, uint32_t channels);

// What the player thread owns: the Opus decoder, one second of samples and the
// stream, all of one announced format.
class AudioPlayer {
 public:
  explicit AudioPlayer(AudioOutputOpener open = open_pulse_playback);
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // One item; every variant but the audio ones is dropped.
  void apply(MediaData item);
  void set_format(uint32_t sample_rate, uint32_t channels);
  void play(std::span<const uint8_t> opus);

  bool has_stream() const { return stream_ != nullptr; }
  bool has_decoder() const { return decoder_ != nullptr; }
  // The stream's format: sample rate and channel count.
  std::pair<uint32_t, uint32_t> stream_format() const { return {stream_rate_, stream_channels_}; }
  size_t buffer_len() const { return buffer_.size(); }

 private:
  struct Decoder;
  AudioOutputOpener open_;
  std::unique_ptr<Decoder> decoder_;
  std::vector<float> buffer_;
  std::unique_ptr<AudioOutput> stream_;
  uint32_t stream_rate_ = 0;
  uint32_t stream_channels_ = 0;
};

// The thread body: drains the queue until it is closed and empty, then frees the
// stream; `run_audio_player` does the same on another back end.
void audio_player_thread(MediaReceiver rx);
void run_audio_player(MediaReceiver rx, AudioOutputOpener open);

// The body new player threads run (the default is audio_player_thread); tests
// and the playback back end replace it.
using AudioPlayerLoop = std::function<void(MediaReceiver)>;
void set_audio_player_loop(AudioPlayerLoop loop);

// Starts a detached player thread and returns the sending end of its queue.
MediaSender spawn_audio_player_thread();

}  // namespace media
