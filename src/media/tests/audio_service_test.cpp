// The audio service: the silence gate, one capture run over a scripted channel,
// the voice-call device, and the whole path from a PulseAudio null sink to
// AudioFrames that an independent decoder plays back.

#include <opus/opus.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "asio_test_support.h"
#include "ipc/connection.h"
#include "ipc/pa.h"
#include "media/audio_service.h"
#include "pulse_server.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace service;
using namespace media::audio_service;
using Bytes = std::vector<uint8_t>;

struct FakeConnection {
  ConnId id;
  QueueReceiver main;
  QueueReceiver video;
  explicit FakeConnection(ConnId i) : id(i) {}
  ConnSubscriber subscriber() const { return ConnSubscriber{id, main.sender(), video.sender()}; }
};

std::vector<SharedMessage> drain(QueueReceiver& q) {
  std::vector<SharedMessage> out;
  while (auto item = q.try_pop()) out.push_back(item->message);
  return out;
}

bool is_format(const message::Message& m) {
  return m.union_case() == message::Message::UnionCase::kMisc &&
         m.misc().union_case() == message::Misc::UnionCase::kAudioFormat;
}
bool is_audio(const message::Message& m) { return m.union_case() == message::Message::UnionCase::kAudioFrame; }

PcmFrame tone_frame(size_t first_sample, float amplitude = 0.5f) {
  PcmFrame f;
  for (size_t i = 0; i < kFrameSamples / 2; ++i) {
    const float v = amplitude * std::sin(2.0f * float(M_PI) * 440.0f * float(first_sample + i) / 48000.0f);
    f[2 * i] = f[2 * i + 1] = v;
  }
  return f;
}

Bytes bytes_of(const PcmFrame& f) {
  Bytes b(kFrameBytes);
  std::memcpy(b.data(), f.data(), kFrameBytes);
  return b;
}

class AudioService : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    set_voice_call_input_device(std::nullopt, true);
    clear_restarting();
  }
};

// ---- the silence gate ----

TEST_F(AudioService, SilenceGateSendsUpTo801SilentFramesAndReArmsOnSound) {
  PcmFrame zeros{};
  PcmFrame negative_zero;
  negative_zero.fill(-0.0f);
  PcmFrame one_nan{};
  one_nan[17] = std::numeric_limits<float>::quiet_NaN();
  const PcmFrame sound = tone_frame(0);
  struct Case {
    const char* what;
    uint16_t count_before;
    const PcmFrame* frame;
    bool passes;
    uint16_t count_after;
    size_t gate_logs;
  } cases[] = {
      {"first silent frame", 0, &zeros, true, 1, 0},
      {"801st silent frame", 800, &zeros, true, 801, 0},
      {"802nd silent frame", 801, &zeros, false, 802, 1},
      {"later silent frame", 802, &zeros, false, 802, 0},
      {"-0.0 is silence", 10, &negative_zero, true, 11, 0},
      {"sound re-arms", 802, &sound, true, 0, 0},
      {"a NaN is not silence", 802, &one_nan, true, 0, 0},
  };
  for (const auto& c : cases) {
    wyq_common::log::Capture cap;
    uint16_t count = c.count_before;
    EXPECT_EQ(pass_silence_gate(*c.frame, count), c.passes) << c.what;
    EXPECT_EQ(count, c.count_after) << c.what;
    EXPECT_EQ(cap.count("Audio Zero Gate Attack"), c.gate_logs) << c.what;
  }
}

// ---- one capture run over a scripted channel ----

class ScriptedChannel final : public PcmChannel {
 public:
  std::deque<Bytes> frames;
  std::vector<std::string> devices;
  std::function<void(size_t)> before_read;  // given the number of frames read so far
  size_t reads = 0;
  bool closed = false;

  asio::awaitable<wyq_common::Result<void>> send_device(std::string device) override {
    devices.push_back(std::move(device));
    co_return wyq_common::Result<void>{};
  }
  asio::awaitable<wyq_common::Result<Bytes>> next_frame() override {
    if (before_read) before_read(reads);
    ++reads;
    if (closed || frames.empty()) co_return wyq_common::make_error("end of script");
    Bytes f = std::move(frames.front());
    frames.pop_front();
    co_return f;
  }
  void close() override { closed = true; }
};

// What the service owns and drops when its run ends; the scripted channel stays
// with the test, which reads what it recorded afterwards.
class ForwardingChannel final : public PcmChannel {
 public:
  explicit ForwardingChannel(PcmChannel& target) : target_(target) {}
  asio::awaitable<wyq_common::Result<void>> send_device(std::string device) override {
    co_return co_await target_.send_device(std::move(device));
  }
  asio::awaitable<wyq_common::Result<Bytes>> next_frame() override { co_return co_await target_.next_frame(); }
  void close() override { target_.close(); }

 private:
  PcmChannel& target_;
};

struct CaptureRun {
  std::shared_ptr<ConnServiceState> state = std::make_shared<ConnServiceState>("audio", true);
  ScriptedChannel* channel = nullptr;
  std::vector<std::chrono::milliseconds> sleeps;
  bool opened = false;
  std::function<bool()> nologin = [] { return false; };
  std::optional<std::string> open_error;
  std::string option = "Option Device";

  std::unique_ptr<ScriptedChannel> owned = std::make_unique<ScriptedChannel>();
  CaptureRun() { channel = owned.get(); }

  wyq_common::Result<void> go() {
    CaptureHooks hooks;
    hooks.open_channel = [this]() -> asio::awaitable<wyq_common::Result<std::unique_ptr<PcmChannel>>> {
      opened = true;
      if (open_error) co_return wyq_common::make_error(*open_error);
      co_return std::unique_ptr<PcmChannel>(std::make_unique<ForwardingChannel>(*owned));
    };
    hooks.is_nologin_user = [this] { return nologin(); };
    hooks.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      sleeps.push_back(d);
      co_return;
    };
    hooks.audio_input_option = [this] { return option; };
    asio::io_context io;
    return test::run(io, pa_impl::capture(state, std::move(hooks)));
  }
};

// Decodes packets with libopus directly; the number of samples per channel of each.
std::vector<int> decoded_lengths(const std::vector<SharedMessage>& msgs) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::vector<int> out;
  std::vector<float> pcm(5760 * 2);
  for (const auto& m : msgs) {
    if (!is_audio(*m)) continue;
    const auto& d = m->audio_frame().data;
    out.push_back(opus_decode_float(dec, d.data(), static_cast<opus_int32>(d.size()), pcm.data(), 5760, 0));
  }
  opus_decoder_destroy(dec);
  return out;
}

TEST_F(AudioService, RunSendsTheFormatFirstThenOneFramePerWholeOrEmptyInput) {
  CaptureRun cr;
  FakeConnection peer(1);
  cr.state->subscribe(peer.subscriber());
  Bytes short_frame(kFrameBytes - 1, 1), long_frame(kFrameBytes + 1, 1);
  cr.channel->frames = {bytes_of(tone_frame(0)), short_frame, Bytes(), long_frame, bytes_of(tone_frame(480))};
  auto r = cr.go();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reset by the peer");
  EXPECT_EQ(cr.sleeps, std::vector<std::chrono::milliseconds>{kRunStartPause});
  EXPECT_EQ(cr.channel->devices, std::vector<std::string>{"Option Device"});
  auto msgs = drain(peer.main);
  ASSERT_EQ(msgs.size(), 4u);
  ASSERT_TRUE(is_format(*msgs[0]));
  EXPECT_EQ(msgs[0]->misc().audio_format().sample_rate, 48000u);
  EXPECT_EQ(msgs[0]->misc().audio_format().channels, 2u);
  // The tone, the empty frame as silence, the tone; 3839 and 3841 bytes are dropped.
  EXPECT_EQ(decoded_lengths(msgs), (std::vector<int>{480, 480, 480}));
}

TEST_F(AudioService, SilenceAfterSoundStopsAfter801FramesAndSoundResumesIt) {
  CaptureRun cr;
  FakeConnection peer(1);
  cr.state->subscribe(peer.subscriber());
  cr.channel->frames.push_back(bytes_of(tone_frame(0)));
  for (int i = 0; i < 900; ++i) cr.channel->frames.push_back(Bytes());
  cr.channel->frames.push_back(bytes_of(tone_frame(480)));
  for (int i = 0; i < 3; ++i) cr.channel->frames.push_back(Bytes());
  wyq_common::log::Capture cap;
  (void)cr.go();
  auto msgs = drain(peer.main);
  const auto frames = std::count_if(msgs.begin(), msgs.end(), [](auto& m) { return is_audio(*m); });
  EXPECT_EQ(frames, 1 + 801 + 1 + 3);
  EXPECT_EQ(cap.count("Audio Zero Gate Attack"), 1u);
}

TEST_F(AudioService, ANewcomerGetsTheFormatOnceAndTheServedPeerNever) {
  CaptureRun cr;
  FakeConnection first(1), second(2);
  cr.state->subscribe(first.subscriber());
  for (int i = 0; i < 4; ++i) cr.channel->frames.push_back(bytes_of(tone_frame(480 * i)));
  cr.channel->before_read = [&](size_t n) {
    if (n == 2) cr.state->subscribe(second.subscriber());
  };
  (void)cr.go();
  auto a = drain(first.main), b = drain(second.main);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(is_format(*a[0]));
  EXPECT_EQ(std::count_if(a.begin(), a.end(), [](auto& m) { return is_format(*m); }), 1);
  // Joined during the third read: that frame goes to the served peer only; the
  // newcomer gets the format before the fourth.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(is_format(*b[0]));
  EXPECT_TRUE(is_audio(*b[1]));
}

TEST_F(AudioService, RunEndsNormallyOnRestartLeavingOrEndOfService) {
  struct Case {
    const char* what;
    std::function<void(CaptureRun&, FakeConnection&)> at_second_read;
  } cases[] = {
      {"restart", [](CaptureRun&, FakeConnection&) { restart(); }},
      {"last subscriber leaves", [](CaptureRun& r, FakeConnection& p) { r.state->unsubscribe(p.id); }},
  };
  for (const auto& c : cases) {
    clear_restarting();
    CaptureRun cr;
    FakeConnection peer(1);
    cr.state->subscribe(peer.subscriber());
    for (int i = 0; i < 5; ++i) cr.channel->frames.push_back(bytes_of(tone_frame(480 * i)));
    cr.channel->before_read = [&](size_t n) {
      if (n == 1) c.at_second_read(cr, peer);
    };
    auto r = cr.go();
    EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().message);
    // The read under way completes; nothing is read after it.
    EXPECT_EQ(cr.channel->reads, 2u) << c.what;
  }
  // The next run starts with the flag cleared.
  restart();
  CaptureRun next;
  FakeConnection peer(1);
  next.state->subscribe(peer.subscriber());
  (void)next.go();
  EXPECT_FALSE(is_restarting());
}

TEST_F(AudioService, TheVoiceCallDeviceWinsOverTheOption) {
  set_voice_call_input_device("Call Mic", false);
  CaptureRun cr;
  FakeConnection peer(1);
  cr.state->subscribe(peer.subscriber());
  (void)cr.go();
  EXPECT_EQ(cr.channel->devices, std::vector<std::string>{"Call Mic"});
}

TEST_F(AudioService, FailuresToReachTheChannelEndTheRunWithTheError) {
  CaptureRun cr;
  FakeConnection peer(1);
  cr.state->subscribe(peer.subscriber());
  cr.open_error = "connect _pa: timed out";
  auto r = cr.go();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connect _pa: timed out");
  EXPECT_TRUE(drain(peer.main).empty());
}

TEST_F(AudioService, ALoginScreenSessionWaitsInThreeSecondStepsWithoutConnecting) {
  {
    CaptureRun cr;
    FakeConnection peer(1);
    cr.state->subscribe(peer.subscriber());
    int checks = 0;
    cr.nologin = [&] { return ++checks <= 2; };
    (void)cr.go();
    EXPECT_EQ(cr.sleeps, (std::vector<std::chrono::milliseconds>{kRunStartPause, kNologinPause, kNologinPause}));
    EXPECT_TRUE(cr.opened);
  }
  {
    CaptureRun cr;  // nobody subscribed: the wait ends at once
    cr.nologin = [] { return true; };
    EXPECT_TRUE(cr.go());
    EXPECT_FALSE(cr.opened);
  }
}

// ---- the voice-call device ----

TEST_F(AudioService, VoiceCallDeviceChangesRestartTheCaptureOnlyWhenTheValueChanges) {
  struct Step {
    std::optional<std::string> device;
    bool force;
    std::optional<std::string> stored;
    bool restarts;
  } steps[] = {
      {"Mic A", false, "Mic A", true},
      {"Mic A", true, "Mic A", false},   // the same name again
      {"Mic B", false, "Mic A", false},  // kept without force
      {"Mic B", true, "Mic B", true},
      {std::nullopt, true, std::nullopt, true},
      {std::nullopt, true, std::nullopt, false},
      {"Mic C", false, "Mic C", true},
  };
  size_t i = 0;
  for (const auto& s : steps) {
    clear_restarting();
    set_voice_call_input_device(s.device, s.force);
    EXPECT_EQ(get_voice_call_input_device(), s.stored) << "step " << i;
    EXPECT_EQ(is_restarting(), s.restarts) << "step " << i;
    ++i;
  }
}

// ---- the whole path: PulseAudio, the "_pa" channel, the service ----

// Collects what one connection is sent, with the arrival time of each message.
class Collector {
 public:
  explicit Collector(ConnId id) : conn_(id) {
    conn_.main.set_on_push([this] {
      std::lock_guard lock(mu_);
      ++pushes_;
      cv_.notify_all();
    });
  }
  ConnSubscriber subscriber() const { return conn_.subscriber(); }
  // Waits for `n` messages in all, or until nothing arrived for `quiet`.
  size_t wait_for(size_t n, std::chrono::milliseconds quiet) {
    for (;;) {
      pull();
      if (got_.size() >= n) return got_.size();
      std::unique_lock lock(mu_);
      const uint64_t seen = pushes_;
      if (!cv_.wait_for(lock, quiet, [&] { return pushes_ != seen; })) {
        lock.unlock();
        pull();
        return got_.size();
      }
    }
  }
  const std::vector<std::pair<SteadyClock::time_point, SharedMessage>>& got() const { return got_; }

 private:
  void pull() {
    while (auto item = conn_.main.try_pop()) got_.emplace_back(item->queued_at, item->message);
  }
  FakeConnection conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t pushes_ = 0;
  std::vector<std::pair<SteadyClock::time_point, SharedMessage>> got_;
};

int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Power of the 440 Hz tone against everything else, over whole periods.
double tone_snr_db(const std::vector<float>& channel) {
  const size_t n = channel.size();
  double s = 0, c = 0, mean = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2 * M_PI * 440.0 * double(i) / 48000.0;
    s += channel[i] * std::sin(ph);
    c += channel[i] * std::cos(ph);
    mean += channel[i];
  }
  s *= 2.0 / double(n);
  c *= 2.0 / double(n);
  mean /= double(n);
  double signal = 0, noise = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2 * M_PI * 440.0 * double(i) / 48000.0;
    const double fit = s * std::sin(ph) + c * std::cos(ph) + mean;
    signal += fit * fit;
    noise += (channel[i] - fit) * (channel[i] - fit);
  }
  return 10 * std::log10(signal / std::max(noise, 1e-30));
}

class AudioServicePulse : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    if (!fs::exists("/usr/bin/pacat")) GTEST_SKIP() << "pacat is not installed";
    app_ = "PtAudioT" + std::to_string(::getpid());
    wyq_common::config::set_app_name(app_);
    if (auto skip = pulse_.start(home() / "pulse-runtime")) GTEST_SKIP() << *skip;
  }
  void TearDown() override {
    pulse_.stop();
    std::error_code ec;
    fs::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
    set_voice_call_input_device(std::nullopt, true);
    clear_restarting();
    test::TempHome::TearDown();
  }
  std::string app_;
  test::PulseServer pulse_;
};

// Real time: PulseAudio plays the tone and the silence after it as the sound card would.
TEST_F(AudioServicePulse, AToneInTheNullSinkReachesThePeerAsOpusAndSilenceEndsTheFrames) {
  // The window process's side of the channel.
  asio::io_context pa_io;
  auto work = asio::make_work_guard(pa_io);
  std::promise<void> listening;
  asio::co_spawn(pa_io, ipc::start_pa([&] { listening.set_value(); }), asio::detached);
  std::thread pa_thread([&] { pa_io.run(); });
  struct Stop {
    asio::io_context& io;
    std::thread& t;
    ~Stop() {
      io.stop();
      t.join();
    }
  } stop_pa{pa_io, pa_thread};
  listening.get_future().wait();

  // Three seconds of a 440 Hz tone at half scale, played in real time by pacat.
  const fs::path tone_file = home() / "tone.f32";
  {
    std::vector<float> samples(3 * 48000 * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i) {
      samples[2 * i] = samples[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 440.0 * double(i) / 48000.0));
    }
    std::ofstream(tone_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  }

  auto service = new_service();
  Collector peer(1);
  service->subscribe(peer.subscriber());
  // Frames flow (silence from the idle sink) before the tone starts.
  ASSERT_GE(peer.wait_for(10, std::chrono::seconds(5)), 10u);
  ASSERT_EQ(run_program({"/usr/bin/pacat", "--playback", "--raw", "--device=null", "--format=float32le",
                         "--rate=48000", "--channels=2", tone_file.string()}),
            0);
  // The silence that follows: 801 more frames, then none while the sink stays idle.
  peer.wait_for(std::numeric_limits<size_t>::max(), std::chrono::milliseconds(1500));
  service->unsubscribe(1);
  service->join();

  const auto& got = peer.got();
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(is_format(*got[0].second));
  EXPECT_EQ(got[0].second->misc().audio_format().sample_rate, 48000u);
  EXPECT_EQ(got[0].second->misc().audio_format().channels, 2u);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_TRUE(is_audio(*got[i].second)) << i;

  // Decoded by the separate tool.
  const fs::path packets = home() / "packets.bin", pcm_file = home() / "pcm.f32";
  {
    std::ofstream out(packets, std::ios::binary);
    for (size_t i = 1; i < got.size(); ++i) {
      const auto& d = got[i].second->audio_frame().data;
      const uint32_t len = static_cast<uint32_t>(d.size());
      const unsigned char prefix[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
      out.write(reinterpret_cast<const char*>(prefix), 4);
      out.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
    }
  }
  ASSERT_EQ(run_program({PT_OPUS_DECODE, packets.string(), pcm_file.string()}), 0);
  std::vector<float> pcm(fs::file_size(pcm_file) / sizeof(float));
  std::ifstream(pcm_file, std::ios::binary)
      .read(reinterpret_cast<char*>(pcm.data()), std::streamsize(pcm.size() * sizeof(float)));
  const size_t frames = got.size() - 1;
  ASSERT_EQ(pcm.size(), frames * kFrameSamples);

  // Frames whose decoded sound is above the noise floor.
  std::vector<size_t> loud;
  for (size_t f = 0; f < frames; ++f) {
    float peak = 0;
    for (size_t i = 0; i < kFrameSamples; ++i) peak = std::max(peak, std::fabs(pcm[f * kFrameSamples + i]));
    if (peak > 0.05f) loud.push_back(f);
  }
  ASSERT_GE(loud.size(), 250u) << "the tone lasts 3 s";
  const size_t first_loud = loud.front(), last_loud = loud.back();

  // The tone's frames were queued at about 100 a second.
  const auto span = got[last_loud + 1].first - got[first_loud + 1].first;
  const double seconds = std::chrono::duration<double>(span).count();
  const double rate = double(last_loud - first_loud) / seconds;
  EXPECT_GT(rate, 80.0);
  EXPECT_LT(rate, 120.0);

  // One second from the middle of the tone, both channels.
  const size_t start = (first_loud + 50) * kFrameSamples / 2;
  ASSERT_LE(start + 48000, last_loud * kFrameSamples / 2);
  for (size_t ch = 0; ch < 2; ++ch) {
    std::vector<float> one(48000);
    for (size_t i = 0; i < one.size(); ++i) one[i] = pcm[(start + i) * 2 + ch];
    EXPECT_GE(tone_snr_db(one), 30.0) << "channel " << ch;
  }

  // After the last frame with sound, 801 silent frames; the decoder's tail may
  // keep one of them above the floor.
  const size_t after_sound = frames - 1 - last_loud;
  EXPECT_GE(after_sound, 799u);
  EXPECT_LE(after_sound, 801u);
}

}  // namespace
