#pragma once

// A small desktop webview framework on GTK 3 and WebKitGTK 4.1: one application
// per process with windows by label, the embedded page served through the "app"
// URI scheme, commands the page invokes (JSON in, JSON or an error text out),
// events and channels to the page, a tray icon, single-instance activation and
// the grants that decide which of the framework's own commands a page may call.
//
// Everything here is an interface, so that the application's logic is tested
// against recording fakes; `webview::gtk` holds the real implementation.
//
// Threads: the GTK main loop runs on the thread that calls `App::run`. Window and
// tray requests, `App::emit` and the answers of calls are safe from any thread:
// they are posted to the main loop. Command handlers are called on the main loop
// and must not block it; slow bodies go to `App::spawn`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wyq_common/error.h"

namespace webview {

using Json = nlohmann::json;

// Straight RGBA pixels, four bytes a pixel, rows top to bottom.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// PNG bytes to pixels; nothing when they are not a PNG image.
std::optional<Image> decode_png(std::span<const uint8_t> bytes);

// A monitor in physical pixels with its scale factor.
struct Monitor {
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
};

struct WindowOptions {
  std::string label;
  // Below the app scheme's root: "index.html", "index.html#cm".
  std::string url;
  std::string title;
  // Logical pixels.
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool centered = true;
  bool visible = true;
  // The window can show a picture of the application's over its page (Window::show_cover).
  bool cover = false;
};

// Requests to one window. Failures are not reported: a request that cannot be
// carried out changes nothing.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Main thread only.
  virtual std::optional<Monitor> current_monitor() = 0;
  virtual void set_size(double width, double height) = 0;
  virtual void center() = 0;
  virtual void set_icon(const Image& icon) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void minimize() = 0;
  virtual void set_focus() = 0;
  virtual void request_attention() = 0;
  // Closes the window as the page's own close does (no close request).
  virtual void close() = 0;
  virtual bool is_visible() const = 0;
  // A picture drawn by the window itself over its page, for the time before the page
  // can show it: a window's first frames need no web process. It fills the window
  // below `top` pixels on black, centred, made smaller to fit but never larger; the
  // band above it and every press and key go to the page. A new one replaces the
  // last; once dropped, none shows again. Only for a window made with `cover`.
  virtual void show_cover(const Image& picture, uint32_t top) {
    (void)picture;
    (void)top;
  }
  virtual void drop_cover() {}
};

// Events of a window, delivered on the main loop.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  Kind kind = Kind::CloseRequested;
  // For CloseRequested: set to keep the window open.
  bool prevent_close = false;
};

// A key pressed or released on a window, before its page sees it.
struct KeyEvent {
  uint16_t keycode = 0;  // the X server's key code (the Linux input code + 8)
  bool down = false;
};

// One command call of a page. Answer it once, from any thread; a call dropped
// unanswered rejects the page's promise with "command dropped".
class Call {
 public:
  virtual ~Call() = default;
  virtual const std::string& name() const = 0;
  virtual const Json& args() const = 0;
  // The label of the window whose page called.
  virtual const std::string& window() const = 0;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string error) = 0;
};
using CallPtr = std::shared_ptr<Call>;

// Argument checks with the framework's refusal text, "invalid args `{key}` for
// command `{name}`: {reason}": each rejects the call and gives nothing when the
// key is missing or of another JSON type.
std::optional<std::string> string_arg(const CallPtr& call, const char* key);
std::optional<int32_t> i32_arg(const CallPtr& call, const char* key);
std::optional<bool> bool_arg(const CallPtr& call, const char* key);

// The application's command handler: false when the name is not one of its
// commands (the framework then rejects with "Command {name} not found").
using CommandHandler = std::function<bool(const CallPtr&)>;

// An ordered channel the page created and passed as an argument ({"__channel": id}).
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const Json& message) = 0;
  // False when the message was dropped: the window is gone, or its page is so far
  // behind that the queued bytes passed the framework's cap. With `more`, the
  // sender's next message follows at once and the page gets them together: the
  // tiles of one picture make one delivery, and so one paint.
  virtual bool send_bytes(std::span<const uint8_t> bytes, bool more = false) = 0;
};
std::shared_ptr<Channel> channel_arg(const CallPtr& call, const char* key);

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

struct TrayOptions {
  std::string id;
  std::optional<Image> icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayEvent&)> on_event;
};

// Held by the application for its life.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Whether a notification area shows the icon now (a host of the desktop's
  // indicator service, or a tray that embedded it). Any thread.
  virtual bool shown() const { return true; }
  // Main thread: the text the notification area gives the icon (its title and tooltip).
  virtual void set_tooltip(const std::string& text) { (void)text; }
};

// The framework's own commands a page may call, by name ("window.close",
// "event.listen", "dialog.open", ...), each with the window labels it is granted
// to. A call is carried out only when its name has an entry that lists the
// calling window and the page came from the app scheme; otherwise it is
// refused with "{name} not allowed on window {label}". The application's own
// commands are never looked up here.
struct Grants {
  std::map<std::string, std::set<std::string>, std::less<>> commands;
  bool allows(std::string_view command, std::string_view window) const;
};

// One embedded file: its path ("/index.html") and its Brotli stream.
struct Asset {
  std::string_view path;
  std::span<const uint8_t> brotli;
};

struct Assets {
  // The file of a path, or null.
  const Asset* (*find)(std::string_view path) = nullptr;
  // Content-Security-Policy script sources ("'sha256-...'") of the page's scripts.
  std::vector<std::string> script_hashes;
};

struct AppOptions {
  // Reverse-domain name; keys the single-instance socket.
  std::string identifier;
  Assets assets;
  Grants grants;
  std::optional<Image> default_icon;
  CommandHandler on_command;
  std::function<void(class Window&, WindowEvent&)> on_window_event;
  // Called on the main loop for each key on a window's page; true keeps the key
  // from the page. The viewer sends keys to the remote desktop from here, without
  // the page's round trip through its web process.
  std::function<bool(class Window&, const KeyEvent&)> on_key;
  // Test-keyed builds only: lets WebKitWebDriver drive the windows.
  bool automation = false;
  // Benchmarks and tests only: scripts run after the bridge at the start of every
  // app-scheme document of every window. The application passes none.
  std::vector<std::string> extra_scripts;
  // The page's alert and confirm become native message dialogs: alert shows its
  // text and returns at once, confirm returns a promise of true exactly when OK
  // is chosen. For the viewer window.
  bool native_dialogs = false;
  // Tests only: false sends channel messages as Base64 scripts, as when WebKit
  // cannot load the framework's page extension.
  bool page_extension = true;
  // False for windows that draw no video: WebKit's DMA-BUF renderer stays off, whose
  // EGL start held the first window back by about 100 ms (more with software GL).
  // Programs this one starts keep WebKit's default.
  bool dmabuf_renderer = true;
  // Benchmarks only: called on the main loop when a window's page took a batch
  // of channel messages through the page extension, with the CLOCK_MONOTONIC
  // nanoseconds at which its delivery returned in the web process.
  std::function<void(int64_t delivered_ns)> on_batch_delivered;
};

// The event a window's page gets when files from outside are dropped on the window:
// {"paths": [local paths]}. WebKit itself gives the page no paths.
inline constexpr std::string_view kFileDropEvent = "file-drop";

class App {
 public:
  virtual ~App() = default;
  // Main thread, before or inside run.
  virtual wyq_common::Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;
  virtual wyq_common::Result<std::shared_ptr<TrayIcon>> create_tray(TrayOptions options) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // The event {name, payload} to every window's page, or to one window's.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
  // Runs a function on the main loop.
  virtual void post(std::function<void()> fn) = 0;
  // Runs a slow command body on the framework's worker threads.
  virtual void spawn(std::function<void()> fn) = 0;
  // Ends run() with this status after the framework's clean-up.
  virtual void exit(int status) = 0;
  // Whether the desktop still shows a minimised window somewhere the person finds it
  // (a task bar, a dock, an overview). Main thread; asks the display server.
  virtual bool minimised_windows_listed() { return true; }
  // Runs the main loop until exit, or until the last window closed (status 0).
  virtual int run() = 0;
};

// Single-instance activation keyed by the identifier, over a Unix socket in the
// user's runtime directory. When another instance of the same user already
// listens, hands it the arguments and the working directory and returns true
// (the caller then ends with status 0); otherwise starts listening and calls
// `on_second` (on a thread of its own) for each later launch, and returns false.
// Launches from another uid are refused (SO_PEERCRED).
bool hand_over_or_listen(const std::string& identifier, const std::vector<std::string>& args,
                         std::function<void(std::vector<std::string> args, std::string cwd)> on_second);

// The window-less loop: a process whose only sign is a tray icon. The loop runs
// on the calling thread and calls one handler for every event; the handler tells
// the loop how long it may sleep, or to end.

// A menu item with an identifier the menu layer assigns, unique in the process.
MenuItem new_menu_item(std::string label, bool enabled = true);

// The process-wide channels of a window-less loop's trays: a tray made by
// `EventLoop::create_tray` without `on_menu` or `on_event` delivers here, and the
// loop's handler is called after each event. Non-blocking; any thread.
std::optional<std::string> try_receive_menu_event();
std::optional<TrayEvent> try_receive_tray_event();

enum class LoopEvent {
  Start,  // the first event once the loop runs
  Wake,   // a deadline passed, or a menu or tray event arrived
};

// What the handler asks of the loop; reset to `Wait` (sleep until an event) before each call.
struct ControlFlow {
  enum class Kind { Wait, WaitUntil, Exit };
  Kind kind = Kind::Wait;
  std::chrono::steady_clock::time_point deadline{};
  int exit_code = 0;
  void wait_until(std::chrono::steady_clock::time_point at) {
    kind = Kind::WaitUntil;
    deadline = at;
  }
  void exit(int code) {
    kind = Kind::Exit;
    exit_code = code;
  }
};

using LoopHandler = std::function<void(LoopEvent, ControlFlow&)>;

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Loop thread.
  virtual wyq_common::Result<std::shared_ptr<TrayIcon>> create_tray(TrayOptions options) = 0;
  // Runs until the handler asks to exit; that exit code.
  virtual int run(LoopHandler handler) = 0;
};

namespace gtk {

// The GTK and WebKit application; fails when there is no display.
wyq_common::Result<std::shared_ptr<App>> create_app(AppOptions options);

// A window-less loop on the calling thread (GTK initialised there); fails when
// there is no display.
wyq_common::Result<std::unique_ptr<EventLoop>> create_event_loop();

}  // namespace gtk

}  // namespace webview
