// The audio player thread and its queue.

#include "client/audio_player.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/thread.h"
#include "wyq_common/log.h"

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";

struct LoopHolder {
  std::shared_mutex mu;
  AudioPlayerLoop loop;
};
LoopHolder& LOOP() {
  static LoopHolder h;
  return h;
}

}  // namespace

void apply_media_item(AudioPlayerState& state, MediaData item) {
  if (auto* f = std::get_if<MediaData::AudioFormat>(&item.value)) {
    WLOG_DEBUG("recved audio format, sample rate={}", f->format.sample_rate);
    state.format = std::move(f->format);
  } else if (std::holds_alternative<MediaData::AudioFrame>(item.value)) {
    ++state.frames;
  }
}

void audio_player_thread(MediaReceiver rx) {
  AudioPlayerState state;
  while (auto item = rx.pop_blocking()) apply_media_item(state, std::move(*item));
  WLOG_INFO("Audio decoder loop exits");
}

void set_audio_player_loop(AudioPlayerLoop loop) {
  std::unique_lock lock(LOOP().mu);
  LOOP().loop = std::move(loop);
}

MediaSender spawn_audio_player_thread() {
  AudioPlayerLoop loop;
  {
    std::shared_lock lock(LOOP().mu);
    loop = LOOP().loop;
  }
  if (!loop) loop = audio_player_thread;
  MediaReceiver rx;
  MediaSender tx = rx.sender();
  platform::spawn_detached_thread([loop = std::move(loop), rx = std::move(rx)]() mutable { loop(std::move(rx)); });
  return tx;
}

}  // namespace client
