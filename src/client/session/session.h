#pragma once

// The controlling side's handle on one outgoing session. Copies share one state:
// the session configuration, the command slot, the round record, the peer's
// permissions and the UI handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/mailbox.h"
#include "client/session/session_command.h"
#include "client/session/session_config.h"
#include "message.wyq.h"

namespace client::session {

using CommandSender = channel::MailboxSender<client::SessionCommand>;
using CommandReceiver = channel::MailboxReceiver<client::SessionCommand>;

class Session;

// What the session tells its user interface. Each viewer implements it; every
// event is one JSON object whose "ev" names it.
class SessionUiHandler {
 public:
  virtual ~SessionUiHandler() = default;
  // Message boxes and password prompts, after the rules of `Session::msgbox`.
  virtual void show_msgbox(std::string_view type, std::string_view title, std::string_view text) = 0;
  virtual void show_peer_info(const message::PeerInfo& pi) = 0;
  virtual void hide_waiting() = 0;
  virtual void show_connected(client::ConnType kind) = 0;
  virtual void show_display_switch(const message::SwitchDisplay& sd) = 0;
  virtual void show_chat_message(std::string_view text) = 0;
  virtual void notify_switched_back(std::string_view peer_id) = 0;
  virtual void notify_first_frame() = 0;
  // Sent once when the session thread ends: "ended" or "fs_ended".
  virtual nlohmann::json end_event() const = 0;
  // The raw event channel, for events other parts add.
  virtual void emit(nlohmann::json event) = 0;
  // Peer notices a viewer may show; neither viewer shows these yet.
  virtual void withdraw_msgbox(std::string_view /*key*/) {}
  // A checked cursor whose colours are RGBA pixels, and a switch to a cursor by id.
  virtual void show_cursor(const message::CursorData& /*cursor*/) {}
  virtual void show_cursor_id(std::string_view /*id*/) {}
  virtual void move_remote_cursor(const message::CursorPosition& /*position*/) {}
  virtual void show_terminal_response(const message::TerminalResponse& /*response*/) {}
  // A decoded BGRA picture of `display`, rows `bytes.size() / height` long; called on
  // that display's decoder thread.
  virtual void show_frame(size_t /*display*/, std::span<const uint8_t> /*bytes*/, uint32_t /*width*/,
                          uint32_t /*height*/) {}
  // The file panel: a folder listing (job id 0) or a job's file list (job id > 0);
  // `local` marks a listing of this machine.
  virtual void show_folder_files(int32_t /*job_id*/, const std::vector<message::FileEntry>& /*entries*/,
                                 std::string_view /*path*/, bool /*local*/) {}
  // One file of a job done, or failed with `error`.
  virtual void show_job_result(int32_t /*job_id*/, std::optional<std::string_view> /*error*/, int32_t /*file*/) {}
  // A running job's progress: the file it is on, bytes per second, bytes done.
  virtual void show_job_progress(int32_t /*job_id*/, int32_t /*file*/, double /*speed*/, double /*done*/) {}
  // The user decides whether the file at `path` is overwritten (`is_upload`: on the peer).
  virtual void ask_overwrite_confirm(int32_t /*job_id*/, int32_t /*file*/, std::string_view /*path*/,
                                     bool /*is_upload*/) {}
};

// Peer texts reach the UI as plain text of at most 4 KiB (cut on a character boundary).
std::string peer_text(std::string_view text);
inline constexpr size_t kPeerTextLimit = 4096;

// The message-box types the viewer knows; a peer's box of any other type is not shown.
bool is_known_box_type(std::string_view type);

// The box a login error of the peer gives, and whether the session goes on.
struct LoginErrorBox {
  std::string type;
  std::string title;
  std::string text;
  bool go_on = false;
};
const std::map<std::string, LoginErrorBox, std::less<>>& LOGIN_ERROR_BOXES();

// Which automatic OS login a peer gets: the login message, or the password typed.
enum class AutoLoginKind : uint8_t { OsLogin, Typing };

// A round's state; the values are the round states 0, 1 and 2.
enum class RoundState : uint8_t { Started = 0, Connected = 1, Ended = 2 };

// The round that owns the session: its number (wrapping) and its state.
struct ConnectionRound {
  std::mutex mu;
  uint32_t generation = 0;
  RoundState state = RoundState::Started;
  // Starts a new round: generation + 1 (wrapping), Started. Returns its number.
  uint32_t begin();
  // A round is current unless a newer one began (4294967295 before a wrapped 0 is old).
  static bool is_current(uint32_t round, uint32_t generation);
  // Ended when `round` is current; returns whether it did.
  bool finish(uint32_t round);
};

struct DisplayChangeRequest {
  std::chrono::steady_clock::time_point requested_at;
  int32_t display = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class Session {
 public:
  struct Shared;

  Session(std::shared_ptr<SessionUiHandler> handler, bool peer_allows_keyboard, bool peer_allows_file_transfer,
          bool peer_allows_clipboard);

  // Creates the session configuration under its write lock.
  static Session create(std::shared_ptr<SessionUiHandler> handler, std::string id, client::ConnType kind,
                        std::optional<std::string> switch_uuid, std::optional<std::string> preset_password,
                        std::optional<std::string> conn_token, std::string start_password = {});

  std::string start_password;
  std::vector<std::string> args;

  const client::SharedSessionConfig& config() const;
  SessionUiHandler& ui() const;
  ConnectionRound& round() const;
  std::shared_ptr<Shared> shared() const { return shared_; }

  // The command slot: filled by the round that starts, emptied when it ends.
  void set_sender(std::optional<CommandSender> sender);
  // Queues for the running loop; dropped silently when none runs.
  void send(client::SessionCommand command) const;
  void send_message(message::Message msg) const { send(client::message_command(std::move(msg))); }

  std::string get_option(std::string_view key) const;
  bool is_default() const;
  bool is_file_transfer() const;
  bool is_port_forward() const;
  bool is_view_camera() const;
  bool is_terminal() const;
  bool is_remote_desktop() const { return is_default(); }
  std::string peer_platform() const;
  bool is_restarting_remote_device() const;
  void refresh_video() const;
  bool may_sync_text_clipboard() const;
  bool clipboard_sync_allowed() const { return may_sync_text_clipboard(); }
  void load_last_jobs() const;
  void restore_saved_jobs() const { load_last_jobs(); }

  bool peer_allows_keyboard() const;
  bool peer_allows_file_transfer() const;
  bool peer_allows_clipboard() const;
  void set_peer_allows_keyboard(bool v) const;
  void set_peer_allows_file_transfer(bool v) const;
  void set_peer_allows_clipboard(bool v) const;

  // Boxes and prompts go through here (peer texts are cut and kept plain).
  void msgbox(std::string_view type, std::string_view title, std::string_view text, std::string_view link = {}) const;
  void handle_peer_info(message::PeerInfo pi) const;
  // A display list the peer sent after the login: kept in the stored peer
  // information, which the user interface is shown again.
  void update_peer_displays(std::vector<message::DisplayInfo> displays) const;
  void handle_switch_display(const message::SwitchDisplay& sd) const;
  // Asks the local session server for a switch-sides code and queues it for the
  // peer. Blocks the calling thread for at most two IPC limits; never fails.
  void switch_sides() const;
  // A peer mouse event (no modifiers) through the command queue.
  void send_mouse_raw(int32_t mask, int32_t x, int32_t y) const;
  // Release, two moves, then a click, 50 ms apart: wakes a blanked screen.
  void wake_remote_screen() const;

  // Injected clock for the time rules (display-change window, restart window);
  // an empty function restores the steady clock.
  static void set_clock(std::function<std::chrono::steady_clock::time_point()> clock);
  static std::chrono::steady_clock::time_point now();

  // The last resolution change this side asked for.
  DisplayChangeRequest last_change_display() const;
  // The two shared texts that the peer-information step empties.
  std::string shared_text(size_t index) const;
  void set_shared_text(size_t index, std::string value) const;

  // The automatic OS login chosen for this peer, if any (read lock held by the caller).
  static std::optional<AutoLoginKind> auto_login_kind(const client::SessionConfig& cfg, const message::PeerInfo& pi);
  // Runs on a detached thread with a clone of the session and the OS password.
  using AutoLoginTask = std::function<void(Session, AutoLoginKind, std::string os_password)>;
  // This session's task, given by its start: the auto-login lies above the session
  // record. Without one no auto-login starts.
  void set_auto_login_task(AutoLoginTask task) const;

  // Viewer input: each turns one user action into its peer message, with the
  // session's input settings applied, and queues it (dropped when no loop runs).
  void send_control_key(message::KeyEvent event) const;
  void ctrl_alt_del() const;
  void send_mouse(int32_t mask, int32_t x, int32_t y, bool alt, bool ctrl, bool shift, bool command) const;
  void switch_display(int32_t display) const;
  void restart_remote_device() const;
  bool toggle_option(std::string_view name) const;
  // The messages `send_control_key` and `send_mouse` queue.
  message::Message key_message(message::KeyEvent event) const;
  message::Message mouse_message(int32_t mask, int32_t x, int32_t y, bool alt, bool ctrl, bool shift,
                                 bool command) const;

 private:
  std::shared_ptr<Shared> shared_;
};

// The title of the password prompt the peer itself asks for (its "Empty Password"):
// it takes passwords only, so nobody there will accept the request instead.
inline constexpr std::string_view kPasswordOnlyTitle = "Empty Password";

// The login error's box; true when the session goes on (a prompt is open).
bool handle_login_error(const Session& session, std::string_view error);

// Separator of paths on the peer (`is_remote`) or here.
std::string path_separator(const client::SharedSessionConfig& cfg, bool is_remote);

}  // namespace client::session
