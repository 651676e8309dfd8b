// The Wayland screen capture of the session server: the portal handshake, the
// capturers, the display list, the capture users and the screencast release.
// A capture's own state lives in its record (WaylandCaptureState); what stays here
// is the process's, each saying why where it is declared.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "channel/run_blocking.h"
#include "channel/slot.h"
#include "kestrel/capture/wayland.h"
#include "kestrel/wayland/pipewire_capturer.h"
#include "kestrel/wayland/portal.h"
#include "kestrel/wayland/screencast_session.h"
#include "platform/file_read.h"
#include "server/core/process_flags.h"
#include "server/core/registries.h"
#include "server/display/display_service.h"
#include "server/wayland/wayland.h"
#include "text/strings.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"

namespace server::wayland {
namespace {

constexpr std::string_view kWaylandTarget = "libtarnovel::server::wayland";
constexpr std::string_view kPipewireTarget = "kestrel::wayland::pipewire";
namespace pw = kestrel::wayland::pipewire;
namespace wd = kestrel::wayland::display;
using wyq_common::Result;

// Never joined: workers may hold the portal at exit.
asio::thread_pool& BLOCKING_POOL() {
  static auto* v = new asio::thread_pool(2);
  return *v;
}

template <typename F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_worker(F f) {
  co_return co_await channel::run_blocking(BLOCKING_POOL(), std::move(f));
}

// A mover that is gone: the pointer stays where it is.
struct NoPointerMover final : pw::PointerMover {
  bool queue(int32_t, int32_t) override { return false; }
  std::pair<int32_t, int32_t> position() override { return {0, 0}; }
};

// The mapper's log throttles: the capture library calls it on its own threads, where
// no record reaches, and the log is the process's.
channel::Slot<std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>>& LAST_HANDSHAKE_FAILURE() {
  static auto* v = new channel::Slot<std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>>;
  return *v;
}
channel::Slot<uint32_t>& CAPTURE_ERROR_COUNT() {
  static auto* v = new channel::Slot<uint32_t>;
  return *v;
}
struct CloseThread {
  std::mutex mu;
  std::optional<std::thread> thread;
  std::shared_ptr<std::atomic<bool>> finished;
};
// One per process: it closes the process's one screen-cast session, whichever capture asks.
CloseThread& PORTAL_CLOSE_THREAD() {
  static auto* v = new CloseThread;
  return *v;
}

// The mapper's exit, reached from the library's callback.
channel::Slot<std::function<void()>>& FATAL_EXIT() {
  static auto* v = new channel::Slot<std::function<void()>>;
  return *v;
}

struct OsRelease {
  std::mutex mu;
  std::string path;
  std::optional<std::pair<std::string, std::string>> value;
};
// The machine's release, read once per process; the mapper reads it.
OsRelease& OS_RELEASE() {
  static auto* v = new OsRelease;
  return *v;
}

void try_fix_logical_size(std::vector<kestrel::common::Display>& displays) {
  auto list = wd::get_displays();
  if (!list) return;
  for (auto& display : displays) {
    auto* d = std::get_if<kestrel::common::PipeWireDisplay>(&display);
    if (!d) continue;
    for (const auto& o : list->displays) {
      if (o.x != d->x || o.y != d->y) continue;
      if (!o.logical_size) break;
      const auto [lw, lh] = *o.logical_size;
      if (static_cast<uint64_t>(o.width) == d->res_width && static_cast<uint64_t>(o.height) == d->res_height) {
        if (d->width == static_cast<uint64_t>(lw) && d->height == static_cast<uint64_t>(lh)) break;
        WLOG_AT(::wyq_common::log::Level::Warn, kPipewireTarget,
                "Fixing logical size of capturable from {} to {} based on display info {}.",
                std::pair(d->width, d->height), std::pair(lw, lh), wd::debug_string(o));
        d->width = static_cast<uint64_t>(lw);
        d->height = static_cast<uint64_t>(lh);
      } else {
        WLOG_AT(::wyq_common::log::Level::Debug, kPipewireTarget,
                "Physical size of capturable ({}) does not match display info: ({}) - ({}). Skipping logical size "
                "fix.",
                fmt::format("{}, {}", d->res_width, d->res_height), fmt::format("{}, {}", o.width, o.height),
                fmt::format("{}, {}", o.x, o.y));
      }
      break;
    }
  }
}

DisplayRect rect_of(const kestrel::common::Display& display) {
  if (const auto* x = std::get_if<kestrel::common::X11Display>(&display)) return {x->x, x->y, x->width, x->height};
  const auto& p = std::get<kestrel::common::PipeWireDisplay>(display);
  return {p.x, p.y, static_cast<size_t>(p.res_width), static_cast<size_t>(p.res_height)};
}

Result<void> fill_displays(std::map<size_t, CapturerDisplayInfo>& entries, display_service::DisplayServiceState& synced,
                           std::vector<kestrel::common::Display> displays) {
  constexpr std::string_view kLogTarget = kWaylandTarget;
  const size_t primary = kestrel::common::primary_index(displays);
  auto infos = display_service::update_synced_displays(synced, displays);
  for (auto& info : infos) info.cursor_embedded = false;
  std::vector<DisplayRect> rects;
  for (const auto& d : displays) rects.push_back(rect_of(d));
  std::vector<std::string> shown;
  for (const auto& r : rects) shown.push_back(fmt::format("(({}, {}), {}, {})", r.x, r.y, r.width, r.height));
  WLOG_DEBUG("#displays={}, primary={}, rects: [{}], cpus={}/{}", displays.size(), primary, fmt::join(shown, ", "),
             std::thread::hardware_concurrency(), std::thread::hardware_concurrency());
  for (size_t i = 0; i < displays.size(); ++i) {
    auto capturer = kestrel::common::Capturer::create(std::move(displays[i]));
    if (!capturer) return wyq_common::make_error(capturer.error().message);
    entries[i] = CapturerDisplayInfo{rects, infos, displays.size(), primary, i, std::move(*capturer)};
  }
  return {};
}

bool ascii_contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Leading decimal components of a version id ("20.04" -> 20, 4); empty when it has none.
std::vector<uint64_t> version_numbers(std::string_view v) {
  std::vector<uint64_t> out;
  while (!v.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{}) break;
    out.push_back(n);
    v.remove_prefix(static_cast<size_t>(end - v.data()));
    if (v.empty() || v.front() != '.') break;
    v.remove_prefix(1);
  }
  return out;
}

const std::pair<std::string, std::string>& os_release_values() {
  auto& slot = OS_RELEASE();
  std::lock_guard lock(slot.mu);
  if (!slot.value) {
    std::string text;
    const std::vector<std::string> paths =
        slot.path.empty() ? std::vector<std::string>{"/etc/os-release", "/usr/lib/os-release"}
                          : std::vector<std::string>{slot.path};
    for (const auto& p : paths) {
      if (auto r = platform::read_regular_file(p, size_t{1} << 20)) {
        text = std::move(*r);
        break;
      }
    }
    slot.value = parse_os_release(text);
  }
  return *slot.value;
}

}  // namespace

bool WaylandCapture::is_x11() const { return seams_.is_x11 ? seams_.is_x11() : IS_X11(); }
bool WaylandCapture::is_server() const { return seams_.is_server ? seams_.is_server() : IS_SERVER_PROCESS(); }
bool WaylandCapture::server_running() const {
  return seams_.server_running ? seams_.server_running() : pw::is_server_running();
}

namespace {

// The seams by value: the frame keeps no reference into its caller.
asio::awaitable<void> update_virtual_pointer(WaylandSeams s) {
  constexpr std::string_view kLogTarget = kWaylandTarget;
  using namespace asio::experimental::awaitable_operators;
  wd::clear();
  auto list = wd::get_displays();
  auto rect = list ? wd::desktop_rect(list->displays) : std::nullopt;
  if (!rect) {
    WLOG_WARN("Failed to get desktop rect for uinput");
    co_return;
  }
  WLOG_INFO("update mouse resolution: ({}, {}), ({}, {})", rect->left, rect->right, rect->top, rect->bottom);
  if (!s.update_uinput_mouse_resolution) {
    WLOG_ERROR("Failed to update mouse resolution: {}", "no virtual pointer device");
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(3));
  auto outcome = co_await (s.update_uinput_mouse_resolution(*rect) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    WLOG_ERROR("Failed to update mouse resolution: {}", "timed out after 3s");
    co_return;
  }
  if (auto& r = std::get<0>(outcome); !r) {
    WLOG_ERROR("Failed to update mouse resolution: {}", r.error().message);
    co_return;
  }
  auto fresh = wd::get_displays();
  if (s.store_desktop_geometry)
    s.store_desktop_geometry(*rect, wd::collect_display_geometry(fresh ? fresh->displays
                                                                       : std::vector<wd::WaylandDisplayInfo>{}));
}

}  // namespace

asio::awaitable<Result<void>> WaylandCapture::sync_mouse_resolution() const {
  if (is_x11()) co_return Result<void>{};
  std::optional<bool> empty;
  {
    auto& state = state_->displays;
    std::shared_lock lock(state.mu, std::try_to_lock);
    if (lock.owns_lock()) empty = state.entries.empty();
  }
  // The jobs are named: g++ 12 destroys a lambda temporary inside a co_await
  // expression twice, and these hold the state.
  if (!empty) {
    auto ask = [state = state_] {
      std::shared_lock lock(state->displays.mu);
      return state->displays.entries.empty();
    };
    try {
      empty = co_await on_blocking_worker(std::move(ask));
    } catch (const std::exception& e) {
      co_return wyq_common::make_error(fmt::format("Wayland display state task failed: {}", e.what()));
    }
  }
  if (!*empty) co_return Result<void>{};
  if (is_server()) co_await update_virtual_pointer(seams_);
  try {
    auto init = [self = *this] { return self.init_displays(); };
    co_return co_await on_blocking_worker(std::move(init));
  } catch (const std::exception& e) {
    co_return wyq_common::make_error(fmt::format("Wayland display init task failed: {}", e.what()));
  }
}

bool WaylandCapture::knows_displays() const {
  auto& state = state_->displays;
  std::shared_lock lock(state.mu);
  return !state.entries.empty();
}

Result<DisplayInfoList> WaylandCapture::display_info() const {
  auto& state = state_->displays;
  std::shared_lock lock(state.mu);
  if (state.entries.empty()) return wyq_common::make_error("Failed to get capturer display info");
  const auto& any = state.entries.begin()->second;
  return DisplayInfoList{any.displays, any.primary};
}

Result<void> WaylandCapture::init_displays() const {
  constexpr std::string_view kLogTarget = kWaylandTarget;
  auto& state = state_->displays;
  std::unique_lock lock(state.mu);
  if (!state.entries.empty()) return {};
  if (state_->pipewire_initialized.get()) {
    WLOG_WARN("wayland_diag: Preventing duplicate PipeWire initialization");
    return {};
  }
  const WaylandSeams& s = seams_;
  auto listed = s.enumerate ? s.enumerate() : kestrel::common::enumerate_displays();
  if (!listed) return wyq_common::make_error(listed.error().message);
  auto displays = std::move(*listed);
  WLOG_DEBUG("Initializing displays with fill_displays()");
  Result<void> placed;
  {
    auto mover = s.make_pointer_mover ? s.make_pointer_mover() : nullptr;
    NoPointerMover gone;
    placed = pw::fix_multi_stream_positions(mover ? *mover : static_cast<pw::PointerMover&>(gone), displays,
                                            s.placement);
  }
  if (!placed) {
    std::string text = placed.error().message;
    if (text.starts_with("wl-stage:")) {
      log_handshake_failure(text);
      text = portal_error_text(std::string_view(text).substr(9), is_old_ubuntu());
    }
    return wyq_common::make_error(std::move(text));
  }
  WLOG_DEBUG("Attempting to fix logical size with try_fix_logical_size()");
  if (server_running()) try_fix_logical_size(displays);
  state_->pipewire_initialized.set(true);
  return fill_displays(state.entries, *s.displays, std::move(displays));
}

Result<CapturerHandle> WaylandCapture::get_capturer(size_t display) const {
  if (is_x11()) return wyq_common::make_error("Do not call this function if not wayland");
  auto& state = state_->displays;
  std::shared_lock lock(state.mu);
  auto it = state.entries.find(display);
  if (it == state.entries.end())
    return wyq_common::make_error(fmt::format("Failed to get capturer display info for display {}", display));
  const auto& e = it->second;
  return CapturerHandle{e.index < e.rects.size() ? e.rects[e.index] : DisplayRect{}, e.count, e.capturer};
}

void WaylandCapture::add_capture_user() const {
  state_->users.with([](size_t& count) { ++count; });
}

void WaylandCapture::drop_capture_user() const {
  const bool last = state_->users.with([](size_t& count) {
    if (count > 0) --count;
    return count == 0;
  });
  if (last) clear_capture_state();
}

void WaylandCapture::clear_capture_state() const {
  if (is_x11()) return;
  std::map<size_t, CapturerDisplayInfo> dropped;
  {
    auto& state = state_->displays;
    std::unique_lock lock(state.mu);
    dropped.swap(state.entries);
    state_->pipewire_initialized.set(false);
  }
  // The pipelines stop here, outside the lock; a loop still holding one keeps it.
}

void WaylandCapture::schedule_screencast_release() const {
  constexpr std::string_view kLogTarget = kWaylandTarget;
  const bool open = pw::SCREENCAST_SESSION().with(
      [](const std::optional<pw::ScreenCastSession>& session) { return session.has_value(); });
  if (!open) return;
  auto& close = PORTAL_CLOSE_THREAD();
  std::lock_guard lock(close.mu);
  if (close.thread && close.finished && !close.finished->load()) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([finished, self = *this] {
      pthread_setname_np(pthread_self(), "portal-session-close");
      self.release_screencast_if_idle();
      finished->store(true);
    });
    if (close.thread && close.thread->joinable()) close.thread->join();  // already finished
    close.thread = std::move(t);
    close.finished = std::move(finished);
  } catch (const std::system_error& e) {
    static wyq_common::LogThrottle throttle(std::chrono::seconds(60));
    auto [allowed, count] = throttle.should_log();
    if (!allowed) return;
    if (count < 2) {
      WLOG_ERROR("Failed to spawn the portal session close: {}", e.what());
    } else {
      WLOG_ERROR("Failed to spawn the portal session close: {} (x{})", e.what(), count);
    }
  }
}

void join_screencast_release() {
  std::optional<std::thread> t;
  {
    auto& close = PORTAL_CLOSE_THREAD();
    std::lock_guard lock(close.mu);
    t.swap(close.thread);
    close.finished.reset();
  }
  if (t && t->joinable()) t->join();
}

void schedule_screencast_release(const CaptureHooks& hooks) {
  if (hooks.capture) {
    hooks.capture->schedule_screencast_release();
  } else {
    WaylandCapture{}.schedule_screencast_release();
  }
}

void WaylandCapture::release_screencast_if_idle() const {
  const bool remote = AUTHED_CONNS().with([](std::vector<AuthedConn>& entries) {
    for (const auto& e : entries) {
      if (e.kind == AuthorizedConnType::Remote) return true;
    }
    return false;
  });
  if (remote) return;
  std::optional<pw::ScreenCastSession> dropped;
  pw::SCREENCAST_SESSION().with([&](std::optional<pw::ScreenCastSession>& session) {
    if (session && server_running() && session->persist_supported) {
      dropped.swap(session);
      wd::clear();
      pw::PORTAL_POSITIONS_REPORTED().store(false);
    }
  });
}

void clear_screencast() {
  std::optional<pw::ScreenCastSession> dropped;
  {
    pw::SCREENCAST_SESSION().with([&](std::optional<pw::ScreenCastSession>& session) { dropped.swap(session); });
  }
  dropped.reset();
  {
    // The portal input rode on that session.
    PORTAL_SESSION().set(std::nullopt);
  }
  wd::clear();
  pw::PORTAL_POSITIONS_REPORTED().store(false);
}

bool has_screencast_session() {
  return pw::SCREENCAST_SESSION().with(
      [](const std::optional<pw::ScreenCastSession>& session) { return session.has_value(); });
}

void set_fatal_exit(std::function<void()> exit) { FATAL_EXIT().set(std::move(exit)); }

wyq_common::IoError map_capture_error(std::string_view text) {
  constexpr std::string_view kLogTarget = kWaylandTarget;
  auto result = [](std::string t) { return wyq_common::IoError{wyq_common::IoErrorKind::Other, std::move(t)}; };
  if (text.starts_with("Did not receive a reply")) {
    WLOG_ERROR("Fatal pipewire error, {}", text);
    std::function<void()> exit = FATAL_EXIT().get();
    if (exit) {
      exit();
      return result(std::string(text));
    }
    // Called from capture threads: exit() would race the static destructors.
    std::fflush(nullptr);
    ::_exit(255);
  }
  if (text.starts_with("wl-stage:")) {
    log_handshake_failure(text);
    return result(portal_error_text(text.substr(9), is_old_ubuntu()));
  }
  const auto& [name, version] = os_release_values();
  if (is_ubuntu(name)) {
    if (is_old_ubuntu_for(name, version)) return result("ubuntu-21-04-required");
    log_capture_error(text);
    return result(std::string(text));
  }
  log_capture_error(text);
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ascii_contains(lower, "org.freedesktop.portal") || ascii_contains(lower, "dbus") ||
      ascii_contains(lower, "d-bus"))
    return result("xdp-portal-unavailable");
  if (ascii_contains(lower, "pipewire")) return result("wayland-requires-higher-linux-version");
  return result("x11 expected");
}

void WaylandCapture::install() const {
  static std::once_flag once;
  std::call_once(once, [this] {
    if (is_x11()) return;
    kestrel::common::wayland::set_error_mapper(map_capture_error);
    pw::install_wayland_enumeration();
    pw::install_pipewire_capturer(pw::handles_from_session);
  });
}

void log_handshake_failure(std::string_view text) { log_handshake_failure_at(text, std::chrono::steady_clock::now()); }

void log_handshake_failure_at(std::string_view text, std::chrono::steady_clock::time_point now) {
  constexpr std::string_view kLogTarget = kWaylandTarget;
  const bool fresh = LAST_HANDSHAKE_FAILURE().with([&](auto& last) {
    if (last && last->first == text &&
        std::chrono::duration_cast<std::chrono::seconds>(now - last->second).count() <= 599)
      return false;
    last = std::pair(std::string(text), now);
    return true;
  });
  if (fresh) WLOG_ERROR("Wayland portal handshake failed: {}", text);
}

void log_capture_error(std::string_view text) {
  constexpr std::string_view kLogTarget = kWaylandTarget;
  CAPTURE_ERROR_COUNT().with([&](uint32_t& count) {
    if (count > 999'999) return;
    if (count % 10'000 == 0) WLOG_ERROR("Failed kestrel {}", text);
    ++count;
  });
}

void reset_error_logs() {
  LAST_HANDSHAKE_FAILURE().set(std::nullopt);
  CAPTURE_ERROR_COUNT().set(0);
}

std::pair<std::string, std::string> parse_os_release(std::string_view text) {
  std::string name, version;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.starts_with('#')) continue;
    std::string_view key = line.substr(0, eq), raw = line.substr(eq + 1);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    std::string value;
    char quote = 0;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      quote = raw.front();
      raw.remove_prefix(1);
      if (!raw.empty() && raw.back() == quote) raw.remove_suffix(1);
    }
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && quote != '\'' && i + 1 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
    if (key == "NAME") name = std::move(value);
    if (key == "VERSION_ID") version = std::move(value);
  }
  return {name, version};
}

bool is_ubuntu(std::string_view name) { return text::equals_ignoring_ascii_case(name, "Ubuntu"); }

bool is_old_ubuntu_for(std::string_view name, std::string_view version_id) {
  if (!is_ubuntu(name)) return false;
  auto numbers = version_numbers(version_id);
  return !numbers.empty() && numbers.front() < 21;
}

bool is_old_ubuntu() {
  const auto& [name, version] = os_release_values();
  return is_old_ubuntu_for(name, version);
}

void set_os_release_path(std::string path) {
  auto& slot = OS_RELEASE();
  std::lock_guard lock(slot.mu);
  slot.path = std::move(path);
  slot.value.reset();
}

std::string portal_error_text(std::string_view staged, bool old_ubuntu) {
  std::string_view stage = staged, kind, detail;
  if (size_t a = staged.find(':'); a != std::string_view::npos) {
    stage = staged.substr(0, a);
    std::string_view rest = staged.substr(a + 1);
    size_t b = rest.find(':');
    kind = rest.substr(0, b);
    if (b != std::string_view::npos) detail = rest.substr(b + 1);
  }
  if (kind == "ended") return "The screen sharing request ended without completing on the remote device";
  if (kind == "no-response") return "The screen sharing request timed out on the remote device";
  if (kind == "declined") return "The screen sharing request was declined on the remote device";
  if (old_ubuntu) return "ubuntu-21-04-required";
  if (stage == "streams")
    return "Tarnovel could not obtain a usable screen from the XDG Desktop Portal, the PipeWire library may be too "
           "old";
  if (stage == "gst-plugin")
    return fmt::format("Tarnovel could not load a GStreamer component needed for screen capture ({{{}}})", detail);
  if (stage == "session-bus")
    return "Tarnovel cannot reach the desktop session on the remote device, check that a desktop session is running "
           "and that Tarnovel can use it";
  if (stage == "open-pipewire-remote")
    return "Screen sharing was approved on the remote device, but the PipeWire connection could not be opened";
  if (kind == "unsupported")
    return "The desktop portal on the remote device is missing a capability needed for screen sharing or remote "
           "control, its backend may not be installed";
  return "xdp-portal-unavailable";
}

}  // namespace server::wayland
