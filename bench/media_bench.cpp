// The media services end to end, in one run:
//  - video: capture -> convert -> encode -> frame queued by the service loop at
//    1080p on a private Xvfb with a moving pattern, beside the capture library's
//    own bare loop (the same capturer, conversion and encoder, no service);
//  - the loop's CPU on a still screen at 30 fps;
//  - audio: PulseAudio null sink -> "_pa" channel -> AudioFrame queued.
// Prints the figures and the ratios; takes about 15 s.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>
#include <xcb/xcb.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ipc/pa.h"
#include "kestrel/capture/capturer.h"
#include "kestrel/codec/codec.h"
#include "kestrel/codec/convert.h"
#include "pulse_server.h"
#include "media/audio_service.h"
#include "server/video/video_loop.h"
#include "server/video/video_service.h"
#include "wyq_common/config/config.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server::ConnId;
using server::ConnServiceState;
using server::ConnSubscriber;
using server::QueueReceiver;
namespace vs = server::video_service;
namespace fs = std::filesystem;

constexpr uint16_t kW = 1920, kH = 1080;
constexpr auto kRunFor = 3s;

const test_support::Xvfb& xserver() {
  static test_support::Xvfb x({"1920x1080x24"});
  return x;
}

// A bar moving across the screen, 200 changes a second, on its own connection.
class Pattern {
 public:
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      xcb_connection_t* c = xcb_connect(xserver().display().c_str(), nullptr);
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      const xcb_gcontext_t gc = xcb_generate_id(c);
      xcb_create_gc(c, gc, root, 0, nullptr);
      for (uint32_t step = 0; running_; ++step) {
        uint32_t dark = 0x203040;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &dark);
        const xcb_rectangle_t all{0, 0, kW, kH / 2};
        xcb_poly_fill_rectangle(c, root, gc, 1, &all);
        uint32_t light = 0xe0c040 ^ (step * 0x010203);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &light);
        const xcb_rectangle_t bar{int16_t((step * 17) % (kW - 300)), 0, 300, kH / 2};
        xcb_poly_fill_rectangle(c, root, gc, 1, &bar);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(5ms);
      }
      xcb_disconnect(c);
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  ~Pattern() { stop(); }

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
};

struct Figures {
  double fps = 0;
  double p50_ms = 0, p99_ms = 0;
  size_t frames = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

Figures figures(const std::vector<double>& latencies_ms, std::chrono::duration<double> span) {
  Figures f;
  f.frames = latencies_ms.size();
  f.fps = double(f.frames) / span.count();
  f.p50_ms = percentile(latencies_ms, 0.5);
  f.p99_ms = percentile(latencies_ms, 0.99);
  return f;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}


// The library's capturer, noting when each call that gave a picture began.
class TimedCapturer final : public kestrel::common::Capturer {
 public:
  explicit TimedCapturer(std::shared_ptr<kestrel::common::Capturer> inner) : inner_(std::move(inner)) {}
  kestrel::common::IoResult<kestrel::common::Frame> frame(std::chrono::nanoseconds timeout) override {
    const auto at = Clock::now();
    auto f = inner_->frame(timeout);
    if (f && !f->data.empty()) {
      std::lock_guard lock(mu_);
      starts_.push_back(at);
    }
    return f;
  }
  // The start of the last capture before `t`: the loop queues a frame before it captures again.
  std::optional<Clock::time_point> capture_before(Clock::time_point t) {
    std::lock_guard lock(mu_);
    auto it = std::upper_bound(starts_.begin(), starts_.end(), t);
    if (it == starts_.begin()) return std::nullopt;
    return *std::prev(it);
  }

 private:
  std::shared_ptr<kestrel::common::Capturer> inner_;
  std::mutex mu_;
  std::vector<Clock::time_point> starts_;
};

struct ServiceRun {
  Figures f;
  double cpu_ms = 0;  // the loop thread's CPU over the run
  // With an idle window: the loop's CPU over 2 s once the still picture's
  // refreshes are over (no frame for 1.5 s), and the frames queued in it.
  double idle_cpu_ms = -1;
  size_t idle_frames = 0;
};

double thread_cpu_ms(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The service loop for `length`, one prompt viewer taking every frame.
ServiceRun service_loop(std::chrono::nanoseconds interval, std::chrono::seconds length, bool idle_window = false) {
  auto state = std::make_shared<ConnServiceState>(vs::service_name(false, 0), true);
  const auto services = vs::make_video_services();
  vs::new_video_service(services, false, 0)->join();  // the index's fetch notifier
  QueueReceiver main, video;
  state->subscribe(ConnSubscriber{1, main.sender(), video.sender()});
  // A fixed frame interval and quality for the loop, as the controller would give.
  vs::FixedQosLink qos(vs::QosView{.frame_interval = interval});
  auto deps = vs::default_video_loop_deps(services);
  deps.qos = &qos;
  std::shared_ptr<TimedCapturer> timed;
  auto create = deps.create_capturer;
  deps.create_capturer = [&](uint32_t index, vs::SourceKind kind) -> wyq_common::Result<vs::CaptureSetup> {
    auto s = create(index, kind);
    if (s) {
      timed = std::make_shared<TimedCapturer>(s->capturer);
      s->capturer = timed;
    }
    return s;
  };
  std::atomic<double> cpu_ms{0};
  std::thread loop([&] {
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    auto r = vs::run(vs::VideoRun{state, 0, vs::SourceKind::Monitor}, deps);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    cpu_ms = double(b.tv_sec - a.tv_sec) * 1e3 + double(b.tv_nsec - a.tv_nsec) / 1e6;
    if (!r) std::fprintf(stderr, "video loop: %s\n", r.error().message.c_str());
  });
  std::vector<double> latencies;
  const auto begin = Clock::now();
  // Frames queued in the first half second are left out: the encoder's start.
  const auto measure_from = begin + 500ms;
  auto end = measure_from + length;
  clockid_t loop_clock{};
  const bool have_clock = idle_window && ::pthread_getcpuclockid(loop.native_handle(), &loop_clock) == 0;
  if (have_clock) end = begin + 20s;
  auto last_frame = begin;
  std::optional<Clock::time_point> window_start;
  double window_cpu = 0;
  size_t window_frames = 0;
  ServiceRun out;
  while (Clock::now() < end) {
    if (have_clock) {
      const auto now = Clock::now();
      if (!window_start && now - last_frame >= 1500ms) {
        window_start = now;
        window_cpu = thread_cpu_ms(loop_clock);
      } else if (window_start && now - *window_start >= 2s) {
        out.idle_cpu_ms = (thread_cpu_ms(loop_clock) - window_cpu) * 1000.0 /
                          double(std::chrono::duration_cast<std::chrono::milliseconds>(now - *window_start).count());
        out.idle_frames = window_frames;
        break;
      }
    }
    auto item = video.try_pop();
    if (!item) {
      std::this_thread::sleep_for(200us);  // a polling viewer; its wake-up is not measured
      continue;
    }
    if (!item->message->has_video_frame()) continue;
    last_frame = Clock::now();
    if (window_start) ++window_frames;
    vs::post_fetch_notice(*services, 0, 1, item->queued_at);
    if (item->queued_at < measure_from || !timed) continue;
    if (auto c = timed->capture_before(item->queued_at)) latencies.push_back(ms_between(*c, item->queued_at));
  }
  state->unsubscribe(1);
  loop.join();
  out.f = figures(latencies, length);
  out.cpu_ms = cpu_ms;
  return out;
}

// The library alone: capture, convert, encode with the service's encoder set-up, paced the same way.
Figures bare_loop(std::chrono::nanoseconds interval, std::chrono::seconds length) {
  Figures none;
  auto displays = kestrel::common::enumerate_displays();
  if (!displays || displays->empty()) return none;
  auto capturer = kestrel::common::Capturer::create(std::move((*displays)[0]));
  if (!capturer) return none;
  vs::VideoServices services;
  auto enc = vs::setup_encoder_and_recorder(services, kW, kH, false, false, 0.67f, false, 0);
  if (!enc) return none;
  auto& encoder = *enc->encoder;
  const auto input = encoder.input_format();
  std::vector<uint8_t> picture, mid;
  std::vector<double> latencies;
  const auto begin = Clock::now();
  const auto measure_from = begin + 500ms;
  const auto end = measure_from + length;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    auto frame = (*capturer)->frame(interval);
    if (frame && !frame->data.empty()) {
      auto yuv = kestrel::common::convert::frame_to_yuv(*frame, input, picture, mid);
      if (yuv) {
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - begin).count();
        auto out = encoder.encode_to_message(picture, ms);
        const auto done = Clock::now();
        if (out && done >= measure_from) latencies.push_back(ms_between(now, done));
      }
    }
    const auto spent = Clock::now() - now;
    if (spent < interval) std::this_thread::sleep_for(interval - spent);
  }
  return figures(latencies, length);
}

void print(const char* name, const Figures& f) {
  std::printf("  %-28s %7.1f fps   latency p50 %6.2f ms   p99 %6.2f ms   (%zu frames)\n", name, f.fps, f.p50_ms,
              f.p99_ms, f.frames);
}

void video() {
  ::setenv("TARNOVEL_FORCED_DISPLAY_SERVER", "x11", 1);
  ::setenv("DISPLAY", xserver().display().c_str(), 1);
  std::printf("video, 1920x1080 on Xvfb, moving pattern\n");
  for (auto interval : {std::chrono::nanoseconds(1ms), std::chrono::nanoseconds(33ms)}) {
    Pattern pattern;
    pattern.start();
    const ServiceRun s = service_loop(interval, kRunFor);
    const Figures b = bare_loop(interval, kRunFor);
    pattern.stop();
    std::printf(" frame interval %lld ms\n", static_cast<long long>(interval / 1ms));
    print("service (queued)", s.f);
    print("bare library loop", b);
    std::printf("  ratio fps %.2fx   p50 %.2fx   p99 %.2fx\n", b.fps > 0 ? s.f.fps / b.fps : 0.0,
                b.p50_ms > 0 ? s.f.p50_ms / b.p50_ms : 0.0, b.p99_ms > 0 ? s.f.p99_ms / b.p99_ms : 0.0);
  }
  // Nothing changes: the loop should only look.
  const ServiceRun still = service_loop(33ms, kRunFor, true);
  if (still.idle_cpu_ms >= 0) {
    std::printf(" still screen at 30 fps, after its refreshes: loop CPU %.2f%% of a core (%.3f ms per frame interval), "
                "%zu frames queued (goal under 2%%)\n",
                still.idle_cpu_ms / 10.0, still.idle_cpu_ms / 30.0, still.idle_frames);
  } else {
    std::printf(" still screen at 30 fps: the refreshes did not end within the run\n");
  }
}

// The "_pa" channel's frames as the audio service reads them, noting each arrival.
class TimedChannel final : public media::audio_service::PcmChannel {
 public:
  TimedChannel(std::unique_ptr<PcmChannel> inner, std::vector<Clock::time_point>& reads, std::mutex& mu)
      : inner_(std::move(inner)), reads_(reads), mu_(mu) {}
  asio::awaitable<wyq_common::Result<void>> send_device(std::string device) override {
    co_return co_await inner_->send_device(std::move(device));
  }
  asio::awaitable<wyq_common::Result<std::vector<uint8_t>>> next_frame() override {
    auto f = co_await inner_->next_frame();
    {
      std::lock_guard lock(mu_);
      reads_.push_back(Clock::now());
    }
    co_return f;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<PcmChannel> inner_;
  std::vector<Clock::time_point>& reads_;
  std::mutex& mu_;
};

void audio() {
  std::printf("audio, PulseAudio null sink -> \"_pa\" -> AudioFrame queued\n");
  if (!fs::exists("/usr/bin/pacat")) {
    std::printf("  skipped: pacat is not installed\n");
    return;
  }
  char tmpl[] = "/tmp/pt-media-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  wyq_common::config::set_app_name("PtMediaBench" + std::to_string(::getpid()));
  test::PulseServer pulse;
  if (auto skip = pulse.start(dir / "pulse")) {
    std::printf("  skipped: %s\n", skip->c_str());
    return;
  }
  asio::io_context pa_io;
  auto work = asio::make_work_guard(pa_io);
  std::promise<void> listening;
  asio::co_spawn(pa_io, ipc::start_pa([&] { listening.set_value(); }), asio::detached);
  std::thread pa_thread([&] { pa_io.run(); });
  listening.get_future().wait();

  std::vector<Clock::time_point> reads;
  std::mutex mu;
  media::audio_service::CaptureHooks hooks;
  auto open = media::audio_service::with_defaults({}).open_channel;
  hooks.open_channel =
      [&, open]() -> asio::awaitable<wyq_common::Result<std::unique_ptr<media::audio_service::PcmChannel>>> {
    auto c = co_await open();
    if (!c) co_return std::unexpected(c.error());
    co_return std::unique_ptr<media::audio_service::PcmChannel>(
        std::make_unique<TimedChannel>(std::move(*c), reads, mu));
  };
  auto service = media::audio_service::new_service(hooks);
  QueueReceiver main, video;
  service->subscribe(ConnSubscriber{1, main.sender(), video.sender()});

  // A tone as long as the measurement, played in real time.
  const fs::path tone = dir / "tone.f32";
  {
    std::vector<float> s(4 * 48000 * 2);
    for (size_t i = 0; i < s.size() / 2; ++i) s[2 * i] = s[2 * i + 1] = float(0.5 * std::sin(6.2832 * 440.0 * double(i) / 48000.0));
    std::ofstream(tone, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 4));
  }
  std::thread player([&] {
    std::vector<std::string> args = {"/usr/bin/pacat", "--playback", "--raw", "--device=null", "--format=float32le",
                                     "--rate=48000", "--channels=2", tone.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
  });
  std::vector<Clock::time_point> queued;
  const auto end = Clock::now() + 4s;
  while (Clock::now() < end) {
    auto item = main.try_pop();
    if (!item) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    if (item->message->has_audio_frame()) queued.push_back(item->queued_at);
  }
  player.join();
  service->unsubscribe(1);
  service->join();
  pa_io.stop();
  pa_thread.join();

  // Each queued frame against the channel read it came from (the last read before it).
  std::vector<double> latency, gaps;
  {
    std::lock_guard lock(mu);
    for (const auto q : queued) {
      auto it = std::upper_bound(reads.begin(), reads.end(), q);
      if (it != reads.begin()) latency.push_back(ms_between(*std::prev(it), q));
    }
  }
  for (size_t i = 1; i < queued.size(); ++i) gaps.push_back(ms_between(queued[i - 1], queued[i]));
  std::printf("  %zu frames in 4 s (%.1f a second)\n", queued.size(), double(queued.size()) / 4.0);
  std::printf("  read -> queued   p50 %6.3f ms   p99 %6.3f ms\n", percentile(latency, 0.5), percentile(latency, 0.99));
  std::printf("  gap between frames queued   p50 %6.2f ms   p99 %6.2f ms   max %6.2f ms (goal p99 <= 30 ms)\n",
              percentile(gaps, 0.5), percentile(gaps, 0.99), gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()));
}

}  // namespace

// Google Benchmark flags from the CI's run are accepted and ignored.
int main() {
  ::signal(SIGPIPE, SIG_IGN);
  if (!xserver().ok()) {
    std::printf("video skipped: needs /usr/bin/Xvfb\n");
  } else {
    video();
  }
  audio();
  return 0;
}
