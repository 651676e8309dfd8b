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

namespace {

bool is_file(const SessionCommand& command) {
  return std::visit(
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
}

}  // namespace

// The session commands that need more than a line, each a member.
class IoLoop::SessionCommands {
 public:
  SessionCommands(IoLoop& loop, wyq_common::Stream& stream) : loop_(loop), st_(*loop.state_), stream_(stream) {}

  // A message of the UI to the peer; what it says may change the loop's state first.
  asio::awaitable<void> send_message(const message::Message& msg) {
    using Case = message::Message::UnionCase;
    switch (msg.union_case()) {
      case Case::kClipboard:
      case Case::kMultiClipboards:
        st_.initial_clipboard_pending = false;
        break;
      case Case::kCliprdr:
        if (!st_.logged_in) {
          WLOG_DEBUG("Discarding outgoing file clipboard message before login");
          co_return;
        }
        if (msg.cliprdr().has_format_list()) st_.initial_clipboard_pending = false;
        break;
      case Case::kMisc:
        refresh_decoders(msg.misc());
        break;
      default:
        break;
    }
    co_await send_logged(stream_, msg);
  }

  asio::awaitable<void> initial_clipboard(const cmd::InitialClipboard& ic) {
    if (!st_.initial_clipboard_pending) co_return;
    st_.initial_clipboard_pending = false;
    if (!loop_.session_.clipboard_sync_allowed()) co_return;
    if (ic.sequence == client::session::clipboard_listener_sequence()) {
      if (ic.msg) co_await send_logged(stream_, *ic.msg);
    } else {
      // The clipboard changed while it was read: read it again.
      loop_.start_initial_clipboard_sync();
    }
  }

  void record_screen(const cmd::RecordScreen& rs) {
    loop_.session_.config()->write([&](SessionConfig& c) {
      c.recording_requested = rs.start;
      return 0;
    });
    loop_.update_recording();
  }

  // `logon` none: a direct elevation.
  asio::awaitable<void> elevate(cmd::ElevateWithLogon* logon) {
    message::Message msg;
    auto& req = msg.mut_misc().mut_elevation_request();
    if (logon != nullptr) {
      req.mut_logon().username = std::move(logon->username);
      req.mut_logon().password = std::move(logon->password);
    } else {
      req.set_direct(true);
    }
    co_await send_logged(stream_, msg);
    // Set whether or not the send went through: the peer's answer decides.
    st_.elevation_requested = true;
  }

  asio::awaitable<void> new_voice_call() {
    auto msg = voice_call_request(true);
    const int64_t ts = msg.voice_call_request().req_timestamp;
    st_.voice_call_request_time = ts != 0 ? ts : wall_clock_ms();
    co_await send_logged(stream_, msg);
  }

  asio::awaitable<void> close_voice_call() {
    if (auto stop = std::exchange(st_.voice_call_stop, std::nullopt)) stop->stop();
    co_await send_logged(stream_, voice_call_request(false));
  }

  void reset_decoder(const cmd::ResetDecoder& rd) {
    if (!rd.display) {
      for (const auto& [display, entry] : st_.decoder_entries) {
        if (entry.tx) (void)entry.tx->push(media::MediaData{media::MediaData::Reset{}});
      }
      return;
    }
    auto it = st_.decoder_entries.find(static_cast<int64_t>(*rd.display));
    if (it != st_.decoder_entries.end() && it->second.tx) {
      (void)it->second.tx->push(media::MediaData{media::MediaData::Reset{}});
    }
  }

  asio::awaitable<void> take_screenshot(cmd::TakeScreenshot& shot) {
    message::Message msg;
    auto& req = msg.mut_screenshot_request();
    req.display = shot.display;
    req.sid = std::move(shot.sid);
    co_await send_logged(stream_, msg);
  }

 private:
  void refresh_decoders(const message::Misc& misc) {
    if (misc.has_refresh_video()) {
      signal_all_entries(st_.decoder_entries);
    } else if (misc.has_refresh_video_display() && misc.refresh_video_display() >= 0) {
      auto it = st_.decoder_entries.find(misc.refresh_video_display());
      if (it != st_.decoder_entries.end()) it->second.discard_now();
    }
  }

  IoLoop& loop_;
  State& st_;
  wyq_common::Stream& stream_;
};

asio::awaitable<bool> IoLoop::handle_session_command(SessionCommand command, wyq_common::Stream& stream) {
  SessionCommands run(*this, stream);
  if (std::holds_alternative<cmd::Close>(command)) {
    co_await send_close_reason(stream, "");
    co_return false;
  }
  if (auto* login = std::get_if<cmd::Login>(&command)) {
    co_await client::send_login(session_.config(), std::move(login->os_username), std::move(login->os_password),
                                std::move(login->password), login->remember, stream);
  } else if (auto* m = std::get_if<cmd::Message>(&command)) {
    co_await run.send_message(m->msg);
  } else if (auto* ic = std::get_if<cmd::InitialClipboard>(&command)) {
    co_await run.initial_clipboard(*ic);
  } else if (auto* rs = std::get_if<cmd::RecordScreen>(&command)) {
    run.record_screen(*rs);
  } else if (std::holds_alternative<cmd::ElevateDirect>(command)) {
    co_await run.elevate(nullptr);
  } else if (auto* logon = std::get_if<cmd::ElevateWithLogon>(&command)) {
    co_await run.elevate(logon);
  } else if (std::holds_alternative<cmd::NewVoiceCall>(command)) {
    co_await run.new_voice_call();
  } else if (std::holds_alternative<cmd::CloseVoiceCall>(command)) {
    co_await run.close_voice_call();
  } else if (auto* rd = std::get_if<cmd::ResetDecoder>(&command)) {
    run.reset_decoder(*rd);
  } else if (auto* shot = std::get_if<cmd::TakeScreenshot>(&command)) {
    co_await run.take_screenshot(*shot);
  } else if (is_file(command)) {
    co_await handle_file_command(command, stream);
  }
  co_return true;
}

}  // namespace client::io_loop
