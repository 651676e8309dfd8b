// The audio player thread and its queue: Opus in, PulseAudio out.

#include "media/audio_player.h"

#include <climits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>
#include <opus/opus.h>

#include "channel/slot.h"
#include "platform/pulse_library.h"
#include "platform/thread.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace media {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::media";

channel::Slot<AudioPlayerLoop>& LOOP() {
  static channel::Slot<AudioPlayerLoop> h;
  return h;
}

class PulsePlayback final : public AudioOutput {
 public:
  PulsePlayback(const platform::pulse::Library& pa, pa_simple* s) : pa_(pa), s_(s) {}
  ~PulsePlayback() override { pa_.pa_simple_free(s_); }
  void write(std::span<const float> samples) override {
    int err = 0;
    (void)pa_.pa_simple_write(s_, samples.data(), samples.size_bytes(), &err);
  }

 private:
  const platform::pulse::Library& pa_;
  pa_simple* s_;
};

}  // namespace

wyq_common::Result<std::unique_ptr<AudioOutput>> open_pulse_playback(uint32_t sample_rate, uint32_t channels) {
  auto lib = platform::pulse::library();
  if (!lib) return std::unexpected(lib.error());
  const platform::pulse::Library& pa = **lib;
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = sample_rate;
  spec.channels = static_cast<uint8_t>(channels);
  if (channels > UINT8_MAX || !pa.pa_sample_spec_valid(&spec)) return wyq_common::make_error("Invalid audio format");
  const std::string app = wyq_common::config::get_app_name();
  int err = 0;
  pa_simple* s =
      pa.pa_simple_new(nullptr, app.c_str(), PA_STREAM_PLAYBACK, nullptr, "playback", &spec, nullptr, nullptr, &err);
  if (s == nullptr) return wyq_common::make_error(fmt::format("pa_simple_new: {}", pa.pa_strerror(err)));
  return std::make_unique<PulsePlayback>(pa, s);
}

struct AudioPlayer::Decoder {
  OpusDecoder* d = nullptr;
  uint32_t channels = 0;
  ~Decoder() {
    if (d != nullptr) opus_decoder_destroy(d);
  }
};

AudioPlayer::AudioPlayer(AudioOutputOpener open) : open_(std::move(open)) {}
AudioPlayer::~AudioPlayer() = default;

void AudioPlayer::apply(MediaData item) {
  if (auto* f = std::get_if<MediaData::AudioFormat>(&item.value)) {
    set_format(f->format.sample_rate, f->format.channels);
  } else if (auto* a = std::get_if<MediaData::AudioFrame>(&item.value)) {
    if (a->frame) play(a->frame->data.span());
  }
}

void AudioPlayer::set_format(uint32_t sample_rate, uint32_t channels) {
  WLOG_DEBUG("recved audio format, sample rate={}", sample_rate);
  if (channels != 1 && channels != 2) {
    WLOG_ERROR("Unsupported audio channel count: {}", channels);
    return;
  }
  int err = OPUS_OK;
  // Opus refuses rates it does not know; a rate past INT_MAX is one of them.
  OpusDecoder* raw = sample_rate <= INT_MAX
                         ? opus_decoder_create(static_cast<opus_int32>(sample_rate), static_cast<int>(channels), &err)
                         : nullptr;
  if (raw == nullptr) {
    if (err == OPUS_OK) err = OPUS_BAD_ARG;
    WLOG_ERROR("Failed to create audio decoder: {}",
               fmt::format("opus_decoder_create failed: {} ({})", opus_strerror(err), err));
    return;
  }
  auto decoder = std::make_unique<Decoder>();
  decoder->d = raw;
  decoder->channels = channels;
  const bool compatible = stream_ && stream_rate_ == sample_rate && stream_channels_ == channels;
  std::vector<float> buffer(size_t(sample_rate) * channels, 0.0f);
  decoder_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  wyq_common::Result<std::unique_ptr<AudioOutput>> stream = wyq_common::make_error("no playback back end");
  if (open_) stream = open_(sample_rate, channels);
  if (stream && *stream) {
    stream_ = std::move(*stream);  // the previous stream is freed here
    stream_rate_ = sample_rate;
    stream_channels_ = channels;
    decoder_ = std::move(decoder);
    buffer_ = std::move(buffer);
    return;
  }
  const std::string why = stream ? std::string("no stream") : stream.error().message;
  if (compatible) {
    WLOG_ERROR("Failed to replace audio playback stream; keeping the existing compatible stream: {}", why);
    decoder_ = std::move(decoder);
    buffer_ = std::move(buffer);
    return;
  }
  stream_.reset();
  stream_rate_ = stream_channels_ = 0;
  WLOG_ERROR("Failed to start audio playback: {}", why);
}

void AudioPlayer::play(std::span<const uint8_t> opus) {
  if (!stream_) {
    WLOG_TRACE("PulseAudio simple binding does not exists");
    return;
  }
  if (!decoder_ || buffer_.empty()) return;
  // Opus takes lengths as a signed 32-bit number; no real frame comes near that.
  if (opus.size() > size_t(INT32_MAX)) {
    WLOG_WARN("Failed to decode audio frame: {}", "frame of more than 2147483647 bytes");
    return;
  }
  const int frame_size = static_cast<int>(buffer_.size() / decoder_->channels);
  const int n = opus_decode_float(decoder_->d, opus.empty() ? nullptr : opus.data(),
                                  static_cast<opus_int32>(opus.size()), buffer_.data(), frame_size, 0);
  if (n < 0) {
    WLOG_WARN("Failed to decode audio frame: {}",
              fmt::format("opus_decode_float failed: {} ({})", opus_strerror(n), n));
    return;
  }
  stream_->write(std::span<const float>(buffer_.data(), size_t(n) * decoder_->channels));
}

void run_audio_player(MediaReceiver rx, AudioOutputOpener open) {
  AudioPlayer player(std::move(open));
  while (auto item = rx.pop_blocking()) player.apply(std::move(*item));
  WLOG_INFO("Audio decoder loop exits");
}

void audio_player_thread(MediaReceiver rx) { run_audio_player(std::move(rx), open_pulse_playback); }

void set_audio_player_loop(AudioPlayerLoop loop) { LOOP().set(std::move(loop)); }

MediaSender spawn_audio_player_thread() {
  AudioPlayerLoop loop = LOOP().get();
  if (!loop) loop = audio_player_thread;
  MediaReceiver rx;
  MediaSender tx = rx.sender();
  platform::spawn_detached_thread([loop = std::move(loop), rx = std::move(rx)]() mutable { loop(std::move(rx)); });
  return tx;
}

}  // namespace media
