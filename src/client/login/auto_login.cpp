#include "client/login/auto_login.h"

#include <sodium.h>

#include <thread>

#include "channel/slot.h"
#include "message.wyq.h"
#include "wyq_common/log.h"

namespace client {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client::auto_login";

channel::Slot<AutoLoginPause>& pause_slot() {
  static channel::Slot<AutoLoginPause> p;
  return p;
}

void pause(std::chrono::milliseconds d) {
  const AutoLoginPause p = pause_slot().get();
  if (p) {
    p(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

bool auto_login_allowed(const SessionConfig& cfg) { return cfg.stream_secured && cfg.peer_verified; }

void set_auto_login_pause(AutoLoginPause p) { pause_slot().set(std::move(p)); }

void run_auto_login(client::session::Session session, client::session::AutoLoginKind kind,
                    std::string os_password) {
  const bool allowed = session.config()->read([](const SessionConfig& c) { return auto_login_allowed(c); });
  if (!allowed) {
    WLOG_INFO("auto login skipped: the session is not verified and encrypted");
    wipe(os_password);
    return;
  }
  if (kind == client::session::AutoLoginKind::OsLogin) {
    client::session::auto_login_os_login_thread(std::move(session), std::move(os_password));
  } else {
    client::session::auto_login_typing_thread(std::move(session), std::move(os_password));
  }
}

}  // namespace client

namespace client::session {

void Session::send_mouse_raw(int32_t mask, int32_t x, int32_t y) const {
  message::Message msg;
  auto& m = msg.mut_mouse_event();
  m.mask = mask;
  m.x = x;
  m.y = y;
  send_message(std::move(msg));
}

void Session::wake_remote_screen() const {
  using namespace std::chrono_literals;
  send_mouse_raw(client::kMouseLeftUp, 0, 0);
  client::pause(50ms);
  send_mouse_raw(client::kMouseMove, 0, 0);
  client::pause(50ms);
  send_mouse_raw(client::kMouseMove, 3, 3);
  client::pause(50ms);
  send_mouse_raw(client::kMouseLeftDown, 0, 0);
  send_mouse_raw(client::kMouseLeftUp, 0, 0);
}

namespace {
void wake_and_wait(const Session& session) {
  session.wake_remote_screen();
  client::pause(std::chrono::milliseconds(1200));
}
}  // namespace

void auto_login_os_login_thread(Session session, std::string os_password) {
  wake_and_wait(session);
  message::Message msg;
  msg.mut_os_login().password = os_password;
  session.send_message(std::move(msg));
  client::wipe(os_password);
}

void auto_login_typing_thread(Session session, std::string os_password) {
  wake_and_wait(session);
  message::Message typed;
  auto& k = typed.mut_key_event();
  k.press = true;
  k.down = false;
  k.set_seq(os_password);
  session.send_message(std::move(typed));
  message::Message enter;
  auto& e = enter.mut_key_event();
  e.press = true;
  e.down = false;
  e.set_control_key(message::ControlKey::Return);
  session.send_message(std::move(enter));
  client::wipe(os_password);
}

}  // namespace client::session
