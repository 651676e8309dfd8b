// The page's bare drawing loop: the bare encoder's packets decoded and tiled,
// each picture's changed tiles sent through the binary channel to the viewer's
// tile painter, in a window of the viewer's size whose canvas fits it as the
// viewer's does. Nothing of a session: what the viewer window cannot do without.
// Everything runs on the GTK main loop; the packets are read as they come.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include "bench_painter_assets/assets.h"
#include "glass_bare.h"
#include "webview/webview.h"

namespace glass_bare {
namespace {

using json = nlohmann::json;

struct Draw {
  std::unique_ptr<Tiler> tiler;
  std::shared_ptr<webview::App> app;
  std::shared_ptr<webview::Channel> paint;  // from the page's start on
  std::vector<uint8_t> packet;
  bool sized = false;  // the page has the picture's size
  int status = 0;
  size_t pictures = 0, tiles = 0, refused = 0, draws = 0;

  // One packet from standard input; false at its end.
  bool next() {
    if (!read_packet(STDIN_FILENO, packet)) return false;
    TileSink sink;
    if (paint) {
      sink = [this](std::span<const uint8_t> tile) {
        if (!sized) {
          paint->send(json{{"ev", "display"}, {"width", tiler->width()}, {"height", tiler->height()}});
          sized = true;
        }
        if (!paint->send_bytes(tile)) ++refused;
      };
    }
    const int got = tiler->feed(packet, sink);
    if (got < 0) {
      status = 3;
      return false;
    }
    ++pictures;
    tiles += static_cast<size_t>(got);
    return true;
  }
};

}  // namespace

int run_draw(int threads, bool av1) {
  Draw d;
  d.tiler = std::make_unique<Tiler>(threads, av1);
  if (!d.tiler->ok()) return 2;
  webview::AppOptions options;
  options.identifier = "it.pellamtarnovel.bench.draw";
  options.assets = bench_painter_assets::embedded();
  options.on_command = [&d](const webview::CallPtr& call) {
    if (call->name() == "bench_channels") {
      d.paint = webview::channel_arg(call, "paint");
      call->resolve(nullptr);
      if (d.paint) d.paint->send(json{{"ev", "fit"}});
    } else if (call->name() == "bench_drawn") {
      ++d.draws;
      call->resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
  auto app = webview::gtk::create_app(std::move(options));
  if (!app) {
    std::fprintf(stderr, "bare draw: %s\n", app.error().what().c_str());
    return 2;
  }
  d.app = *app;
  g_unix_fd_add(
      STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](int, GIOCondition, gpointer data) -> gboolean {
        auto* draw = static_cast<Draw*>(data);
        if (draw->next()) return G_SOURCE_CONTINUE;
        draw->app->exit(draw->status);
        return G_SOURCE_REMOVE;
      },
      &d);
  webview::WindowOptions window;
  window.label = "viewer";
  window.url = "index.html";
  window.title = "bare drawing";
  window.width = 1280;
  window.height = 800;
  if (auto w = d.app->create_window(window); !w) {
    std::fprintf(stderr, "bare draw: %s\n", w.error().what().c_str());
    return 2;
  }
  const int status = d.app->run();
  d.app.reset();
  std::fprintf(stderr, "bare draw: %zu pictures, %zu tiles (%zu refused), %zu drawn by the page\n", d.pictures, d.tiles,
               d.refused, d.draws);
  return status;
}

}  // namespace glass_bare
