// What a session does with the peer's information after a login, and with the
// peer's later display notices.

#include <chrono>

#include "base/wire/debug.h"
#include "channel/slot.h"
#include "client/session/session.h"
#include "client/session/session_shared.h"
#include "platform/thread.h"
#include "wyq_common/log.h"
#include "wyq_common/version.h"

namespace client::session {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::client::session";

void start_auto_login(const Session& session, AutoLoginKind kind, std::string os_password) {
  Session::AutoLoginTask task = session.shared()->auto_login.get();
  if (!task) {
    WLOG_WARN("auto login not started: no auto-login task was installed");
    return;
  }
  platform::spawn_detached_thread([task = std::move(task), session, kind, password = std::move(os_password)]() mutable {
    task(std::move(session), kind, std::move(password));
  });
}

void restore_resolution(const Session& session, int32_t display) {
  const auto res =
      session.config()->read([&](const client::SessionConfig& c) { return c.get_custom_resolution(display); });
  if (!res) return;
  const auto [width, height] = *res;
  {
    std::lock_guard l(session.shared()->change_mu);
    session.shared()->last_change_display = {Session::now(), display, width, height};
  }
  const auto version = session.config()->read([](const client::SessionConfig& c) { return c.version; });
  message::Message msg;
  if (version >= wyq_common::version_to_number("1.2.4")) {
    message::DisplayResolution dr;
    dr.display = display;
    dr.resolution.mut().width = width;
    dr.resolution.mut().height = height;
    msg.mut_misc().set_change_display_resolution(std::move(dr));
  } else {
    message::Resolution r;
    r.width = width;
    r.height = height;
    msg.mut_misc().set_change_resolution(std::move(r));
  }
  session.send_message(std::move(msg));
}
}  // namespace

void Session::set_auto_login_task(AutoLoginTask task) const { shared()->auto_login.set(std::move(task)); }

std::optional<AutoLoginKind> Session::auto_login_kind(const client::SessionConfig& cfg, const message::PeerInfo& pi) {
  if (cfg.get_option("auto-login").empty() || cfg.get_option("os-password").empty() ||
      !cfg.get_toggle_option("lock-after-session-end"))
    return std::nullopt;
  const bool os_login = (pi.platform == "Windows" || pi.platform == "Mac OS") &&
                        wyq_common::version_to_number(pi.version) >= wyq_common::version_to_number("1.5.1");
  return os_login ? AutoLoginKind::OsLogin : AutoLoginKind::Typing;
}

void Session::update_peer_displays(std::vector<message::DisplayInfo> displays) const {
  std::optional<message::PeerInfo> updated;
  config()->write([&](client::SessionConfig& c) {
    if (!c.peer_info) return 0;
    c.peer_info->displays = std::move(displays);
    const auto count = static_cast<int64_t>(c.peer_info->displays.size());
    if (c.peer_info->current_display < 0 || c.peer_info->current_display >= count) c.peer_info->current_display = 0;
    updated = *c.peer_info;
    return 0;
  });
  if (!updated) return;
  WLOG_INFO("The peer's displays changed: {} now", updated->displays.size());
  ui().show_peer_info(*updated);
}

void Session::handle_peer_info(message::PeerInfo pi) const {
  using client::ConnType;
  WLOG_DEBUG("handle_peer_info :{}", base::wire::debug_text(pi));
  config()->write([&](client::SessionConfig& c) {
    c.peer_info = pi;
    return 0;
  });
  const auto displays = static_cast<int64_t>(pi.displays.size());
  if (pi.current_display < 0 || pi.current_display >= displays) pi.current_display = 0;

  const auto kind = config()->read([](const client::SessionConfig& c) { return c.conn_type; });
  switch (kind) {
    case ConnType::FileTransfer:
      if (pi.username.empty() && pi.windows_sessions.get().sessions.empty()) {
        msgbox("error", "Error", "No active console user logged on, please connect and logon first.");
        return;
      }
      break;
    case ConnType::PortForward:
    case ConnType::Rdp:
    case ConnType::Terminal: break;
    case ConnType::DefaultConn:
    case ConnType::ViewCamera:
      if (pi.displays.empty()) {
        config()->write([&](client::SessionConfig& c) {
          c.handle_peer_info(pi);
          return 0;
        });
        msgbox("error", "Error", kind == ConnType::ViewCamera ? "No cameras" : "No displays");
        return;
      }
      if (kind == ConnType::DefaultConn) {
        restore_resolution(*this, pi.current_display);
        std::optional<std::pair<AutoLoginKind, std::string>> login;
        config()->read([&](const client::SessionConfig& c) {
          if (auto k = auto_login_kind(c, pi)) login.emplace(*k, c.get_option("os-password"));
          return 0;
        });
        if (login) start_auto_login(*this, login->first, std::move(login->second));
      }
      break;
  }

  for (size_t i = 0; i < shared_->texts.size(); ++i) set_shared_text(i, {});
  config()->write([&](client::SessionConfig& c) {
    c.handle_peer_info(pi);
    return 0;
  });
  ui().show_peer_info(pi);
  if (kind == ConnType::FileTransfer) {
    ui().hide_waiting();
  } else if (kind != ConnType::PortForward && kind != ConnType::Rdp && kind != ConnType::Terminal) {
    msgbox("success", "Successful", "Connected, waiting for image...");
  }
  config()->read([&](const client::SessionConfig&) {
    ui().show_connected(kind);
    return 0;
  });
}

void Session::handle_switch_display(const message::SwitchDisplay& sd) const {
  ui().show_display_switch(sd);
  const auto& original = sd.original_resolution.get();
  if (sd.width == original.width && sd.height == original.height) {
    // The display runs at its own size again: nothing custom to keep.
    config()->write([&](client::SessionConfig& c) {
      c.set_custom_resolution(sd.display, std::nullopt);
      return 0;
    });
    return;
  }
  std::lock_guard l(shared_->change_mu);
  const auto& last = shared_->last_change_display;
  if (last.display != sd.display) return;
  // A clock that went backwards counts as within the window.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - last.requested_at);
  const bool confirmed = elapsed.count() < 15 && sd.width == last.width && sd.height == last.height;
  config()->write([&](client::SessionConfig& c) {
    c.set_custom_resolution(sd.display, confirmed ? std::optional(std::pair{sd.width, sd.height}) : std::nullopt);
    return 0;
  });
}

}  // namespace client::session
