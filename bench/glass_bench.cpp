// Glass to glass inside a running session at 1080p: the built `--server` on a
// 1920x1080x24 Xvfb in site B behind router B, the built headless viewer in site A
// behind router A, connected by ID through the rendezvous test server on the WAN.
// A rectangle drawn on the controlled display (a new colour each change, the time
// taken right after XSync) until the viewer's picture shows it (the viewer's own
// "pixel" event with its CLOCK_MONOTONIC time; both processes share that clock).
// The reference, measured in the same run: one frame interval at the session's
// frame rate + the link's round trip (a punched UDP echo between the two sites)
// + 20 ms. Also the CPU of both processes over a still screen and full-screen motion,
// beside bare capture + convert + encode and decode + tile loops over the same motion
// at the same settings (glass_bare.cpp), measured in the same run. Then the viewer
// window on a display of this side, its CPU over the same motion beside the page's
// bare drawing loop: decode + tile + the viewer's tile painter in a window of its
// own (glass_page.cpp), in the same seconds; goal 1.2 x.
// Needs root (network namespaces); skips otherwise. Any --benchmark_* option (the
// CI's benchmark stage) selects a short run.
// Switches: PT_BENCH_TRACE=1 prints every change; PT_BENCH_KEEP_LOGS=DIR keeps both
// logs; PT_BENCH_CODEC=vp9 fails the server's AV1 speed test beforehand, so that the
// session runs VP9 as a loaded machine's does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "glass_bare.h"
#include "link_probe.h"
#include "nat_box.h"
#include "nat_topology.h"
#include "window_env.h"
#include "xvfb.h"

// Last: its macros (None, Bool, Status) clash with the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::NatTopology;
using Rgb = std::array<int, 3>;

constexpr const char* kPassword = "Glass-Pass-4kd";
constexpr int kWidth = 1920, kHeight = 1080;
// The changing rectangle and the pixel the viewer watches, at its centre.
constexpr int kRectX = 760, kRectY = 400, kRectW = 400, kRectH = 280;
constexpr int kWatchX = kRectX + kRectW / 2, kWatchY = kRectY + kRectH / 2;
// The stream is lossy: a colour counts as shown within this much per channel.
constexpr int kTolerance = 48;
constexpr auto kRampSpan = std::chrono::seconds(3);

using bench_link::now_ns;
using bench_link::LinkTimes;
using bench_link::udp_round_trip_ms;

// The topology takes a delay on the WAN link once it has the field.
template <typename O>
constexpr bool kHasDelay = requires(O o) {
  o.delay_ms = 20;
};

template <typename O>
O with_delay(int ms) {
  O o{};
  if constexpr (kHasDelay<O>) o.delay_ms = ms;
  return o;
}

// Change i's colour: far from change i-1's in at least one channel, never repeated soon.
Rgb colour_of(int i) {
  static constexpr std::array<int, 6> kMasks = {0b100, 0b010, 0b001, 0b110, 0b011, 0b101};
  const int mask = kMasks[static_cast<size_t>(i % 6)];
  const int shade = (i / 6) % 5 * 6;
  return {(mask & 4 ? 220 : 30) + shade, (mask & 2 ? 220 : 30) + shade, (mask & 1 ? 220 : 30) + shade};
}
bool near(const Rgb& a, const Json& rgb) {
  if (!rgb.is_array() || rgb.size() != 3) return false;
  for (size_t c = 0; c < 3; ++c) {
    if (!rgb[c].is_number_integer() || std::abs(rgb[c].get<int>() - a[c]) > kTolerance) return false;
  }
  return true;
}
unsigned long pixel_of(const Rgb& c) {
  return static_cast<unsigned long>(c[0]) << 16 | static_cast<unsigned long>(c[1]) << 8 |
         static_cast<unsigned long>(c[2]);
}

// The drawing side on the controlled display.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    // Twice as wide as the screen: the motion scrolls through it.
    pattern_.resize(size_t{2 * kWidth} * kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < 2 * kWidth; ++x) {
        const uint32_t r = static_cast<uint32_t>((x * 3 + y) & 255);
        const uint32_t g = static_cast<uint32_t>(((x ^ y) * 5) & 255);
        const uint32_t b = static_cast<uint32_t>((x / 16 + y / 16) % 2 ? 200 : 40);
        pattern_[size_t(y) * 2 * kWidth + size_t(x)] = r << 16 | g << 8 | b;
      }
    }
    image_ = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                          reinterpret_cast<char*>(pattern_.data()), 2 * kWidth, kHeight, 32, 0);
  }
  ~Painter() {
    if (image_) {
      image_->data = nullptr;  // the vector owns the pixels
      XDestroyImage(image_);
    }
    if (dpy_) {
      XFreeGC(dpy_, gc_);
      XCloseDisplay(dpy_);
    }
  }
  bool ok() const { return dpy_ && image_; }

  // The time right after the X server has drawn it.
  int64_t fill(int x, int y, int w, int h, const Rgb& c) {
    XSetForeground(dpy_, gc_, pixel_of(c));
    XFillRectangle(dpy_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy_, False);
    return now_ns();
  }
  // The whole screen, scrolled by `step`.
  void motion(int step) {
    XPutImage(dpy_, root_, gc_, image_, (step * 24) % kWidth, 0, 0, 0, kWidth, kHeight);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window root_ = 0;
  GC gc_{};
  std::vector<uint32_t> pattern_;
  XImage* image_ = nullptr;
};

// User + system clock ticks of `root` and every process below it.
uint64_t tree_ticks(pid_t root) {
  std::map<pid_t, std::pair<pid_t, uint64_t>> procs;  // pid -> parent, ticks
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The process may end between the listing and the read: getline then fails
    // quietly, where reading through the stream buffer itself would throw.
    std::ifstream f(e.path() / "stat");
    std::string text;
    if (!std::getline(f, text)) continue;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field && fields.size() < 13) fields.push_back(field);
    if (fields.size() < 13) continue;
    // After the name: state, ppid (field 4), ..., utime (14), stime (15).
    procs[std::atoi(name.c_str())] = {std::atoi(fields[1].c_str()), std::stoull(fields[11]) + std::stoull(fields[12])};
  }
  uint64_t sum = 0;
  for (const auto& [pid, entry] : procs) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        sum += entry.second;
        break;
      }
      auto it = procs.find(p);
      if (it == procs.end()) break;
      p = it->second.first;
    }
  }
  return sum;
}

struct Cpu {
  double server = 0, viewer = 0;  // % of one core
  double drawn_fps = 0;           // full-screen pictures the bench managed to draw
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p / 100.0 * double(v.size()))) - 1);
  return v[i];
}

struct CaseResult {
  int delay_ms = 0;
  bool ran = false;
  std::string error;
  std::string path;
  std::vector<double> latencies;  // ms
  std::vector<double> ramp;       // ms, during the start-up ramp; 5000: not shown
  int missed = 0;
  int fps = 0;
  std::optional<LinkTimes> link;
  Cpu still, moving;
  std::optional<Cpu> bare;  // server: capture + convert + encode, viewer: decode + tile
  bool bare_av1 = false;    // the codec of the bare loops: the session's
};

bool failed_so_far() { return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(); }

// The last rate the viewer asked for; the controller's default before that.
int session_fps(const test::Viewer& v) {
  static const std::regex re(R"(Set fps to (\d+))");
  const std::string log = v.log_text();
  int fps = 30;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    fps = std::stoi((*it)[1]);
  }
  return fps;
}

// Reads the viewer's events until `until`, so that its output never blocks it.
void drain(test::Viewer& v, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() > 0) (void)v.wait_for([](const Json&) { return false; }, left);
  v.forget_seen();
}

// The CPU of each process of `pids` (with its children), % of a core, while
// `motion`, if any, scrolls the screen at 30 pictures a second; `rest(until)`
// fills the rest of each interval. The last figure: pictures drawn a second.
template <typename Rest>
std::vector<double> measure_cpu_of(const std::vector<pid_t>& pids, std::chrono::seconds span, Painter* motion,
                                   Rest rest) {
  const double tck = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<uint64_t> before;
  for (pid_t p : pids) before.push_back(tree_ticks(p));
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + span;
  int step = 0;
  for (auto next = start; next < end; next += 33333us) {
    // A late picture is not made up for: the rate is what the X server takes.
    if (motion && std::chrono::steady_clock::now() < next + 33333us) motion->motion(step++);
    rest(std::min(next + 33333us, end));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> out;
  for (size_t i = 0; i < pids.size(); ++i) out.push_back(100.0 * double(tree_ticks(pids[i]) - before[i]) / tck / secs);
  out.push_back(step / secs);
  return out;
}

// The thread count a process's last codec context got (it follows the machine's
// load when the context is made); 1 when its log does not tell.
int codec_threads(const std::string& log) {
  static const std::regex re(R"(codec thread: (\d+))");
  int n = 1;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    n = std::stoi((*it)[1]);
  }
  return n;
}

// True when the session's last encoder is AV1 (its codec may change while it runs).
bool session_av1(const std::string& server_log) {
  const size_t at = server_log.rfind("new encoder: ");
  return at != std::string::npos && server_log.compare(at + 13, 3, "AOM") == 0;
}

// The bare loops as two processes of this program: capture + convert + encode
// writing its packets into decode + tile, or with `page_display` into decode +
// tile + the page's drawing on that display. They run from construction for `span`.
class BareLoops {
 public:
  BareLoops(const std::string& display, std::chrono::seconds span, int encode_threads, int decode_threads, bool av1,
            const std::string& page_display = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string codec = av1 ? "av1" : "vp9";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
    }
    encode_ =
        spawn(self, {"--bare-encode", display, std::to_string(span.count()), std::to_string(encode_threads), codec},
              pipe_fds[1], STDOUT_FILENO, env);
    if (page_display.empty()) {
      decode_ = spawn(self, {"--bare-decode", std::to_string(decode_threads), codec}, pipe_fds[0], STDIN_FILENO, env);
    } else {
      for (const char* e : bench_window::kEnv) env.emplace_back(e);
      env.push_back("DISPLAY=" + page_display);
      decode_ = spawn(self, {"--bare-draw", std::to_string(decode_threads), codec}, pipe_fds[0], STDIN_FILENO, env);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
  ~BareLoops() { (void)finish(); }
  bool started() const { return encode_ > 0 && decode_ > 0; }
  pid_t encode() const { return encode_; }
  pid_t decode() const { return decode_; }
  // Waits for both; true when both ran to their end.
  bool finish() {
    bool ok = started();
    for (pid_t* p : {&encode_, &decode_}) {
      int status = 0;
      if (*p > 0 && (::waitpid(*p, &status, 0) != *p || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) ok = false;
      *p = -1;
    }
    return ok;
  }

 private:
  static pid_t spawn(const std::string& self, std::vector<std::string> args, int from, int to,
                     std::vector<std::string> env) {
    args.insert(args.begin(), self);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, from, to);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  pid_t encode_ = -1, decode_ = -1;
};

CaseResult run_case(const std::string& display, Painter& paint, int delay_ms, int changes,
                    std::chrono::seconds cpu_span) {
  CaseResult r;
  r.delay_ms = delay_ms;
  test::NatSite site;
  test::NatSite::Options o;
  o.nat = with_delay<test_support::NatOptions>(delay_ms);
  o.display = display;
  if (const char* codec = std::getenv("PT_BENCH_CODEC"); codec && std::string_view(codec) == "vp9")
    o.options["av1-test"] = "N";
  paint.fill(0, 0, kWidth, kHeight, {128, 128, 128});
  site.start(o, kPassword);
  if (failed_so_far()) {
    r.error = "the controlled side did not register";
    return r;
  }
  r.link = udp_round_trip_ms(site.topo(), 20);

  auto v = site.viewer(test::NatSite::kDeviceId, kPassword);
  const Json shown = v->wait_event("display", 40s);
  if (shown.value("width", 0) != kWidth || shown.value("height", 0) != kHeight) {
    r.error = "no 1920x1080 display: " + v->seen_text().substr(0, 400) + "\n" + v->log_text().substr(0, 2000);
    return r;
  }
  for (const char* p : {"UDP", "TCP", "Relay"}) {
    if (test::NatSite::logged_path(*v, p)) r.path = p;
  }
  v->send({{"cmd", "watch"}, {"x", kWatchX}, {"y", kWatchY}});
  if (v->wait_event("watching").is_null()) {
    r.error = "the viewer does not watch: " + v->seen_text().substr(0, 400);
    return r;
  }
  // Changes at every phase of the capture's frame clock.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause_us(0, 40000);
  // The first changes, and those of the frame-rate control's start-up ramp (the
  // server starts at 15 pictures a second and reaches the session's rate within
  // about two seconds), are reported apart: the figures are of the steady stream.
  constexpr int kWarmUp = 5;
  const auto ramp_end = std::chrono::steady_clock::now() + kRampSpan;
  const int64_t ramp_start = now_ns();
  for (int i = 0, measured = 0; measured < changes; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    const Rgb c = colour_of(i);
    const int64_t t0 = paint.fill(kRectX, kRectY, kRectW, kRectH, c);
    const bool ramp = std::chrono::steady_clock::now() < ramp_end;
    const Json seen =
        v->wait_for([&](const Json& e) { return e.value("ev", "") == "pixel" && near(c, e.value("rgb", Json())); }, 5s);
    v->forget_seen();
    if (i < kWarmUp) continue;
    if (ramp) {
      r.ramp.push_back(seen.is_null() ? 5000.0 : static_cast<double>(seen.value("t_ns", int64_t{0}) - t0) / 1e6);
      if (std::getenv("PT_BENCH_TRACE"))
        std::fprintf(stderr, "ramp change %d: %.1f ms at +%.0f ms\n", i, r.ramp.back(),
                     static_cast<double>(t0 - ramp_start) / 1e6);
      continue;
    }
    ++measured;
    if (seen.is_null()) {
      ++r.missed;
      continue;
    }
    r.latencies.push_back(static_cast<double>(seen.value("t_ns", int64_t{0}) - t0) / 1e6);
    if (std::getenv("PT_BENCH_TRACE"))
      std::fprintf(stderr, "change %d: %.1f ms t0 %lld\n", i, r.latencies.back(), static_cast<long long>(t0));
  }
  r.fps = session_fps(*v);
  // The bare loops run beside the session from here, so that the motion's figures of
  // both come from the same pictures in the same seconds.
  // With the thread counts the session's encoder and decoder got.
  const std::string server_log = site.box().log_text();
  r.bare_av1 = session_av1(server_log);
  BareLoops bare(display, 2 * cpu_span + 2s, codec_threads(server_log), codec_threads(v->log_text()), r.bare_av1);
  auto drain_viewer = [&](auto until) { drain(*v, until); };
  const pid_t server = site.box().pid();
  const auto still = measure_cpu_of({server, v->pid()}, cpu_span, nullptr, drain_viewer);
  r.still = {still[0], still[1], 0};
  if (bare.started()) {
    const auto moving =
        measure_cpu_of({server, v->pid(), bare.encode(), bare.decode()}, cpu_span, &paint, drain_viewer);
    r.moving = {moving[0], moving[1], moving[4]};
    r.bare = Cpu{moving[2], moving[3], moving[4]};
  }
  if (!bare.finish()) r.bare.reset();
  if (const char* keep = std::getenv("PT_BENCH_KEEP_LOGS")) {
    std::error_code ec;
    const std::string tag = std::string(keep) + "/glass-" + std::to_string(delay_ms);
    std::filesystem::copy_file(site.box().log_file(), tag + "-server.log",
                               std::filesystem::copy_options::overwrite_existing, ec);
    std::ofstream(tag + "-viewer.log") << v->log_text();
  }
  v->send({{"cmd", "close"}});
  (void)v->wait(10s);
  r.ran = true;
  return r;
}

// The viewer window on a display of this side beside the page's bare drawing loop
// on another, both over the same full-screen motion in the same seconds.
struct WindowCase {
  bool ran = false;
  std::string error, path;
  double window = 0, bare = 0;  // % of a core, each process with its children
  double drawn_fps = 0;
  bool av1 = false;
};

// The middle of `display`'s screen near `c`, as a person would see it.
bool middle_near(Display* dpy, int w, int h, const Rgb& c) {
  XImage* im = XGetImage(dpy, DefaultRootWindow(dpy), w / 2 - 2, h / 2 - 2, 5, 5, AllPlanes, ZPixmap);
  if (!im) return false;
  bool all = true;
  for (int y = 0; y < 5 && all; ++y) {
    for (int x = 0; x < 5 && all; ++x) {
      const unsigned long px = XGetPixel(im, x, y);
      const int rgb[3] = {int(px >> 16 & 255), int(px >> 8 & 255), int(px & 255)};
      for (size_t k = 0; k < 3 && all; ++k) all = std::abs(rgb[k] - c[k]) <= kTolerance;
    }
  }
  XDestroyImage(im);
  return all;
}

WindowCase run_window_case(const std::string& display, Painter& paint, std::chrono::seconds cpu_span) {
  constexpr int kLocalW = 1280, kLocalH = 800;  // the window's own size fills it
  constexpr Rgb kShown = {224, 64, 192};
  WindowCase r;
  const std::string local_mode = std::to_string(kLocalW) + "x" + std::to_string(kLocalH) + "x24";
  test_support::Xvfb local({local_mode}, {"-br"}), page({local_mode}, {"-br"});
  Display* local_dpy = local.ok() ? XOpenDisplay(local.display().c_str()) : nullptr;
  if (!local_dpy || !page.ok()) {
    r.error = "no Xvfb for the windows";
    if (local_dpy) XCloseDisplay(local_dpy);
    return r;
  }
  test::NatSite site;
  test::NatSite::Options o;
  o.display = display;
  if (const char* codec = std::getenv("PT_BENCH_CODEC"); codec && std::string_view(codec) == "vp9")
    o.options["av1-test"] = "N";
  paint.fill(0, 0, kWidth, kHeight, kShown);
  site.start(o, kPassword);
  if (failed_so_far()) {
    r.error = "the controlled side did not register";
    XCloseDisplay(local_dpy);
    return r;
  }
  test::Viewer::Setup setup = site.viewer_setup();
  setup.window = true;
  for (const char* e : bench_window::kEnv) setup.env.emplace_back(e);
  setup.env.push_back("DISPLAY=" + local.display());
  auto v = std::make_unique<test::Viewer>(test::NatSite::kDeviceId, kPassword, setup);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    shown = middle_near(local_dpy, kLocalW, kLocalH, kShown);
    if (!shown) drain(*v, std::chrono::steady_clock::now() + 5ms);
  }
  XCloseDisplay(local_dpy);
  if (!shown) {
    r.error = "no remote picture on the window in 30 s: " + v->log_text().substr(0, 2000);
  } else {
    for (const char* road : {"UDP", "TCP", "Relay"}) {
      if (test::NatSite::logged_path(*v, road)) r.path = road;
    }
    // Past the frame rate's start-up ramp, as the headless cases' CPU.
    drain(*v, std::chrono::steady_clock::now() + kRampSpan);
    const std::string server_log = site.box().log_text();
    r.av1 = session_av1(server_log);
    // Its page's start (about half a second) before the measured seconds.
    constexpr auto kPageStart = 2s;
    BareLoops bare(display, kPageStart + cpu_span + 2s, codec_threads(server_log), codec_threads(v->log_text()), r.av1,
                   page.display());
    drain(*v, std::chrono::steady_clock::now() + kPageStart);
    if (bare.started()) {
      const auto moving =
          measure_cpu_of({v->pid(), bare.decode()}, cpu_span, &paint, [&](auto until) { drain(*v, until); });
      r.window = moving[0];
      r.bare = moving[1];
      r.drawn_fps = moving[2];
    }
    r.ran = bare.finish();
    if (!r.ran) r.error = "the bare loops failed";
  }
  ::kill(v->pid(), SIGTERM);
  (void)v->wait(10s);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--bare-encode") {
    // The session's initial quality, at its rate.
    return glass_bare::run_encode(argv[2], std::atoi(argv[3]), 30, 0.67f, std::atoi(argv[4]),
                                  std::string_view(argv[5]) == "av1");
  }
  if (argc == 4 && std::string_view(argv[1]) == "--bare-decode")
    return glass_bare::run_decode(std::atoi(argv[2]), std::string_view(argv[3]) == "av1");
  if (argc == 4 && std::string_view(argv[1]) == "--bare-draw")
    return glass_bare::run_draw(std::atoi(argv[2]), std::string_view(argv[3]) == "av1");
  bool short_run = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark")) short_run = true;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::geteuid() != 0) {
    std::printf("bench_glass: skipped, needs root for the network namespaces\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  test_support::Xvfb xvfb({"1920x1080x24"}, {"-br"});
  if (!xvfb.ok()) {
    std::printf("bench_glass: skipped, no Xvfb\n");
    return 0;
  }
  Painter paint(xvfb.display());
  if (!paint.ok()) {
    std::fprintf(stderr, "bench_glass: cannot draw on %s\n", xvfb.display().c_str());
    return 1;
  }
  const int changes = short_run ? 20 : 200;
  const auto cpu_span = short_run ? 4s : 10s;
  std::printf("bench_glass: %d changes of a %dx%d rectangle on a %dx%d screen per case, CPU over %llds each\n", changes,
              kRectW, kRectH, kWidth, kHeight, static_cast<long long>(cpu_span.count()));

  std::vector<int> delays = {0};
  if constexpr (kHasDelay<test_support::NatOptions>) {
    delays.push_back(20);
  } else {
    std::printf("bench_glass: the 20 ms case is skipped: the NAT topology has no delaying link\n");
  }
  std::vector<CaseResult> results;
  for (int d : delays) results.push_back(run_case(xvfb.display(), paint, d, changes, cpu_span));
  const WindowCase window = run_window_case(xvfb.display(), paint, cpu_span);

  bool all_ok = true;
  std::printf("\n%-9s %-6s %4s %9s %9s %9s %9s %9s %7s %s\n", "delay", "road", "fps", "rtt ms", "p50 ms", "p99 ms",
              "goal ms", "p99/goal", "missed", "cpu % of a core: server still/moving, viewer still/moving");
  for (const auto& r : results) {
    if (!r.ran) {
      all_ok = false;
      std::printf("%3d ms    failed: %s\n", r.delay_ms, r.error.c_str());
      continue;
    }
    const double p50 = percentile(r.latencies, 50), p99 = percentile(r.latencies, 99);
    const double rtt = r.link ? r.link->rtt : NAN;
    const double goal = 1000.0 / r.fps + rtt + 20.0;
    const bool holds = r.missed == 0 && p99 <= goal;
    all_ok = all_ok && !r.latencies.empty();
    std::printf("%3d ms    %-6s %4d %9.2f %9.1f %9.1f %9.1f %9.2f %4d/%-3zu %6.1f / %6.1f, %6.1f / %6.1f  goal %s\n",
                r.delay_ms, r.path.c_str(), r.fps, rtt, p50, p99, goal, p99 / goal, r.missed,
                r.latencies.size() + static_cast<size_t>(r.missed), r.still.server, r.moving.server, r.still.viewer,
                r.moving.viewer, holds ? "holds" : "MISSED");
  }
  std::printf("goal = one frame interval at the session's rate + the measured round trip + 20 ms\n");
  for (const auto& r : results) {
    if (!r.ran) continue;
    if (!r.bare) {
      all_ok = false;
      std::printf("%3d ms bare loops: failed\n", r.delay_ms);
      continue;
    }
    const double server = r.moving.server / r.bare->server, viewer = r.moving.viewer / r.bare->viewer;
    std::printf(
        "%3d ms moving, beside the bare loops in the same seconds (%s): capture+convert+encode %.1f %%, decode+tile "
        "%.1f %%; server %.2f x, viewer %.2f x (goal 1.20 each: %s)\n",
        r.delay_ms, r.bare_av1 ? "AV1" : "VP9", r.bare->server, r.bare->viewer, server, viewer,
        server <= 1.2 && viewer <= 1.2 ? "holds" : "MISSED");
  }
  for (const auto& r : results) {
    if (r.link) {
      std::printf("%3d ms link: one way A->B %.2f ms, B->A %.2f ms (the picture travels B->A)\n", r.delay_ms,
                  r.link->a_to_b, r.link->b_to_a);
    }
    if (r.ran) std::printf("%3d ms motion: %.1f full-screen pictures a second drawn\n", r.delay_ms, r.moving.drawn_fps);
    if (!r.ramp.empty()) {
      std::printf("%3d ms start-up ramp (first %llds, apart): %zu changes, p50 %.1f ms, max %.1f ms\n", r.delay_ms,
                  static_cast<long long>(kRampSpan.count()), r.ramp.size(), percentile(r.ramp, 50),
                  percentile(r.ramp, 100));
      // The same changes counted whole, as the figures were taken before the ramp was set apart.
      std::vector<double> whole = r.latencies;
      whole.insert(whole.end(), r.ramp.begin(), r.ramp.end());
      const double goal = 1000.0 / r.fps + (r.link ? r.link->rtt : NAN) + 20.0;
      std::printf("%3d ms with the ramp counted: %zu changes, p50 %.1f ms, p99 %.1f ms, p99/goal %.2f\n", r.delay_ms,
                  whole.size(), percentile(whole, 50), percentile(whole, 99), percentile(whole, 99) / goal);
    }
  }
  if (!window.ran) {
    all_ok = false;
    std::printf("window: failed: %s\n", window.error.c_str());
  } else {
    const double ratio = window.window / window.bare;
    std::printf(
        "window (%s, %s) moving, %.1f full-screen pictures a second drawn: the viewer window and its WebKit processes "
        "%.1f %%, beside the page's bare drawing loop (decode + tile + the painter page, in the same seconds) %.1f %%: "
        "%.2f x (goal 1.20: %s)\n",
        window.path.c_str(), window.av1 ? "AV1" : "VP9", window.drawn_fps, window.window, window.bare, ratio,
        ratio <= 1.2 ? "holds" : "MISSED");
  }
  return all_ok ? 0 : 1;
}
