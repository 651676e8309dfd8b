// The whiteboard overlay on a private Xvfb without a compositor: a full 1920×1080
// frame (clear, marks, arrows, labels, MIT-SHM put and the bounding shape) beside a
// bare MIT-SHM put of the same size to a window of the same visual; the overlay
// process at 3840×1080 left idle: its CPU share and resident memory.

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "fixture_process.h"
#include "run_program.h"
#include "whiteboard/linux/font.h"
#include "whiteboard/linux/process.h"
#include "whiteboard/linux/x11_loop.h"
#include "xvfb.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on

namespace {

using namespace whiteboard::linux;
using namespace std::chrono_literals;

constexpr uint32_t kWidth = 1920, kHeight = 1080;

// Seconds per bare put of a width × height ARGB image to a 32-bit window, with the
// round trip that makes sure the server has copied it.
double bare_shm_put_seconds(const std::string& display, int rounds) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return 0;
  XVisualInfo vi{};
  XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &vi);
  XSetWindowAttributes swa{};
  swa.colormap = XCreateColormap(dpy, DefaultRootWindow(dpy), vi.visual, AllocNone);
  swa.override_redirect = True;
  ::Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, kWidth, kHeight, 0, 32, InputOutput, vi.visual,
                             CWColormap | CWBorderPixel | CWOverrideRedirect, &swa);
  XMapWindow(dpy, w);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(dpy, vi.visual, 32, ZPixmap, nullptr, &shm, kWidth, kHeight);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * kHeight, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(dpy, &shm);
  XSync(dpy, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    XShmPutImage(dpy, w, gc, img, 0, 0, 0, 0, kWidth, kHeight, False);
    XSync(dpy, False);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
  XShmDetach(dpy, &shm);
  XSync(dpy, False);
  shmdt(shm.shmaddr);
  img->data = nullptr;
  XDestroyImage(img);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return seconds;
}

struct Overlay {
  std::unique_ptr<X11Loop> loop;
  WhiteboardApp app;

  explicit Overlay(const std::string& display) {
    ::setenv("DISPLAY", display.c_str(), 1);
    auto opened = X11Loop::open();
    if (!opened) return;
    loop = std::move(*opened);
    app.context = std::move(*loop->make_context());
    if (auto font = load_font()) app.font = std::move(*font);
    app.displays = [] { return wyq_common::Result<std::vector<DisplayRect>>({{0, 0, kWidth, kHeight}}); };
  }
};

// Four peers with labels and eight fading marks: a busy frame.
void populate(OverlayWindow& w, MonoTime now) {
  for (int i = 0; i < 4; ++i) {
    w.cursors[std::to_string(i) + "-cursor"] =
        whiteboard::Cursor{300.f + 350 * i, 200.f + 150 * i, 0xFF2080F0u + i, 0, "peer number " + std::to_string(i)};
  }
  for (int i = 0; i < 8; ++i) w.clicks.push_back({now - std::chrono::milliseconds(50 * i), 200.f + 180 * i, 700});
}

void BM_FullFrame(benchmark::State& state) {
  test_support::Xvfb xvfb({"1920x1080x24"});
  if (!xvfb.ok()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  Overlay o(xvfb.display());
  if (!o.loop) {
    state.SkipWithError("no X connection");
    return;
  }
  auto window = o.loop->create_window(overlay_attributes({0, 0, kWidth, kHeight}));
  if (!window) {
    state.SkipWithError(window.error().what().c_str());
    return;
  }
  OverlayWindow w;
  w.window = *window;
  w.surface = std::move(*o.app.context->make_surface(w.window));
  const MonoTime now = std::chrono::steady_clock::now();
  std::chrono::duration<double> spent{0};
  for (auto _ : state) {
    state.PauseTiming();
    w.clicks.clear();
    populate(w, now);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto drawn = redraw(w, o.app.font.get(), now);
    spent += std::chrono::steady_clock::now() - start;
    if (!drawn) state.SkipWithError(drawn.error().what().c_str());
  }
  // Per frame against the bare put measured in the same run: "ratio" is frame / put.
  const double bare = bare_shm_put_seconds(xvfb.display(), 60);
  state.counters["bare_put_ms"] = bare * 1e3;
  const double frame = spent.count() / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["frame_ms"] = frame * 1e3;
  state.counters["ratio"] = bare > 0 ? frame / bare : 0;
}
BENCHMARK(BM_FullFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The bare reference alone, as its own row beside the frame.
void BM_BareShmPut(benchmark::State& state) {
  test_support::Xvfb xvfb({"1920x1080x24"});
  if (!xvfb.ok()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  for (auto _ : state) {
    state.SetIterationTime(bare_shm_put_seconds(xvfb.display(), 20));
  }
}
BENCHMARK(BM_BareShmPut)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The overlay process itself at 3840×1080, idle: its resident memory and CPU.
void BM_OverlayProcessMemory(benchmark::State& state) {
  test_support::Xvfb xvfb({"3840x1080x24"});
  if (!xvfb.ok()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  for (auto _ : state) {
    const std::string app = "PtWbBench" + std::to_string(::getpid());
    test::FixtureProcess overlay({PT_OVERLAY_RUNNER, app},
                                 {"DISPLAY=" + xvfb.display(), "HOME=/tmp", "TARNOVEL_FORCED_DISPLAY_SERVER=x11"});
    for (int i = 0; i < 500; ++i) {
      if (!test::run({"/usr/bin/xwininfo", "-display", xvfb.display(), "-name", "Tarnovel whiteboard"}).out.empty()) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    auto ticks = [&] {
      std::ifstream in("/proc/" + std::to_string(overlay.pid()) + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
      }
      return utime + stime;
    };
    // Past its first frame the overlay has nothing to do until an event comes.
    std::this_thread::sleep_for(500ms);
    const long before = ticks();
    std::this_thread::sleep_for(4s);
    const long after = ticks();
    std::ifstream status("/proc/" + std::to_string(overlay.pid()) + "/status");
    long rss_kb = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) rss_kb = std::stol(line.substr(6));
    }
    state.SetIterationTime(4);
    state.counters["rss_mb"] = rss_kb / 1024.0;
    state.counters["idle_cpu_percent"] = 100.0 * static_cast<double>(after - before) / sysconf(_SC_CLK_TCK) / 4;
    ::kill(overlay.pid(), SIGTERM);
  }
}
BENCHMARK(BM_OverlayProcessMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
