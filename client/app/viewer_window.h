#pragma once

// The viewer process: one window toward one peer, the remote-screen session (it
// starts with the process, and its page takes it over) and the file panel's
// session, driven by the page's commands.
//
// Threads: the commands and the window events run on the framework's main thread;
// each session loop runs on a detached thread of its own. Locks: PEER_ID,
// PASSWORD, PENDING_START and the early start each have their mutex, and so has
// each session slot (`pellam_viewer::SCREEN_SESSION`, `FILES_SESSION`) and an
// early session's view, which holds its own while it hands events to the page and
// its picture to the window;
// `viewer_input`, `viewer_files` and the window's own keys hold their slot while
// they dispatch and take PASSWORD inside it (the keys' state is taken first); a spare's state has its mutex, held only to move its members.
// No other two are ever held together. A spare's order is read on a detached thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.h"
#include "channel/slot.h"
#include "client/session/session.h"
#include "webview/webview.h"
#include "wyq_common/error.h"

namespace viewer {

inline constexpr std::string_view kAlreadyStarted = "visione già avviata";
inline constexpr std::string_view kStartFailed = "avvio della finestra di visione";

// How the process was started: a connection with the password read from
// standard input, or a role switch with its one-time identifier.
struct ViewerMode {
  bool switch_sides = false;
  std::string secret;
};

struct ViewerStartArgs {
  std::string peer_id;
  ViewerMode mode;
};

channel::Slot<std::string>& PEER_ID();
channel::Slot<std::string>& PASSWORD();
// Present from the start until `start_early` or the first `viewer_start` takes it.
channel::Slot<std::optional<ViewerStartArgs>>& PENDING_START();

// "<name> — <id>", or "<name> — computer del tecnico (<id>)" for a role switch.
std::string window_title(std::string_view display_name, std::string_view peer_id, bool switch_sides);
webview::WindowOptions window_options(const std::string& title);

// What the commands ask of the world, handed in by the entry (tests hand their
// own); an empty member takes the real one (the framework's channel argument, a
// detached session thread).
struct Hooks {
  std::function<std::shared_ptr<webview::Channel>(const webview::CallPtr&, const char* key)> channel;
  std::function<void(client::session::Session)> run_session;
};

// Fills the process-wide cells for a start toward `peer_id`.
void prepare(const std::string& peer_id, const ViewerMode& mode);
// Starts the prepared screen session before the page exists; the page's first
// `viewer_start` then takes it, with what it said meanwhile and its last picture.
// Meanwhile the window, once made, draws the picture itself until the page says
// it shows its own (`viewer_shown`).
void start_early(const Hooks& hooks);
// The early session's picture, drawn by `window` from now on until the page comes.
void show_early_picture(const std::shared_ptr<webview::Window>& window);

// Opens the window, hidden unless `shown`; a failure is the application's start failure.
wyq_common::Result<void> setup(webview::App& app, const std::string& title, bool shown = true);
// A close request closes the screen session and ends the process with status 0;
// losing the focus lets go of the keys the window sent down itself.
void on_window_event(webview::App& app, webview::Window& window, webview::WindowEvent& event);
// A key on the window, on the main thread: while the page says the remote has the
// keys (`viewer_keys`), it goes to the screen session as the page would send it
// ({"t":"key","code":…}) and not to the page (true).
bool on_key(const webview::KeyEvent& event);
// The viewer's commands; false for any other name.
bool invoke_handler(webview::App& app, const webview::CallPtr& call, const Hooks& hooks);

// The process's entry: builds the application around the window and runs it; the
// exit status.
int open_viewer(const std::string& display_name, const std::string& peer_id, const ViewerMode& mode,
                const main::AppContext& context, const std::vector<std::string>& args);
// A spare viewer's entry: the window and its page made ready and hidden, holding no
// session, until the order on standard input (the peer id line, then the password
// line) shows it toward that peer. The input's end before an order ends the process
// at once with status 0, a bad order with status 2.
int open_spare_viewer(const std::string& display_name, const main::AppContext& context,
                      const std::vector<std::string>& args);

}  // namespace viewer
