// After login: the answer to the peer, the start of the session of its kind and
// the services it joins, and what the session held when it ends.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/wire/debug.h"
#include "build_info.h"
#include "channel/noted.h"
#include "channel/run_blocking.h"
#include "ipc/server.h"
#include "kestrel/camera/camera.h"
#include "kestrel/capture/display.h"
#include "kestrel/codec/codec.h"
#include "platform/nologin.h"
#include "platform/pam_login.h"
#include "platform/privacy_mode.h"
#include "platform/resolutions.h"
#include "platform/session.h"
#include "server/connection/connection.h"
#include "server/core/process_flags.h"
#include "server/core/server.h"
#include "server/desktop/desktop_prep.h"
#include "server/desktop/wakelock.h"
#include "server/display/display_service.h"
#include "server/input/input_service.h"
#include "server/login/login_failures.h"
#include "server/login/os_login_checks.h"
#include "server/login/terminal_user.h"
#include "server/terminal/terminal_service.h"
#include "server/video/video_qos.h"
#include "server/video/video_service.h"
#include "server/wayland/wayland.h"
#include "text/utf8.h"
#include "whiteboard/client.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
using wyq_common::config::Config;
namespace codec = kestrel::common::codec;

std::string lower_hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string name = buf;
  if (name.empty() || !text::is_valid_utf8(name)) return "localhost";
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  return name;
}

std::string platform_additions(std::string_view display_server) {
  nlohmann::json j = nlohmann::json::object();
  if (display_server == "wayland") j["is_wayland"] = true;
  j["support_view_camera"] = true;
  j["pellam"] = true;
  return j.dump();
}

// The X11 displays and the modes of the primary one, read beside the session
// queries of the login answer (the login is accepted). The encoder and the
// capturer of the primary display are started as soon as its size is known,
// before the slower read of its modes.
struct X11Listing {
  kestrel::common::IoResult<std::vector<kestrel::common::Display>> displays;
  std::string modes_of;
  std::vector<platform::linux::Resolution> modes;
};
X11Listing list_x11_displays() {
  X11Listing out{kestrel::common::enumerate_x11_displays(), {}, {}};
  if (out.displays && !out.displays->empty()) {
    const size_t primary = kestrel::common::primary_index(*out.displays);
    if (const auto* x11 = kestrel::common::primary_x11_display(*out.displays)) {
      if (x11->width > 0 && x11->height > 0) {
        video_service::prepare_encoder(x11->width, x11->height);
        video_service::prepare_capture(static_cast<uint32_t>(primary));
      }
      out.modes_of = x11->name;
      // Read on the display's connection: the xrandr pipeline costs three
      // processes (11-17 ms), and is left for a monitor no output is named after.
      if (auto modes = kestrel::common::x11_output_modes(*x11)) {
        for (auto [w, h] : *modes) out.modes.push_back(platform::linux::Resolution{w, h});
      } else {
        out.modes = platform::linux::display_resolutions(out.modes_of);
      }
    }
  }
  return out;
}

// The blocking pool of the Wayland display queries (the OS logins have their own).
asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

// Wipes `password` once it is checked.
TerminalUserChoice terminal_user_of(const std::string& user, std::string& password) {
  auto out = choose_terminal_user(::geteuid(), user, password, platform::active_username(), platform::verify_os_login);
  sodium_memzero(password.data(), password.size());
  return out;
}

}  // namespace

// ---- the answer ----

asio::awaitable<bool> Connection::send_login_response() {
  message::Message msg;
  auto& response = msg.mut_login_response();
  const bool forwarding = forward.forwarding_socket || forward.port_forward_mux;
  const bool remote = !forwarding && !file_state.file_transfer && !view_camera && !terminal_state.terminal;
  // Each of these queries runs a program (loginctl, xrandr): side by side they
  // cost the answer the slowest of them instead of their sum.
  auto username = std::async(std::launch::async, [] { return platform::linux::active_username(); });
  std::future<bool> login_screen_wayland;
  std::future<X11Listing> x11_listing;
  bool decoding_registered = false;
  if (remote) {
    login_screen_wayland = std::async(std::launch::async, [] { return platform::linux::is_login_screen_wayland(); });
    if (IS_X11()) {
      // The listing makes the encoder ahead: the peer's codecs must be known first.
      register_peer_decoding();
      decoding_registered = true;
      x11_listing = std::async(std::launch::async, list_x11_displays);
    }
  }
  const std::string display_server = platform::linux::detect_display_server();
  message::PeerInfo info;
  info.username = username.get();
  info.version = std::string(build_info::VERSION);
  info.hostname = lower_hostname();
  info.platform = "Linux";
  info.platform_additions = platform_additions(display_server);

  if (forwarding) {
    info.features.mut().port_forward_mux = forward.port_forward_mux != nullptr;
    response.set_peer_info(std::move(info));
    co_await send(msg);
    co_return false;
  }
  if (remote) {
    std::optional<std::string> refusal;
    if (login_screen_wayland.get()) {
      refusal = "Wayland login screen is not supported";
    } else if (display_server != "x11" && display_server != "wayland") {
      refusal = fmt::format("Unsupported display server type \"{}\", x11 or wayland expected", display_server);
    }
    if (refusal) {
      response.set_error(std::move(*refusal));
      co_await send(msg);
      co_return false;
    }
  }
  if (file_state.file_transfer && platform::is_nologin_user()) info.username.clear();
  info.sas_enabled = false;
  {
    auto& features = info.features.mut();
    features.privacy_mode = !platform::privacy_mode::DEFAULT_PRIVACY_MODE_IMPL().empty();
    features.terminal = true;
    features.port_forward_mux = false;
  }
  if (file_state.file_transfer || terminal_state.terminal) {
    response.set_peer_info(std::move(info));
    co_await send(msg);
    co_return true;
  }

  info.encoding = codec::supported_encoding();
  supported_encoding = info.encoding.get();
  WLOG_INFO("peer info supported_encoding: {}", base::wire::debug_text(*supported_encoding));

  if (view_camera) {
    if (auto cameras = kestrel::common::camera::camera_displays()) {
      info.displays = std::move(*cameras);
      displays_told = info.displays;
    }
    info.current_display = 0;
    if (auto res = kestrel::common::camera::camera_resolution(0)) info.resolutions.mut().resolutions.push_back(*res);
    response.set_peer_info(std::move(info));
    register_peer_decoding();
    co_await send(msg);
    co_return true;
  }

  if (!IS_X11()) {
    if (auto prompt = wayland::wayland_share_prompt()) co_await send(*prompt);
  }
  wyq_common::Result<std::pair<std::vector<message::DisplayInfo>, size_t>> listed =
      wyq_common::make_error("no display list");
  X11Listing x11;
  std::pair<uint32_t, uint32_t> start_size{0, 0};  // the size of the display the session starts on
  if (IS_X11()) {
    x11 = x11_listing.valid() ? x11_listing.get() : list_x11_displays();
    auto& displays = x11.displays;
    if (!displays) {
      listed = wyq_common::make_error(displays.error().message);
    } else {
      const size_t primary = kestrel::common::primary_index(*displays);
      listed = std::make_pair(display_service::update_synced_displays(*displays), primary);
    }
  } else {
    auto synced = co_await wayland::sync_mouse_resolution();
    if (!synced) channel::note_failure(kLogTarget, synced.error().message);
    // The capture's query blocks: it runs on the pool while the task waits.
    try {
      auto query = [] { return wayland::get_capturer_display_info(); };
      listed = co_await channel::run_blocking(blocking_pool(), std::move(query));
    } catch (const std::exception& e) {
      listed = wyq_common::make_error(fmt::format("Wayland display info task failed: {}", e.what()));
    }
  }
  if (!listed) {
    response.set_error(listed.error().message);
  } else {
    auto& [displays, primary] = *listed;
    const size_t current = primary < displays.size() ? primary : 0;
    current_display = static_cast<int32_t>(current);
    info.current_display = current_display;
    if (current < displays.size()) {
      // The modes read beside the queries, unless the synced list put another display first.
      const auto modes = IS_X11() && x11.modes_of == displays[current].name
                             ? std::move(x11.modes)
                             : platform::linux::display_resolutions(displays[current].name);
      for (const auto& mode : modes) {
        message::Resolution r;
        r.width = mode.width;
        r.height = mode.height;
        info.resolutions.mut().resolutions.push_back(r);
      }
    }
    if (current < displays.size()) {
      start_size = {static_cast<uint32_t>(std::max(displays[current].width, 0)),
                    static_cast<uint32_t>(std::max(displays[current].height, 0))};
    }
    info.displays = std::move(displays);
    displays_told = info.displays;
    response.set_peer_info(std::move(info));
    displays_ok = true;
    if (!IS_X11() && !IS_SERVER_PROCESS()) (void)wayland::install_portal_input();
  }
  if (!decoding_registered) register_peer_decoding();
  if (displays_ok && IS_X11()) {
    if (start_size.first > 0 && start_size.second > 0)
      video_service::prepare_encoder(start_size.first, start_size.second);
  }
  if (Config::get_option("allow-remove-wallpaper") == "Y") desktop_prep::remove_wallpaper();
  co_await send(msg);
  co_return true;
}

void Connection::register_peer_decoding() {
  if (login_state.login_request && login_state.login_request->option.has() &&
      login_state.login_request->option->supported_decoding.has()) {
    codec::Encoder::update(
        codec::EncodingUpdate::update(id(), login_state.login_request->option->supported_decoding.get()));
  } else {
    codec::Encoder::update(codec::EncodingUpdate::new_only_vp9(id()));
  }
}

// ---- the start ----

asio::awaitable<void> Connection::start_session() {
  if (auto options = std::exchange(login_state.pending_login_options, std::nullopt)) {
    if (login_state.login_kind == kNoLoginKind) {
      WLOG_WARN("Dropping scoped login options because authorized connection type is unknown");
    } else {
      const auto kind = session_kind_from_byte(login_state.login_kind);
      const auto kind_text = session_kind_text(kind);
      std::optional<message::OptionMessage> apply;
      bool dropped = false;
      switch (kind) {
        case SessionKind::Remote:
          apply = std::move(*options);
          break;
        case SessionKind::ViewCamera:
        case SessionKind::Terminal: {
          auto scoped = kind == SessionKind::ViewCamera ? camera_scope_options(*options) : terminal_scope_options(*options);
          dropped = scoped.error.has_value();
          if (scoped.has_any) apply = std::move(scoped.reduced);
          break;
        }
        default:
          dropped = *options != message::OptionMessage{};
          break;
      }
      if (dropped) WLOG_DEBUG("Filtering {} session login options outside scope: {}", kind_text, "login.option");
      if (apply) co_await update_options(std::move(*apply));
    }
  }

  if (file_state.file_transfer) {
    permissions.keyboard = false;
    std::error_code ec;
    const auto& [dir, show_hidden] = *file_state.file_transfer;
    const std::string path = !dir.empty() && std::filesystem::is_directory(dir, ec) ? dir : std::string();
    request_read_dir(tx_to_cm, path, show_hidden);
  } else if (terminal_state.terminal) {
    permissions.keyboard = false;
    if (!terminal_state.terminal_user_checked) {
      WLOG_ERROR("Terminal user token is not set.");
      co_return;
    }
    if (terminal_state.terminal_service_id.empty())
      terminal_state.terminal_service_id = fmt::format("ts_{}", ipc::format_uuid(ipc::new_uuid_v4()));
    const std::string user = terminal_state.terminal_run_as
                                 ? terminal_state.terminal_run_as->name
                                 : (login_state.login_request ? login_state.login_request->os_login->username : "");
    const std::string owner =
        login_state.login_request ? login_state.login_request->my_id + "\n" + user : std::string();
    // The address counts, not the id: the peer chooses its id at will.
    auto record = terminal_service::attach_service(
        terminal_state.terminal_service_id, terminal_state.terminal_persistent, owner, terminal_state.terminal_run_as,
        incoming::limit_key(peer_addr.address()).to_string());
    if (!record) {
      // A full registry refuses the terminal instead of serving one it cannot keep.
      WLOG_ERROR("{}", record.error().message);
      message::Message refusal;
      refusal.mut_terminal_response().mut_error().message = record.error().message;
      co_await send(refusal);
      co_return;
    }
    auto service = std::shared_ptr<Service>(terminal_service::new_terminal_service(terminal_state.terminal_service_id));
    if (service) service->subscribe(inner);
    if (terminal_state.terminal_service) terminal_state.terminal_service->unsubscribe(id());
    terminal_state.terminal_service = std::move(service);
  } else if (view_camera) {
    start_camera_service();
    permissions.keyboard = false;
    co_await send_permission(message::PermissionInfo::Permission::Keyboard, false);
  } else if (displays_ok) {
    start_remote_services();
  }
}

void Connection::start_remote_services() {
  join_services();
  input_service::start_input_poll();
}

void Connection::start_camera_service() { join_camera_services(); }

// ---- the services ----

namespace {

// The option read as an unsigned decimal with one leading "+" allowed; 10 when it
// is absent, zero or not a number.
uint64_t auto_disconnect_minutes(std::string value) {
  if (!value.empty() && value.front() == '+') value.erase(0, 1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return 10;
  }
  uint64_t n = 0;
  for (char c : value) {
    if (n > (UINT64_MAX - 9) / 10) return 10;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n == 0 ? 10 : n;
}

}  // namespace

void Connection::join_services() {
  if (file_state.file_transfer || forward.forwarding_socket || forward.port_forward_mux || view_camera ||
      terminal_state.terminal || services_joined)
    return;
  services_joined = true;
  auto srv = server.lock();
  if (!srv) return;
  std::vector<std::string> skip;
  if (!((permissions.keyboard && !permissions.disable_keyboard) || show_remote_cursor))
    skip.emplace_back("mouse_cursor");
  if (!show_remote_cursor) skip.emplace_back("mouse_pos");
  if (!follow_remote_window) skip.emplace_back("window_focus");
  if (!(permissions.keyboard && permissions.clipboard && !permissions.disable_keyboard &&
        !permissions.disable_clipboard) ||
      wyq_common::config::BUILTIN_SETTINGS().get("one-way-clipboard-redirection").value_or("") == "Y") {
    skip.emplace_back("clipboard");
  }
  if (!(permissions.audio && !permissions.disable_audio)) skip.emplace_back("audio");

  input_service::ensure_cursor_position_recorder();
  if (Config::get_option("allow-auto-disconnect") == "Y") {
    auto_disconnect_timer = std::make_pair(incoming::ConnClock::now(),
                                           auto_disconnect_minutes(Config::get_option("auto-disconnect-timeout")));
  } else {
    auto_disconnect_timer.reset();
  }
  const auto index = static_cast<uint32_t>(std::max(current_display, 0));
  srv->join(inner, skip, video_service::service_name(false, index),
            [index, this] { return video_service::new_video_service(false, index, &inner); });
}

void Connection::join_camera_services() {
  auto srv = server.lock();
  if (!srv) return;
  const auto name = video_service::service_name(true, 0);
  auto cameras = kestrel::common::camera::camera_displays();
  const bool have = cameras && !cameras->empty();
  srv->join_camera(inner, have ? std::optional<std::string>(name) : std::nullopt,
                   [this] { return video_service::new_video_service(true, 0, &inner); });
}

void Connection::refresh_video_display(std::optional<int32_t> display) {
  auto srv = server.lock();
  if (!srv) return;
  for (const auto& name : srv->service_names()) {
    if (!video_service::is_video_service_name(name)) continue;
    if (display && name != video_service::service_name(view_camera, static_cast<uint32_t>(*display))) continue;
    srv->set_service_option(name, "refresh", "1");
  }
}

// ---- the terminal gate ----

asio::awaitable<Connection::Gate> Connection::check_terminal_login() {
  if (!terminal_state.terminal || terminal_state.terminal_user_checked) co_return Gate::Continue;
  terminal_state.terminal_user_checked = true;
  const auto& os_login =
      login_state.login_request ? login_state.login_request->os_login.get() : message::OSLogin::default_instance();
  // OS passwords count apart from the device password, whose success before this
  // point must not clear them: per address and per account named.
  const auto limits = check_os_login_failure(ip, os_login.username, current_login_failure_minute());
  if (!limits.allowed()) {
    WLOG_WARN("OS credential login blocked by failure policy: ip={} conn_id={} scope={}", ip, id(), "terminal");
    co_await send_login_error(limits.refusal->text);
    co_await pause_one_second();
    co_return Gate::StopFalse;
  }
  bool checked = false;
  const auto verdict = check_terminal_service_user(SessionKind::Terminal, checked, terminal_state.terminal_service_id,
                                                   ip, id(), [](std::string_view sid) -> std::optional<bool> {
                                                     auto service = terminal_service::get_service(sid);
                                                     if (!service) return std::nullopt;
                                                     std::lock_guard lock(service->mu);
                                                     return service->is_user;
                                                   });
  if (verdict == TerminalUserCheck::EndSession) {
    co_await send_login_error(std::string(kTerminalUserMismatch));
    co_await pause_one_second();
    co_return Gate::StopFalse;
  }
  auto choice = co_await choose_os_user(os_login);
  if (choice.failed_credential) {
    record_os_login_failure(ip, os_login.username, limits, false);
  } else if (choice.refusal.empty() && !os_login.username.empty()) {
    record_os_login_failure(ip, os_login.username, limits, true);
  }
  if (!choice.refusal.empty()) {
    co_await send_login_error(choice.refusal);
    co_await pause_one_second();
    co_return Gate::StopFalse;
  }
  if (choice.run_as) WLOG_INFO("#{} Terminal shells run as {} (uid {})", id(), choice.run_as->name, choice.run_as->uid);
  terminal_state.terminal_run_as = std::move(choice.run_as);
  co_return Gate::Continue;
}

// Who the shells run as. PAM takes seconds, so it runs on the OS logins' own pool,
// never on the connection's loop, one check per address at a time.
asio::awaitable<TerminalUserChoice> Connection::choose_os_user(const message::OSLogin& os_login) {
  const bool named = !os_login.username.empty();
  const std::optional<OsLoginSlot> slot = named ? OsLoginSlot::take(peer_addr.address()) : std::nullopt;
  if (named && !slot) {
    TerminalUserChoice busy;
    busy.refusal = kOsLoginBusy;
    co_return busy;
  }
  const auto began = incoming::ConnClock::now();
  TerminalUserChoice choice;
  try {
    auto check = [user = os_login.username, password = os_login.password]() mutable {
      return terminal_user_of(user, password);
    };
    choice = co_await channel::run_blocking(os_login_pool(), std::move(check));
  } catch (const std::exception& e) {
    choice.refusal = kOsLoginFailed;
    WLOG_ERROR("Terminal OS login check failed: {}", e.what());
  }
  if (choice.failed_credential) {
    // However long the system took, and whether the account exists or not.
    incoming::ConnTimer floor(co_await asio::this_coro::executor);
    floor.expires_at(began + os_login_refusal_time());
    auto [ec] = co_await floor.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return choice;
}

// ---- the end ----

void Connection::release_session_resources() {
  if (login_state.login_kind == kNoLoginKind) return;
  const auto kind = static_cast<AuthorizedConnType>(login_state.login_kind);
  const bool video = kind == AuthorizedConnType::Remote || kind == AuthorizedConnType::ViewCamera;
  if (video) {
    codec::Encoder::update(codec::EncodingUpdate::remove(id()));
    VIDEO_QOS().with([&](VideoQoS& qos) {
      // The last user leaving puts the controller back into its initial state.
      if (qos.users.contains(id())) qos.remove_user(id());
    });
  }
  input_service::update_conn_id_set(id(), false);
  bool remote_left = false;
  {
    AUTHED_CONNS().with([&](std::vector<AuthedConn>& entries) {
      std::erase_if(entries, [&](const AuthedConn& c) { return c.conn_id == id(); });
      remote_left = std::any_of(entries.begin(), entries.end(),
                                [](const AuthedConn& c) { return c.kind == AuthorizedConnType::Remote; });
    });
  }
  if (!remote_left) {
    desktop_prep::restore_wallpaper();
    display_service::restore_changed_resolutions();
    if (video) wayland::schedule_screencast_release();
  }
  report_authed_counts();
  whiteboard::client::unregister_peer(whiteboard::peer_key(id()));
}

}  // namespace server
