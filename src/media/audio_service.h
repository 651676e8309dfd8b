#pragma once

// The "audio" service: the window process of the desktop session records the
// sound and streams raw PCM over its "_pa" channel; this service encodes it with
// Opus and queues it to the subscribed peers. Newcomers get the stream format first.

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/service.h"
#include "wyq_common/error.h"

struct OpusEncoder;

namespace media::audio_service {

inline constexpr uint32_t kSampleRate = 48000;
inline constexpr uint32_t kChannels = 2;
// 10 ms of interleaved stereo 32-bit float.
inline constexpr size_t kFrameSamples = 960;
inline constexpr size_t kFrameBytes = kFrameSamples * sizeof(float);
// Restricted low delay.
inline constexpr int kOpusApplication = 2051;
// Silent frames still sent after a sound; the next one is suppressed.
inline constexpr uint16_t kZeroFramesSent = 801;

inline constexpr std::chrono::milliseconds kRunStartPause{100};
// Without a sound server every run fails at once: the retries back off this far.
inline constexpr std::chrono::milliseconds kAudioLongestFailurePause{30000};
inline constexpr std::chrono::seconds kNologinPause{3};
inline constexpr uint64_t kConnectTimeoutMs = 1000;

using PcmFrame = std::array<float, kFrameSamples>;

// The Opus encoder of one capture run and its silence gate.
struct Encoder {
  struct Closer {
    void operator()(OpusEncoder* e) const;
  };
  std::unique_ptr<OpusEncoder, Closer> opus;
  int channels = static_cast<int>(kChannels);
  uint16_t zero_count = 0;

  static wyq_common::Result<Encoder> create();
};

// Whether the frame passes the silence gate (updates zero_count, logs the one
// "Audio Zero Gate Attack").
bool pass_silence_gate(std::span<const float> pcm, uint16_t& zero_count);

// Gate, encode, queue one AudioFrame to every subscriber. An encode failure loses
// only this frame.
void encode_and_send_pcm(std::span<const float> pcm, Encoder& encoder, service::ConnServiceState& state);

// The raw frames of the "_pa" channel (a seam: tests script it).
class PcmChannel {
 public:
  virtual ~PcmChannel() = default;
  // Names the device to record.
  virtual asio::awaitable<wyq_common::Result<void>> send_device(std::string device) = 0;
  // One raw frame; an error when the channel ended.
  virtual asio::awaitable<wyq_common::Result<std::vector<uint8_t>>> next_frame() = 0;
  // Makes a pending and every later next_frame fail (the run was asked to end).
  virtual void close() = 0;
};

struct CaptureHooks {
  // Default: ipc::connect(1000, "_pa").
  std::function<asio::awaitable<wyq_common::Result<std::unique_ptr<PcmChannel>>>()> open_channel;
  // Default: platform::is_nologin_user.
  std::function<bool()> is_nologin_user;
  // Default: a timer of the run's loop.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // Default: the option "audio-input".
  std::function<std::string()> audio_input_option;
  // How often a blocked read is checked for the end of the run.
  std::chrono::milliseconds watch_interval{100};
};
// Fills the unset hooks with their defaults.
CaptureHooks with_defaults(CaptureHooks hooks);

namespace pa_impl {
// One capture run; ends normally when the subscribers left, the service ended or
// a restart was asked, with an error when the channel or the encoder failed.
asio::awaitable<wyq_common::Result<void>> capture(std::shared_ptr<service::ConnServiceState> state, CaptureHooks hooks);
}  // namespace pa_impl

// The service thread body: one capture run at a time on a loop of its own.
void run(std::shared_ptr<service::ConnServiceState> state, CaptureHooks hooks = {});

// The "audio" service with its thread started.
std::unique_ptr<service::Service> new_service(CaptureHooks hooks = {});

// Asks the running capture to end; the service starts a new one with the current device.
void restart();
// Read and cleared by the capture at the start of each run.
bool is_restarting();
void clear_restarting();

// With force false an already set device is kept. A changed value restarts the capture.
void set_voice_call_input_device(std::optional<std::string> device, bool force);
std::optional<std::string> get_voice_call_input_device();

}  // namespace media::audio_service
