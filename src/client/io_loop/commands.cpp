#include "client/io_loop/io_loop.h"

#include <chrono>
#include <type_traits>
#include <utility>

#include "client/connect/handshake.h"
#include "client/io_loop/state.h"
#include "client/login/login.h"
#include "wyq_common/log.h"

namespace client::io_loop {
namespace {
constexpr std::string_view kLogTarget = "libtarnovel::client::io_loop";

int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

message::Message voice_call_request(bool is_connect) {
  message::Message msg;
  auto& req = msg.mut_voice_call_request();
  req.req_timestamp = wall_clock_ms();
  req.is_connect = is_connect;
  return msg;
}

template <class T>
constexpr bool is_file_command =
    std::is_same_v<T, cmd::SendFiles> || std::is_same_v<T, cmd::AddJob> || std::is_same_v<T, cmd::ResumeJob> ||
    std::is_same_v<T, cmd::RemoveDirAll> || std::is_same_v<T, cmd::ConfirmDeleteFile> ||
    std::is_same_v<T, cmd::SetNoConfirm> || std::is_same_v<T, cmd::RemoveDir> ||
    std::is_same_v<T, cmd::RemoveFile> || std::is_same_v<T, cmd::CreateDir> || std::is_same_v<T, cmd::CancelJob> ||
    std::is_same_v<T, cmd::SetConfirmOverrideFile> || std::is_same_v<T, cmd::RenameFile>;

template <class T>
constexpr bool is_ignored_command = std::is_same_v<T, cmd::Cancel> || std::is_same_v<T, cmd::AcceptInsecure> ||
                                    std::is_same_v<T, cmd::RemovePortForward> ||
                                    std::is_same_v<T, cmd::AddPortForward> || std::is_same_v<T, cmd::NewRdp>;
}  // namespace

asio::awaitable<void> send_logged(wyq_common::Stream& stream, const message::Message& msg) {
  if (auto sent = co_await stream.send(msg); !sent) WLOG_DEBUG("Failed to send to the peer: {}", sent.error().message);
}

asio::awaitable<bool> IoLoop::handle_session_command(SessionCommand command, wyq_common::Stream& stream) {
  auto& st = *state_;
  if (std::holds_alternative<cmd::Close>(command)) {
    co_await send_close_reason(stream, "");
    co_return false;
  }
  if (auto* login = std::get_if<cmd::Login>(&command)) {
    co_await client::send_login(session_.config(), std::move(login->os_username), std::move(login->os_password),
                                std::move(login->password), login->remember, stream);
    co_return true;
  }
  if (auto* m = std::get_if<cmd::Message>(&command)) {
    using Case = message::Message::UnionCase;
    const auto& msg = m->msg;
    switch (msg.union_case()) {
      case Case::kClipboard:
      case Case::kMultiClipboards:
        st.initial_clipboard_pending = false;
        break;
      case Case::kCliprdr:
        if (!st.logged_in) {
          WLOG_DEBUG("Discarding outgoing file clipboard message before login");
          co_return true;
        }
        if (msg.cliprdr().has_format_list()) st.initial_clipboard_pending = false;
        break;
      case Case::kMisc:
        if (msg.misc().has_refresh_video()) {
          signal_all_entries(st.decoder_entries);
        } else if (msg.misc().has_refresh_video_display() && msg.misc().refresh_video_display() >= 0) {
          auto it = st.decoder_entries.find(msg.misc().refresh_video_display());
          if (it != st.decoder_entries.end()) it->second.discard_now();
        }
        break;
      default:
        break;
    }
    co_await send_logged(stream, msg);
    co_return true;
  }
  if (auto* ic = std::get_if<cmd::InitialClipboard>(&command)) {
    if (!st.initial_clipboard_pending) co_return true;
    st.initial_clipboard_pending = false;
    if (!session_.clipboard_sync_allowed()) co_return true;
    if (ic->sequence == client::session::clipboard_listener_sequence()) {
      if (ic->msg) co_await send_logged(stream, *ic->msg);
    } else {
      // The clipboard changed while it was read: read it again.
      start_initial_clipboard_sync();
    }
    co_return true;
  }
  if (auto* rs = std::get_if<cmd::RecordScreen>(&command)) {
    session_.config()->write([&](SessionConfig& c) {
      c.recording_requested = rs->start;
      return 0;
    });
    update_recording();
    co_return true;
  }
  if (std::holds_alternative<cmd::ElevateDirect>(command) || std::holds_alternative<cmd::ElevateWithLogon>(command)) {
    message::Message msg;
    auto& req = msg.mut_misc().mut_elevation_request();
    if (auto* logon = std::get_if<cmd::ElevateWithLogon>(&command)) {
      req.mut_logon().username = std::move(logon->username);
      req.mut_logon().password = std::move(logon->password);
    } else {
      req.set_direct(true);
    }
    co_await send_logged(stream, msg);
    // Set whether or not the send went through: the peer's answer decides.
    st.elevation_requested = true;
    co_return true;
  }
  if (std::holds_alternative<cmd::NewVoiceCall>(command)) {
    auto msg = voice_call_request(true);
    const int64_t ts = msg.voice_call_request().req_timestamp;
    st.voice_call_request_time = ts != 0 ? ts : wall_clock_ms();
    co_await send_logged(stream, msg);
    co_return true;
  }
  if (std::holds_alternative<cmd::CloseVoiceCall>(command)) {
    if (auto stop = std::exchange(st.voice_call_stop, std::nullopt)) stop->stop();
    co_await send_logged(stream, voice_call_request(false));
    co_return true;
  }
  if (auto* rd = std::get_if<cmd::ResetDecoder>(&command)) {
    if (rd->display) {
      if (auto it = st.decoder_entries.find(static_cast<int64_t>(*rd->display)); it != st.decoder_entries.end() && it->second.tx) {
        (void)it->second.tx->push(media::MediaData{media::MediaData::Reset{}});
      }
    } else {
      for (const auto& [display, entry] : st.decoder_entries) {
        if (entry.tx) (void)entry.tx->push(media::MediaData{media::MediaData::Reset{}});
      }
    }
    co_return true;
  }
  if (auto* shot = std::get_if<cmd::TakeScreenshot>(&command)) {
    message::Message msg;
    auto& req = msg.mut_screenshot_request();
    req.display = shot->display;
    req.sid = std::move(shot->sid);
    co_await send_logged(stream, msg);
    co_return true;
  }
  const bool file_command = std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (is_file_command<T>) {
          return true;
        } else {
          static_assert(is_ignored_command<T> || std::is_same_v<T, cmd::Close> || std::is_same_v<T, cmd::Login> ||
                            std::is_same_v<T, cmd::Message> || std::is_same_v<T, cmd::InitialClipboard> ||
                            std::is_same_v<T, cmd::RecordScreen> || std::is_same_v<T, cmd::ElevateDirect> ||
                            std::is_same_v<T, cmd::ElevateWithLogon> || std::is_same_v<T, cmd::NewVoiceCall> ||
                            std::is_same_v<T, cmd::CloseVoiceCall> || std::is_same_v<T, cmd::ResetDecoder> ||
                            std::is_same_v<T, cmd::TakeScreenshot>,
                        "every command kind has a branch");
          return false;
        }
      },
      command);
  if (file_command) co_await handle_file_command(command, stream);
  co_return true;
}

}  // namespace client::io_loop
