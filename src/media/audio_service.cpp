// The audio service: PCM from the "_pa" channel, encoded with Opus, queued to peers.

#include "media/audio_service.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <opus/opus.h>

#include "channel/slot.h"
#include "ipc/connection.h"
#include "platform/nologin.h"
#include "service/drivers.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace media::audio_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::audio_service";

channel::Slot<std::optional<std::string>>& VOICE_CALL_DEVICE() {
  static channel::Slot<std::optional<std::string>> d;
  return d;
}

std::atomic<bool>& AUDIO_RESTARTING() {
  static std::atomic<bool> flag{false};
  return flag;
}

class PaChannel final : public PcmChannel {
 public:
  explicit PaChannel(ipc::Connection conn) : conn_(std::move(conn)) {}
  asio::awaitable<wyq_common::Result<void>> send_device(std::string device) override {
    ipc::Data data{ipc::Data::Config{std::tuple{std::string("audio-input"), std::optional(std::move(device))}}};
    co_return co_await conn_.send(data);
  }
  asio::awaitable<wyq_common::Result<std::vector<uint8_t>>> next_frame() override {
    co_return co_await conn_.next_raw();
  }
  void close() override {
    std::error_code ec;
    conn_.socket().close(ec);
  }

 private:
  ipc::Connection conn_;
};

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

PcmFrame frame_from_bytes(const std::vector<uint8_t>& bytes) {
  PcmFrame pcm;
  std::memcpy(pcm.data(), bytes.data(), kFrameBytes);
  if constexpr (std::endian::native == std::endian::big) {
    // The channel carries little-endian samples.
    for (float& f : pcm) f = std::bit_cast<float>(std::byteswap(std::bit_cast<uint32_t>(f)));
  }
  return pcm;
}

message::Message audio_format_message() {
  message::Message msg;
  auto& format = msg.mut_misc().mut_audio_format();
  format.sample_rate = kSampleRate;
  format.channels = kChannels;
  return msg;
}

}  // namespace

void Encoder::Closer::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

wyq_common::Result<Encoder> Encoder::create() {
  int err = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(static_cast<opus_int32>(kSampleRate), static_cast<int>(kChannels),
                                         kOpusApplication, &err);
  if (!raw || err != OPUS_OK) {
    if (raw) opus_encoder_destroy(raw);
    return wyq_common::make_error(fmt::format("opus_encoder_create failed with code {} ({})", err, opus_strerror(err)));
  }
  Encoder e;
  e.opus.reset(raw);
  return e;
}

bool pass_silence_gate(std::span<const float> pcm, uint16_t& zero_count) {
  // A NaN compares unequal to 0.0 and so counts as sound.
  const bool silent = std::all_of(pcm.begin(), pcm.end(), [](float s) { return s == 0.0f; });
  if (!silent) {
    zero_count = 0;
    return true;
  }
  if (zero_count < kZeroFramesSent) {
    ++zero_count;
    return true;
  }
  if (zero_count == kZeroFramesSent) {
    WLOG_DEBUG("Audio Zero Gate Attack");
    zero_count = kZeroFramesSent + 1;
  }
  return false;
}

void encode_and_send_pcm(std::span<const float> pcm, Encoder& encoder, service::ConnServiceState& state) {
  if (!pass_silence_gate(pcm, encoder.zero_count)) return;
  if (!encoder.opus || encoder.channels <= 0 || pcm.empty()) return;
  std::vector<unsigned char> out(pcm.size() * 6);
  const int frame_size = static_cast<int>(pcm.size()) / encoder.channels;
  const opus_int32 n = opus_encode_float(encoder.opus.get(), pcm.data(), frame_size, out.data(),
                                         static_cast<opus_int32>(out.size()));
  if (n < 0) {
    WLOG_WARN("Failed to encode audio frame: {}",
              fmt::format("opus_encode_float failed with code {} ({})", n, opus_strerror(n)));
    return;
  }
  message::Message msg;
  msg.mut_audio_frame().data = base::wire::Bytes(out.data(), static_cast<size_t>(n));
  state.send_shared(std::make_shared<const message::Message>(std::move(msg)));
}

CaptureHooks with_defaults(CaptureHooks hooks) {
  if (!hooks.open_channel) {
    hooks.open_channel = []() -> asio::awaitable<wyq_common::Result<std::unique_ptr<PcmChannel>>> {
      auto conn = co_await ipc::connect(kConnectTimeoutMs, "_pa");
      if (!conn) co_return std::unexpected(conn.error());
      co_return std::unique_ptr<PcmChannel>(std::make_unique<PaChannel>(std::move(*conn)));
    };
  }
  if (!hooks.is_nologin_user) hooks.is_nologin_user = [] { return platform::is_nologin_user(); };
  if (!hooks.sleep) hooks.sleep = timer_sleep;
  if (!hooks.audio_input_option) {
    hooks.audio_input_option = [] { return wyq_common::config::Config::get_option("audio-input"); };
  }
  return hooks;
}

namespace pa_impl {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::audio_service::pa_impl";

bool run_should_end(const service::ConnServiceState& state) {
  return !state.is_active_with_subscribers() || is_restarting();
}

asio::awaitable<wyq_common::Result<void>> stream_frames(std::shared_ptr<service::ConnServiceState> state,
                                                        PcmChannel& channel, Encoder& encoder) {
  static const PcmFrame kZeros{};
  const service::SharedMessage format = std::make_shared<const message::Message>(audio_format_message());
  for (;;) {
    if (run_should_end(*state)) co_return wyq_common::Result<void>{};
    (void)state->snapshot([&](service::ConnServiceState& s) -> wyq_common::Result<void> {
      s.send_to_new_subscribers(format);
      return {};
    });
    auto frame = co_await channel.next_frame();
    if (!frame) {
      // A read cut short by the watcher is the normal end of the run.
      if (run_should_end(*state)) co_return wyq_common::Result<void>{};
      co_return wyq_common::make_error(ipc::kResetByPeer);
    }
    if (frame->empty()) {
      encode_and_send_pcm(kZeros, encoder, *state);
    } else if (frame->size() == kFrameBytes) {
      const PcmFrame pcm = frame_from_bytes(*frame);
      encode_and_send_pcm(pcm, encoder, *state);
    }
  }
}

// Ends a read that blocks while the run should end (a stalled channel must not
// hold the service's join).
asio::awaitable<void> watch(std::shared_ptr<service::ConnServiceState> state, PcmChannel& channel,
                            std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    if (run_should_end(*state)) channel.close();
  }
}

}  // namespace

asio::awaitable<wyq_common::Result<void>> capture(std::shared_ptr<service::ConnServiceState> state,
                                                  CaptureHooks hooks) {
  using namespace asio::experimental::awaitable_operators;
  hooks = with_defaults(std::move(hooks));
  co_await hooks.sleep(kRunStartPause);
  clear_restarting();
  while (hooks.is_nologin_user()) {
    if (!state->is_active_with_subscribers()) co_return wyq_common::Result<void>{};
    co_await hooks.sleep(kNologinPause);
  }
  auto channel = co_await hooks.open_channel();
  if (!channel) co_return std::unexpected(channel.error());
  auto encoder = Encoder::create();
  if (!encoder) co_return std::unexpected(encoder.error());
  const std::optional<std::string> voice = get_voice_call_input_device();
  std::string device = voice ? *voice : hooks.audio_input_option();
  if (auto sent = co_await (*channel)->send_device(std::move(device)); !sent) {
    WLOG_DEBUG("{}", sent.error().message);
  }
  auto result = co_await (stream_frames(state, **channel, *encoder) || watch(state, **channel, hooks.watch_interval));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return wyq_common::Result<void>{};
}

}  // namespace pa_impl

void run(std::shared_ptr<service::ConnServiceState> state, CaptureHooks hooks) {
  hooks = with_defaults(std::move(hooks));
  service::run_video_service_thread(
      std::move(state),
      [hooks](std::shared_ptr<service::ConnServiceState> s) -> wyq_common::Result<void> {
        std::optional<asio::io_context> io;
        try {
          io.emplace(1);
        } catch (...) {
          WLOG_ERROR("Failed building the Runtime");
          std::abort();
        }
        wyq_common::Result<void> out = wyq_common::make_error("the audio capture did not finish");
        asio::co_spawn(*io, pa_impl::capture(std::move(s), hooks),
                       [&out](std::exception_ptr e, wyq_common::Result<void> r) {
                         out = e ? wyq_common::make_error("the audio capture failed") : std::move(r);
                       });
        try {
          io->run();
        } catch (...) {
          out = wyq_common::make_error("the audio capture failed");
        }
        return out;
      },
      service::steady_thread_clock(), service::FailureBackoff{kAudioLongestFailurePause, true});
}

std::unique_ptr<service::Service> new_service(CaptureHooks hooks) {
  auto state = std::make_shared<service::ConnServiceState>("audio", true);
  state->set_thread(
      service::spawn_service_thread([state, hooks = std::move(hooks)]() mutable { run(state, std::move(hooks)); }));
  return std::make_unique<service::ServiceHandle<service::ConnSubscriber>>(std::move(state));
}

void restart() {
  WLOG_INFO("restart the audio service, freezing now...");
  AUDIO_RESTARTING().store(true);
}

bool is_restarting() { return AUDIO_RESTARTING().load(); }

void clear_restarting() { AUDIO_RESTARTING().store(false); }

void set_voice_call_input_device(std::optional<std::string> device, bool force) {
  const bool changed = VOICE_CALL_DEVICE().with([&](std::optional<std::string>& d) {
    if ((!force && d) || d == device) return false;
    d = std::move(device);
    return true;
  });
  if (changed) restart();
}

std::optional<std::string> get_voice_call_input_device() { return VOICE_CALL_DEVICE().get(); }

}  // namespace media::audio_service
