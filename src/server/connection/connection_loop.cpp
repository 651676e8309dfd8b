// The connection's main loop and its timers. Each round looks at every source
// once, starting from a random one so that a source that is always ready (a video
// stream, a file transfer) cannot starve the others, takes the first item found
// and handles it to the end. Items are taken only when handled, so nothing is
// lost when another source wins; the peer's stream has at most one read in flight
// and its result waits in a slot until the loop takes it.

#include <algorithm>
#include <memory>

#include "channel/fair_start.h"
#include "channel/noted.h"
#include "clipboard/session_sync.h"
#include "platform/privacy_mode.h"
#include "server/connection/connection.h"
#include "server/connection/connection_state.h"
#include "server/connection/control/control_handler.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/forward/forward_handler.h"
#include "server/connection/login/login_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/connection/voice/voice_handler.h"
#include "server/core/cm_channel.h"
#include "server/core/server.h"
#include "server/desktop/wakelock.h"
#include "server/video/video_loop.h"
#include "server/video/video_qos.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/peer_read.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
using wyq_common::config::Config;
using namespace std::chrono_literals;

constexpr int kBranches = 11;

}  // namespace

void Connection::request_peer_read() {
  // The read holds the stream through the record, so the record lives until the
  // read ends; the teardown stops it.
  s_->peer_read_->request(std::shared_ptr<wyq_common::Stream>(shared_from_this(), &s_->stream), s_->waker_);
}

asio::awaitable<void> Connection::wait_for_work() {
  auto deadline =
      std::min({s_->files_->timer().next_due(), s_->second_timer.next_due(), s_->test_delay_timer.next_due()});
  const auto& login = s_->login_->state();
  if (!login.authorized) deadline = std::min(deadline, login.login_deadline_base + kLoginDeadline);
  co_await s_->waker_->wait_until(deadline);
}

asio::awaitable<void> Connection::main_loop() {
  while (true) {
    request_peer_read();
    const auto now = incoming::ConnClock::now();
    const int first = channel::random_start_branch(kBranches);
    bool handled = false;
    Step step = Step::Continue;
    for (int k = 0; k < kBranches && !handled; ++k) {
      switch ((first + k) % kBranches) {
        case 0:
          if (const auto& signal = s_->unauth_guard.eviction(); signal && signal->evicted()) {
            co_await close("Timeout", true);
            co_return;
          }
          break;
        case 1:
          if (!s_->login_->state().authorized && now >= s_->login_->state().login_deadline_base + kLoginDeadline) {
            co_await close("Timeout", true);
            co_return;
          }
          break;
        case 2:
          if (auto data = s_->rx_from_cm.try_pop()) {
            handled = true;
            step = co_await on_cm(std::move(*data));
          }
          break;
        case 3:
          if (auto item = s_->peer_read_->take()) {
            handled = true;
            step = co_await on_peer_item(std::move(*item));
          }
          break;
        case 4:
          if (s_->files_->timer().poll(now)) {
            handled = true;
            if (!co_await s_->files_->on_tick()) step = Step::Leave;
          }
          break;
        case 5:
          if (auto list = s_->web_console.try_recv()) {
            handled = true;
            // A lagged broadcast only skips the branch for this round.
            if (*list) step = co_await on_web_console(**list);
          }
          break;
        case 6:
          if (auto item = s_->rx_video.try_pop()) {
            handled = true;
            step = co_await on_video(std::move(*item));
          }
          break;
        case 7:
          if (auto item = s_->rx_main.try_pop()) {
            handled = true;
            step = co_await on_main(std::move(*item));
          }
          break;
        case 8:
          if (auto data = s_->rx_privacy_exit.try_pop()) {
            handled = true;
            const bool more = co_await s_->control_->on_privacy_exit(std::move(*data));
            step = more ? Step::Continue : Step::Leave;
          }
          break;
        case 9:
          if (s_->second_timer.poll(now)) {
            handled = true;
            step = co_await on_second_tick();
          }
          break;
        case 10:
          if (s_->test_delay_timer.poll(now)) {
            handled = true;
            step = co_await on_test_delay_tick();
          }
          break;
      }
    }
    if (step == Step::Leave) co_return;
    if (!handled) co_await wait_for_work();
  }
}

asio::awaitable<Connection::Step> Connection::on_peer_item(wyq_common::NextItem item) {
  if (!item) {
    co_await close("Reset by the peer", true);
    co_return Step::Leave;
  }
  if (!*item) {
    co_await close((*item).error().message, true);
    co_return Step::Leave;
  }
  const auto now = incoming::ConnClock::now();
  s_->last_recv_time = now;
  if (s_->recv_time_cell) {
    std::lock_guard lock(s_->recv_time_cell->first);
    s_->recv_time_cell->second = now;
  }
  auto parsed = message::Message::parse_from_bytes(**item);
  if (!parsed) co_return Step::Continue;
  if (!co_await on_message(std::move(*parsed))) co_return Step::Leave;
  if (s_->forward_->state().forwarding_socket && s_->login_->state().authorized) {
    WLOG_INFO("Port forward, last_test_delay is none: {}", !s_->last_test_delay.has_value());
    if (!s_->last_test_delay) co_return Step::Leave;
  }
  co_return Step::Continue;
}

asio::awaitable<Connection::Step> Connection::on_cm(ipc::Data data) {
  using D = ipc::Data;
  if (std::holds_alternative<D::Authorize>(data.value)) {
    if (!s_->login_->take_cm_authorize()) co_return Step::Continue;
    const bool in = co_await s_->login_->on_authorized();
    if (!in || s_->forward_->state().forwarding_socket) co_return Step::Leave;
    co_return Step::Continue;
  }
  if (auto* sw = std::get_if<D::SwitchPermission>(&data.value)) {
    co_await on_switch_permission(sw->name, sw->enabled);
    co_return Step::Continue;
  }
  if (ControlHandler::is_cm_control(data)) {
    co_await s_->control_->on_cm_control(std::move(data));
    co_return Step::Continue;
  }
  if (std::holds_alternative<D::Close>(data.value)) {
    s_->control_->state().chat_unanswered = false;
    s_->files_->state().file_transferred = false;
    co_await send_close_reason("");
    co_await close("connection manager", true);
    co_return Step::Leave;
  }
  if (std::holds_alternative<D::CmWindowClosed>(data.value)) {
    s_->control_->state().chat_unanswered = false;
    s_->files_->state().file_transferred = false;
    co_await close("connection manager window closed", true);
    co_return Step::Leave;
  }
  if (auto* err = std::get_if<D::CmErr>(&data.value)) {
    if (err->value == "expected") co_return Step::Continue;
    // A running session goes on without the manager; a request waiting for its answer,
    // or a file connection it serves, ends and tells the viewer why.
    if (s_->login_->state().authorized && !s_->files_->state().file_transfer) {
      WLOG_WARN("#{} connection manager error: {}", id(), err->value);
      co_return Step::Continue;
    }
    co_await send_close_reason(kCmUnreachable);
    co_await close(fmt::format("connection manager error: {}", err->value), false);
    co_return Step::Leave;
  }
  if (auto* raw = std::get_if<D::RawMessage>(&data.value)) {
    auto sent = co_await s_->stream.send_raw(raw->value);
    if (!sent) channel::note_failure(kLogTarget, sent.error().message);
    co_return Step::Continue;
  }
  if (FileHandler::is_cm_file_result(data)) {
    co_await s_->files_->on_cm_file_result(std::move(data));
    co_return Step::Continue;
  }
  if (auto* answer = std::get_if<D::VoiceCallResponse>(&data.value)) {
    co_await s_->voice_->on_voice_call_answer(answer->value);
    co_return Step::Continue;
  }
  if (std::holds_alternative<D::CloseVoiceCall>(data.value)) {
    // The local user ended the call: the peer hears of it, then the call is closed here.
    co_await send(VoiceHandler::voice_call_close_request());
    co_await s_->voice_->close_voice_call();
    co_return Step::Continue;
  }
  co_return Step::Continue;
}

void Connection::set_subscription(std::string_view service, bool on) {
  auto srv = s_->server.lock();
  if (!srv) return;
  srv->subscribe(service, s_->inner, on);
}

asio::awaitable<void> Connection::on_switch_permission(const std::string& name, bool enabled) {
  using Permission = message::PermissionInfo::Permission;
  WLOG_INFO("Change permission {} -> {}", name, enabled);
  const auto clipboard_rule = [&] {
    return s_->permissions_.clipboard && !s_->permissions_.disable_clipboard && s_->permissions_.keyboard &&
           !s_->permissions_.disable_keyboard &&
           wyq_common::config::BUILTIN_SETTINGS().get("one-way-clipboard-redirection").value_or("") != "Y";
  };
  if (name == "keyboard") {
    s_->permissions_.keyboard = enabled;
    co_await send_permission(Permission::Keyboard, enabled);
    set_subscription("clipboard", clipboard_rule());
    set_subscription("mouse_cursor", enabled || s_->display_->state().show_remote_cursor);
  } else if (name == "clipboard") {
    s_->permissions_.clipboard = enabled;
    co_await send_permission(Permission::Clipboard, enabled);
    set_subscription("clipboard", clipboard_rule());
  } else if (name == "audio") {
    s_->permissions_.audio = enabled;
    co_await send_permission(Permission::Audio, enabled);
    if (const auto& login = s_->login_->state(); login.authorized) {
      const bool want = s_->permissions_.audio && !s_->permissions_.disable_audio;
      // A camera view hears audio only during a voice call.
      if (login.login_kind != static_cast<uint8_t>(AuthorizedConnType::ViewCamera) ||
          s_->voice_->state().voice_calling || !want) {
        set_subscription("audio", want);
      }
    }
  } else if (name == "file") {
    s_->permissions_.file = enabled;
    co_await send_permission(Permission::File, enabled);
  } else if (name == "restart") {
    s_->permissions_.restart = enabled;
    co_await send_permission(Permission::Restart, enabled);
  } else if (name == "recording") {
    s_->permissions_.recording = enabled;
    co_await send_permission(Permission::Recording, enabled);
  } else if (name == "block_input") {
    s_->permissions_.block_input = enabled;
    co_await send_permission(Permission::BlockInput, enabled);
  } else if (name == "privacy_mode") {
    namespace pm = platform::privacy_mode;
    if (!enabled && pm::is_privacy_mode_on() && pm::check_current_impl() == std::optional<int32_t>(id())) {
      const auto key = pm::current_impl_key().value_or("");
      auto off = pm::turn_off(id(), std::nullopt);
      if (off && *off) {
        message::Message msg;
        auto& note = msg.mut_misc().mut_back_notification();
        note.impl_key = key;
        note.set_privacy_mode_state(message::BackNotification::PrivacyModeState::PrvOffByPeer);
        co_await send(msg);
        s_->permissions_.privacy_mode = false;
        co_await send_permission(Permission::PrivacyMode, false);
      } else {
        message::Message msg;
        auto& note = msg.mut_misc().mut_back_notification();
        note.impl_key = key;
        note.set_privacy_mode_state(message::BackNotification::PrivacyModeState::PrvOffFailed);
        co_await send(msg);
        ipc::Data back;
        back.value = ipc::Data::SwitchPermission{"privacy_mode", s_->permissions_.privacy_mode};
        (void)s_->tx_to_cm.push(std::move(back));
      }
    } else {
      s_->permissions_.privacy_mode = enabled;
      co_await send_permission(Permission::PrivacyMode, enabled);
    }
  }
}

asio::awaitable<Connection::Step> Connection::on_video(QueueItem item) {
  s_->display_->note_video_sent(item);
  auto sent = co_await s_->stream.send(*item.message);
  if (!sent) {
    co_await close(sent.error().message, false);
    co_return Step::Leave;
  }
  co_return Step::Continue;
}

asio::awaitable<Connection::Step> Connection::on_main(QueueItem item) {
  const auto& msg = *item.message;
  const auto waited = SteadyClock::now() - item.queued_at;
  if (msg.has_audio_frame() && waited > kSlowAudioLimit) co_return Step::Continue;
  if (msg.has_misc() && msg.misc().has_stop_service()) {
    co_await send_close_reason("");
    co_await close("stop service", false);
    co_return Step::Leave;
  }
  if (msg.has_cursor_position()) {
    auto followed = co_await s_->display_->send_displays_task(msg.cursor_position().x, msg.cursor_position().y);
    if (!followed) {
      co_await close(followed.error().message, false);
      co_return Step::Leave;
    }
  }
  // A changed display list is drawn afresh on every display the peer may pick.
  const bool moved = msg.has_peer_info() && s_->display_->on_display_list(msg.peer_info().displays);
  std::optional<message::Message> single;
  if (msg.has_multi_clipboards()) {
    const auto& login = login_request();
    single = clipboard::single_clipboard_for_old_peer(login ? login->version : "", login ? login->my_platform : "",
                                                      msg.multi_clipboards());
  }
  auto sent = co_await s_->stream.send(single ? *single : msg);
  if (!sent) {
    co_await close(sent.error().message, false);
    co_return Step::Leave;
  }
  // After the list, so that the viewer knows the display it is moved to.
  if (auto where = moved ? DisplayHandler::describe_display(*s_->hooks_.displays, 0, false) : std::nullopt) {
    co_await send(*where);
  }
  co_return Step::Continue;
}

asio::awaitable<Connection::Step> Connection::on_web_console(const wyqs_http::sync::ConnIds& ids) {
  if (std::find(ids.begin(), ids.end(), id()) == ids.end()) co_return Step::Continue;
  co_await send_close_reason("Closed manually by web console");
  co_await close("web console", true);
  co_return Step::Leave;
}

asio::awaitable<Connection::Step> Connection::on_second_tick() {
  const std::optional<bool> applied = WAKELOCK_KEEP_AWAKE().get();
  if (applied != std::optional<bool>(keep_awake_during_sessions())) report_authed_counts();

  const auto now = incoming::ConnClock::now();
  if (s_->auto_disconnect_timer) {
    const auto [since, minutes] = *s_->auto_disconnect_timer;
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    if (idle > static_cast<int64_t>(minutes * 60)) {
      co_await send_close_reason("Connection failed due to inactivity");
      co_await close("auto disconnect", true);
      co_return Step::Leave;
    }
  }
  s_->files_->report_removals(now);
  co_return Step::Continue;
}

asio::awaitable<Connection::Step> Connection::on_test_delay_tick() {
  const auto now = incoming::ConnClock::now();
  if (now - s_->last_recv_time >= kPeerSilenceLimit) {
    co_await close("Timeout", true);
    co_return Step::Leave;
  }
  if (!s_->last_test_delay && !(s_->forward_->state().forwarding_socket && s_->login_->state().authorized)) {
    s_->last_test_delay = now;
    message::Message msg;
    auto& probe = msg.mut_test_delay();
    probe.time = 0;
    probe.from_client = false;
    probe.last_delay = s_->network_delay;
    {
      s_->hooks_.video->qos.controller().with([&](VideoQoS& qos) { probe.target_bitrate = qos.bitrate; });
    }
    co_await send(msg);
  } else if (s_->last_test_delay) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s_->last_test_delay).count();
    s_->hooks_.video->qos.controller().with(
        [&](VideoQoS& qos) { qos.note_overdue_probe(id(), static_cast<uint64_t>(std::max<int64_t>(waited, 0))); });
  }
  co_return Step::Continue;
}

}  // namespace server
