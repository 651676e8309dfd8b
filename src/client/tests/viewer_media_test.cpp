// The built viewer (headless) against the real `--server`: a tone played on the
// controlled side comes out of the viewer's sound server, and clipboard text
// crosses between the two desktops both ways without coming back.
// The viewer and the server get a private /tmp each, so these need root.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clipboard/png.h"
#include "pulse_server.h"
#include "rendezvous_test_server.h"
#include "run_program.h"
#include "server_box.h"
#include "viewer_box.h"
#include "vp9_stream.h"
#include "xclip.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPassword = "Media-Pass-4kq";

std::string pulse_address(const test::PulseServer& p) { return "unix:" + (p.runtime() / "pulse/native").string(); }

TEST(ViewerMedia, AToneOnTheControlledSideComesOutOfTheViewersSink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the viewer and the server get a private /tmp each";
  for (const char* tool : {"/usr/bin/pacat", "/usr/bin/parec", "/usr/bin/pactl"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  test_support::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no Xvfb";
  // Two sound servers: the controlled desktop's and the viewer's, out of both private /tmp.
  test::ScratchDir dir;
  test::PulseServer desk_pulse, viewer_pulse;
  if (auto skip = desk_pulse.start(dir.path / "desk")) GTEST_SKIP() << *skip;
  if (auto skip = viewer_pulse.start(dir.path / "viewer")) GTEST_SKIP() << *skip;
  const std::string desk = pulse_address(desk_pulse), speaker = pulse_address(viewer_pulse);

  test::DirectServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(xvfb.display(), kPassword));
  // No window process runs beside the server: the stand-in serves its "_pa" channel,
  // run from a copy in the box's /tmp (a build tree under /tmp is hidden there).
  const fs::path tool = server.box.priv() / "pa_channel";
  fs::copy_file(PT_PA_CHANNEL, tool, fs::copy_options::overwrite_existing);
  auto pa_env = test::base_env();
  pa_env.push_back("PULSE_SERVER=" + desk);
  test::Child pa = test::Child::spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                       "mount --rbind \"$0\" /tmp && exec \"$@\"", server.box.priv().string(),
                                       "/tmp/pa_channel", "PellamTarnovel"},
                                      pa_env);
  struct Kill {
    test::Child& c;
    ~Kill() {
      if (c.pid > 0) ::kill(c.pid, SIGKILL);
      c.wait(2s);
    }
  } kill_pa{pa};
  ASSERT_TRUE(server.box.wait_path(server.box.ipc_dir() / "ipc_pa"));

  test::Viewer::Setup setup;
  setup.env = {"PULSE_SERVER=" + speaker};
  test::Viewer v(server.target(), kPassword, setup);
  ASSERT_FALSE(v.wait_event("display", 30s).is_null()) << v.seen_text() << server.box.log_text();
  // The player opens its stream on the announced format.
  bool playing = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       !playing && std::chrono::steady_clock::now() < deadline;) {
    playing = !test::run({"/usr/bin/pactl", "--server=" + speaker, "list", "short", "sink-inputs"}).out.empty();
    if (!playing) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(playing) << v.log_text() << server.box.log_text();

  const fs::path recording = dir.path / "heard.f32";
  test::Child rec = test::Child::spawn({"/usr/bin/parec", "--server=" + speaker, "--device=null.monitor", "--raw",
                                        "--format=float32le", "--rate=48000", "--channels=2", recording.string()},
                                       test::base_env());
  struct Stop {
    test::Child& c;
    ~Stop() {
      if (c.pid > 0) ::kill(c.pid, SIGTERM);
      c.wait(5s);
    }
  } stop_rec{rec};

  const fs::path tone = dir.path / "tone.f32";
  {
    std::vector<float> samples(3 * 48000 * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i) {
      samples[2 * i] = samples[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 440.0 * double(i) / 48000.0));
    }
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  }
  ASSERT_EQ(test::run({"/usr/bin/pacat", "--server=" + desk, "--playback", "--raw", "--device=null",
                       "--format=float32le", "--rate=48000", "--channels=2", tone.string()})
                .status,
            0);
  // The monitor records in real time: two more seconds of it hold the tone's tail.
  std::error_code ec;
  const auto size_now = fs::exists(recording, ec) ? fs::file_size(recording, ec) : 0;
  constexpr uintmax_t kTwoSeconds = 2 * 48000 * 2 * sizeof(float);
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline && fs::file_size(recording, ec) < size_now + kTwoSeconds;) {
    std::this_thread::sleep_for(100ms);
  }
  ::kill(rec.pid, SIGTERM);
  rec.wait(5s);

  const auto r = test::run({"/usr/bin/python3", std::string(PT_FIXTURES) + "/tone_snr.py", recording.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  const Json got = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << r.out;
  EXPECT_GE(got.value("loud_seconds", 0.0), 2.7) << r.out << v.log_text();
  EXPECT_LE(got.value("loud_seconds", 0.0), 3.5) << r.out;
  ASSERT_TRUE(got["snr"].is_number()) << r.out;
  EXPECT_GE(got["snr"].get<double>(), 30.0) << r.out;

  v.send({{"cmd", "close"}});
  EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
}

// The xclip helpers work on the display DISPLAY names.
void on(const test_support::Xvfb& x) { ::setenv("DISPLAY", x.display().c_str(), 1); }

constexpr const char* kMarker = "dyn.com.tarnovel.owner";

// The owner marker does not turn up on `x` within two seconds: what the other
// side wrote was not sent back as a change of its own.
bool stays_unmarked(const test_support::Xvfb& x) {
  on(x);
  for (const auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
    const auto targets = test_support::Xclip::get("TARGETS");
    if (targets && targets->find(kMarker) != std::string::npos) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(ViewerMedia, ClipboardCrossesBothWaysAndDoesNotComeBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the viewer and the server get a private /tmp each";
  if (!test_support::Xclip::available()) GTEST_SKIP() << "xclip is not installed";
  test_support::Xvfb desk, local;
  if (!desk.ok() || !local.ok()) GTEST_SKIP() << "no Xvfb";
  const char* old = std::getenv("DISPLAY");
  struct Restore {
    std::string value;
    bool had;
    ~Restore() { had ? (void)::setenv("DISPLAY", value.c_str(), 1) : (void)::unsetenv("DISPLAY"); }
  } restore{old ? old : "", old != nullptr};

  test::DirectServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(desk.display(), kPassword));
  test::Viewer::Setup setup;
  setup.env = {"DISPLAY=" + local.display()};
  test::Viewer v(server.target(), kPassword, setup);
  ASSERT_FALSE(v.wait_event("display", 30s).is_null()) << v.seen_text() << server.box.log_text();

  test_support::Xclip desk_clip, local_clip;
  struct Case {
    const test_support::Xvfb& from;
    test_support::Xclip& clip;
    const test_support::Xvfb& to;
    std::string text;
    const char* marker;  // what the receiving side's write carries
  };
  const Case cases[] = {
      {desk, desk_clip, local, "from the desk: grüße 1", "\x02"},
      {local, local_clip, desk, "from the viewer: grüße 2", "\x01"},
      {desk, desk_clip, local, "from the desk again: 3", "\x02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    on(c.from);
    ASSERT_TRUE(c.clip.set(c.text));
    on(c.to);
    ASSERT_TRUE(test_support::Xclip::wait_for(c.text, "UTF8_STRING", 30s)) << v.log_text() << server.box.log_text();
    EXPECT_EQ(test_support::Xclip::get(kMarker), c.marker);
    EXPECT_TRUE(stays_unmarked(c.from)) << v.log_text();
    on(c.from);
    EXPECT_EQ(test_support::Xclip::get(), c.text);
  }

  // A picture, as pixels: the way over may encode it anew.
  clipboard::Rgba picture{{}, 8, 4};
  for (uint32_t i = 0; i < picture.width * picture.height; ++i) {
    for (uint8_t b : {uint8_t(i * 7), uint8_t(255 - i * 5), uint8_t(i * 31), uint8_t(255)}) picture.pixels.push_back(b);
  }
  const auto png = clipboard::encode_png(picture);
  ASSERT_TRUE(png) << png.error().message;
  on(desk);
  ASSERT_TRUE(desk_clip.set(std::string(png->begin(), png->end()), "image/png"));
  on(local);
  bool same = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       !same && std::chrono::steady_clock::now() < deadline;) {
    const auto got = test_support::Xclip::get("image/png");
    if (!got) continue;
    const auto pixels = clipboard::decode_png(std::vector<uint8_t>(got->begin(), got->end()));
    same = pixels && *pixels == picture;
  }
  EXPECT_TRUE(same) << v.log_text();

  v.send({{"cmd", "close"}});
  EXPECT_EQ(v.wait(10s), 0) << v.seen_text();
}

}  // namespace
