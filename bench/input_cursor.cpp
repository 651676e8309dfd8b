// One idle tick of "mouse_cursor" and "mouse_pos" (with the poller's pointer read)
// costs CPU time; the budget is 0.5 ms per 33 ms tick. The reference asks the X
// server the same two questions with nothing around them.

#include "input_cursor.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "server/input/cursor_service.h"
#include "server/input/input_service.h"
#include "server/input/input_state.h"
#include "xvfb.h"

// After the project's headers: Xlib's macros (Bool, Status) would reach them.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {

constexpr int kTicks = 3000;

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU microseconds per tick of `tick`, after a warm-up.
template <typename F>
double cpu_us_per_tick(F&& tick) {
  for (int i = 0; i < 50; ++i) tick();
  const double start = cpu_seconds();
  for (int i = 0; i < kTicks; ++i) tick();
  return (cpu_seconds() - start) * 1e6 / kTicks;
}

}  // namespace

void run_cursor_bench() {
  using namespace server;
  using namespace server::input_service;
  // Kept to the end of the process: the thread's libxdo display closes first.
  static test_support::Xvfb xvfb({"1920x1080x24"});
  if (!xvfb.ok()) {
    std::printf("cursor services: skipped (no Xvfb)\n");
    return;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);

  // The services, each with one served subscriber whose queue is emptied as the
  // connection would.
  TrackedServiceState cursor_state("mouse_cursor", true);
  ConnServiceState pos_state("mouse_pos", false);
  QueueReceiver main_queue, video_queue;
  const ConnSubscriber sub{1, main_queue.sender(), video_queue.sender()};
  cursor_state.subscribe(sub);
  cursor_state.promote_new_subscribers();
  pos_state.subscribe(sub);
  const auto input = std::make_shared<server::input_service::InputState>();
  CursorServiceState cursor{*input};
  auto reader = new_x11_cursor_reader();
  auto last = kNoPosition;
  int failures = 0;
  const double services = cpu_us_per_tick([&] {
    if (auto p = read_pointer_location()) update_local_pointer_position(*input, p->first, p->second);
    if (!run_cursor_service(cursor_state, cursor, *reader)) ++failures;
    run_pos_service(*input, pos_state, last);
    while (main_queue.try_pop()) {
    }
  });

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::printf("cursor services: skipped (cannot open %s)\n", xvfb.display().c_str());
    return;
  }
  const Window root = DefaultRootWindow(display);
  const double reference = cpu_us_per_tick([&] {
    if (XFixesCursorImage* img = XFixesGetCursorImage(display)) XFree(img);
    Window r = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
  });
  XCloseDisplay(display);

  const double budget = 500.0;
  std::printf("cursor services idle tick: %.1f us CPU (budget %.0f us per 33 ms tick: %s), failed ticks %d\n",
              services, budget, services <= budget ? "met" : "MISSED", failures);
  std::printf("reference XFixesGetCursorImage + XQueryPointer: %.1f us CPU; ratio services/reference %.2f\n",
              reference, reference > 0 ? services / reference : 0.0);
}
