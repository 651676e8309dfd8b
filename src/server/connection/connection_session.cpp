// After login: the accepted login's place and gates, the answer to the peer, the
// start of the session of its kind and the services it joins, and what the
// session held when it ends.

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
#include "clipboard/clipboard.h"
#include "incoming/incoming.h"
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
#include "server/connection/connection_state.h"
#include "server/connection/control/control_handler.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/forward/forward_handler.h"
#include "server/connection/login/login_handler.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/core/cm_channel.h"
#include "server/core/process_flags.h"
#include "server/core/server.h"
#include "server/desktop/desktop_prep.h"
#include "server/desktop/wakelock.h"
#include "server/display/display_service.h"
#include "server/input/input_service.h"
#include "server/login/login_failures.h"
#include "server/login/os_login_checks.h"
#include "server/login/recent_sessions.h"
#include "server/login/terminal_user.h"
#include "server/terminal/terminal_service.h"
#include "server/video/video_loop.h"
#include "server/video/video_qos.h"
#include "server/video/video_service.h"
#include "server/wayland/wayland.h"
#include "text/utf8.h"
#include "whiteboard/client.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/version.h"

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

AuthorizedConnType kind_of(const Connection& c) {
  if (c.files().state().file_transfer) return AuthorizedConnType::FileTransfer;
  if (c.forward().state().forwarding_socket || c.forward().state().port_forward_mux) return AuthorizedConnType::PortForward;
  if (c.display().state().view_camera) return AuthorizedConnType::ViewCamera;
  if (c.terminal().state().terminal) return AuthorizedConnType::Terminal;
  return AuthorizedConnType::Remote;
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
}  // namespace

struct X11Listing {
  kestrel::common::IoResult<std::vector<kestrel::common::Display>> displays;
  std::string modes_of;
  std::vector<platform::linux::Resolution> modes;
};

namespace {

X11Listing list_x11_displays(video_service::VideoServices& video) {
  X11Listing out{kestrel::common::enumerate_x11_displays(), {}, {}};
  if (out.displays && !out.displays->empty()) {
    const size_t primary = kestrel::common::primary_index(*out.displays);
    if (const auto* x11 = kestrel::common::primary_x11_display(*out.displays)) {
      if (x11->width > 0 && x11->height > 0) {
        video_service::prepare_encoder(video, x11->width, x11->height);
        video_service::prepare_capture(video, static_cast<uint32_t>(primary));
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

}  // namespace

// The queries of the login answer, started side by side.
struct Connection::AnswerQueries {
  std::future<std::string> username;
  std::future<bool> login_screen_wayland;
  std::future<X11Listing> x11_listing;
  bool decoding_registered = false;
};

namespace {

using DisplayList = wyq_common::Result<std::pair<std::vector<message::DisplayInfo>, size_t>>;  // and the primary

message::PeerInfo base_peer_info(std::string username, const std::string& display_server) {
  message::PeerInfo info;
  info.username = std::move(username);
  info.version = std::string(build_info::VERSION);
  info.hostname = lower_hostname();
  info.platform = "Linux";
  info.platform_additions = platform_additions(display_server);
  return info;
}

// Why a remote session cannot be served on this display server, if it cannot.
std::optional<std::string> remote_refusal(bool login_screen_wayland, const std::string& display_server) {
  if (login_screen_wayland) return "Wayland login screen is not supported";
  if (display_server != "x11" && display_server != "wayland") {
    return fmt::format("Unsupported display server type \"{}\", x11 or wayland expected", display_server);
  }
  return std::nullopt;
}

void add_session_features(message::PeerInfo& info) {
  info.sas_enabled = false;
  auto& features = info.features.mut();
  features.privacy_mode = !platform::privacy_mode::DEFAULT_PRIVACY_MODE_IMPL().empty();
  features.terminal = true;
  features.port_forward_mux = false;
}

// The displays of the session and the primary one: X11's from the listing made
// beside the queries (or now), Wayland's from the capture.
asio::awaitable<DisplayList> list_session_displays(std::future<X11Listing>& pending, X11Listing& x11,
                                                   const wayland::CaptureHooks& capture,
                                                   display_service::DisplayServiceState& published,
                                                   video_service::VideoServices& video) {
  if (IS_X11()) {
    x11 = pending.valid() ? pending.get() : list_x11_displays(video);
    auto& displays = x11.displays;
    if (!displays) co_return wyq_common::make_error(displays.error().message);
    const size_t primary = kestrel::common::primary_index(*displays);
    co_return std::make_pair(display_service::update_synced_displays(published, *displays), primary);
  }
  auto synced = co_await wayland::sync_mouse_resolution(capture);
  if (!synced) channel::note_failure(kLogTarget, synced.error().message);
  // The capture's query blocks: it runs on the pool while the task waits.
  try {
    auto query = [&capture] { return wayland::get_capturer_display_info(capture); };
    co_return co_await channel::run_blocking(blocking_pool(), std::move(query));
  } catch (const std::exception& e) {
    co_return wyq_common::make_error(fmt::format("Wayland display info task failed: {}", e.what()));
  }
}

}  // namespace

// ---- the accepted login ----

asio::awaitable<bool> Connection::accept_login() {
  auto& login = s_->login_->state();
  const bool placed = co_await take_session_place();
  if (!placed) co_return false;

  const auto gate = co_await check_terminal_login();
  switch (gate) {
    case Gate::StopTrue:
      co_return true;
    case Gate::StopFalse:
      co_return false;
    case Gate::Continue:
      break;
  }
  // The pre-login frame cap gives way to the session's: the peer is known now.
  static_assert(incoming::SESSION_MAX_FRAME > clipboard::kMaxReceivedImageBytes + clipboard::kMaxReceivedTextBytes);
  s_->stream.set_frame_limit(incoming::SESSION_MAX_FRAME);
  if (login.login_request && login.login_request->has_port_forward() && !s_->forward_->state().forwarding_socket &&
      !s_->forward_->state().port_forward_mux) {
    const bool forwarded = co_await setup_port_forward();
    if (!forwarded) co_return false;
  }
  login.authorized = true;
  WLOG_DEBUG("#{} Login accepted", id());
  // The login answer and the first picture come before the AV1 speed test's next frame.
  kestrel::common::codec::hold_speed_test(std::chrono::milliseconds(1500));
  login.awaiting_cm_approval = false;
  if (const auto& signal = s_->unauth_guard.eviction()) signal->set_waker(nullptr);
  incoming::remove_conn_entries(id());
  s_->unauth_guard.release();
  s_->login_->note_accepted();

  // An earlier record of this connection is released before the new one exists,
  // so its clean-up cannot take the new entries with it.
  if (login.login_kind != kNoLoginKind) release_session_resources();
  const auto kind = kind_of(*this);
  {
    AuthedConn entry;
    if (login.login_request) {
      entry.peer_id = login.login_request->my_id;
      entry.peer_name = login.login_request->my_name;
      entry.session_id = login.login_request->session_id;
      entry.newer_windows_peer = kind == AuthorizedConnType::Remote &&
                                 wyq_common::version_to_number(login.login_request->version) >= 1003009 &&
                                 login.login_request->my_platform == "Windows";
    }
    entry.sender = s_->inner.main;
    entry.conn_id = id();
    entry.kind = kind;
    AUTHED_CONNS().with([&](std::vector<AuthedConn>& entries) { entries.push_back(std::move(entry)); });
  }
  report_authed_counts();
  desktop_prep::register_wallpaper_exit_handler();
  if (kind == AuthorizedConnType::Remote || kind == AuthorizedConnType::ViewCamera) {
    s_->hooks_.video->qos.controller().with([&](VideoQoS& qos) { qos.add_user(id()); });
  }
  login.login_kind = static_cast<uint8_t>(kind);
  s_->recv_time_cell.reset();
  if (login.login_request) s_->recv_time_cell = recent_session_last_seen(recent_session_key(*login.login_request));
  post_conn_audit(s_->login_->accepted_audit(kind));
  const bool answered = co_await send_login_response();
  if (!answered) co_return true;
  WLOG_DEBUG("#{} Login response sent", id());
  co_await start_session();
  co_return true;
}

asio::awaitable<bool> Connection::setup_port_forward() {
  const auto& pf = s_->login_->state().login_request->port_forward();
  if (pf.multiplex) {
    // Forwarded channels travel as session messages: the pre-login cap returns.
    if (s_->stream.kind() == wyq_common::Stream::Kind::Tcp) s_->stream.set_frame_limit(incoming::PRE_AUTH_MAX_FRAME);
    co_return s_->forward_->start_mux(s_->inner.main);
  }
  if (auto refusal = co_await s_->forward_->connect_target(pf)) {
    co_await send_login_error(std::move(*refusal));
    co_return false;
  }
  co_return true;
}

// A session holds threads and buffers: one address, and the whole server, keep
// only so many; a login past either is refused in words the peer can show.
asio::awaitable<bool> Connection::take_session_place() {
  if (s_->session_guard) co_return true;
  auto admitted = incoming::admit_session(s_->peer_addr.address());
  if (!admitted) {
    WLOG_WARN("#{} Login of {} refused: {}", id(), s_->ip, admitted.error().message);
    co_await send_login_error(admitted.error().message);
    co_return false;
  }
  s_->session_guard.emplace(std::move(*admitted));
  co_return true;
}

// ---- the answer ----

Connection::AnswerQueries Connection::start_answer_queries(bool remote) {
  // Each of these queries runs a program (loginctl, xrandr): side by side they
  // cost the answer the slowest of them instead of their sum.
  AnswerQueries q;
  q.username = std::async(std::launch::async, [] { return platform::linux::active_username(); });
  if (remote) {
    q.login_screen_wayland = std::async(std::launch::async, [] { return platform::linux::is_login_screen_wayland(); });
    if (IS_X11()) {
      // The listing makes the encoder ahead: the peer's codecs must be known first.
      s_->display_->register_peer_decoding();
      q.decoding_registered = true;
      q.x11_listing = std::async(std::launch::async, [video = s_->hooks_.video] { return list_x11_displays(*video); });
    }
  }
  return q;
}

asio::awaitable<bool> Connection::send_login_response() {
  message::Message msg;
  auto& response = msg.mut_login_response();
  const bool forwarding = s_->forward_->forwarding();
  auto& display = s_->display_->state();
  const bool remote =
      !forwarding && !s_->files_->state().file_transfer && !display.view_camera && !s_->terminal_->state().terminal;
  auto queries = start_answer_queries(remote);
  const std::string display_server = platform::linux::detect_display_server();
  message::PeerInfo info = base_peer_info(queries.username.get(), display_server);

  if (forwarding) {
    info.features.mut().port_forward_mux = s_->forward_->state().port_forward_mux != nullptr;
    response.set_peer_info(std::move(info));
    co_await send(msg);
    co_return false;
  }
  if (remote) {
    if (auto refusal = remote_refusal(queries.login_screen_wayland.get(), display_server)) {
      response.set_error(std::move(*refusal));
      co_await send(msg);
      co_return false;
    }
  }
  if (s_->files_->state().file_transfer && platform::is_nologin_user()) info.username.clear();
  add_session_features(info);
  if (s_->files_->state().file_transfer || s_->terminal_->state().terminal) {
    response.set_peer_info(std::move(info));
    co_await send(msg);
    co_return true;
  }

  info.encoding = codec::supported_encoding();
  display.supported_encoding = info.encoding.get();
  WLOG_INFO("peer info supported_encoding: {}", base::wire::debug_text(*display.supported_encoding));

  if (display.view_camera) {
    s_->display_->describe_cameras(info);
    response.set_peer_info(std::move(info));
    s_->display_->register_peer_decoding();
    co_await send(msg);
    co_return true;
  }
  co_await send_display_answer(msg, std::move(info), queries);
  co_return true;
}

asio::awaitable<void> Connection::send_display_answer(message::Message& msg, message::PeerInfo info,
                                                      AnswerQueries& queries) {
  auto& response = msg.mut_login_response();
  if (!IS_X11()) {
    if (auto prompt = wayland::wayland_share_prompt(s_->hooks_.capture)) co_await send(*prompt);
  }
  auto& display = s_->display_->state();
  X11Listing x11;
  auto listed = co_await list_session_displays(queries.x11_listing, x11, s_->hooks_.capture, *s_->hooks_.displays,
                                               *s_->hooks_.video);
  std::pair<uint32_t, uint32_t> start_size{0, 0};  // the size of the display the session starts on
  if (!listed) {
    response.set_error(listed.error().message);
  } else {
    auto& [displays, primary] = *listed;
    const auto modes_of = IS_X11() ? std::optional<std::string_view>(x11.modes_of) : std::nullopt;
    start_size = s_->display_->describe_displays(info, std::move(displays), primary, modes_of, std::move(x11.modes));
    response.set_peer_info(std::move(info));
    display.displays_ok = true;
    if (!IS_X11() && !IS_SERVER_PROCESS()) (void)wayland::install_portal_input();
  }
  if (!queries.decoding_registered) s_->display_->register_peer_decoding();
  if (display.displays_ok && IS_X11()) {
    if (start_size.first > 0 && start_size.second > 0)
      video_service::prepare_encoder(*s_->hooks_.video, start_size.first, start_size.second);
  }
  if (Config::get_option("allow-remove-wallpaper") == "Y") desktop_prep::remove_wallpaper();
  co_await send(msg);
}

// ---- the start ----

asio::awaitable<void> Connection::start_session() {
  auto& login = s_->login_->state();
  if (auto options = std::exchange(login.pending_login_options, std::nullopt)) {
    if (login.login_kind == kNoLoginKind) {
      WLOG_WARN("Dropping scoped login options because authorized connection type is unknown");
    } else {
      const auto kind = session_kind_from_byte(login.login_kind);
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
      if (apply) co_await s_->control_->update_options(std::move(*apply));
    }
  }

  if (s_->files_->state().file_transfer) {
    s_->permissions_.keyboard = false;
    std::error_code ec;
    const auto& [dir, show_hidden] = *s_->files_->state().file_transfer;
    const std::string path = !dir.empty() && std::filesystem::is_directory(dir, ec) ? dir : std::string();
    request_read_dir(s_->tx_to_cm, path, show_hidden);
  } else if (s_->terminal_->state().terminal) {
    s_->permissions_.keyboard = false;
    co_await s_->terminal_->start(s_->inner);
  } else if (s_->display_->state().view_camera) {
    start_camera_service();
    s_->permissions_.keyboard = false;
    co_await send_permission(message::PermissionInfo::Permission::Keyboard, false);
  } else if (s_->display_->state().displays_ok) {
    start_remote_services();
  }
}

void Connection::start_remote_services() {
  join_services();
  input_service::start_input_poll(s_->hooks_.input);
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
  const auto& display = s_->display_->state();
  if (s_->files_->state().file_transfer || s_->forward_->state().forwarding_socket ||
      s_->forward_->state().port_forward_mux || display.view_camera || s_->terminal_->state().terminal ||
      s_->services_joined)
    return;
  s_->services_joined = true;
  auto srv = s_->server.lock();
  if (!srv) return;
  std::vector<std::string> skip;
  if (!((s_->permissions_.keyboard && !s_->permissions_.disable_keyboard) || display.show_remote_cursor))
    skip.emplace_back("mouse_cursor");
  if (!display.show_remote_cursor) skip.emplace_back("mouse_pos");
  if (!display.follow_remote_window) skip.emplace_back("window_focus");
  if (!(s_->permissions_.keyboard && s_->permissions_.clipboard && !s_->permissions_.disable_keyboard &&
        !s_->permissions_.disable_clipboard) ||
      wyq_common::config::BUILTIN_SETTINGS().get("one-way-clipboard-redirection").value_or("") == "Y") {
    skip.emplace_back("clipboard");
  }
  if (!(s_->permissions_.audio && !s_->permissions_.disable_audio)) skip.emplace_back("audio");

  input_service::ensure_cursor_position_recorder(s_->hooks_.input);
  if (Config::get_option("allow-auto-disconnect") == "Y") {
    s_->auto_disconnect_timer = std::make_pair(incoming::ConnClock::now(),
                                               auto_disconnect_minutes(Config::get_option("auto-disconnect-timeout")));
  } else {
    s_->auto_disconnect_timer.reset();
  }
  const auto index = static_cast<uint32_t>(std::max(display.current_display, 0));
  srv->join(s_->inner, skip, video_service::service_name(false, index), [index, this] {
    return video_service::new_video_service(s_->hooks_.video, false, index, &s_->inner, s_->hooks_.video_capture);
  });
}

void Connection::join_camera_services() {
  auto srv = s_->server.lock();
  if (!srv) return;
  const auto name = video_service::service_name(true, 0);
  auto cameras = kestrel::common::camera::camera_displays();
  const bool have = cameras && !cameras->empty();
  srv->join_camera(s_->inner, have ? std::optional<std::string>(name) : std::nullopt, [this] {
    return video_service::new_video_service(s_->hooks_.video, true, 0, &s_->inner, s_->hooks_.video_capture);
  });
}

// ---- the terminal gate ----

asio::awaitable<Connection::Gate> Connection::check_terminal_login() {
  auto refusal = co_await s_->terminal_->check_login();
  if (!refusal) co_return Gate::Continue;
  co_await send_login_error(std::move(*refusal));
  co_await pause_one_second();
  co_return Gate::StopFalse;
}

// ---- the end ----

void Connection::release_authorization() {
  if (!s_->login_->state().authorized) return;
  {
    AUTHED_CONNS().with([&](std::vector<AuthedConn>& entries) {
      std::erase_if(entries, [&](const AuthedConn& c) { return c.conn_id == id(); });
    });
  }
  report_authed_counts();
}

void Connection::release_session_resources() {
  const auto login_kind = s_->login_->state().login_kind;
  if (login_kind == kNoLoginKind) return;
  const auto kind = static_cast<AuthorizedConnType>(login_kind);
  const bool video = kind == AuthorizedConnType::Remote || kind == AuthorizedConnType::ViewCamera;
  if (video) {
    codec::Encoder::update(codec::EncodingUpdate::remove(id()));
    s_->hooks_.video->qos.controller().with([&](VideoQoS& qos) {
      // The last user leaving puts the controller back into its initial state.
      if (qos.users.contains(id())) qos.remove_user(id());
    });
  }
  input_service::update_conn_id_set(*s_->hooks_.input, id(), false);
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
    display_service::restore_changed_resolutions(*s_->hooks_.displays);
    if (video) wayland::schedule_screencast_release(s_->hooks_.capture);
  }
  report_authed_counts();
  whiteboard::client::unregister_peer(whiteboard::peer_key(id()));
}

}  // namespace server
