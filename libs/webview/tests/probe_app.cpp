// A tiny application on the real framework for the WebKitWebDriver test: one
// "main" window with an embedded page, a few commands and a prevented close.
//
// How WebKitWebDriver starts the "browser" (seen by launching a recording
// script in its place): it runs webkitgtk:browserOptions.binary with exactly
// the given args (it adds none, not even --automation) and sets
// WEBKIT_INSPECTOR_SERVER=127.0.0.1:<port> in its environment; the program must
// allow automation on its web context and hand the session a view created with
// is-controlled-by-automation.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <nlohmann/json.hpp>

#include "webview/webview.h"

namespace {

const char* const kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title><script src="/app.js"></script></head>
<body style="margin:0"><header id="bar" data-webview-drag-region style="height:80px;background:#ccd">bar
<button id="button" style="margin:20px">button</button></header>
<h1 id="title">probe page</h1><p id="log"></p></body></html>)";

const char* const kScript = R"(
window.probe = { events: [], closeRequests: 0, channel: [], pressed: 0 };
window.addEventListener('click', (e) => { window.probe.clicks = (window.probe.clicks || 0) + 1; if (e.target.id === 'button') window.probe.pressed++; });
window.addEventListener('DOMContentLoaded', () => {
  window.__webview.listen('close-requested', (p) => { window.probe.closeRequests = p.count; });
  document.getElementById('log').textContent = 'label ' + window.__webview.label;
});
)";

std::map<std::string, std::vector<uint8_t>, std::less<>>& compressed() {
  static std::map<std::string, std::vector<uint8_t>, std::less<>> files;
  return files;
}

void add(const std::string& path, const std::string& text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  compressed()[path] = std::move(out);
}

const webview::Asset* find(std::string_view path) {
  static std::map<std::string, webview::Asset, std::less<>> assets;
  auto it = compressed().find(path);
  if (it == compressed().end()) return nullptr;
  auto [a, inserted] = assets.try_emplace(it->first, webview::Asset{it->first, it->second});
  return &a->second;
}

// Byte i of the large message, which the page checks.
uint8_t pattern(size_t i) { return uint8_t(i * 7 + 3 + (i >> 13)); }

}  // namespace

int main(int argc, char** argv) {
  const bool base64 = argc > 1 && std::strcmp(argv[1], "--base64") == 0;
  add("/index.html", kIndex);
  add("/app.js", kScript);
  std::shared_ptr<webview::App> app;
  int close_requests = 0;
  webview::AppOptions options;
  options.identifier = "org.example.webview-probe";
  options.assets.find = find;
  options.grants.commands = {{"event.listen", {"main"}}, {"event.unlisten", {"main"}}, {"window.close", {"main"}}};
  options.automation = true;
  options.native_dialogs = true;
  options.page_extension = !base64;
  std::shared_ptr<webview::Channel> kept;
  options.on_command = [&app, &kept](const webview::CallPtr& call) {
    if (call->name() == "echo") {
      call->resolve(call->args());
    } else if (call->name() == "emit_ping") {
      app->emit("ping", {{"n", 1}});
      call->resolve(nullptr);
    } else if (call->name() == "add") {
      auto a = webview::i32_arg(call, "a");
      if (!a) return true;
      auto b = webview::i32_arg(call, "b");
      if (!b) return true;
      // The body runs off the main loop, as slow commands do.
      app->spawn([call, sum = *a + *b] { call->resolve(sum); });
    } else if (call->name() == "stream") {
      auto channel = webview::channel_arg(call, "channel");
      if (!channel) return true;
      for (int i = 0; i < 3; ++i) channel->send(i);
      const uint8_t bytes[] = {1, 2, 255};
      channel->send_bytes(bytes);
      channel->send("end");
      call->resolve(nullptr);
    } else if (call->name() == "mixed") {
      // JSON and bytes interleaved on one channel, from a thread other than the main loop's.
      auto channel = webview::channel_arg(call, "channel");
      if (!channel) return true;
      app->spawn([call, channel] {
        std::vector<uint8_t> large(8 << 20);
        for (size_t i = 0; i < large.size(); ++i) large[i] = pattern(i);
        const uint8_t three[] = {1, 2, 255};
        channel->send(0);
        channel->send_bytes({});
        channel->send("one");
        channel->send_bytes(large);
        channel->send({{"k", "v"}});
        channel->send_bytes(three);
        for (int i = 0; i < 200; ++i) channel->send_bytes(std::vector<uint8_t>(size_t(i), uint8_t(i)));
        channel->send("end");
        call->resolve(nullptr);
      });
    } else if (call->name() == "held") {
      // One batch written slowly: the page must get its three messages together,
      // and a message another channel sent while it was open with them.
      auto channel = webview::channel_arg(call, "channel");
      if (!channel) return true;
      auto other = webview::channel_arg(call, "other");
      if (!other) return true;
      app->spawn([call, channel, other] {
        for (uint8_t i = 1; i <= 3; ++i) {
          const uint8_t one[] = {i};
          channel->send_bytes(one, i < 3);
          if (i == 1) other->send("x");
          if (i < 3) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        call->resolve(nullptr);
      });
    } else if (call->name() == "keep") {
      kept = webview::channel_arg(call, "channel");
      if (!kept) return true;
      call->resolve(nullptr);
    } else if (call->name() == "replay") {
      // Sent for the document that held the channel, not for the one now shown.
      if (kept) {
        const uint8_t bytes[] = {9};
        kept->send("stale");
        kept->send_bytes(bytes);
      }
      call->resolve(kept != nullptr);
    } else if (call->name() == "cover") {
      // A plain magenta picture of the asked size over the page, below `top`.
      auto w = webview::i32_arg(call, "w");
      if (!w) return true;
      auto h = webview::i32_arg(call, "h");
      if (!h) return true;
      auto top = webview::i32_arg(call, "top");
      if (!top) return true;
      const auto width = uint32_t(*w), height = uint32_t(*h);
      webview::Image picture{width, height, std::vector<uint8_t>(size_t(width) * height * 4, 0)};
      for (size_t i = 0; i < picture.rgba.size(); i += 4) picture.rgba[i] = picture.rgba[i + 2] = 255;
      if (auto window = app->window("main")) window->show_cover(picture, uint32_t(*top));
      call->resolve(nullptr);
    } else if (call->name() == "uncover") {
      if (auto window = app->window("main")) window->drop_cover();
      call->resolve(nullptr);
    } else if (call->name() == "quit") {
      call->resolve(nullptr);
      app->exit(0);
    } else if (call->name() == "drop") {
      // Never answered: the page's promise must still settle.
    } else {
      return false;
    }
    return true;
  };
  options.on_window_event = [&](webview::Window& window, webview::WindowEvent& event) {
    if (event.kind != webview::WindowEvent::Kind::CloseRequested) return;
    event.prevent_close = true;
    ++close_requests;
    app->emit_to(window.label(), "close-requested", {{"count", close_requests}});
  };
  auto created = webview::gtk::create_app(std::move(options));
  if (!created) {
    std::fprintf(stderr, "probe: %s\n", created.error().what().c_str());
    return 1;
  }
  app = *created;
  webview::WindowOptions window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Probe";
  window.width = 640;
  window.height = 480;
  window.cover = true;
  if (auto w = app->create_window(window); !w) {
    std::fprintf(stderr, "probe: %s\n", w.error().what().c_str());
    return 1;
  }
  // No StatusNotifierWatcher on the test's private bus: this is the status-icon fall-back.
  webview::TrayOptions tray;
  tray.id = "main";
  tray.icon = webview::Image{2, 2, std::vector<uint8_t>(16, 200)};
  tray.tooltip = "Probe";
  tray.menu = {{"open", "Apri", true}, {"quit", "Esci", true}};
  tray.on_menu = [&app](const std::string& id) {
    if (id == "quit") app->exit(0);
  };
  auto icon = app->create_tray(std::move(tray));
  if (!icon) {
    std::fprintf(stderr, "probe: %s\n", icon.error().what().c_str());
    return 1;
  }
  const int rc = app->run();
  // A slow way out (threads joined, leak checks), for the test that the closed
  // window is gone before the process is.
  if (const char* delay = std::getenv("PROBE_EXIT_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  }
  return rc;
}
