// The "_pa" channel against a PulseAudio server of the test's own with a null sink.

#include <pulse/simple.h>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "ipc/connection.h"
#include "ipc/pa.h"
#include "ipc_channel_support.h"
#include "pulse_server.h"
#include "wyq_common/log.h"

namespace {

namespace fs = std::filesystem;

class PaChannel : public ipc_test::ChannelTest {
 protected:
  void SetUp() override {
    ipc_test::ChannelTest::SetUp();
    if (auto skip = pulse_.start(home() / "pulse-runtime")) GTEST_SKIP() << *skip;
  }
  void TearDown() override {
    pulse_.stop();
    ipc_test::ChannelTest::TearDown();
  }
  test::PulseServer pulse_;
};

// Plays a tone into the null sink until stopped, so its monitor carries sound.
struct Tone {
  std::atomic<bool> stop{false};
  std::thread t;
  Tone() {
    t = std::thread([this] {
      pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
      int err = 0;
      pa_simple* s = pa_simple_new(nullptr, "tone", PA_STREAM_PLAYBACK, "null", "tone", &spec, nullptr, nullptr, &err);
      if (!s) return;
      std::vector<float> buf(960);
      size_t n = 0;
      while (!stop) {
        for (size_t i = 0; i < 480; ++i, ++n) buf[2 * i] = buf[2 * i + 1] = 0.5f * std::sin(n * 0.05f);
        if (pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
      }
      pa_simple_free(s);
    });
  }
  ~Tone() {
    stop = true;
    t.join();
  }
};

TEST_F(PaChannel, StreamsFramesOfTheRequestedOrDefaultMonitor) {
  auto sources = ipc::pa_sources();
  auto it = std::find_if(sources.begin(), sources.end(), [](auto& s) { return s.name == "null.monitor"; });
  ASSERT_NE(it, sources.end());
  const std::string description = it->description;
  ipc_test::LoopThread listener;
  std::promise<void> listening;
  asio::co_spawn(listener.io(), ipc::start_pa([&] { listening.set_value(); }), asio::detached);
  listening.get_future().wait();
  Tone tone;
  wyq_common::log::Capture cap;
  for (std::string wanted : {description, std::string("no such description")}) {
    asio::io_context io;
    auto sizes = test::run(io, [&]() -> asio::awaitable<std::vector<size_t>> {
      std::vector<size_t> out;
      auto conn = co_await ipc::connect(1000, "_pa");
      if (!conn) co_return out;
      ipc::Data open{ipc::Data::Config{std::tuple{std::string("some-key"), std::optional(wanted)}}};
      (void)co_await conn->send(open);
      while (out.size() < 20) {
        auto f = co_await conn->next_raw();
        if (!f) break;
        out.push_back(f->size());
      }
      co_return out;
    }());
    ASSERT_EQ(sizes.size(), 20u) << wanted;
    size_t full = 0;
    for (size_t s : sizes) {
      EXPECT_TRUE(s == 0 || s == ipc::kPaFrameBytes) << s;
      full += s == ipc::kPaFrameBytes;
    }
    EXPECT_GT(full, 0u);
  }
  EXPECT_GE(cap.count("pa monitor: null.monitor"), 2u);
}

}  // namespace
