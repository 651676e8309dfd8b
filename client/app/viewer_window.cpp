#include "viewer_window.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/slot.h"
#include "client/io_loop/io_loop.h"
#include "client/keys/keys.h"
#include "client/start/session_start.h"
#include "common/identity/app.h"
#include "common/identity/build_settings.h"
#include "desktop.h"
#include "lang/lang.h"
#include "pellam_viewer/command_line.h"
#include "pellam_viewer/handlers.h"
#include "pellam_viewer/input.h"
#include "pellam_viewer/slots.h"
#include "pellam_viewer/tiles.h"
#include "platform/thread.h"
#include "wyq_common/log.h"

namespace viewer {
namespace {

constexpr std::string_view kLogTarget = "pellamtarnovel::viewer";

using client::session::Session;
using nlohmann::json;

std::shared_ptr<webview::Channel> channel(const Hooks& hooks, const webview::CallPtr& call, const char* key) {
  return hooks.channel ? hooks.channel(call, key) : webview::channel_arg(call, key);
}

void run_session(const Hooks& hooks, Session session) {
  if (hooks.run_session) {
    hooks.run_session(std::move(session));
    return;
  }
  platform::spawn_detached_thread(
      [s = std::move(session)]() mutable { client::session::run_session_thread(std::move(s)); });
}

// The page speaks Italian: a message box's title and text reach it through the translator.
constexpr std::string_view kViewerPageLanguage = "it";

void translate_box_texts(json& event) {
  for (const char* key : {"title", "text"}) {
    auto it = event.find(key);
    if (it != event.end() && it->is_string())
      *it = lang::translate_message(it->get_ref<const std::string&>(), kViewerPageLanguage);
  }
}

// A failed transfer's reason: the peer's or the system's words ("Permission denied (os error 13)").
void translate_job_error(json& event) {
  auto it = event.find("err");
  if (it != event.end() && it->is_string())
    *it = lang::translate_message(it->get_ref<const std::string&>(), kViewerPageLanguage);
}

pellam_viewer::EventSink event_sink(std::shared_ptr<webview::Channel> ch) {
  return [ch = std::move(ch)](const json& event) {
    const auto kind = event.find("ev");
    const bool box = kind != event.end() && (*kind == "msgbox" || *kind == "fs_msgbox");
    const bool job_error = kind != event.end() && *kind == "fs_error";
    if (!box && !job_error) {
      ch->send(event);
      return;
    }
    json shown = event;
    if (box) translate_box_texts(shown);
    if (job_error) translate_job_error(shown);
    ch->send(shown);
  };
}

void close_taken(pellam_viewer::Slot<Session>& slot) {
  if (auto s = slot.take()) s->send(client::cmd::Close{});
}

void keep_password(const std::string& password) { PASSWORD().set(password); }

const pellam_viewer::InputHooks& input_hooks() {
  static const pellam_viewer::InputHooks hooks{keep_password, {}};
  return hooks;
}

// The framework's refusal of a missing argument.
void refuse_missing(const webview::CallPtr& call, const char* key) {
  call->reject("invalid args `" + std::string(key) + "` for command `" + call->name() + "`: missing required key " +
               key);
}

// The page's toolbar band above the remote screen (viewer/early.js): the window's own
// picture goes below it, where the page's comes.
constexpr uint32_t kToolbarHeight = 44;

// A screen session that runs before its page: its events wait here, in order, and
// its picture goes to the window, which draws it itself until the page shows it
// (the page then gets the whole picture again).
class EarlyView {
 public:
  void event(const json& e) {
    std::lock_guard lock(mu_);
    if (sink_) {
      sink_(e);
    } else if (e.value("ev", "") == "display") {
      // The picture's size reaches the page with the picture itself (show_again).
    } else if (waiting_.size() < kEarlyEventsKept) {
      waiting_.push_back(e);
    }
  }
  bool tile(std::span<const uint8_t> t, bool more) {
    std::shared_ptr<webview::Channel> ch;
    {
      std::lock_guard lock(mu_);
      ch = tiles_;
      if (!ch) return cover_tile(t, more);
    }
    return ch->send_bytes(t, more);
  }
  // Main thread: the window that shows the picture until its page does.
  void set_window(std::shared_ptr<webview::Window> window) {
    std::lock_guard lock(mu_);
    window_ = std::move(window);
    if (window_ && !tiles_ && !cover_.rgba.empty()) window_->show_cover(cover_, kToolbarHeight);
  }
  void attach(std::shared_ptr<webview::Channel> tiles, std::shared_ptr<webview::Channel> events) {
    std::lock_guard lock(mu_);
    tiles_ = std::move(tiles);
    sink_ = event_sink(std::move(events));
    for (const json& e : waiting_) sink_(e);
    waiting_.clear();
    // The page has the picture from now on; the window keeps its own until the page shows it.
    cover_ = {};
    window_.reset();
  }

 private:
  // A session's start says a few things; a peer that says thousands before the page is there is not heard.
  static constexpr size_t kEarlyEventsKept = 256;

  // Lock held. The tile into the picture so far, which goes to the window at the end
  // of its frame; false for bytes that are no tile of it.
  bool cover_tile(std::span<const uint8_t> t, bool more) {
    pellam_viewer::TileView tile;
    if (!pellam_viewer::decode_tile(t, tile)) return false;
    if (tile.full_width != cover_.width || tile.full_height != cover_.height)
      cover_ = webview::Image{tile.full_width, tile.full_height,
                              std::vector<uint8_t>(size_t(tile.full_width) * tile.full_height * 4)};
    if (tile.x + tile.w > cover_.width || tile.y + tile.h > cover_.height) return false;
    const size_t row = size_t(tile.w) * 4;
    for (uint32_t r = 0; r < tile.h; ++r)
      std::copy_n(tile.pixels.data() + r * row, row,
                  cover_.rgba.data() + ((size_t(tile.y) + r) * cover_.width + tile.x) * 4);
    if (!more && window_) window_->show_cover(cover_, kToolbarHeight);
    return true;
  }

  std::mutex mu_;
  pellam_viewer::EventSink sink_;
  std::shared_ptr<webview::Channel> tiles_;
  std::vector<json> waiting_;
  std::shared_ptr<webview::Window> window_;
  webview::Image cover_;
};

struct EarlyStart {
  std::shared_ptr<EarlyView> view;
  std::shared_ptr<pellam_viewer::ViewerScreenHandler> handler;
};

channel::Slot<std::optional<EarlyStart>>& EARLY_START() {
  static channel::Slot<std::optional<EarlyStart>> cell;
  return cell;
}

// The session and its slots; `run_session` starts its loop.
Session start_screen_session(const ViewerStartArgs& start,
                             const std::shared_ptr<pellam_viewer::ViewerScreenHandler>& handler, const Hooks& hooks) {
  const bool switching = start.mode.switch_sides;
  auto session = Session::create(handler, start.peer_id, client::ConnType::DefaultConn,
                                 switching ? std::optional(start.mode.secret) : std::nullopt, std::nullopt,
                                 std::nullopt, switching ? std::string() : start.mode.secret);
  pellam_viewer::SWITCH_BACK_SESSION().set_once(session);
  // In the slot before the loop runs: a role-switch view closes itself through it.
  pellam_viewer::SCREEN_SESSION().set(session);
  run_session(hooks, session);
  return session;
}

// The session sending straight to the page's two channels.
void start_with_page(const ViewerStartArgs& start, std::shared_ptr<webview::Channel> tiles,
                     const std::shared_ptr<webview::Channel>& events, const Hooks& hooks) {
  auto handler = std::make_shared<pellam_viewer::ViewerScreenHandler>(
      event_sink(events), start.mode.switch_sides,
      [tiles = std::move(tiles)](std::span<const uint8_t> tile, bool more) { return tiles->send_bytes(tile, more); });
  start_screen_session(start, handler, hooks);
}

// A spare viewer: its page, attached before the order, waits here with its channels.
struct WaitingPage {
  std::shared_ptr<webview::Channel> tiles, events;
};

struct Spare {
  std::mutex mu;
  bool spare = false;
  std::shared_ptr<webview::App> app;
  std::string display_name;
  std::optional<pellam_viewer::SpareOrder> order;
  std::optional<WaitingPage> page;
  // Set by the order's reader: standard output no longer leads to the parent.
  std::atomic<bool> ordered{false};
};

Spare& SPARE() {
  static Spare s;
  return s;
}

// The parent's sign that an order now finds the page there.
void tell_parent_ready() {
  if (SPARE().ordered) return;
  static constexpr std::string_view kReady = "ready\n";
  ssize_t n = 0;
  do {
    n = ::write(STDOUT_FILENO, kReady.data(), kReady.size());
  } while (n < 0 && errno == EINTR);
}

// True when a spare still waiting for its order kept the page's channels.
bool keep_waiting_page(const std::shared_ptr<webview::Channel>& tiles,
                       const std::shared_ptr<webview::Channel>& events) {
  Spare& spare = SPARE();
  {
    std::lock_guard lock(spare.mu);
    if (!spare.spare || spare.ordered || spare.page) return false;
    spare.page = WaitingPage{tiles, events};
  }
  WLOG_DEBUG("Viewer page waits for its order");
  tell_parent_ready();
  return true;
}

void viewer_start(const webview::CallPtr& call, const Hooks& hooks) {
  auto tiles = channel(hooks, call, "onTile");
  if (!tiles) return;
  auto events = channel(hooks, call, "onEvent");
  if (!events) return;
  std::optional<EarlyStart> early = EARLY_START().take();
  if (early) {
    WLOG_DEBUG("Viewer page attached to the early session");
    early->view->attach(std::move(tiles), std::move(events));
    early->handler->show_again();
    call->resolve(nullptr);
    return;
  }
  std::optional<ViewerStartArgs> start = PENDING_START().take();
  if (!start) {
    if (keep_waiting_page(tiles, events)) {
      call->resolve(nullptr);
      return;
    }
    call->reject(std::string(kAlreadyStarted));
    return;
  }
  start_with_page(*start, std::move(tiles), events, hooks);
  call->resolve(nullptr);
}

void send_screen_input(const json& input) {
  auto& slot = pellam_viewer::SCREEN_SESSION();
  slot.with([&](std::optional<Session>& value) {
    if (value) pellam_viewer::apply_screen_input(*value, input, input_hooks());
  });
}

void viewer_input(const webview::CallPtr& call) {
  if (!call->args().is_object() || !call->args().contains("input")) return refuse_missing(call, "input");
  send_screen_input(call->args()["input"]);
  call->resolve(nullptr);
}

// The keys the window sends itself: whether the page gave them to it, and the codes
// sent down and not yet up.
struct DirectKeys {
  std::mutex mu;
  bool on = false;
  std::set<std::string, std::less<>> held;
};
DirectKeys& direct_keys() {
  static DirectKeys keys;
  return keys;
}

void release_direct_keys(DirectKeys& keys) {
  for (const auto& code : keys.held) send_screen_input(json{{"t", "key"}, {"code", code}, {"down", false}});
  keys.held.clear();
}

void viewer_keys(const webview::CallPtr& call) {
  const json& args = call->args();
  if (!args.is_object() || !args.contains("direct") || !args["direct"].is_boolean())
    return refuse_missing(call, "direct");
  auto& keys = direct_keys();
  std::lock_guard lock(keys.mu);
  keys.on = args["direct"].get<bool>();
  if (!keys.on) release_direct_keys(keys);
  call->resolve(nullptr);
}

void viewer_files_open(const webview::CallPtr& call, const Hooks& hooks) {
  auto events = channel(hooks, call, "onEvent");
  if (!events) return;
  std::string peer_id = PEER_ID().get(), password = PASSWORD().get();
  auto handler = std::make_shared<pellam_viewer::ViewerFilesHandler>(event_sink(events));
  auto session = Session::create(handler, std::move(peer_id), client::ConnType::FileTransfer, std::nullopt,
                                 std::nullopt, std::nullopt, std::move(password));
  std::optional<Session> old;
  {
    auto& slot = pellam_viewer::FILES_SESSION();
    old = slot.exchange(session);
  }
  if (old) old->send(client::cmd::Close{});
  run_session(hooks, session);
  call->resolve(nullptr);
}

void viewer_files(const webview::CallPtr& call) {
  if (!call->args().is_object() || !call->args().contains("input")) return refuse_missing(call, "input");
  auto& slot = pellam_viewer::FILES_SESSION();
  slot.with([&](std::optional<Session>& value) {
    if (value) pellam_viewer::apply_file_action(*value, call->args()["input"], input_hooks());
  });
  call->resolve(nullptr);
}

void viewer_close(webview::App& app, const webview::CallPtr& call) {
  close_taken(pellam_viewer::SCREEN_SESSION());
  close_taken(pellam_viewer::FILES_SESSION());
  call->resolve(nullptr);
  app.exit(0);
}

int start_failed(const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", kStartFailed.data(), error.c_str());
  return 1;
}

}  // namespace

channel::Slot<std::string>& PEER_ID() {
  static channel::Slot<std::string> cell;
  return cell;
}
channel::Slot<std::string>& PASSWORD() {
  static channel::Slot<std::string> cell;
  return cell;
}
channel::Slot<std::optional<ViewerStartArgs>>& PENDING_START() {
  static channel::Slot<std::optional<ViewerStartArgs>> cell;
  return cell;
}

void show_early_picture(const std::shared_ptr<webview::Window>& window) {
  std::shared_ptr<EarlyView> view;
  EARLY_START().with([&](std::optional<EarlyStart>& early) {
    if (early) view = early->view;
  });
  if (view) view->set_window(window);
}

void start_early(const Hooks& hooks) {
  std::optional<ViewerStartArgs> start = PENDING_START().take();
  if (!start) return;
  auto view = std::make_shared<EarlyView>();
  auto handler = std::make_shared<pellam_viewer::ViewerScreenHandler>(
      [view](const json& e) { view->event(e); }, start->mode.switch_sides,
      [view](std::span<const uint8_t> tile, bool more) { return view->tile(tile, more); });
  EARLY_START().set(EarlyStart{view, handler});
  start_screen_session(*start, handler, hooks);
}

std::string window_title(std::string_view display_name, std::string_view peer_id, bool switch_sides) {
  std::string title(display_name);
  if (switch_sides) {
    title += " — computer del tecnico (";
    title += peer_id;
    title += ")";
  } else {
    title += " — ";
    title += peer_id;
  }
  return title;
}

webview::WindowOptions window_options(const std::string& title) {
  webview::WindowOptions o;
  o.label = "viewer";
  o.url = "index.html#viewer";
  o.title = title;
  o.width = 1280;
  o.height = 800;
  o.min_width = 640;
  o.min_height = 400;
  o.centered = false;
  o.visible = true;
  o.cover = true;
  return o;
}

void prepare(const std::string& peer_id, const ViewerMode& mode) {
  PEER_ID().set(peer_id);
  PASSWORD().set(mode.switch_sides ? std::string() : mode.secret);
  PENDING_START().set(ViewerStartArgs{peer_id, mode});
}

wyq_common::Result<void> setup(webview::App& app, const std::string& title, bool shown) {
  auto options = window_options(title);
  options.visible = shown;
  auto window = app.create_window(options);
  if (!window) return std::unexpected(window.error());
  auto& w = **window;
  // A window larger than the screen would hide the toolbar's right end ("Chiudi", "File").
  if (auto monitor = w.current_monitor()) {
    if (auto fit = main::clamped_size({options.width, options.height}, *monitor)) {
      w.set_size(fit->width, fit->height);
      w.center();
    }
  }
  // Presenting a window shows it: a spare stays hidden until its order.
  if (shown) w.set_focus();
  return {};
}

bool on_key(const webview::KeyEvent& event) {
  auto& keys = direct_keys();
  std::lock_guard lock(keys.mu);
  if (!keys.on) return false;
  // A key the table does not name goes to the page, which names it itself.
  const client::keys::KeyRow* row = client::keys::key_of_code(client::keys::KeyTable::X11, event.keycode);
  if (row == nullptr) return false;
  const std::string code(row->code);
  if (event.down) {
    keys.held.insert(code);
  } else {
    keys.held.erase(code);
  }
  send_screen_input(json{{"t", "key"}, {"code", code}, {"down", event.down}});
  return true;
}

void on_window_event(webview::App& app, webview::Window& window, webview::WindowEvent& event) {
  if (event.kind == webview::WindowEvent::Kind::Unfocused) {
    auto& keys = direct_keys();
    std::lock_guard lock(keys.mu);
    release_direct_keys(keys);
    return;
  }
  if (event.kind != webview::WindowEvent::Kind::CloseRequested || window.label() != "viewer") return;
  // The file panel's session ends with the process.
  close_taken(pellam_viewer::SCREEN_SESSION());
  app.exit(0);
}

bool invoke_handler(webview::App& app, const webview::CallPtr& call, const Hooks& hooks) {
  const std::string& name = call->name();
  if (name == "viewer_start") {
    viewer_start(call, hooks);
  } else if (name == "viewer_shown") {
    // The page shows the picture now: the window's own goes.
    if (auto w = app.window(call->window())) w->drop_cover();
    call->resolve(nullptr);
  } else if (name == "viewer_input") {
    viewer_input(call);
  } else if (name == "viewer_keys") {
    viewer_keys(call);
  } else if (name == "viewer_close") {
    viewer_close(app, call);
  } else if (name == "viewer_files_open") {
    viewer_files_open(call, hooks);
  } else if (name == "viewer_files") {
    viewer_files(call);
  } else if (name == "viewer_download_dir") {
    call->resolve(common::download_directory());
  } else {
    return false;
  }
  return true;
}

namespace {

// Main thread: the order becomes the session, toward the page when it waits.
void apply_order(const Hooks& hooks) {
  Spare& spare = SPARE();
  std::optional<pellam_viewer::SpareOrder> order;
  std::optional<WaitingPage> page;
  std::shared_ptr<webview::App> app;
  std::string display_name;
  {
    std::lock_guard lock(spare.mu);
    order = std::move(spare.order);
    spare.order.reset();
    page = std::move(spare.page);
    spare.page.reset();
    app = spare.app;
    display_name = spare.display_name;
  }
  if (!order || !app) return;
  const ViewerMode mode{false, std::move(order->password)};
  prepare(order->peer_id, mode);
  if (page) {
    if (auto start = PENDING_START().take()) start_with_page(*start, std::move(page->tiles), page->events, hooks);
    WLOG_DEBUG("Viewer page attached to the ordered session");
  } else {
    // The page, not there yet, takes the session over as in a process of its own.
    start_early(hooks);
    if (auto w = app->window("viewer")) show_early_picture(w);
  }
  if (auto w = app->window("viewer")) {
    w->set_title(window_title(display_name, order->peer_id, false));
    w->show();
    w->set_focus();
  }
}

// The spare's standard input, read from its start: the order, or its end, which
// ends the spare at once (its parent is gone; no session and no window to save).
void read_order(const Hooks& hooks) {
  auto order = pellam_viewer::read_spare_order(STDIN_FILENO);
  if (!order) {
    std::fprintf(stderr, "%s\n", order.error().message.c_str());
    std::_Exit(2);
  }
  if (!*order) std::_Exit(0);
  Spare& spare = SPARE();
  spare.ordered = true;
  // Standard output led to the parent, which reads it no more.
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  WLOG_DEBUG("Viewer spare ordered");
  std::lock_guard lock(spare.mu);
  spare.order = std::move(**order);
  if (spare.app) spare.app->post([hooks] { apply_order(hooks); });
}

int run_window(const std::string& title, bool shown, const main::AppContext& context,
               const std::vector<std::string>& args, const Hooks& hooks,
               const std::function<void(std::shared_ptr<webview::App>)>& made) {
  // Handed the application once it exists; the callbacks below run only inside run().
  auto app_cell = std::make_shared<std::shared_ptr<webview::App>>();
  webview::AppOptions o;
  o.identifier = context.config.identifier;
  o.assets = context.assets;
  o.grants = context.grants;
  o.default_icon = context.default_icon;
  // The page's alert and confirm show native dialogs (confirm answers asynchronously).
  o.native_dialogs = true;
  o.on_command = [app_cell, hooks](const webview::CallPtr& call) {
    return *app_cell && invoke_handler(**app_cell, call, hooks);
  };
  o.on_window_event = [app_cell](webview::Window& w, webview::WindowEvent& e) {
    if (*app_cell) on_window_event(**app_cell, w, e);
  };
  o.on_key = [](webview::Window&, const webview::KeyEvent& e) { return on_key(e); };
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  o.automation = main::automation_allowed(build_settings::test_keyed(), args, inspector && *inspector);
  auto created = webview::gtk::create_app(std::move(o));
  if (!created) return start_failed(created.error().message);
  WLOG_DEBUG("Viewer window framework started");
  *app_cell = *created;
  if (auto r = setup(**app_cell, title, shown); !r) return start_failed(r.error().message);
  WLOG_DEBUG("Viewer window created");
  if (auto w = (*app_cell)->window("viewer")) show_early_picture(w);
  if (made) made(*app_cell);
  return (*app_cell)->run();
}

}  // namespace

int open_viewer(const std::string& display_name, const std::string& peer_id, const ViewerMode& mode,
                const main::AppContext& context, const std::vector<std::string>& args) {
  const std::string title = window_title(display_name, peer_id, mode.switch_sides);
  prepare(peer_id, mode);
  // The connect runs while GTK, WebKit and the page start.
  // The real channels and session threads.
  const Hooks hooks;
  start_early(hooks);
  return run_window(title, true, context, args, hooks, {});
}

int open_spare_viewer(const std::string& display_name, const main::AppContext& context,
                      const std::vector<std::string>& args) {
  {
    Spare& spare = SPARE();
    std::lock_guard lock(spare.mu);
    spare.spare = true;
    spare.display_name = display_name;
  }
  const Hooks hooks;
  platform::spawn_detached_thread([hooks] { read_order(hooks); });
  return run_window(display_name, false, context, args, hooks, [hooks](std::shared_ptr<webview::App> app) {
    Spare& spare = SPARE();
    std::lock_guard lock(spare.mu);
    spare.app = std::move(app);
    // An order read before the application was there.
    if (spare.order) spare.app->post([hooks] { apply_order(hooks); });
  });
}

}  // namespace viewer
