// The desktop shell from a cold start, beside the same shell with a blank page,
// in the same run on a private Xvfb and session bus. Every start is a fresh
// process: this program runs itself as the child ("--child real|blank"), which
// makes the webview application and the "main" window as the application does
// and reports over a pipe when the identity is shown. The real child then calls
// `tn_info` 200 times in a row from the page while a 10 ms timer on the main
// loop records its worst lateness. The parent adds up the PSS of the child and
// of its WebKit processes. Goals: start excess over the blank shell <= 350 ms
// and the real start <= 800 ms; `tn_info` p99 <= 5 ms; loop lateness <= 16 ms;
// PSS <= 350 MB; the idle window (shown, the page's own polling running, and then
// hidden), also while it shows "Online", below 1 % of a core each, beside the blank
// page's. The start to the ID shown is also held to what a person should wait:
// <= 500 ms. A missed goal is printed, never a failure: CI keeps no figures.
//
// In the same run, a third child ("--child paint") opens a page of its own with
// the viewer's tile painter and times the binary channel: a 16 KB tile from send
// to the page's callback <= 0.1 ms; the 510 tiles of a 1920x1080 frame (8.36 MB)
// in one batch <= 10 ms; the frame sent and drawn (first send to the painter's
// put, with the answer back) <= 25 ms; one tile on screen <= 2 ms. The page's own
// drawing is timed beside the same page in headless Chromium, the reference.
//
// Threads: the parent is single-threaded; the child runs everything on the GTK
// main loop (the framework's workers run no bench code).

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include "bench_blank_assets/assets.h"
#include "bench_painter_assets/assets.h"
#include "pellam_assets/assets.h"
#include "shell_bench_handler.h"
#include "webview/webview.h"
#include "xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kReportFd = 3;
constexpr int kControlFd = 4;
constexpr int kInfoRounds = 200;
constexpr auto kChildDeadline = std::chrono::seconds(30);
// The idle window is sampled for 5 s (the page polls tn_info every second) once the
// page's start is over (its first update check runs 5 s after it starts), and again
// 2 s after it is hidden.
constexpr useconds_t kStartSettleUs = 6'000'000;
constexpr useconds_t kIdleSettleUs = 2'000'000;
constexpr useconds_t kIdleSampleUs = 5'000'000;

// CI's run (PT_BENCH_SMOKE=1) keeps no figures, only that every road runs: the idle
// windows are sampled briefly and the disk is not warmed first.
bool smoke_run() {
  static const bool smoke = [] {
    const char* v = std::getenv("PT_BENCH_SMOKE");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return smoke;
}
useconds_t idle_us(useconds_t us) { return smoke_run() ? us / 10 : us; }

int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t real_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// As the page groups it: four or more digits in threes from the right.
std::string grouped_id(const std::string& id) {
  if (id.size() < 4 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return id;
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i > 0 && (id.size() - i) % 3 == 0) out += ' ';
    out += id[i];
  }
  return out;
}

// ---- the child -------------------------------------------------------------

// Waits for the expected text in the document, reports once a frame later, then
// (real page) times the invokes. Runs in the page beside the bridge.
const char* const kProbeScript = R"JS((() => {
  const expect = __EXPECT__;
  const rounds = __ROUNDS__;
  let done = false;
  const report = (what, data) => window.__webview.invoke('bench_report', Object.assign({ what }, data));
  // The page's clock is coarse (1 ms here): the shell times the gaps between the
  // calls' arrivals, each one whole round trip, so one call more than the rounds.
  async function timeInfo() {
    for (let i = 0; i <= rounds; i++) await window.__webview.invoke('tn_info', { bench: i });
    await report('info', {});
  }
  let rendered = 0;
  function check() {
    if (!rendered && document.getElementById('root')?.firstChild) rendered = performance.now();
    if (done || !document.body || !document.body.textContent.includes(expect)) return;
    done = true;
    observer.disconnect();
    const text = performance.now();
    requestAnimationFrame(() => {
      const nav = performance.getEntriesByType('navigation')[0] || {};
      report('shown', {
        origin: performance.timeOrigin,
        response_end: nav.responseEnd || 0,
        dcl: nav.domContentLoadedEventEnd || 0,
        render: rendered,
        text,
        frame: performance.now(),
      }).then(() => (rounds > 0 ? timeInfo() : null));
    });
  }
  const observer = new MutationObserver(check);
  observer.observe(document, { childList: true, subtree: true, characterData: true });
  document.addEventListener('DOMContentLoaded', check);
})();)JS";

struct Child {
  bool real = false;
  // The real page told that the device is online: the look the idle window has most.
  bool online = false;
  std::shared_ptr<webview::Window> window;
  int64_t t0 = 0;
  int64_t realtime_offset = 0;  // CLOCK_REALTIME - CLOCK_MONOTONIC
  std::map<std::string, double> at_ms;
  std::shared_ptr<webview::App> app;
  guint probe = 0;
  int64_t probe_last = 0;
  int64_t late_max_us = 0;
  // Arrivals of the page's timed tn_info calls (its own polling is left out).
  bool timing = false;
  std::vector<int64_t> arrivals;

  double since_exec(int64_t mono) const { return double(mono - t0) / 1e6; }
  void mark(const std::string& stage) {
    if (!at_ms.contains(stage)) at_ms[stage] = since_exec(mono_ns());
  }
  void send(const json& line) {
    const std::string text = line.dump() + "\n";
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(kReportFd, text.data() + off, text.size() - off);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      off += size_t(n);
    }
  }
};

gboolean probe_tick(gpointer data) {
  auto* c = static_cast<Child*>(data);
  const int64_t now = g_get_monotonic_time();
  if (c->probe_last) c->late_max_us = std::max(c->late_max_us, now - c->probe_last - 10'000);
  c->probe_last = now;
  return G_SOURCE_CONTINUE;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

double median_of(const std::vector<double>& v) { return percentile(v, 0.5); }

void on_report(Child& c, const webview::CallPtr& call) {
  const json& a = call->args();
  const std::string what = a.value("what", "");
  if (what == "shown") {
    c.mark("shown");
    const auto page_ms = [&](const char* key) {
      const double origin_ms = a.value("origin", 0.0);
      const double rel = a.value(key, 0.0);
      const double mono = (origin_ms + rel) * 1e6 - double(c.realtime_offset);
      return (mono - double(c.t0)) / 1e6;
    };
    c.at_ms["nav"] = page_ms("");
    c.at_ms["response"] = page_ms("response_end");
    c.at_ms["dcl"] = page_ms("dcl");
    if (a.value("render", 0.0) > 0) c.at_ms["render"] = page_ms("render");
    c.at_ms["text"] = page_ms("text");
    c.at_ms["frame"] = page_ms("frame");
    c.send({{"what", "shown"}, {"at", c.at_ms}});
    call->resolve(nullptr);
    // Only a child that times its invokes reports their end; another's 10 ms probe
    // would run on through the idle measurement.
    if (c.real && !c.online) {
      c.probe = g_timeout_add(10, probe_tick, &c);
      c.timing = true;
    }
    return;
  }
  if (what == "info") {
    c.timing = false;
    std::vector<double> times;
    for (size_t i = 1; i < c.arrivals.size(); ++i) times.push_back(double(c.arrivals[i] - c.arrivals[i - 1]) / 1e3);
    if (c.probe) g_source_remove(c.probe);
    c.probe = 0;
    c.send({{"what", "info"},
            {"p50", percentile(times, 0.5)},
            {"p99", percentile(times, 0.99)},
            {"n", times.size()},
            {"late_max_ms", double(c.late_max_us) / 1e3}});
    call->resolve(nullptr);
    return;
  }
  call->reject("unknown report");
}

// A call whose object answer gets a status of 1 ("Online").
class OnlineAnswer : public webview::Call {
 public:
  explicit OnlineAnswer(webview::CallPtr inner) : inner_(std::move(inner)) {}
  const std::string& name() const override { return inner_->name(); }
  const webview::Json& args() const override { return inner_->args(); }
  const std::string& window() const override { return inner_->window(); }
  void resolve(webview::Json value) override {
    if (value.is_object()) value["status"] = 1;
    inner_->resolve(std::move(value));
  }
  void reject(std::string error) override { inner_->reject(std::move(error)); }

 private:
  webview::CallPtr inner_;
};

// Marks the application's own answers on the way to its real handler.
bool application_command(Child& c, webview::CallPtr call) {
  if (c.online && call->name() == "tn_info") call = std::make_shared<OnlineAnswer>(std::move(call));
  if (call->name() == "tn_brand") c.mark("brand");
  if (call->name() == "tn_info") {
    c.mark("info");
    if (c.timing && call->args().is_object() && call->args().contains("bench"))
      c.arrivals.push_back(g_get_monotonic_time());
  }
  return bench_shell::invoke_application(*c.app, call);
}

std::string js_string(const std::string& s) { return json(s).dump(); }

int child_main(const std::string& mode, int64_t t0, const std::string& expect) {
  Child c;
  c.t0 = t0;
  c.real = mode == "real" || mode == "online";
  c.online = mode == "online";
  c.realtime_offset = real_ns() - mono_ns();
  // The pipes stay out of the WebKit processes.
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kControlFd, F_SETFD, FD_CLOEXEC);
  c.mark("main");

  std::string probe = kProbeScript;
  probe.replace(probe.find("__EXPECT__"), 10, js_string(expect));
  probe.replace(probe.find("__ROUNDS__"), 10, std::to_string(c.real && !c.online ? kInfoRounds : 0));

  webview::AppOptions options;
  options.identifier = "it.pellamtarnovel.bench";
  options.assets = c.real ? pellam_assets::embedded() : bench_blank_assets::embedded();
  options.dmabuf_renderer = false;  // as the desktop application starts its windows
  options.grants.commands = {{"event.listen", {"main"}}, {"event.unlisten", {"main"}}};
  options.extra_scripts.push_back(std::move(probe));
  options.on_command = [&c](const webview::CallPtr& call) {
    if (call->name() == "bench_report") {
      on_report(c, call);
      return true;
    }
    return application_command(c, call);
  };
  auto app = webview::gtk::create_app(std::move(options));
  if (!app) {
    std::fprintf(stderr, "bench_shell child: %s\n", app.error().what().c_str());
    return 1;
  }
  c.app = *app;
  c.mark("gtk");
  // The parent writes "h" to hide the window, as its close does, and closes the
  // control pipe when it has measured.
  g_unix_fd_add(
      kControlFd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](int fd, GIOCondition, gpointer data) -> gboolean {
        auto* child = static_cast<Child*>(data);
        char byte = 0;
        if (::read(fd, &byte, 1) == 1 && byte == 'h') {
          if (child->window) child->window->hide();
          return G_SOURCE_CONTINUE;
        }
        child->app->exit(0);
        return G_SOURCE_REMOVE;
      },
      &c);
  webview::WindowOptions window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Pellam-Tarnovel";
  window.width = 780;
  window.height = 560;
  auto w = c.app->create_window(window);
  if (!w) {
    std::fprintf(stderr, "bench_shell child: %s\n", w.error().what().c_str());
    return 1;
  }
  c.window = *w;
  c.mark("window");
  const int status = c.app->run();
  c.app.reset();
  return status;
}

// ---- the painter child -----------------------------------------------------

constexpr int kTileRounds = 200;
constexpr int kFrameRounds = 20;
constexpr int kDrawRounds = 20;
constexpr int kFrameW = 1920;
constexpr int kFrameH = 1080;

std::vector<uint8_t> make_tile(int x, int y, int w, int h, uint8_t seed) {
  std::vector<uint8_t> out(12 + size_t(w) * size_t(h) * 4);
  const uint16_t head[6] = {uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h), kFrameW, kFrameH};
  for (int i = 0; i < 6; ++i) {
    out[size_t(i) * 2] = uint8_t(head[i] & 0xff);
    out[size_t(i) * 2 + 1] = uint8_t(head[i] >> 8);
  }
  for (size_t i = 12; i < out.size(); i += 4) {
    out[i] = uint8_t(x + seed);
    out[i + 1] = uint8_t(y + i);
    out[i + 2] = seed;
    out[i + 3] = 255;
  }
  return out;
}

std::vector<std::vector<uint8_t>> make_frame(uint8_t seed) {
  std::vector<std::vector<uint8_t>> tiles;
  for (int y = 0; y < kFrameH; y += 64)
    for (int x = 0; x < kFrameW; x += 64) tiles.push_back(make_tile(x, y, 64, std::min(64, kFrameH - y), seed));
  return tiles;
}

// Steps through the rounds on the main loop: each send waits for the answer of the last.
struct Painter {
  Child c;
  std::shared_ptr<webview::Channel> sink, paint;
  std::vector<std::vector<uint8_t>> frames[2], batch;
  std::vector<uint8_t> one[2];
  size_t frame_bytes = 0;
  enum class Phase { Tile, Frame, Ping, Draw, One, Page, Done } phase = Phase::Tile;
  int round = 0;
  int64_t sent = 0;
  std::vector<double> tile_us, frame_ms, ping_ms, draw_ms, draw_in_page_ms, one_ms, one_in_page_ms;

  void next() {
    switch (phase) {
      case Phase::Tile:
        sent = mono_ns();
        sink->send_bytes(one[round & 1]);
        break;
      case Phase::Frame:
        sent = mono_ns();
        for (const auto& t : batch) sink->send_bytes(t);
        break;
      case Phase::Ping:
      case Phase::Draw:
      case Phase::One:
        // From a quiet page, as after a pause of the remote screen.
        g_timeout_add(
            50,
            +[](gpointer data) -> gboolean {
              auto* p = static_cast<Painter*>(data);
              p->sent = mono_ns();
              if (p->phase == Phase::Ping) {
                p->paint->send(json{{"ev", "ping"}});
              } else if (p->phase == Phase::One) {
                p->paint->send_bytes(p->one[p->round & 1]);
              } else {
                for (const auto& t : p->frames[p->round & 1]) p->paint->send_bytes(t);
              }
              return G_SOURCE_REMOVE;
            },
            this);
        break;
      case Phase::Page: paint->send(json{{"ev", "page"}, {"rounds", kDrawRounds}}); break;
      case Phase::Done: break;
    }
  }
  void advance(Phase after, int rounds) {
    if (++round < rounds) return next();
    round = 0;
    phase = after;
    next();
  }
  void delivered(int64_t at) {
    if (phase == Phase::Tile) {
      tile_us.push_back(double(at - sent) / 1e3);
      advance(Phase::Frame, kTileRounds);
    } else if (phase == Phase::Frame) {
      frame_ms.push_back(double(at - sent) / 1e6);
      advance(Phase::Ping, kFrameRounds);
    }
  }
  void drawn(const json& a) {
    const double ms = double(mono_ns() - sent) / 1e6;
    if (phase == Phase::Ping && a.value("ping", false)) {
      ping_ms.push_back(ms);
      advance(Phase::Draw, kFrameRounds);
    } else if (phase == Phase::Draw && a.value("width", 0) == kFrameW && a.value("height", 0) == kFrameH) {
      draw_ms.push_back(ms);
      draw_in_page_ms.push_back(a.value("in_page_ms", 0.0));
      advance(Phase::One, kFrameRounds);
    } else if (phase == Phase::One) {
      one_ms.push_back(ms);
      one_in_page_ms.push_back(a.value("in_page_ms", 0.0));
      advance(Phase::Page, kFrameRounds);
    }
  }
};

int painter_main(int64_t t0) {
  Painter p;
  p.c.t0 = t0;
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kControlFd, F_SETFD, FD_CLOEXEC);
  p.frames[0] = make_frame(1);
  p.frames[1] = make_frame(2);
  // The batch figure is for 510 whole 64x64 tiles (8.36 MB), as a frame's worst case.
  for (int i = 0; i < 510; ++i) p.batch.push_back(make_tile((i % 30) * 64, (i / 30) * 64, 64, 64, uint8_t(i)));
  for (const auto& t : p.batch) p.frame_bytes += t.size();
  p.one[0] = make_tile(640, 320, 64, 64, 3);
  p.one[1] = make_tile(640, 320, 64, 64, 4);

  webview::AppOptions options;
  options.identifier = "it.pellamtarnovel.bench";
  options.assets = bench_painter_assets::embedded();
  options.on_batch_delivered = [&p](int64_t at) { p.delivered(at); };
  options.on_command = [&p](const webview::CallPtr& call) {
    const std::string& name = call->name();
    if (name == "bench_channels") {
      p.sink = webview::channel_arg(call, "sink");
      p.paint = p.sink ? webview::channel_arg(call, "paint") : nullptr;
      if (!p.paint) return true;
      call->resolve(nullptr);
      p.paint->send(json{{"ev", "display"}, {"width", kFrameW}, {"height", kFrameH}});
      p.next();
    } else if (name == "bench_drawn") {
      call->resolve(nullptr);
      p.drawn(call->args());
    } else if (name == "bench_page") {
      call->resolve(nullptr);
      p.phase = Painter::Phase::Done;
      const json& a = call->args();
      p.c.send({{"what", "painter"},
                {"tile_us", median_of(p.tile_us)},
                {"tile_p99_us", percentile(p.tile_us, 0.99)},
                {"tile_min_us", percentile(p.tile_us, 0)},
                {"frame_ms", median_of(p.frame_ms)},
                {"frame_mb", double(p.frame_bytes) / 1e6},
                {"draw_ms", median_of(p.draw_ms)},
                {"draw_in_page_ms", median_of(p.draw_in_page_ms)},
                {"one_ms", median_of(p.one_ms)},
                {"one_in_page_ms", median_of(p.one_in_page_ms)},
                {"ping_ms", median_of(p.ping_ms)},
                {"page", a}});
    } else {
      return false;
    }
    return true;
  };
  auto app = webview::gtk::create_app(std::move(options));
  if (!app) {
    std::fprintf(stderr, "bench_shell child: %s\n", app.error().what().c_str());
    return 1;
  }
  p.c.app = *app;
  g_unix_fd_add(
      kControlFd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](int, GIOCondition, gpointer data) -> gboolean {
        static_cast<Child*>(data)->app->exit(0);
        return G_SOURCE_REMOVE;
      },
      &p.c);
  webview::WindowOptions window;
  window.label = "viewer";
  window.url = "index.html";
  window.title = "painter";
  window.width = kFrameW;
  window.height = kFrameH;
  if (auto w = p.c.app->create_window(window); !w) {
    std::fprintf(stderr, "bench_shell child: %s\n", w.error().what().c_str());
    return 1;
  }
  const int status = p.c.app->run();
  p.c.app.reset();
  return status;
}

// ---- the parent ------------------------------------------------------------

// A private session bus for the children (GLib and WebKit look for one).
class SessionBus {
 public:
  SessionBus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const char* argv[] = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char ch = 0;
      if (::read(out[0], &ch, 1) != 1) break;
      if (ch == '\n') {
        address_ = line;
        break;
      }
      line += ch;
    }
    ::close(out[0]);
  }
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The display, the bus and the temporary home every child shares.
struct Desktop {
  test_support::Xvfb xvfb{{"1280x800x24"}};
  fs::path root;
  std::optional<SessionBus> bus;
  std::string expect;
  std::string error;

  Desktop() {
    if (!xvfb.ok()) {
      error = "Xvfb did not start";
      return;
    }
    std::string tmpl = (fs::temp_directory_path() / "pt-bench-shell-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error = "no temporary folder";
      return;
    }
    root = tmpl;
    for (const char* d : {"home", "config", "cache", "data", "runtime", "tmp"}) fs::create_directories(root / d);
    ::chmod((root / "runtime").c_str(), 0700);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    bus.emplace();
    if (bus->address().empty()) {
      error = "no session bus";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    // The store under the temporary home makes the ID the children read.
    expect = grouped_id(bench_shell::prepare_store());
    if (expect.empty()) error = "no device ID in the local store";
  }
  ~Desktop() {
    bus.reset();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

// A process and every process below it.
std::vector<pid_t> shell_process_tree(pid_t top) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> tree;
  for (const auto& [pid, pp] : parent) {
    bool below = pid == top;
    for (pid_t p = pp; !below && p > 1; p = parent.contains(p) ? parent[p] : 0) below = p == top;
    if (below) tree.push_back(pid);
  }
  return tree;
}

// PSS of a process and every process below it, in MB.
double tree_pss_mb(pid_t top, int* count) {
  double kb = 0;
  *count = 0;
  for (pid_t pid : shell_process_tree(top)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("Pss:")) {
        kb += std::strtod(line.c_str() + 4, nullptr);
        ++*count;
        break;
      }
  }
  return kb / 1024.0;
}

// User and system CPU seconds of a process tree so far (a process that ended meanwhile counts nothing).
double tree_cpu_seconds(pid_t top) {
  double ticks = 0;
  for (pid_t pid : shell_process_tree(top)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) == 2)
      ticks += double(utime + stime);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The share of one core the idle window uses, after it has settled.
double idle_cpu_percent(pid_t top, useconds_t settle_us) {
  ::usleep(settle_us);
  const int64_t t0 = mono_ns();
  const double c0 = tree_cpu_seconds(top);
  ::usleep(idle_us(kIdleSampleUs));
  const double c1 = tree_cpu_seconds(top);
  return 100.0 * (c1 - c0) / (double(mono_ns() - t0) / 1e9);
}

struct Run {
  std::map<std::string, double> at_ms;
  double p50 = 0, p99 = 0, late_max_ms = 0;
  double pss_mb = 0;
  int processes = 0;
  double idle_cpu_pct = 0;
  double hidden_cpu_pct = 0;
};

class ChildProcess {
 public:
  ~ChildProcess() { stop(); }
  bool start(const std::string& mode, const std::string& expect) {
    int report[2], control[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    if (::pipe2(control, O_CLOEXEC) != 0) return false;
    report_ = report[0];
    control_ = control[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, report[1], kReportFd);
    posix_spawn_file_actions_adddup2(&fa, control[0], kControlFd);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const int64_t t0 = mono_ns();
    std::vector<std::string> args = {"/proc/self/exe", "--child", mode, std::to_string(t0), expect};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(report[1]);
    ::close(control[0]);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }
  // The next report line, or nothing by the deadline.
  std::optional<json> next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        json line = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (line.is_object()) return line;
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(report_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, size_t(n));
    }
  }
  pid_t pid() const { return pid_; }
  void hide_window() {
    if (control_ >= 0) (void)!::write(control_, "h", 1);
  }
  // Asks the child to end and reaps it; kills it when it does not.
  void stop() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (pid_ > 0) {
      int st = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(50'000);
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
    pid_ = -1;
    if (report_ >= 0) ::close(report_);
    report_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int control_ = -1;
  std::string buffer_;
};

std::optional<Run> run_child(const std::string& mode, std::string& error) {
  const Desktop& d = desktop();
  ChildProcess child;
  if (!child.start(mode, mode == "blank" ? "ready" : d.expect)) {
    error = "cannot start the " + mode + " child";
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
  Run run;
  auto shown = child.next(deadline);
  if (!shown || shown->value("what", "") != "shown") {
    error = "the " + mode + " child showed nothing in time";
    return std::nullopt;
  }
  run.at_ms = shown->value("at", std::map<std::string, double>{});
  if (mode == "real") {
    auto info = child.next(deadline);
    if (!info || info->value("what", "") != "info" || info->value("n", 0) != kInfoRounds) {
      error = "the real child's tn_info round did not end";
      return std::nullopt;
    }
    run.p50 = info->value("p50", 0.0);
    run.p99 = info->value("p99", 0.0);
    run.late_max_ms = info->value("late_max_ms", 0.0);
  }
  run.pss_mb = tree_pss_mb(child.pid(), &run.processes);
  run.idle_cpu_pct = idle_cpu_percent(child.pid(), idle_us(kStartSettleUs));
  child.hide_window();
  run.hidden_cpu_pct = idle_cpu_percent(child.pid(), idle_us(kIdleSettleUs));
  child.stop();
  return run;
}

// A broken harness fails the run, unlike a missed goal.
bool g_failed = false;

void fail(benchmark::State& state, const std::string& error) {
  g_failed = true;
  state.SkipWithError(error.c_str());
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

void goal_line(const char* what, double value, double goal, const char* unit) {
  std::fprintf(stderr, "bench_shell: %-26s %8.*f %s (goal <= %g %s: %s)\n", what, value < 1 ? 3 : 1, value, unit, goal,
               unit, value <= goal ? "met" : "MISSED");
}

void BM_ShellColdStart(benchmark::State& state) {
  Desktop& d = desktop();
  if (!d.error.empty()) {
    fail(state, d.error);
    return;
  }
  std::string error;
  // One start of each first: the first run of WebKit's processes reads them from disk.
  static bool warmed = smoke_run();
  if (!warmed) {
    warmed = true;
    if (!run_child("blank", error) || !run_child("real", error)) {
      fail(state, error);
      return;
    }
  }
  std::map<std::string, std::vector<double>> s;
  for (auto _ : state) {
    auto blank = run_child("blank", error);
    auto real = blank ? run_child("real", error) : std::nullopt;
    auto online = real ? run_child("online", error) : std::nullopt;
    if (!online) {
      fail(state, error);
      return;
    }
    s["start_blank_ms"].push_back(blank->at_ms["shown"]);
    s["start_real_ms"].push_back(real->at_ms["shown"]);
    s["start_excess_ms"].push_back(real->at_ms["shown"] - blank->at_ms["shown"]);
    s["tn_info_p50_ms"].push_back(real->p50);
    s["tn_info_p99_ms"].push_back(real->p99);
    s["loop_late_max_ms"].push_back(real->late_max_ms);
    s["pss_real_mb"].push_back(real->pss_mb);
    s["pss_blank_mb"].push_back(blank->pss_mb);
    s["idle_cpu_real_pct"].push_back(real->idle_cpu_pct);
    s["idle_cpu_blank_pct"].push_back(blank->idle_cpu_pct);
    s["idle_cpu_online_pct"].push_back(online->idle_cpu_pct);
    s["hidden_cpu_real_pct"].push_back(real->hidden_cpu_pct);
    s["hidden_cpu_online_pct"].push_back(online->hidden_cpu_pct);
    s["hidden_cpu_blank_pct"].push_back(blank->hidden_cpu_pct);
    s["processes"].push_back(real->processes);
    // Where the real start's time goes, from exec.
    for (const char* stage : {"main", "gtk", "window", "nav", "response", "dcl", "brand", "render", "info", "text", "frame"}) {
      if (real->at_ms.contains(stage)) s[std::string("real_at_") + stage + "_ms"].push_back(real->at_ms[stage]);
      if (blank->at_ms.contains(stage)) s[std::string("blank_at_") + stage + "_ms"].push_back(blank->at_ms[stage]);
    }
  }
  std::map<std::string, double> m;
  for (auto& [name, values] : s) {
    m[name] = median(values);
    state.counters[name] = m[name];
  }
  state.counters["start_excess_goal"] = m["start_excess_ms"] / 350;
  state.counters["start_real_goal"] = m["start_real_ms"] / 800;
  state.counters["tn_info_p99_goal"] = m["tn_info_p99_ms"] / 5;
  state.counters["loop_late_goal"] = m["loop_late_max_ms"] / 16;
  state.counters["pss_real_goal"] = m["pss_real_mb"] / 350;
  state.counters["idle_cpu_goal"] = std::max({m["idle_cpu_real_pct"], m["idle_cpu_online_pct"],
                                              m["hidden_cpu_real_pct"], m["hidden_cpu_online_pct"]}) /
                                    1;
  std::fprintf(stderr, "bench_shell: medians of %zu cold starts each\n", s["start_real_ms"].size());
  std::fprintf(stderr, "bench_shell: %-26s %8.1f ms\n", "start, blank page", m["start_blank_ms"]);
  goal_line("start, real page", m["start_real_ms"], 800, "ms");
  // What a person waits for: the program's start to the main window with its ID.
  goal_line("start to the ID shown", m["start_real_ms"], 500, "ms");
  goal_line("start, real over blank", m["start_excess_ms"], 350, "ms");
  goal_line("tn_info p99", m["tn_info_p99_ms"], 5, "ms");
  goal_line("main loop late at most", m["loop_late_max_ms"], 16, "ms");
  goal_line("PSS, real page", m["pss_real_mb"], 350, "MB");
  std::fprintf(stderr, "bench_shell: %-26s %8.1f MB\n", "PSS, blank page", m["pss_blank_mb"]);
  goal_line("idle CPU, real page", m["idle_cpu_real_pct"], 1, "% of a core");
  goal_line("idle CPU, online", m["idle_cpu_online_pct"], 1, "% of a core");
  goal_line("idle CPU, hidden", m["hidden_cpu_real_pct"], 1, "% of a core");
  goal_line("idle CPU, online hidden", m["hidden_cpu_online_pct"], 1, "% of a core");
  std::fprintf(stderr, "bench_shell: %-26s %8.3f %% of a core\n", "idle CPU, blank page", m["idle_cpu_blank_pct"]);
  std::fprintf(stderr, "bench_shell: %-26s %8.3f %% of a core\n", "idle CPU, blank hidden", m["hidden_cpu_blank_pct"]);
}
BENCHMARK(BM_ShellColdStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// Chromium's figures for the same page, or nothing (with the reason) when it cannot run.
std::optional<json> chromium_reference(std::string& why) {
  const std::string cmd = std::string("/usr/bin/python3 ") + PT_BENCH_PAINTER_CHROMIUM + " " + PT_BENCH_PAINTER_PAGE +
                          " " + std::to_string(kDrawRounds) + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) {
    why = "cannot start the Chromium script";
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  json j = json::parse(out, nullptr, false);
  if (!j.is_object() || j.contains("error")) {
    why = j.is_object() ? j.value("error", "") : "no answer from the Chromium script";
    return std::nullopt;
  }
  return j;
}

void BM_ChannelAndPainter(benchmark::State& state) {
  Desktop& d = desktop();
  if (!d.error.empty()) {
    fail(state, d.error);
    return;
  }
  std::map<std::string, std::vector<double>> s;
  for (auto _ : state) {
    ChildProcess child;
    if (!child.start("paint", "-")) {
      fail(state, "cannot start the painter child");
      return;
    }
    auto r = child.next(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    child.stop();
    if (!r || r->value("what", "") != "painter") {
      fail(state, "the painter child did not report in time");
      return;
    }
    for (const char* k : {"tile_us", "tile_p99_us", "tile_min_us", "frame_ms", "frame_mb", "ping_ms", "draw_ms",
                          "draw_in_page_ms", "one_ms", "one_in_page_ms"})
      s[k].push_back(r->value(k, 0.0));
    const json page = r->value("page", json::object());
    for (const char* k : {"frame_ms", "tile_ms", "scheduled_frame_ms", "scheduled_tile_ms"})
      s[std::string("webkit_") + k].push_back(page.value(k, 0.0));
  }
  std::map<std::string, double> m;
  for (auto& [name, values] : s) {
    m[name] = median(values);
    state.counters[name] = m[name];
  }
  std::string why;
  const auto chromium = chromium_reference(why);
  std::fprintf(stderr, "bench_shell: binary channel and tile painter, medians\n");
  goal_line("16 KB tile, send to page", m["tile_us"] / 1e3, 0.1, "ms");
  std::fprintf(stderr, "bench_shell: %-26s %8.3f ms\n", "16 KB tile, p99", m["tile_p99_us"] / 1e3);
  std::fprintf(stderr, "bench_shell: %-26s %8.3f ms\n", "16 KB tile, fastest", m["tile_min_us"] / 1e3);
  char what[64];
  std::snprintf(what, sizeof what, "frame batch, %.2f MB", m["frame_mb"]);
  goal_line(what, m["frame_ms"], 10, "ms");
  goal_line("1080p sent and drawn", m["draw_ms"], 25, "ms");
  std::fprintf(stderr, "bench_shell: %-26s %8.1f ms\n", "  of which in the page", m["draw_in_page_ms"]);
  goal_line("one tile on screen", m["one_ms"], 2, "ms");
  std::fprintf(stderr, "bench_shell: %-26s %8.1f ms\n", "  of which in the page", m["one_in_page_ms"]);
  std::fprintf(stderr, "bench_shell: %-26s %8.2f ms\n", "JSON message and answer", m["ping_ms"]);
  std::fprintf(stderr, "bench_shell: %-26s %10s %10s %8s\n", "page only", "WebKit", "Chromium", "ratio");
  const struct {
    const char* label;
    const char* key;
    bool single;  // one timing a round, not an average of many
  } rows[] = {{"frame painted and put", "frame_ms", false},
              {"tile painted and put", "tile_ms", false},
              {"frame, scheduled put", "scheduled_frame_ms", true},
              {"tile, scheduled put", "scheduled_tile_ms", true}};
  for (const auto& row : rows) {
    const double webkit = m[std::string("webkit_") + row.key];
    if (chromium) {
      const double ref = chromium->value(row.key, 0.0);
      state.counters[std::string("chromium_") + row.key] = ref;
      // The page's clock in WebKit ticks in whole milliseconds: no ratio below one tick.
      if ((!row.single || webkit >= 1) && ref > 0)
        std::fprintf(stderr, "bench_shell: %-26s %7.3f ms %7.3f ms %8.2f\n", row.label, webkit, ref, webkit / ref);
      else
        std::fprintf(stderr, "bench_shell: %-26s %7.3f ms %7.3f ms %8s\n", row.label, webkit, ref, "< tick");
    } else {
      std::fprintf(stderr, "bench_shell: %-26s %7.3f ms %10s\n", row.label, webkit, "-");
    }
  }
  if (!chromium) std::fprintf(stderr, "bench_shell: no Chromium reference: %s\n", why.c_str());
}
BENCHMARK(BM_ChannelAndPainter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    const std::string mode = argv[2];
    if (mode == "paint") return painter_main(std::strtoll(argv[3], nullptr, 10));
    if (mode != "real" && mode != "blank" && mode != "online") return 2;
    return child_main(mode, std::strtoll(argv[3], nullptr, 10), argv[4]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
