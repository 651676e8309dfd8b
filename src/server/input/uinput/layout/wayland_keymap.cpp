// A short-lived Wayland client: binds the first seat, asks for its keyboard
// and returns the XKB keymap the compositor hands over, within one second.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <wayland-client.h>

#include "server/input/uinput/layout/wayland.h"

namespace server::uinput::layout {
namespace {

using wyq_common::make_error;
using wyq_common::Result;

struct DispatchState {
  std::optional<Result<std::string>> result;
  bool seat_bound = false;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
};

Result<std::string> read_keymap_fd(int fd, uint32_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(fmt::format("Cannot stat the Wayland keyboard map: {}", std::strerror(errno)));
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < size)
    return make_error("Wayland keyboard map is shorter than its advertised size");
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(fmt::format("Cannot read the Wayland keyboard map: {}", std::strerror(errno)));
    }
    if (n == 0) return make_error("failed to fill whole buffer");
    done += static_cast<size_t>(n);
  }
  const auto nul = bytes.find('\0');
  if (nul == std::string::npos) return make_error("Wayland keyboard map is not NUL-terminated");
  if (nul + 1 != bytes.size())
    return make_error(fmt::format("Wayland keyboard map has an interior NUL byte at position {}", nul));
  return bytes;
}

void on_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* st = static_cast<DispatchState*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1)
    st->result = read_keymap_fd(fd, size);
  else
    st->result = make_error("Wayland compositor did not provide an XKB keyboard map");
  ::close(fd);
}
void on_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardListener = {on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};

void on_capabilities(void* data, wl_seat* seat, uint32_t caps) {
  auto* st = static_cast<DispatchState*>(data);
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && st->keyboard == nullptr) {
    st->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(st->keyboard, &kKeyboardListener, st);
  }
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {on_capabilities, on_seat_name};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* st = static_cast<DispatchState*>(data);
  if (st->seat_bound || std::strcmp(interface, wl_seat_interface.name) != 0) return;
  const uint32_t v = std::min<uint32_t>(version, 7);
  st->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, v));
  st->seat_bound = true;
  wl_seat_add_listener(st->seat, &kSeatListener, st);
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

Result<void> wl_failure(wl_display* display, const char* what) {
  const int e = wl_display_get_error(display);
  return make_error(fmt::format("{}: {}", what, std::strerror(e != 0 ? e : errno)));
}

}  // namespace

Result<std::string> read_wayland_keymap() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr)
    return make_error(fmt::format("Cannot connect to the Wayland compositor: {}", std::strerror(errno)));
  wl_event_queue* queue = wl_display_create_queue(display);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_registry* registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);

  DispatchState st;
  wl_registry_add_listener(registry, &kRegistryListener, &st);

  const auto finish = [&](Result<std::string> r) {
    if (st.keyboard) wl_keyboard_destroy(st.keyboard);
    if (st.seat) wl_seat_destroy(st.seat);
    wl_registry_destroy(registry);
    wl_event_queue_destroy(queue);
    wl_display_disconnect(display);
    return r;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const int fd = wl_display_get_fd(display);
  for (;;) {
    if (wl_display_dispatch_queue_pending(display, queue) < 0)
      return finish(std::unexpected(wl_failure(display, "Cannot dispatch Wayland events").error()));
    if (st.result) return finish(std::move(*st.result));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return finish(make_error("Timed out reading the Wayland keyboard map"));
    if (wl_display_flush(display) < 0 && errno != EAGAIN)
      return finish(std::unexpected(wl_failure(display, "Cannot flush Wayland requests").error()));
    if (wl_display_prepare_read_queue(display, queue) != 0) continue;
    int rc;
    pollfd p{};
    for (;;) {
      now = std::chrono::steady_clock::now();
      const auto left = now >= deadline ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      p = pollfd{fd, POLLIN, 0};
      rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    if (rc < 0) {
      const int e = errno;
      wl_display_cancel_read(display);
      return finish(make_error(fmt::format("Cannot poll the Wayland connection: {}", std::strerror(e))));
    }
    if (rc == 0) {
      wl_display_cancel_read(display);
      return finish(make_error("Timed out reading the Wayland keyboard map"));
    }
    if ((p.revents & POLLIN) == 0) {
      wl_display_cancel_read(display);
      return finish(make_error(fmt::format("Wayland keyboard connection closed: {}", p.revents)));
    }
    if (wl_display_read_events(display) < 0)
      return finish(std::unexpected(wl_failure(display, "Cannot read Wayland events").error()));
  }
}

}  // namespace server::uinput::layout
