/*
 * The constructor connects, finds the input extension and subscribes on the root window. From then
 * on events queue on that connection, so create the listener before causing the input it should
 * see. next() takes one event off the queue, and take() collects several as text through
 * describe(). Both use the display unchecked, so ok() must be true first.
 */
#pragma once

// Watches an X server's raw key and button events through XInput 2, on a
// connection of its own, so tests and the benchmark see what reached the server.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marlow_test {

struct RawEvent {
  int type = 0;     // XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease
  int detail = 0;   // keycode or button
  std::chrono::steady_clock::time_point seen;
  // Ignores `seen`, so the same key press at two moments compares equal.
  bool operator==(const RawEvent& o) const { return type == o.type && detail == o.detail; }
};

inline std::string describe(const RawEvent& e) {
  const char* kind = e.type == XI_RawKeyPress     ? "key+"
                     : e.type == XI_RawKeyRelease ? "key-"
                     : e.type == XI_RawButtonPress ? "button+"
                                                   : "button-";
  return std::string(kind) + std::to_string(e.detail);
}

class Xi2Listener {
 public:
  explicit Xi2Listener(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    int event = 0, error = 0;
    if (!XQueryExtension(dpy_, "XInputExtension", &opcode_, &event, &error)) return;
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy_, &major, &minor) != Success) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
    // Waits until the server has handled the selection, so input sent by another client after
    // construction is not missed.
    XSync(dpy_, False);
    ok_ = true;
  }
  ~Xi2Listener() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Xi2Listener(const Xi2Listener&) = delete;
  Xi2Listener& operator=(const Xi2Listener&) = delete;

  bool ok() const { return ok_; }
  Display* display() const { return dpy_; }

  // The next raw event, or none when nothing arrives in time.
  std::optional<RawEvent> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Drained before polling: events Xlib has already read into its queue would not make the
      // socket readable.
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode_) continue;
        if (!XGetEventData(dpy_, &ev.xcookie)) continue;
        RawEvent r;
        r.type = ev.xcookie.evtype;
        r.detail = static_cast<const XIRawEvent*>(ev.xcookie.data)->detail;
        // Stamped when taken off the queue, so an event that waited there gets a later time than
        // its arrival.
        r.seen = std::chrono::steady_clock::now();
        XFreeEventData(dpy_, &ev.xcookie);
        return r;
      }
      // Recomputed each round, so skipped events do not extend the wait. Less than 1 ms rounds to
      // 0 and ends it; a negative value would make poll wait forever.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // The next n events as texts ("key+36", "button-4"); fewer when time runs out.
  std::vector<std::string> take(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    std::vector<std::string> out;
    // The timeout restarts for each event: three events at 2000 ms can take almost 6 s.
    while (out.size() < n) {
      auto e = next(timeout);
      if (!e) break;
      out.push_back(describe(*e));
    }
    return out;
  }

 private:
  Display* dpy_ = nullptr;
  int opcode_ = 0;
  bool ok_ = false;
};

}  // namespace marlow_test
