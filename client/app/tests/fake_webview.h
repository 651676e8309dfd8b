/*
 * Lets tests drive window, tray and command code without a display, and read afterwards what it
 * did. A test sets the monitor and the failure flags on App first; App then makes windows, files
 * them by label and keeps the tray's options, so the test can fire the tray callbacks itself.
 * Calls that change a window add a line to its log, in order. Posted functions run at once, while
 * spawned ones wait in a list until the test runs them. Call keeps the answer it was given.
 */
#pragma once

// Recording fakes of the webview framework's application, window, tray and call.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview/webview.h"

namespace fake {

class Window final : public webview::Window {
 public:
  // `visible` is read from the member `options`, since `o` has been moved from. This needs options
  // declared before visible, as members are initialised in the order of their declaration.
  explicit Window(webview::WindowOptions o) : options(std::move(o)), visible(options.visible) {}
  std::string label() const override { return options.label; }
  std::optional<webview::Monitor> current_monitor() override { return monitor; }
  void set_size(double w, double h) override { log.push_back("size " + num(w) + "x" + num(h)); }
  void center() override { log.push_back("center"); }
  void set_icon(const webview::Image&) override { log.push_back("icon"); }
  void set_title(const std::string& title) override { log.push_back("title " + title); }
  void set_always_on_top(bool on) override { log.push_back(on ? "top" : "untop"); }
  void show() override {
    visible = true;
    log.push_back("show");
  }
  void hide() override {
    visible = false;
    log.push_back("hide");
  }
  void unminimize() override { log.push_back("unminimize"); }
  void minimize() override { log.push_back("minimize"); }
  void set_focus() override { log.push_back("focus"); }
  void request_attention() override { log.push_back("attention"); }
  void close() override { log.push_back("close"); }
  bool is_visible() const override { return visible; }
  void show_cover(const webview::Image& picture, uint32_t top) override {
    cover = picture;
    log.push_back("cover " + std::to_string(picture.width) + "x" + std::to_string(picture.height) + " below " +
                  std::to_string(top));
  }
  void drop_cover() override { log.push_back("uncover"); }

  // Makes sizes readable in the log: 776 prints as "776.000000", loses its zeros to become "776."
  // and then the point. The point stops the stripping, so 10 stays "10", and 1.5 stays "1.5".
  static std::string num(double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  }

  webview::WindowOptions options;
  std::optional<webview::Monitor> monitor;
  bool visible;
  webview::Image cover;
  std::vector<std::string> log;
};

// An empty handle; the menu and callbacks under test are in App::tray.
class Tray final : public webview::TrayIcon {};

class App final : public webview::App {
 public:
  wyq_common::Result<std::shared_ptr<webview::Window>> create_window(const webview::WindowOptions& o) override {
    if (fail_window) return wyq_common::make_error("window refused");
    last = std::make_shared<Window>(o);
    // The window copies the monitor as it is now, so setting it on App later has no effect on this
    // window.
    last->monitor = monitor;
    windows[o.label] = last;
    return last;
  }
  wyq_common::Result<std::shared_ptr<webview::TrayIcon>> create_tray(webview::TrayOptions o) override {
    if (fail_tray) return wyq_common::make_error("tray refused");
    tray = std::move(o);
    return std::make_shared<Tray>();
  }
  std::shared_ptr<webview::Window> window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  void emit(const std::string& event, const nlohmann::json& payload) override { emitted.push_back({event, payload}); }
  // The window label is dropped, so `emitted` cannot show which window was addressed.
  void emit_to(const std::string&, const std::string& event, const nlohmann::json& payload) override {
    emitted.push_back({event, payload});
  }
  void post(std::function<void()> fn) override { fn(); }
  void spawn(std::function<void()> fn) override { spawned.push_back(std::move(fn)); }
  void exit(int status) override { exits.push_back(status); }
  int run() override { return 0; }

  std::optional<webview::Monitor> monitor;
  bool fail_window = false;
  bool fail_tray = false;
  std::shared_ptr<Window> last;
  std::map<std::string, std::shared_ptr<Window>> windows;
  std::optional<webview::TrayOptions> tray;
  std::vector<std::pair<std::string, nlohmann::json>> emitted;
  std::vector<std::function<void()>> spawned;
  std::vector<int> exits;
};

class Call final : public webview::Call {
 public:
  Call(std::string n, nlohmann::json a, std::string w = "main")
      : name_(std::move(n)), args_(std::move(a)), window_(std::move(w)) {}
  const std::string& name() const override { return name_; }
  const nlohmann::json& args() const override { return args_; }
  const std::string& window() const override { return window_; }
  void resolve(nlohmann::json v) override { resolved = std::move(v); }
  void reject(std::string e) override { rejected = std::move(e); }

  // Both stay empty until an answer comes; neither clears the other, so a call both resolved and
  // rejected shows both.
  std::optional<nlohmann::json> resolved;
  std::optional<std::string> rejected;

 private:
  std::string name_;
  nlohmann::json args_;
  std::string window_;
};

}  // namespace fake
