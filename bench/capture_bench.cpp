// One X11 grab with its change check through the library, beside a bare MIT-SHM
// grab + memcmp + copy of the same 1080p screen of a private Xvfb.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kestrel/capture/capturer.h"
#include "xvfb.h"

namespace {

constexpr uint16_t kWidth = 1920, kHeight = 1080;

const test_support::Xvfb& server() {
  static test_support::Xvfb xvfb({"1920x1080x24"});
  return xvfb;
}

// Changes the last pixel of the screen (so a comparison runs the whole frame) on
// a connection of its own, and waits until the server has done it.
class Painter {
 public:
  Painter() : c_(xcb_connect(server().display().c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, root_, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(c_); }
  void toggle() {
    pixel_ ^= 0x00FFFFFF;
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &pixel_);
    const xcb_rectangle_t r{kWidth - 1, kHeight - 1, 1, 1};
    xcb_poly_fill_rectangle(c_, root_, gc_, 1, &r);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  uint32_t pixel_ = 0;
};

std::unique_ptr<kestrel::common::Capturer> library_capturer() {
  ::setenv("TARNOVEL_FORCED_DISPLAY_SERVER", "x11", 1);
  ::setenv("DISPLAY", server().display().c_str(), 1);
  auto displays = kestrel::common::enumerate_displays();
  if (!displays || displays->empty()) return nullptr;
  auto capturer = kestrel::common::Capturer::create(std::move((*displays)[0]));
  return capturer ? std::move(*capturer) : nullptr;
}

void library(benchmark::State& state, bool changing) {
  auto capturer = library_capturer();
  if (!capturer) return state.SkipWithError("no X server with MIT-SHM");
  Painter painter;
  size_t pictures = 0;
  for (auto _ : state) {
    if (changing) {
      state.PauseTiming();
      painter.toggle();
      state.ResumeTiming();
    }
    auto frame = capturer->frame(std::chrono::nanoseconds(0));
    if (frame) ++pictures;
    benchmark::DoNotOptimize(frame);
  }
  state.counters["pictures"] = static_cast<double>(pictures);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

// The bare loop: one segment, a checked grab, memcmp and, on change, a copy.
void bare(benchmark::State& state, bool changing) {
  xcb_connection_t* c = xcb_connect(server().display().c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const size_t size = size_t{kWidth} * 4 * kHeight;
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  auto* address = static_cast<const uint8_t*>(::shmat(id, nullptr, SHM_RDONLY));
  const uint32_t seg = xcb_generate_id(c);
  std::free(xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0)));
  ::shmctl(id, IPC_RMID, nullptr);
  std::vector<uint8_t> saved;
  Painter painter;
  size_t pictures = 0;
  for (auto _ : state) {
    if (changing) {
      state.PauseTiming();
      painter.toggle();
      state.ResumeTiming();
    }
    xcb_generic_error_t* error = nullptr;
    std::free(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, root, 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), &error));
    std::free(error);
    if (saved.size() != size || std::memcmp(saved.data(), address, size) != 0) {
      saved.assign(address, address + size);
      ++pictures;
    }
    benchmark::DoNotOptimize(saved.data());
  }
  state.counters["pictures"] = static_cast<double>(pictures);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 4);
  xcb_shm_detach(c, seg);
  ::shmdt(address);
  xcb_disconnect(c);
}

BENCHMARK_CAPTURE(library, still, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bare, still, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(library, changing, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bare, changing, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
