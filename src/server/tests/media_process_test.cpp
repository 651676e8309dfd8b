// The media a remote session gets from the built `--server`, seen from the test
// controlling peer: the frame rate at the start, after prompt delay answers and
// after silence; the VP9 stream decoded by vpxdec against the screen; a
// screenshot; and the sound of a PulseAudio sink as Opus frames.
//
// Each server runs in its own box (HOME and /tmp), so these tests need root.

#include <sodium.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pulse_server.h"
#include "rendezvous_test_server.h"
#include "run_program.h"
#include "server_box.h"
#include "test_peer.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using test::ServerBox;
using test::TestPeer;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPassword = "Media-Pass-4kz";
constexpr int kW = 1920, kH = 1080;

// A still picture with smooth gradients, solid blocks and thin lines, drawn
// straight onto the root window; and a bar that moves across the top while the
// animation runs. Each thread has its own connection.
class Painter {
 public:
  explicit Painter(const std::string& display) : display_(display) {}
  ~Painter() { stop_animation(); }

  bool paint_still() {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    // Whole rows per request, under the core protocol's request size.
    constexpr int kRows = 30;
    std::vector<uint8_t> band(size_t(kW) * 4 * kRows);
    for (int y0 = 0; y0 < kH; y0 += kRows) {
      for (int y = y0; y < y0 + kRows; ++y) {
        for (int x = 0; x < kW; ++x) {
          unsigned r = unsigned(x * 255 / kW), g = unsigned(y * 255 / kH), b = unsigned((x + y) * 255 / (kW + kH));
          const int bx = x / 240, by = y / 270;
          if ((bx + by) % 3 == 0 && x % 240 > 40 && y % 270 > 40) {
            r = unsigned(bx * 53) & 255;
            g = unsigned(by * 97) & 255;
            b = 200;
          }
          if (x % 97 == 0 || y % 61 == 0) r = g = b = 20;
          uint8_t* p = &band[(size_t(y - y0) * kW + size_t(x)) * 4];
          p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r), p[3] = 0;
        }
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kW, kRows, 0, int16_t(y0), 0, 24,
                    uint32_t(band.size()), band.data());
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const bool ok = !xcb_connection_has_error(c);
    xcb_disconnect(c);
    return ok;
  }

  void start_animation() {
    running_ = true;
    thread_ = std::thread([this] {
      xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      const xcb_gcontext_t gc = xcb_generate_id(c);
      xcb_create_gc(c, gc, root, 0, nullptr);
      for (uint32_t step = 0; running_; ++step) {
        // Generates the moving picture, 100 changes a second; nothing waits on it.
        uint32_t dark = 0x202020;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &dark);
        const xcb_rectangle_t top{0, 0, kW, 120};
        xcb_poly_fill_rectangle(c, root, gc, 1, &top);
        uint32_t light = 0xe0c040 ^ (step * 0x010203);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &light);
        const xcb_rectangle_t bar{int16_t((step * 24) % (kW - 200)), 0, 200, 120};
        xcb_poly_fill_rectangle(c, root, gc, 1, &bar);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(10ms);
      }
      xcb_disconnect(c);
    });
  }
  void stop_animation() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string display_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class MediaProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: each server gets a private /tmp in a mount namespace";
    xvfb_.emplace(std::vector<std::string>{"1920x1080x24"});
    if (!xvfb_->ok()) GTEST_SKIP() << "needs /usr/bin/Xvfb";
    char tmpl[] = "/var/tmp/pt-media-XXXXXX";
    work_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (HasFailure() && !work_.empty()) std::ofstream("/tmp/h34_box.log") << box_.log_text();
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }
  // A device that has done its AV1 speed test ("N" keeps VP9, as while the test runs).
  // A first start runs it during the session and then stores its verdict; the store
  // holds the option lock until the disk has synced, the connection's once-a-second
  // option read waits for it, and on a loaded disk that has held the frames for 2 s.
  void start() {
    port_ = test::HeldTcpPort();
    box_.seed_device("123456789");
    box_.set_options({{"custom-rendezvous-server", rv_.host()},
                      {"key", rv_.key()},
                      {"direct-server", "Y"},
                      {"direct-access-port", std::to_string(port_.port())},
                      {"av1-test", "N"}});
    box_.set_display(xvfb_->display());
    const auto [status, out] = box_.run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
    ASSERT_TRUE(box_.wait_log("skip test av1")) << box_.log_text();
  }
  // Connected, handshaken, answering probes and acknowledging frames; `before_login` runs just before
  // the login goes. The login response.
  Json log_in(TestPeer& peer, const std::function<void()>& before_login = {}, Json* event = nullptr) {
    const Json c = peer.connect("127.0.0.1", port_.port(), {{"device_config", box_.config_file().string()}});
    EXPECT_EQ(c["ev"], "connected") << c.dump();
    peer.call({{"cmd", "auto_test_delay"}, {"on", true}});
    peer.call({{"cmd", "auto_video_received"}, {"on", true}});
    EXPECT_EQ(peer.handshake(1, "sealed").value("secured", false), true) << box_.log_text();
    EXPECT_EQ(peer.expect("hash", 5)["ev"], "msg");
    if (before_login) before_login();
    peer.login({{"password", kPassword}});
    const Json got = peer.expect("login_response", 10);
    if (event) *event = got;
    return got.value("msg", Json::object()).value("login_response", Json::object());
  }
  // Video frames that arrived in [from, from + seconds).
  static size_t frames_in(const Json& times, double from, double seconds) {
    size_t n = 0;
    for (const auto& t : times) n += t.get<double>() >= from && t.get<double>() < from + seconds;
    return n;
  }
  Json video_since(TestPeer& peer, double since) { return peer.call({{"cmd", "video_times"}, {"since", since}}); }
  // Blocks until the peer's clock passes `t`: the rate windows are real time.
  static void until(TestPeer& peer, double t) {
    const double now = peer.call({{"cmd", "probes"}})["t"].get<double>();
    if (t > now) std::this_thread::sleep_for(std::chrono::duration<double>(t - now));
  }
  bool xwd(const fs::path& out) {
    return test::run({"/usr/bin/xwd", "-root", "-silent", "-display", xvfb_->display(), "-out", out.string()})
               .status == 0;
  }

  std::optional<test_support::Xvfb> xvfb_;
  test::RendezvousTestServer rv_;
  ServerBox box_;
  fs::path work_;
  test::HeldTcpPort port_;
};

// Real time: the frame rate is counted per second of real capture and encoding.
TEST_F(MediaProcess, FrameRateFollowsTheDelayProbesAndTheStreamAndScreenshotMatchTheScreen) {
  if (!fs::exists("/usr/bin/vpxdec") || !fs::exists("/usr/bin/xwd")) GTEST_SKIP() << "needs vpxdec and xwd";
  Painter painter(xvfb_->display());
  ASSERT_TRUE(painter.paint_still());
  painter.start_animation();
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  const fs::path stream = work_ / "stream.ivf";
  Json login_event;
  const Json r = log_in(
      peer,
      [&] {
        // From the first frame on: the stream starts with its key frame.
        EXPECT_EQ(peer.call({{"cmd", "record_video"}, {"path", stream.string()}, {"codec", "vp9s"}})["ev"], "ok");
      },
      &login_event);
  ASSERT_TRUE(r.contains("peer_info")) << r.dump() << box_.log_text();
  // The session's first second starts at its authorisation, just before the response.
  const double t0 = login_event["t"].get<double>();
  const Json first = peer.expect("video_frame", 10);
  ASSERT_EQ(first["ev"], "msg") << first.dump() << box_.log_text();

  // The first second: display 0, VP9, at most 15 frames, however promptly this peer
  // answers (every connection's first second is capped at 15 a second).
  until(peer, t0 + 1.0);
  Json v = video_since(peer, t0);
  EXPECT_EQ(v["displays"], Json::array({0})) << v.dump();
  EXPECT_EQ(v["members"], Json::array({"vp9s"})) << v.dump();
  const size_t first_second = frames_in(v["times"], t0, 1.0);
  std::printf("first second: %zu frames\n", first_second);
  EXPECT_LE(first_second, 15u) << v["times"].dump();
  EXPECT_GE(first_second, 3u);

  // Prompt answers and a custom rate of 30: the rate rises towards 30.
  EXPECT_EQ(peer.send({{"misc", {{"option", {{"custom_fps", 30}}}}}})["ev"], "sent");
  const double t1 = peer.call({{"cmd", "probes"}})["t"].get<double>();
  until(peer, t1 + 4.0);
  const Json with_answers = video_since(peer, t1);
  const size_t answered = frames_in(with_answers["times"], t1 + 3.0, 1.0);
  EXPECT_GE(answered, 20u) << "first second: " << first_second << "; since t1 = " << t1 << ": "
                           << with_answers["times"].dump();
  EXPECT_LE(answered, 32u);

  // Seven seconds without an answer: at most 5 frames a second. Counted over two
  // seconds of arrivals: a frame held up on a busy machine arrives with the next
  // one, which can put a sixth into a single second; 7 a second would give 14.
  peer.call({{"cmd", "auto_test_delay"}, {"on", false}});
  const double t2 = peer.call({{"cmd", "probes"}})["t"].get<double>();
  until(peer, t2 + 9.5);
  const size_t silent = frames_in(video_since(peer, t2 + 7.5)["times"], t2 + 7.5, 2.0);
  EXPECT_LE(silent, 2 * 5u + 1) << "with answers: " << answered;
  EXPECT_GE(silent, 1u) << "the animation still runs";

  // A still screen again, answers again: the stream settles on it.
  peer.call({{"cmd", "auto_test_delay"}, {"on", true}});
  painter.stop_animation();
  ASSERT_TRUE(painter.paint_still());
  const double t3 = peer.call({{"cmd", "probes"}})["t"].get<double>();
  // Settled once no frame (refreshes included) came for a second, within 10 s.
  double last = t3;
  for (int i = 0; i < 100; ++i) {
    const Json later = video_since(peer, t3);
    if (!later["times"].empty()) last = later["times"].back().get<double>();
    const double now = later["t"].get<double>();
    if (now - last > 1.0) break;
    std::this_thread::sleep_for(100ms);
  }
  const fs::path dump = work_ / "screen.xwd";
  ASSERT_TRUE(xwd(dump));
  const Json rec = peer.call({{"cmd", "record_video"}, {"path", nullptr}});
  EXPECT_GT(rec.value("frames", 0), 10) << rec.dump();
  // The stream is decoded while the screenshot is taken.
  auto decoded = std::async(std::launch::async, [&] {
    return test::run({PT_PYTHON3, std::string(PT_FIXTURES) + "/frame_psnr.py", "/usr/bin/vpxdec", stream.string(),
                      dump.string()});
  });

  // A screenshot of display 0: the same picture, losslessly.
  EXPECT_EQ(peer.send({{"screenshot_request", {{"display", 0}, {"sid", "s1"}}}})["ev"], "sent");
  const Json shot = peer.expect("screenshot_response", 10);
  ASSERT_EQ(shot["ev"], "msg") << shot.dump().substr(0, 500);
  const Json s = shot["msg"]["screenshot_response"];
  EXPECT_EQ(s.value("sid", ""), "s1");
  EXPECT_EQ(s.value("msg", ""), "");
  const std::string b64 = s.value("data", "");
  std::vector<unsigned char> png(b64.size());
  size_t png_len = 0;
  ASSERT_EQ(sodium_base642bin(png.data(), png.size(), b64.data(), b64.size(), nullptr, &png_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  const fs::path png_file = work_ / "s1.png";
  std::ofstream(png_file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png_len));
  const auto cmp =
      test::run({PT_PYTHON3, std::string(PT_FIXTURES) + "/frame_psnr.py", "--png", png_file.string(), dump.string()});
  ASSERT_EQ(cmp.status, 0) << cmp.out;
  const Json c = Json::parse(cmp.out);
  EXPECT_EQ(c["width"], kW);
  EXPECT_EQ(c["height"], kH);
  EXPECT_EQ(c["bit_depth"], 8);
  EXPECT_EQ(c["mode"], "RGBA");
  EXPECT_GE(c["psnr"].get<double>(), 50.0) << cmp.out;

  const auto psnr = decoded.get();
  ASSERT_EQ(psnr.status, 0) << psnr.out;
  const Json p = Json::parse(psnr.out);
  std::printf("stream: %s, settled %.1f s after the still picture\n", psnr.out.c_str(), last - t3);
  EXPECT_EQ(p["width"], kW);
  EXPECT_EQ(p["height"], kH);
  EXPECT_EQ(p["frames"], rec["frames"]) << "every recorded frame decodes";
  EXPECT_GE(p["psnr"].get<double>(), 30.0) << psnr.out;
}

// Real time: PulseAudio plays the tone and the silence after it as the sound card would.
TEST_F(MediaProcess, AToneInTheSinkReachesThePeerAsOpusAndSilenceEndsTheFrames) {
  if (!fs::exists("/usr/bin/pacat")) GTEST_SKIP() << "pacat is not installed";
  test::PulseServer pulse;
  if (auto skip = pulse.start(work_ / "pulse-runtime")) GTEST_SKIP() << *skip;
  ASSERT_NO_FATAL_FAILURE(start());
  // The window process's "_pa" channel, in the server's /tmp. The tool is run from
  // a copy in that /tmp: a build tree under /tmp is hidden once the mount is made.
  const auto tool = box_.priv() / "pa_channel";
  std::filesystem::copy_file(PT_PA_CHANNEL, tool, std::filesystem::copy_options::overwrite_existing);
  test::Child pa = test::Child::spawn(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount --rbind \"$0\" /tmp && exec \"$@\"", box_.priv().string(), "/tmp/pa_channel", "PellamTarnovel"},
      [] {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        return env;
      }());
  struct Kill {
    test::Child& c;
    ~Kill() {
      if (c.pid > 0) ::kill(c.pid, SIGKILL);
      c.wait(2s);
    }
  } kill_pa{pa};
  ASSERT_TRUE(box_.wait_path(box_.ipc_dir() / "ipc_pa"));

  TestPeer peer;
  const fs::path packets = work_ / "packets.bin";
  const Json r = log_in(peer, [&] { peer.call({{"cmd", "record_audio"}, {"path", packets.string()}}); });
  ASSERT_TRUE(r.contains("peer_info")) << r.dump() << box_.log_text();
  // Frames flow (silence from the idle sink) before the tone.
  const Json first = peer.expect("audio_frame", 10);
  ASSERT_EQ(first["ev"], "msg") << first.dump() << box_.log_text();

  const fs::path tone = work_ / "tone.f32";
  {
    std::vector<float> samples(3 * 48000 * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i) {
      samples[2 * i] = samples[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 440.0 * double(i) / 48000.0));
    }
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  }
  ASSERT_EQ(test::run({"/usr/bin/pacat", "--playback", "--raw", "--device=null", "--format=float32le", "--rate=48000",
                       "--channels=2", tone.string()})
                .status,
            0);
  // The 801 silent frames after the tone take 8 s; 1.5 s more shows they stop.
  const double after_tone = peer.call({{"cmd", "probes"}})["t"].get<double>();
  until(peer, after_tone + 9.5);
  peer.call({{"cmd", "record_audio"}, {"path", nullptr}});
  const Json a = peer.call({{"cmd", "audio"}, {"since", 0}});
  ASSERT_FALSE(a["kinds"].empty());
  EXPECT_EQ(a["kinds"][0], "format");
  EXPECT_EQ(a["formats"], Json::array({{{"sample_rate", 48000}, {"channels", 2}}}));
  const size_t frames = a["kinds"].size() - 1;
  const auto& times = a["times"];

  const fs::path pcm_file = work_ / "pcm.f32";
  ASSERT_EQ(test::run({PT_OPUS_DECODE, packets.string(), pcm_file.string()}).status, 0);
  std::vector<float> pcm(fs::file_size(pcm_file) / sizeof(float));
  std::ifstream(pcm_file, std::ios::binary)
      .read(reinterpret_cast<char*>(pcm.data()), std::streamsize(pcm.size() * sizeof(float)));
  constexpr size_t kFrameSamples = 960;  // 10 ms of stereo
  ASSERT_EQ(pcm.size(), frames * kFrameSamples);
  std::vector<size_t> loud;
  for (size_t f = 0; f < frames; ++f) {
    float peak = 0;
    for (size_t i = 0; i < kFrameSamples; ++i) peak = std::max(peak, std::fabs(pcm[f * kFrameSamples + i]));
    if (peak > 0.05f) loud.push_back(f);
  }
  ASSERT_GE(loud.size(), 250u) << "the tone lasts 3 s";
  const size_t first_loud = loud.front(), last_loud = loud.back();
  const double seconds = times[last_loud + 1].get<double>() - times[first_loud + 1].get<double>();
  const double rate = double(last_loud - first_loud) / seconds;
  EXPECT_GT(rate, 80.0);
  EXPECT_LT(rate, 120.0);

  // Signal against everything else, one second from the middle of the tone.
  const size_t start = (first_loud + 50) * kFrameSamples / 2;
  ASSERT_LE(start + 48000, last_loud * kFrameSamples / 2);
  for (size_t ch = 0; ch < 2; ++ch) {
    double s = 0, co = 0;
    for (size_t i = 0; i < 48000; ++i) {
      const double ph = 2 * M_PI * 440.0 * double(i) / 48000.0;
      s += pcm[(start + i) * 2 + ch] * std::sin(ph);
      co += pcm[(start + i) * 2 + ch] * std::cos(ph);
    }
    s *= 2.0 / 48000;
    co *= 2.0 / 48000;
    double signal = 0, noise = 0;
    for (size_t i = 0; i < 48000; ++i) {
      const double ph = 2 * M_PI * 440.0 * double(i) / 48000.0;
      const double fit = s * std::sin(ph) + co * std::cos(ph);
      signal += fit * fit;
      noise += (pcm[(start + i) * 2 + ch] - fit) * (pcm[(start + i) * 2 + ch] - fit);
    }
    EXPECT_GE(10 * std::log10(signal / std::max(noise, 1e-30)), 30.0) << "channel " << ch;
  }
  // After the last frame with sound: 801 silent frames (the decoder's tail may
  // keep one above the floor), then none.
  const size_t after_sound = frames - 1 - last_loud;
  EXPECT_GE(after_sound, 799u);
  EXPECT_LE(after_sound, 801u);
}

}  // namespace
