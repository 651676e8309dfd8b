// The input simulator on a private Xvfb, each figure beside a reference in the
// same run: key latency (injection to the XI2 raw event) beside bare XTest, the
// key-click rate beside `xdotool key --delay 0`, and the libxdo pointer-move rate
// beside `xdotool mousemove`.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "input_cursor.h"
#include "marlow/key_context.h"
#include "marlow/marlow.h"
#include "xdo_stub/xdo_stub.h"
#include "key_latency.h"
#include "xvfb.h"

// Runs the measurements in turn and prints each rate or latency to standard output, with its
// reference beneath where one could be taken. The goals are only printed next to the figures: a
// missed goal changes neither the control flow nor the exit status. The latency reference is made
// in this process over its own X connection, while the xdotool references are child processes
// timed from spawn to exit. Key figures use a Marlow built on a key context, pointer moves a
// second one built on libxdo, and the cursor bench comes last.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using marlow::Key;
using marlow::Marlow;
using marlow::NamedKey;

// Wall time of a program run, argv only.
double run_seconds(std::vector<std::string> args) {
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn;
  // posix_spawn needs the closing null to find the end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only the child's standard error is discarded; its standard output still mixes with the
  // figures.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  // No PATH search is done here, so args[0] must be a path to the program.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A non-zero exit or death by signal gives -1, like a failed spawn, so callers need only test
  // for a result above zero.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void latency_figures(const std::string& display, Marlow& m) {
  constexpr int kEvents = 4000, kRate = 1000;
  const bench_input::Latency lib = bench_input::measure_key_latency(display, kEvents, kRate, [&](bool press) {
    if (press) {
      (void)m.key_down(NamedKey::Return);
    } else {
      m.key_up(NamedKey::Return);
    }
  });
  Display* bare = XOpenDisplay(display.c_str());
  // Same event count and rate as the run above, so the two differ only in how the key is injected.
  const bench_input::Latency ref = bench_input::measure_key_latency(display, kEvents, kRate, [&](bool press) {
    XTestFakeKeyEvent(bare, 36, press ? True : False, CurrentTime);
    // Xlib buffers requests; without the sync the event could wait in the client and the wait
    // would count as latency.
    XSync(bare, False);
  });
  XCloseDisplay(bare);
  std::printf("key event -> XI2 raw event at %d/s, %d events (goal p99 <= 2 ms)\n", kRate, kEvents);
  std::printf("  Marlow key_down/key_up  p50 %.3f ms  p99 %.3f ms  max %.3f ms  lost %zu\n", lib.p50, lib.p99, lib.max,
              lib.lost);
  std::printf("  bare XTest + XSync      p50 %.3f ms  p99 %.3f ms  max %.3f ms  lost %zu\n", ref.p50, ref.p99, ref.max,
              ref.lost);
  if (ref.p99 > 0) std::printf("  p99 ratio Marlow/bare %.2f\n", lib.p99 / ref.p99);
}

void click_figures(Marlow& m, const std::string& xdotool) {
  constexpr int kClicks = 4000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kClicks; ++i) m.key_click(NamedKey::Return);
  const double lib = kClicks / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("key clicks (goal >= 2000/s)\n  Marlow key_click        %.0f /s\n", lib);
  if (xdotool.empty()) {
    std::printf("  xdotool is not installed: no reference\n");
    return;
  }
  // One xdotool run types many keys, so its start-up weighs little.
  std::vector<std::string> args = {xdotool, "key", "--delay", "0"};
  // All the clicks go into one command line; 4000 clicks in 2 s would give 2000/s, start-up
  // included.
  for (int i = 0; i < kClicks; ++i) args.emplace_back("Return");
  const double secs = run_seconds(args);
  if (secs <= 0) {
    std::printf("  xdotool key failed\n");
    return;
  }
  const double ref = kClicks / secs;
  std::printf("  xdotool key --delay 0   %.0f /s\n  ratio Marlow/xdotool %.2f\n", ref, lib / ref);
}

void move_figures(Marlow& m, const std::string& xdotool) {
  constexpr int kMoves = 20000;
  const auto t0 = Clock::now();
  // x runs over 100 to 599 and y over 100 to 499: i = 0 gives (100, 100), i = 58 gives (158, 106).
  // x changes at each step, so no move repeats the previous position.
  for (int i = 0; i < kMoves; ++i) m.mouse_move_to(100 + i % 500, 100 + (i * 7) % 400);
  // A round trip, so every move has been handled by the server.
  int x = 0, y = 0, screen = 0;
  xdo_stub::xdo_get_mouse_location(static_cast<xdo_t*>(m.xdo()), &x, &y, &screen);
  const double lib = kMoves / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("pointer moves through xdo_move_mouse (goal >= 5000/s)\n  Marlow mouse_move_to    %.0f /s\n", lib);
  // Silent here, as click_figures has already reported the missing program.
  if (xdotool.empty()) return;
  constexpr int kRefMoves = 4000;
  std::vector<std::string> args = {xdotool};
  for (int i = 0; i < kRefMoves; ++i) {
    args.emplace_back("mousemove");
    args.push_back(std::to_string(100 + i % 500));
    args.push_back(std::to_string(100 + (i * 7) % 400));
  }
  const double secs = run_seconds(args);
  if (secs <= 0) {
    std::printf("  xdotool mousemove failed\n");
    return;
  }
  const double ref = kRefMoves / secs;
  std::printf("  xdotool mousemove       %.0f /s\n  ratio Marlow/xdotool %.2f\n", ref, lib / ref);
}

}  // namespace

int main() {
  // Declared before both Marlow objects, so it is destroyed after them.
  test_support::Xvfb xvfb;
  if (!xvfb.ok()) {
    std::printf("Xvfb is not available: nothing measured\n");
    return 0;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  const std::string xdotool = ::access("/usr/bin/xdotool", X_OK) == 0 ? "/usr/bin/xdotool" : "";

  Marlow keys = Marlow::assemble(marlow::KeyContext::open(), nullptr, true);
  if (!keys.key_context()) {
    std::printf("no key-synthesis context: nothing measured\n");
    return 1;
  }
  latency_figures(xvfb.display(), keys);
  click_figures(keys, xdotool);
  if (xdo_stub::available()) {
    // A null display name makes libxdo use DISPLAY, which therefore has to be set by now.
    Marlow mouse = Marlow::assemble(nullptr, xdo_stub::xdo_new(nullptr), true);
    if (mouse.xdo()) move_figures(mouse, xdotool);
  } else {
    std::printf("libxdo is not installed: no pointer-move figure\n");
  }
  // Has to stay last: it starts a server of its own and points DISPLAY at it.
  run_cursor_bench();
  return 0;
}
