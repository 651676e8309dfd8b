/*
 * Takes one frame from the peer, decodes it and carries out what it asks on the viewer's session,
 * screen, clipboard, audio or file jobs; the answer is whether the session goes on.
 * handle_peer_message picks the path by message kind, and the longer handlers sit in PeerMessages,
 * built anew for each message over the loop's session and state. What must outlast a message lives
 * in that state: the login flag, the cursor cache, the pending voice call request and the handles
 * that stop a call or the clipboard. The login answer sets the flag last, and clipboard data and
 * display lists from the peer have no effect before that.
 */
#include "client/io_loop/io_loop.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/client_clipboard.h"
#include "client/connect/handshake.h"
#include "client/io_loop/cursor.h"
#include "clipboard/clipboard.h"
#include "client/io_loop/state.h"
#include "client/login/login.h"
#include "client/media/voice_call.h"
#include "wyq_common/log.h"
#include "wyq_common/version.h"

namespace client::io_loop {
namespace {
constexpr std::string_view kLogTarget = "libtarnovel::client::io_loop";

// The only addresses a peer's message box may link to.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kBoxLinks = {{
    {"tarnovel docs home", "https://pellamtarnovel.net/docs/"},
    {"tarnovel docs x11-required", "https://pellamtarnovel.net/docs/linux/x11-required"},
}};

// Exact match only. The peer sends a key and the target comes from the table, so an address sent
// in place of a key matches nothing and yields an empty view, which on_message_box takes as no
// link.
std::string_view box_link(std::string_view key) {
  for (const auto& [k, target] : kBoxLinks)
    if (k == key) return target;
  return {};
}

int64_t peer_version(const client::session::Session& s) {
  return s.config()->read([](const SessionConfig& c) { return c.version; });
}

bool toggle(const client::session::Session& s, std::string_view name) {
  return s.config()->read([&](const SessionConfig& c) { return c.get_toggle_option(name); });
}

// The peer's items as one batch for the writer.
std::vector<message::Clipboard> received_items(message::Message& msg) {
  // Moves the payload out of `msg`, so the caller must not read the clipboard from it again. The
  // else branch relies on the dispatcher passing only the single and the multiple clipboard kinds.
  std::vector<message::Clipboard> items;
  if (msg.union_case() == message::Message::UnionCase::kClipboard) {
    items.push_back(std::move(msg.mut_clipboard()));
  } else {
    items = std::move(msg.mut_multi_clipboards().clipboards);
  }
  return items;
}

}  // namespace

// Both the cursor image and the cursor id handlers ask here, so they agree on whether a cursor
// goes by the peer's id or by the cache's key.
bool IoLoop::peer_before_1_5_0() const {
  return peer_version(session_) < wyq_common::version_to_number("1.5.0");
}

void IoLoop::handle_cursor_data(const message::CursorData& cursor) {
  // Whatever version the peer claims, every image passes the same checks.
  if (peer_before_1_5_0()) {
    handle_cursor_legacy(cursor);
    return;
  }
  auto unpacked = unpack_cursor_data(cursor);
  if (unpacked) {
    session_.ui().show_cursor(*unpacked);
    return;
  }
  WLOG_WARN("Rejected cursor {}: {}", cursor.id, unpacked.error().message);
  // The refused image is not drawn; the page is still told the peer's id.
  session_.ui().show_cursor_id(std::to_string(cursor.id));
}

// For older peers the page knows a cursor by cursor_key's value, not by the peer's id. If id 7
// brings an image with key K and id 9 later brings the same key, the second is not unpacked: the
// page is told K again and id 9 is remembered with it.
void IoLoop::handle_cursor_legacy(const message::CursorData& cursor) {
  auto& cache = state_->cursor_cache;
  const uint64_t key = cursor_key(cursor);
  if (cache.known_keys.contains(key)) {
    cache.remember(cursor.id, key);
    session_.ui().show_cursor_id(std::to_string(key));
    return;
  }
  auto unpacked = unpack_cursor_data(cursor);
  if (unpacked) {
    // Reached only after unpacking succeeded, so a refused image is not remembered as one the page
    // holds.
    cache.remember(cursor.id, key);
    // The page must file the image under the key, since later show_cursor_id calls for this peer
    // send the key.
    unpacked->id = key;
    session_.ui().show_cursor(*unpacked);
    return;
  }
  WLOG_WARN("Rejected cursor {}: {}", cursor.id, unpacked.error().message);
  // The page may hold no image for this key; a new id gets no entry.
  if (auto it = cache.id_to_key.find(cursor.id); it != cache.id_to_key.end()) it->second = key;
  session_.ui().show_cursor_id(std::to_string(key));
}

// Each callback captures its own copy of the session instead of `this`, and asks it when called,
// so a permission or peer change during the session is seen.
void IoLoop::start_client_clipboard() {
  clipboard::ClipboardSessionContext ctx;
  ctx.allowed = [s = session_] { return s.clipboard_sync_allowed(); };
  ctx.peer = [s = session_] {
    return s.config()->read([](const SessionConfig& c) {
      return c.peer_info ? std::optional(std::pair(c.peer_info->version, c.peer_info->platform)) : std::nullopt;
    });
  };
  ctx.send = [s = session_](message::Message m) { s.send_message(std::move(m)); };
  auto ready = clipboard::start_client_clipboard(std::move(ctx));
  if (!ready) return;
  // Stored before the wait, so stop_client_clipboard has the owner even if the start takes longer.
  // The wait is bounded at 333 ms and its result ignored: login goes on either way.
  state_->client_clipboard_owner = ready->owner();
  (void)ready->wait_for(std::chrono::milliseconds(333));
}

void IoLoop::stop_client_clipboard() {
  // The exchange empties the field first, so a second call finds no owner and does nothing.
  if (auto owner = std::exchange(state_->client_clipboard_owner, std::nullopt)) clipboard::stop_client_clipboard(owner);
}

// A nonzero time means a request is waiting for its answer; on_voice_call_response compares it and
// sets it back to 0.
void IoLoop::note_voice_call_request(int64_t time_ms) { state_->voice_call_request_time = time_ms; }
bool IoLoop::voice_call_running() const { return state_->voice_call_stop.has_value(); }

// The peer's message kinds that need more than a line, each a member; the
// answer is whether the session goes on.
class IoLoop::PeerMessages {
 public:
  explicit PeerMessages(IoLoop& loop) : loop_(loop), session_(loop.session_), st_(*loop.state_) {}

  // An error leaves the decision to handle_login_error, and an answer that is neither error nor
  // peer information changes nothing and keeps the session.
  bool on_login_response(const message::LoginResponse& lr) {
    using LrCase = message::LoginResponse::UnionCase;
    if (lr.union_case() == LrCase::kError) {
      // Matched on the exact text. The flag goes into the config before the error is handled
      // below, so that step can already read it.
      if (lr.error() == "2FA Required") {
        session_.config()->write([&](SessionConfig& c) {
          c.enable_trusted_devices = lr.enable_trusted_devices;
          return 0;
        });
      }
      return client::session::handle_login_error(session_, lr.error());
    }
    if (lr.union_case() != LrCase::kPeerInfo) return true;
    const auto& pi = lr.peer_info();
    // A refused kind keeps the peer information and ends the session (the box is shown).
    if (!loop_.accept_peer_info(pi)) return false;
    session_.handle_peer_info(pi);
    if (session_.is_remote_desktop()) loop_.start_client_clipboard();
    const bool sync_init = session_.config()->read([](const SessionConfig& c) { return c.config.sync_init_clipboard; });
    // The exchange comes first, so the first accepted peer information uses up the one chance: if
    // sync is off or not allowed then, a later login answer does not start it.
    if (!std::exchange(st_.initial_clipboard_started, true) && sync_init && session_.clipboard_sync_allowed())
      loop_.start_initial_clipboard_sync();
    if (session_.is_file_transfer()) session_.restore_saved_jobs();
    // Set after the setup above; from here on_clipboard and the display list update accept the
    // peer's data.
    st_.logged_in = true;
    return true;
  }

  void on_audio_frame(message::AudioFrame& audio) {
    if (toggle(session_, "disable-audio") || !st_.audio_sender) return;
    // The frame is moved into a shared constant object, so queueing it copies no samples. A failed
    // push loses that frame and nothing else.
    auto frame = std::make_shared<const message::AudioFrame>(std::move(audio));
    (void)st_.audio_sender->push(media::MediaData{media::MediaData::AudioFrame{std::move(frame)}});
  }

  void on_clipboard(message::Message& msg) {
    if (toggle(session_, "disable-clipboard") || toggle(session_, "view-only")) return;
    // Nothing of a peer that has not let us in reaches the local clipboard.
    if (!st_.logged_in) {
      WLOG_WARN("Clipboard from the peer before login ignored");
      return;
    }
    // The peer's clipboard wins over the first sync still pending on this side.
    st_.initial_clipboard_pending = false;
    // The batch owns its items, so the writer does not depend on `msg`, which ends with this
    // message.
    clipboard::update_clipboard_in_thread(received_items(msg), clipboard::ClipboardSide::Client);
  }

  void on_message_box(const message::MessageBox& box) {
    // The peer picks the type: only the viewer's own kinds are shown.
    if (!client::session::is_known_box_type(box.msgtype)) {
      WLOG_WARN("Message box of unknown type {} ignored", client::session::peer_text(box.msgtype));
      return;
    }
    // An unlisted key costs only the link: the box is still shown, with a warning in the log. An
    // empty key gives no warning.
    std::string_view link = box_link(box.link);
    if (link.empty() && !box.link.empty())
      WLOG_WARN("Message box ignore link {} for security", client::session::peer_text(box.link));
    session_.msgbox(box.msgtype, box.title, box.text, link);
  }

  void on_voice_call_request(const message::VoiceCallRequest& r) {
    // Calls start only from this side; the peer can only hang up.
    if (r.is_connect) return;
    WLOG_DEBUG("The remote has requested to close the voice call");
    // Taking the handle out first makes voice_call_running false at once and turns a repeated
    // hang-up into a no-op.
    if (auto stop = std::exchange(st_.voice_call_stop, std::nullopt)) stop->stop();
  }

  void on_voice_call_response(const message::VoiceCallResponse& r) {
    // Any answer uses up the request, even a wrong one. With a request noted at 1000, an answer
    // for 999 is refused, and a later one for 1000 finds 0 and is ignored too.
    const int64_t pending = std::exchange(st_.voice_call_request_time, 0);
    if (pending == 0) return;
    if (r.req_timestamp != pending) {
      WLOG_DEBUG("Possible encountering a voice call attack.");
      return;
    }
    if (!r.accepted) return;
    const auto kind = session_.config()->read([](const SessionConfig& c) { return c.conn_type; });
    // Replacing an older sender drops it, which ends the call it ran.
    if (auto stop = client::start_voice_call(kind, st_.rx.sender())) st_.voice_call_stop = std::move(stop);
  }

  void on_terminal_response(const message::TerminalResponse& tr) {
    if (tr.has_opened() && tr.opened().success && !tr.opened().service_id.empty()) {
      // Only a successful opening with a service id is saved, under separate option names for
      // admin and ordinary terminals so neither overwrites the other. Every response still goes to
      // the page.
      session_.config()->write([&](SessionConfig& c) {
        c.set_option(c.terminal_admin ? "terminal-admin-service-id" : "terminal-service-id", tr.opened().service_id);
        return 0;
      });
    }
    session_.ui().show_terminal_response(tr);
  }

  void on_cursor_id(uint64_t id) {
    // An older peer's id is turned into the key under which handle_cursor_legacy showed the image;
    // otherwise the page would look for a cursor it was never given.
    session_.ui().show_cursor_id(std::to_string(loop_.peer_before_1_5_0() ? st_.cursor_cache.key_for(id) : id));
  }

 private:
  IoLoop& loop_;
  client::session::Session& session_;
  State& st_;
};

asio::awaitable<bool> IoLoop::handle_peer_message(const wyq_common::Bytes& frame, wyq_common::Stream& stream) {
  auto decoded = message::Message::parse_from_bytes(frame);
  // A frame that does not parse is dropped and the session continues.
  if (!decoded) co_return true;
  message::Message& msg = *decoded;
  PeerMessages on(*this);
  using Case = message::Message::UnionCase;
  switch (msg.union_case()) {
    case Case::kTestDelay:
      // Awaited rather than spawned: a second writer would interleave frames on the stream.
      co_await client::send_and_log(stream, msg.test_delay());
      break;
    case Case::kVideoFrame:
      co_return co_await handle_video_frame(std::move(msg.mut_video_frame()), stream);
    case Case::kHash:
      co_return co_await client::handle_hash(session_.config(), session_.start_password, msg.hash(), session_,
                                             stream);
    case Case::kLoginResponse:
      co_return on.on_login_response(msg.login_response());
    case Case::kPeerInfo:
      // The controlled side's display check sends the changed display list this
      // way during the session: a monitor added there gets its button here.
      if (state_->logged_in) session_.update_peer_displays(msg.peer_info().displays);
      break;
    case Case::kAudioFrame:
      on.on_audio_frame(msg.mut_audio_frame());
      break;
    case Case::kCursorData:
      handle_cursor_data(msg.cursor_data());
      break;
    case Case::kCursorPosition:
      session_.ui().move_remote_cursor(msg.cursor_position());
      break;
    case Case::kCursorId:
      on.on_cursor_id(msg.cursor_id());
      break;
    // One handler serves both kinds; received_items tells them apart.
    case Case::kClipboard:
    case Case::kMultiClipboards:
      on.on_clipboard(msg);
      break;
    case Case::kFileAction:
      co_await handle_file_action(msg.file_action());
      break;
    case Case::kFileResponse:
      co_await handle_file_response(std::move(msg.mut_file_response()), stream);
      break;
    case Case::kMisc:
      co_return handle_misc(msg.misc());
    case Case::kMessageBox:
      on.on_message_box(msg.message_box());
      break;
    case Case::kVoiceCallRequest:
      on.on_voice_call_request(msg.voice_call_request());
      break;
    case Case::kVoiceCallResponse:
      on.on_voice_call_response(msg.voice_call_response());
      break;
    case Case::kTerminalResponse:
      on.on_terminal_response(msg.terminal_response());
      break;
    // Kinds not listed are ignored, so a peer may send others without ending the session.
    default:
      break;
  }
  co_return true;
}

}  // namespace client::io_loop
