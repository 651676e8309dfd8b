// The Wayland watch of the clipboard listener: the selection events of a
// data-control device (ext-data-control-v1, or the older wlr protocol).

#include <poll.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "channel/scope_exit.h"
#include "clipboard/watch.h"
#include "ext-data-control-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace clipboard::clipboard_listener {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdleSleep = std::chrono::milliseconds(30);
constexpr auto kWaylandStopPoll = std::chrono::milliseconds(100);
constexpr auto kInitialWait = std::chrono::seconds(5);

struct Globals {
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  ext_data_control_manager_v1* ext = nullptr;
  zwlr_data_control_manager_v1* wlr = nullptr;
  bool saw_seat = false;

  ~Globals() {
    if (ext) ext_data_control_manager_v1_destroy(ext);
    if (wlr) zwlr_data_control_manager_v1_destroy(wlr);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
  }
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0) {
    if (g->ext) return;
    g->ext = static_cast<ext_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
    if (g->wlr) {
      zwlr_data_control_manager_v1_destroy(g->wlr);
      g->wlr = nullptr;
    }
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    if (g->ext || g->wlr) return;
    g->wlr = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min<uint32_t>(version, 2)));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0) {
    g->saw_seat = true;
    if (!g->seat) g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

struct Display {
  wl_display* d = nullptr;
  ~Display() {
    if (d) wl_display_disconnect(d);
  }
};

// The device's events, shared by both protocols: the listeners have the same shape.
struct DeviceState {
  bool ext = false;
  std::vector<wl_proxy*> offers;
  int selections = 0;        // selection events with or without an offer
  int changes = 0;           // later selection events with an offer, not yet reported
  bool finished = false;

  void drop_offers() {
    for (wl_proxy* o : offers) {
      if (ext) ext_data_control_offer_v1_destroy(reinterpret_cast<ext_data_control_offer_v1*>(o));
      else zwlr_data_control_offer_v1_destroy(reinterpret_cast<zwlr_data_control_offer_v1*>(o));
    }
    offers.clear();
  }
};

void dev_offer(void* data, void*, void* offer) {
  if (offer) static_cast<DeviceState*>(data)->offers.push_back(static_cast<wl_proxy*>(offer));
}
void dev_selection(void* data, void*, void* offer) {
  auto* s = static_cast<DeviceState*>(data);
  if (s->selections++ > 0 && offer) ++s->changes;
  s->drop_offers();
}
void dev_finished(void* data, void*) { static_cast<DeviceState*>(data)->finished = true; }
void dev_primary(void* data, void*, void*) { static_cast<DeviceState*>(data)->drop_offers(); }

struct DeviceListener {
  void (*data_offer)(void*, void*, void*);
  void (*selection)(void*, void*, void*);
  void (*finished)(void*, void*);
  void (*primary_selection)(void*, void*, void*);
};
const DeviceListener kDeviceListener = {dev_offer, dev_selection, dev_finished, dev_primary};

// Reads what is there without blocking and dispatches it; false with `error` on failure.
bool pump(wl_display* d, bool& got_any, std::string& error) {
  got_any = false;
  while (wl_display_prepare_read(d) != 0) {
    const int n = wl_display_dispatch_pending(d);
    if (n < 0) {
      error = "Prepare read failed";
      return false;
    }
    if (n > 0) got_any = true;
  }
  if (wl_display_flush(d) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(d);
    error = fmt::format("Flush failed: {}", std::strerror(errno));
    return false;
  }
  pollfd p{wl_display_get_fd(d), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) {
    if (wl_display_read_events(d) < 0) {
      error = fmt::format("Read failed: {}", std::strerror(errno));
      return false;
    }
  } else {
    wl_display_cancel_read(d);
  }
  const int n = wl_display_dispatch_pending(d);
  if (n < 0) {
    error = fmt::format("Read failed: {}", std::strerror(wl_display_get_error(d)));
    return false;
  }
  if (n > 0) got_any = true;
  return true;
}

}  // namespace

std::string_view probe_failure_name(WaylandProbeFailure failure) {
  switch (failure) {
    case WaylandProbeFailure::NoSeats: return "no seats";
    case WaylandProbeFailure::MissingProtocol: return "missing protocol";
    case WaylandProbeFailure::SocketOpenError: return "socket open error";
    case WaylandProbeFailure::ConnectionError: return "connection error";
    case WaylandProbeFailure::CommunicationError: return "communication error";
  }
  return "unknown";
}

std::optional<WaylandProbeFailure> probe_wayland() {
  Display display;
  display.d = wl_display_connect(nullptr);
  if (!display.d) return errno == ENOENT ? WaylandProbeFailure::SocketOpenError : WaylandProbeFailure::ConnectionError;
  Globals g;
  g.registry = wl_display_get_registry(display.d);
  wl_registry_add_listener(g.registry, &kRegistryListener, &g);
  if (wl_display_roundtrip(display.d) < 0) return WaylandProbeFailure::CommunicationError;
  if (!g.saw_seat) return WaylandProbeFailure::NoSeats;
  if (!g.ext && !g.wlr) return WaylandProbeFailure::MissingProtocol;
  return std::nullopt;
}

Result<void> run_wayland_watch(ClipboardListenerHandler& handler, StopReceiver& stop, bool& ready_reached) {
  ready_reached = false;
  Display display;
  display.d = wl_display_connect(nullptr);
  if (!display.d) return wyq_common::make_error("Cannot connect to wayland server, is it running?");
  Globals g;
  g.registry = wl_display_get_registry(display.d);
  wl_registry_add_listener(g.registry, &kRegistryListener, &g);
  if (wl_display_roundtrip(display.d) < 0) return wyq_common::make_error("Cannot roundtrip during init");
  if (!g.seat || (!g.ext && !g.wlr)) {
    return wyq_common::make_error(
        "Cannot get seat and data manager (neither ext_data_control_v1 nor zwlr_data_control_v1 available)");
  }
  DeviceState state;
  state.ext = g.ext != nullptr;
  wl_proxy* device = state.ext
                         ? reinterpret_cast<wl_proxy*>(ext_data_control_manager_v1_get_data_device(g.ext, g.seat))
                         : reinterpret_cast<wl_proxy*>(zwlr_data_control_manager_v1_get_data_device(g.wlr, g.seat));
  wl_proxy_add_listener(device, reinterpret_cast<void (**)(void)>(const_cast<DeviceListener*>(&kDeviceListener)),
                        &state);
  channel::ScopeExit guard([device, ext = state.ext, &state] {
    state.drop_offers();
    if (ext) ext_data_control_device_v1_destroy(reinterpret_cast<ext_data_control_device_v1*>(device));
    else zwlr_data_control_device_v1_destroy(reinterpret_cast<zwlr_data_control_device_v1*>(device));
  });

  // The stop request reaches the event loop through a flag set by a second thread.
  std::atomic<bool> exit{false};
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done.load()) {
      if (stop.stop_requested(kWaylandStopPoll)) {
        exit.store(true);
        return;
      }
    }
  });
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& t;
    ~Joiner() {
      done.store(true);
      t.join();
    }
  } joiner{done, poller};

  const std::string_view proto = state.ext ? "ext_data_control_v1" : "zwlr_data_control_v1";
  const auto deadline = Clock::now() + kInitialWait;
  std::string error;
  while (state.selections == 0) {
    if (exit.load()) return wyq_common::make_error("Data device initialization cancelled");
    if (Clock::now() >= deadline) return wyq_common::make_error("Timed out waiting for the initial Wayland clipboard selection");
    bool got = false;
    if (!pump(display.d, got, error)) return wyq_common::make_error(error);
    if (state.finished) return wyq_common::make_error(fmt::format("Wayland {} device finished", proto));
    if (!got && state.selections == 0) std::this_thread::sleep_for(kIdleSleep);
  }
  state.changes = 0;
  ready_reached = true;
  handler.report_ready();

  for (;;) {
    if (exit.load()) {
      error = "Exit signal received, exiting";
      break;
    }
    bool got = false;
    if (!pump(display.d, got, error)) break;
    for (; state.changes > 0; --state.changes) handler.notify_change();
    if (state.finished) {
      std::fprintf(stderr, "Wayland %.*s device finished; stopping clipboard listener\n", int(proto.size()),
                   proto.data());
      // The subscribers learn that this listener is gone.
      return handler.notify_error(Error(fmt::format("Wayland {} device finished", proto)));
    }
    if (!got) std::this_thread::sleep_for(kIdleSleep);
  }
  const std::string text = "Wayland clipboard listener failed: " + error;
  std::fprintf(stderr, "Wayland clipboard listener stopped with error: %s\n", text.c_str());
  return handler.notify_error(Error(text));
}

Result<void> run_platform_watch(ClipboardListenerHandler& handler, StopReceiver& stop) {
  if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
    if (auto failed = probe_wayland()) {
      std::printf("Failed to start wayland: %s, fall back to x11\n", std::string(probe_failure_name(*failed)).c_str());
      std::fflush(stdout);
      return run_x11_watch(handler, stop);
    }
    bool ready = false;
    auto r = run_wayland_watch(handler, stop, ready);
    if (!r && !ready) {
      std::fprintf(stderr,
                   "Wayland clipboard listener initialization failed after probe succeeded: %s. Falling back to X11.\n",
                   r.error().message.c_str());
      return run_x11_watch(handler, stop);
    }
    return r;
  }
  return run_x11_watch(handler, stop);
}

}  // namespace clipboard::clipboard_listener
