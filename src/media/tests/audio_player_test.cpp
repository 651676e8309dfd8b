// The audio player: its format changes on a recording back end, and a real
// PulseAudio server whose null sink's monitor is recorded with parec.

#include "media/audio_player.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "pulse_server.h"
#include "run_program.h"
#include "temp_home.h"

namespace {

namespace fs = std::filesystem;
using media::AudioOutput;
using media::AudioPlayer;

// Every stream the fake back end opened, with what was written to it.
struct Opened {
  uint32_t rate = 0, channels = 0;
  std::vector<size_t> writes;  // samples per write
  bool freed = false;
};

class FakeOutput final : public media::AudioOutput {
 public:
  explicit FakeOutput(std::shared_ptr<Opened> o) : o_(std::move(o)) {}
  ~FakeOutput() override { o_->freed = true; }
  void write(std::span<const float> samples) override { o_->writes.push_back(samples.size()); }

 private:
  std::shared_ptr<Opened> o_;
};

struct FakeBackEnd {
  std::vector<std::shared_ptr<Opened>> opened;
  int refuse = 0;  // how many of the next opens fail
  media::AudioOutputOpener opener() {
    return [this](uint32_t rate, uint32_t channels) -> wyq_common::Result<std::unique_ptr<media::AudioOutput>> {
      if (refuse > 0) {
        --refuse;
        return wyq_common::make_error("refused");
      }
      auto o = std::make_shared<Opened>();
      o->rate = rate;
      o->channels = channels;
      opened.push_back(o);
      return std::make_unique<FakeOutput>(opened.back());
    };
  }
};

// Opus frames of a sine tone, 20 ms each.
std::vector<std::vector<uint8_t>> opus_tone(uint32_t rate, int channels, double hz, double amplitude, int frames) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(rate), channels, OPUS_APPLICATION_AUDIO, &err);
  EXPECT_EQ(err, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
  const int n = static_cast<int>(rate / 50);
  std::vector<float> pcm(size_t(n) * size_t(channels));
  std::vector<std::vector<uint8_t>> out;
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < n; ++i) {
      const double t = double(f * n + i) / rate;
      for (int c = 0; c < channels; ++c) pcm[size_t(i * channels + c)] = float(amplitude * std::sin(2 * M_PI * hz * t));
    }
    std::vector<uint8_t> packet(4000);
    const int len = opus_encode_float(enc, pcm.data(), n, packet.data(), static_cast<opus_int32>(packet.size()));
    EXPECT_GT(len, 0);
    out.emplace_back(packet.begin(), packet.begin() + std::clamp(len, 0, int(packet.size())));
  }
  opus_encoder_destroy(enc);
  return out;
}

media::MediaData format_item(uint32_t rate, uint32_t channels) {
  message::AudioFormat f;
  f.sample_rate = rate;
  f.channels = channels;
  return media::MediaData{media::MediaData::AudioFormat{f}};
}

media::MediaData frame_item(const std::vector<uint8_t>& opus) {
  auto frame = std::make_shared<message::AudioFrame>();
  frame->data = base::wire::Bytes(std::span<const uint8_t>(opus));
  return media::MediaData{media::MediaData::AudioFrame{std::move(frame)}};
}

TEST(AudioPlayer, FramesBeforeAnyFormatAreDropped) {
  FakeBackEnd be;
  media::AudioPlayer p(be.opener());
  p.apply(frame_item(opus_tone(48000, 2, 440, 0.5, 1)[0]));
  EXPECT_TRUE(be.opened.empty());
  EXPECT_FALSE(p.has_stream());
}

TEST(AudioPlayer, FormatsOpenStreamsAndFramesArePlayed) {
  FakeBackEnd be;
  media::AudioPlayer p(be.opener());
  p.apply(format_item(48000, 2));
  ASSERT_EQ(be.opened.size(), 1u);
  EXPECT_EQ(p.buffer_len(), 96000u);  // one second of stereo
  const auto tone = opus_tone(48000, 2, 440, 0.5, 2);
  p.apply(frame_item(tone[0]));
  EXPECT_EQ(be.opened[0]->writes, std::vector<size_t>{1920});  // 960 samples per channel
  // Garbage is not Opus: logged, nothing written, the stream stays.
  p.apply(frame_item({0xff, 0xff, 0xff}));
  EXPECT_EQ(be.opened[0]->writes.size(), 1u);
  // Other media are dropped.
  p.apply(media::MediaData{media::MediaData::Reset{}});

  // Three channels, or a rate Opus does not take, change nothing.
  p.apply(format_item(48000, 3));
  p.apply(format_item(44100, 2));
  p.apply(format_item(4294967295u, 1));
  EXPECT_EQ(be.opened.size(), 1u);
  EXPECT_TRUE(p.has_stream() && p.has_decoder());

  // The same format again opens a second stream and frees the first.
  p.apply(format_item(48000, 2));
  ASSERT_EQ(be.opened.size(), 2u);
  EXPECT_TRUE(be.opened[0]->freed);
  EXPECT_FALSE(be.opened[1]->freed);
}

TEST(AudioPlayer, FailedReplacementKeepsACompatibleStream) {
  FakeBackEnd be;
  media::AudioPlayer p(be.opener());
  p.apply(format_item(48000, 2));
  be.refuse = 1;
  p.apply(format_item(48000, 2));
  ASSERT_EQ(be.opened.size(), 1u);
  EXPECT_FALSE(be.opened[0]->freed);
  ASSERT_TRUE(p.has_stream() && p.has_decoder());
  p.apply(frame_item(opus_tone(48000, 2, 440, 0.5, 1)[0]));
  EXPECT_EQ(be.opened[0]->writes.size(), 1u);  // the old stream plays the new decoder's output
}

TEST(AudioPlayer, FailedStartOfAnotherFormatStopsPlaybackUntilTheNextFormat) {
  FakeBackEnd be;
  media::AudioPlayer p(be.opener());
  p.apply(format_item(48000, 2));
  be.refuse = 1;
  p.apply(format_item(24000, 1));
  EXPECT_FALSE(p.has_stream());
  EXPECT_FALSE(p.has_decoder());
  EXPECT_TRUE(be.opened[0]->freed);
  p.apply(frame_item(opus_tone(24000, 1, 440, 0.5, 1)[0]));
  p.apply(format_item(24000, 1));
  ASSERT_EQ(be.opened.size(), 2u);
  EXPECT_EQ(p.stream_format(), (std::pair<uint32_t, uint32_t>{24000, 1}));
  p.apply(frame_item(opus_tone(24000, 1, 440, 0.5, 1)[0]));
  EXPECT_EQ(be.opened[1]->writes, std::vector<size_t>{480});
}

TEST(AudioPlayer, ClosingTheQueueFreesTheStreamBeforeTheThreadEnds) {
  FakeBackEnd be;
  media::MediaReceiver rx;
  auto tx = std::make_optional(rx.sender());
  (void)tx->push(format_item(48000, 1));
  std::thread t([&, rx = std::move(rx)]() mutable { media::run_audio_player(std::move(rx), be.opener()); });
  tx.reset();
  t.join();
  ASSERT_EQ(be.opened.size(), 1u);
  EXPECT_TRUE(be.opened[0]->freed);
}

// parec recording the null sink's monitor as 48 kHz stereo floats.
class Recorder {
 public:
  bool start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::execl("/usr/bin/parec", "parec", "--raw", "--device=null.monitor", "--format=float32le", "--rate=48000",
              "--channels=2", "--latency-msec=20", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    return pid_ > 0;
  }
  // Reads until `pred` over the samples holds or the deadline passes.
  template <class Pred>
  bool read_until(Pred pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(samples())) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      bytes_.insert(bytes_.end(), buf, buf + n);
    }
    return true;
  }
  std::vector<float> samples() const {
    std::vector<float> s(bytes_.size() / sizeof(float));
    if (!s.empty()) std::memcpy(s.data(), bytes_.data(), s.size() * sizeof(float));
    return s;
  }
  ~Recorder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::vector<char> bytes_;
};

// First stereo frame whose left sample is loud, or none.
std::optional<size_t> onset(const std::vector<float>& s) {
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    if (std::fabs(s[i]) > 0.05f) return i / 2;
  return std::nullopt;
}

class AudioPlayback : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    if (!fs::exists("/usr/bin/parec")) GTEST_SKIP() << "parec is not installed";
    if (auto skip = pulse_.start(home() / "pulse-runtime")) GTEST_SKIP() << *skip;
  }
  void TearDown() override {
    pulse_.stop();
    test::TempHome::TearDown();
  }
  test::PulseServer pulse_;
};

TEST_F(AudioPlayback, ToneThroughTheNullSinkKeepsItsShape) {
  Recorder rec;
  ASSERT_TRUE(rec.start());
  // The monitor of an idle null sink gives silence: parec is connected once it flows.
  ASSERT_TRUE(
      rec.read_until([](const std::vector<float>& s) { return s.size() >= 4800 * 2; }, std::chrono::seconds(10)));

  constexpr double kHz = 1000, kAmp = 0.5;
  media::MediaReceiver rx;
  auto tx = std::make_optional(rx.sender());
  std::thread player([rx = std::move(rx)]() mutable { media::audio_player_thread(std::move(rx)); });
  (void)tx->push(format_item(48000, 2));
  for (const auto& f : opus_tone(48000, 2, kHz, kAmp, 100)) (void)tx->push(frame_item(f));  // 2 s

  // 0.2 s after the tone starts, 0.5 s of it (500 whole periods).
  constexpr size_t kSkip = 9600, kWindow = 24000;
  const bool got = rec.read_until(
      [](const std::vector<float>& s) {
        auto o = onset(s);
        return o && s.size() / 2 >= *o + kSkip + kWindow;
      },
      std::chrono::seconds(20));
  tx.reset();
  player.join();
  ASSERT_TRUE(got) << "the tone never reached the sink";

  const auto s = rec.samples();
  const size_t start = *onset(s) + kSkip;
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch);
    // Least squares of a sine and cosine at the tone's frequency plus a constant: orthogonal over whole periods.
    double sa = 0, ca = 0, dc = 0;
    for (size_t i = 0; i < kWindow; ++i) {
      const double x = s[2 * (start + i) + size_t(ch)], w = 2 * M_PI * kHz * double(i) / 48000;
      sa += x * std::sin(w);
      ca += x * std::cos(w);
      dc += x;
    }
    sa *= 2.0 / kWindow;
    ca *= 2.0 / kWindow;
    dc /= kWindow;
    double signal = 0, noise = 0;
    for (size_t i = 0; i < kWindow; ++i) {
      const double w = 2 * M_PI * kHz * double(i) / 48000;
      const double fit = sa * std::sin(w) + ca * std::cos(w);
      const double x = s[2 * (start + i) + size_t(ch)];
      signal += fit * fit;
      noise += (x - fit - dc) * (x - fit - dc);
    }
    const double snr = 10 * std::log10(signal / std::max(noise, 1e-30));
    EXPECT_GE(snr, 30.0);
    EXPECT_NEAR(std::hypot(sa, ca), kAmp, 0.05);
  }
  // The thread freed its stream before it ended: the server plays nothing now.
  const auto inputs = test::run({"/usr/bin/pactl", "list", "short", "sink-inputs"});
  if (inputs.status == 0) {
    EXPECT_EQ(inputs.out, "");
  }
}

}  // namespace
