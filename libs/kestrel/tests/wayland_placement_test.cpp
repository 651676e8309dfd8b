#include "kestrel/wayland/placement.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_home.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"

namespace kestrel::wayland::pipewire {
namespace {

using common::Display;
using common::PipeWireDisplay;
using display::WaylandDisplayInfo;
using display::WaylandDisplayList;
using wyq_common::config::LocalConfig;

WaylandDisplayInfo output(std::string name, int32_t x, int32_t y, int32_t w, int32_t h, int32_t transform = 0) {
  WaylandDisplayInfo o;
  o.name = std::move(name);
  o.x = x;
  o.y = y;
  o.width = w;
  o.height = h;
  o.transform = transform;
  return o;
}

Display stream_display(uint64_t path, uint64_t w, uint64_t h, bool read = true, int32_t x = 0, int32_t y = 0) {
  PipeWireDisplay d;
  d.width = d.res_width = w;
  d.height = d.res_height = h;
  d.resolution_read = read;
  d.path = path;
  d.x = x;
  d.y = y;
  return d;
}

ScreenCastSession session_of(const std::vector<Display>& displays) {
  ScreenCastSession s;
  s.persist_supported = true;
  for (const auto& d : displays) {
    const auto& p = std::get<PipeWireDisplay>(d);
    PortalStream stream;
    stream.path = p.path;
    stream.position = {p.x, p.y};
    stream.size = {int64_t(p.width), int64_t(p.height)};
    s.streams.push_back(stream);
  }
  return s;
}

std::pair<int32_t, int32_t> pos(const Display& d) {
  const auto& p = std::get<PipeWireDisplay>(d);
  return {p.x, p.y};
}

// The local pointer: arrives wherever it is sent.
struct FakeMover final : PointerMover {
  std::pair<int32_t, int32_t> at{0, 0};
  bool arrives = true;
  bool gone = false;
  int queued = 0;
  bool queue(int32_t x, int32_t y) override {
    if (gone) return false;
    ++queued;
    if (arrives) at = {x, y};
    return true;
  }
  std::pair<int32_t, int32_t> position() override { return at; }
};

// A cursor-embedding stream showing one output: its top-left block lights up
// while the pointer sits just inside that output's corner.
struct CursorPuller final : PicturePuller {
  FakeMover* mover;
  WaylandDisplayInfo shows;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(64 * 64 * 4, 0);
  CursorPuller(FakeMover* m, WaylandDisplayInfo o) : mover(m), shows(std::move(o)) {}
  PullResult pull(uint64_t) override {
    bool inside = mover->at == std::pair(shows.x + 8, shows.y + 8);
    std::fill(bytes.begin(), bytes.end(), 0);
    if (inside) std::fill(bytes.begin(), bytes.begin() + 64 * 4 * 20, 0xff);
    return Pull{Pixels{PixelOrder::BGRx, 64, 64, bytes}};
  }
};

class Placement : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    LocalConfig::set_option(std::string(display::kOffsetCacheOption), "");
    LocalConfig::set_option(std::string(display::kRestoreTokenOption), "token-1");
    PORTAL_POSITIONS_REPORTED().store(false);
  }
  void TearDown() override {
    clear_session();
    PORTAL_POSITIONS_REPORTED().store(false);
    test::TempHome::TearDown();
  }

  void install(const std::vector<Display>& displays) {
    SCREENCAST_SESSION().with([&](std::optional<ScreenCastSession>& session) { session = session_of(displays); });
  }
  std::vector<PortalStream> session_streams() {
    return SCREENCAST_SESSION().with([](const std::optional<ScreenCastSession>& session) {
      return session ? session->streams : std::vector<PortalStream>{};
    });
  }

  // `truth[j]` is the output stream j really shows.
  PlacementHooks hooks(std::vector<WaylandDisplayInfo> outs, std::vector<size_t> truth, size_t primary = 0) {
    list = std::make_shared<WaylandDisplayList>(WaylandDisplayList{outs, primary});
    PlacementHooks h;
    h.server_running = [] { return true; };
    h.outputs = [this] { return list; };
    h.cursor_modes = [] { return wyq_common::Result<uint32_t>(1 | 2); };
    h.open_cursor_session = [this, truth]() -> wyq_common::Result<ScreenCastSession> {
      ++second_sessions;
      ScreenCastSession s;
      s.streams.resize(truth.size());
      return s;
    };
    h.open_puller = [this, outs, truth](const ScreenCastSession&, size_t j)
        -> wyq_common::Result<std::unique_ptr<PicturePuller>> {
      return std::make_unique<CursorPuller>(&mover, outs[truth[j]]);
    };
    h.clock.sleep = [](std::chrono::milliseconds) {};
    return h;
  }

  std::shared_ptr<const WaylandDisplayList> list;
  FakeMover mover;
  int second_sessions = 0;
};

const std::vector<WaylandDisplayInfo> kTwinMonitors = {output("DP-1", 0, 0, 1920, 1080),
                                                       output("HDMI-A-1", 1920, 0, 1920, 1080)};

TEST_F(Placement, EqualSizesAreToldApartByThePointerThenTheCacheIsReusedAfterARestart) {
  // Stream 0 shows the right monitor, stream 1 the left one.
  std::vector<Display> displays = {stream_display(41, 1920, 1080), stream_display(42, 1920, 1080)};
  install(displays);
  auto h = hooks(kTwinMonitors, {1, 0});
  ASSERT_TRUE(fix_multi_stream_positions(mover, displays, h));
  EXPECT_EQ(second_sessions, 1);
  ASSERT_EQ(displays.size(), 2u);
  // Ordered by output: the left monitor's stream (42) comes first and is primary.
  EXPECT_EQ(std::get<PipeWireDisplay>(displays[0]).path, 42u);
  EXPECT_EQ(pos(displays[0]), std::pair(0, 0));
  EXPECT_TRUE(std::get<PipeWireDisplay>(displays[0]).primary);
  EXPECT_EQ(pos(displays[1]), std::pair(1920, 0));
  auto streams = session_streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].path, 42u);
  EXPECT_EQ(streams[1].position, (StreamPosition{1920, 0}));
  EXPECT_TRUE(PORTAL_POSITIONS_REPORTED().load());
  const std::string cache = LocalConfig::get_option(display::kOffsetCacheOption);
  EXPECT_EQ(cache, R"({"display_key":"DP-1-0-0-1920-1080;HDMI-A-1-1920-0-1920-1080",)"
                   R"("restore_token":"token-1","offsets":[[1920,0],[0,0]]})");

  // Restart: same token, same monitors, a session whose streams carry no positions.
  PORTAL_POSITIONS_REPORTED().store(false);
  std::vector<Display> again = {stream_display(41, 1920, 1080), stream_display(42, 1920, 1080)};
  install(again);
  mover.queued = 0;
  ASSERT_TRUE(fix_multi_stream_positions(mover, again, h));
  EXPECT_EQ(second_sessions, 1) << "no second portal session";
  EXPECT_EQ(mover.queued, 0);
  EXPECT_EQ(LocalConfig::get_option(display::kOffsetCacheOption), cache);
  EXPECT_EQ(std::get<PipeWireDisplay>(again[0]).path, 42u);
  EXPECT_EQ(pos(again[1]), std::pair(1920, 0));
}

TEST_F(Placement, AnUnusableCacheIsEmptiedAndPlacementRunsAgain) {
  const std::string key = "DP-1-0-0-1920-1080;HDMI-A-1-1920-0-1920-1080";
  struct Case {
    const char* what;
    std::string stored;
  } cases[] = {
      {"another monitor layout", R"({"display_key":"DP-1-0-0-2560-1440","restore_token":"token-1",)"
                                 R"("offsets":[[0,0],[1920,0]]})"},
      {"another token", R"({"display_key":")" + key + R"(","restore_token":"token-0","offsets":[[0,0],[1920,0]]})"},
      {"no offsets", R"({"display_key":")" + key + R"(","restore_token":"token-1"})"},
      {"one offset too few", R"([")" + key + R"(","token-1",[[0,0]]])"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PORTAL_POSITIONS_REPORTED().store(false);
    LocalConfig::set_option(std::string(display::kOffsetCacheOption), c.stored);
    std::vector<Display> displays = {stream_display(41, 1920, 1080), stream_display(42, 1920, 1080)};
    install(displays);
    second_sessions = 0;
    ASSERT_TRUE(fix_multi_stream_positions(mover, displays, hooks(kTwinMonitors, {0, 1})));
    EXPECT_EQ(second_sessions, 1);
    EXPECT_EQ(LocalConfig::get_option(display::kOffsetCacheOption),
              R"({"display_key":")" + key + R"(","restore_token":"token-1","offsets":[[0,0],[1920,0]]})");
  }
}

TEST_F(Placement, ArrayFormAndExtraFieldsOfTheCacheAreUsed) {
  const std::string key = "DP-1-0-0-1920-1080;HDMI-A-1-1920-0-1920-1080";
  for (const std::string& stored :
       {R"([")" + key + R"(","token-1",[[1920,0],[0,0]]])",
        R"({ "offsets": [[1920, 0], [0, 0]], "extra": 1, "restore_token": "token-1", "display_key": ")" + key +
            R"("})"}) {
    SCOPED_TRACE(stored);
    PORTAL_POSITIONS_REPORTED().store(false);
    LocalConfig::set_option(std::string(display::kOffsetCacheOption), stored);
    std::vector<Display> displays = {stream_display(41, 1920, 1080), stream_display(42, 1920, 1080)};
    install(displays);
    second_sessions = 0;
    ASSERT_TRUE(fix_multi_stream_positions(mover, displays, hooks(kTwinMonitors, {0, 1})));
    EXPECT_EQ(second_sessions, 0);
    EXPECT_EQ(std::get<PipeWireDisplay>(displays[0]).path, 42u);
    EXPECT_EQ(LocalConfig::get_option(display::kOffsetCacheOption), stored);
  }
}

TEST_F(Placement, SizesCorrectionAndOrdering) {
  struct Case {
    const char* what;
    std::vector<WaylandDisplayInfo> outputs;
    size_t primary;
    bool reported;  // the portal gave positions
    std::vector<Display> displays;
    std::vector<uint64_t> paths;  // after placement, in order
    std::vector<std::pair<int32_t, int32_t>> positions;
  } cases[] = {
      {"distinct sizes placed by size, primary output second comes first",
       {output("DP-1", 0, 0, 2560, 1440), output("HDMI-A-1", 2560, 0, 1920, 1080)}, 1, false,
       {stream_display(1, 2560, 1440), stream_display(2, 1920, 1080)}, {2, 1}, {{2560, 0}, {0, 0}}},
      {"a reported position naming no output of its size moves to the only one",
       {output("DP-1", 0, 0, 2560, 1440), output("HDMI-A-1", 2560, 0, 1920, 1080)}, 0, true,
       {stream_display(1, 2560, 1440, true, 0, 0), stream_display(2, 1920, 1080, true, 100, 100)}, {1, 2},
       {{0, 0}, {2560, 0}}},
      {"a rotated monitor is found by the correction only",
       {output("DP-1", 0, 0, 2560, 1440), output("HDMI-A-1", 2560, 0, 1920, 1080, 90)}, 0, false,
       {stream_display(1, 2560, 1440), stream_display(2, 1080, 1920)}, {1, 2}, {{0, 0}, {2560, 0}}},
      {"a size not read from the stream is not corrected, and a stream at no output is dropped",
       {output("DP-1", 0, 0, 2560, 1440), output("HDMI-A-1", 2560, 0, 1920, 1080)}, 0, true,
       {stream_display(1, 2560, 1440, true, 0, 0), stream_display(2, 1920, 1080, false, 100, 100)}, {1}, {{0, 0}}},
      {"one monitor: no placement, first stream primary", {output("DP-1", 0, 0, 1920, 1080)}, 0, false,
       {stream_display(7, 1920, 1080, true, 5, 5)}, {7}, {{5, 5}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    PORTAL_POSITIONS_REPORTED().store(c.reported);
    LocalConfig::set_option(std::string(display::kOffsetCacheOption), "");
    install(c.displays);
    second_sessions = 0;
    ASSERT_TRUE(fix_multi_stream_positions(mover, c.displays, hooks(c.outputs, {}, c.primary)));
    EXPECT_EQ(second_sessions, 0);
    std::vector<uint64_t> paths;
    std::vector<std::pair<int32_t, int32_t>> positions;
    for (const auto& d : c.displays) {
      paths.push_back(std::get<PipeWireDisplay>(d).path);
      positions.push_back(pos(d));
    }
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(positions, c.positions);
    EXPECT_EQ(session_streams().size(), c.paths.size());
    EXPECT_TRUE(std::get<PipeWireDisplay>(c.displays.front()).primary);
    EXPECT_TRUE(PORTAL_POSITIONS_REPORTED().load());
    if (c.outputs.size() < 2) {
      EXPECT_EQ(LocalConfig::get_option(display::kOffsetCacheOption), "");
    }
  }
}

TEST_F(Placement, FailuresOfTheSessionAndOfTheSecondSession) {
  std::vector<Display> displays = {stream_display(41, 1920, 1080), stream_display(42, 1920, 1080)};
  auto h = hooks(kTwinMonitors, {0, 1});
  auto none = fix_multi_stream_positions(mover, displays, h);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "RDP session info is None when filling display positions.");

  install(displays);
  h.open_cursor_session = []() -> wyq_common::Result<ScreenCastSession> {
    return wyq_common::make_error("wl-stage:select-sources:declined:");
  };
  auto declined = fix_multi_stream_positions(mover, displays, h);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message, "wl-stage:select-sources:declined:");

  // Without the embedded cursor mode the last matching monitor stays, and nothing fails.
  h.cursor_modes = [] { return wyq_common::Result<uint32_t>(1); };
  ASSERT_TRUE(fix_multi_stream_positions(mover, displays, h));
  ASSERT_EQ(displays.size(), 1u) << "both streams sit at the last match; ordering keeps one";
  EXPECT_EQ(pos(displays[0]), std::pair(1920, 0));

  // No session server: nothing changes.
  std::vector<Display> untouched = {stream_display(1, 1920, 1080, true, 3, 4)};
  h.server_running = [] { return false; };
  ASSERT_TRUE(fix_multi_stream_positions(mover, untouched, h));
  EXPECT_FALSE(std::get<PipeWireDisplay>(untouched[0]).primary);
}

TEST(SessionEnumeration, OpensTheSessionOnceAndReadsStreamSizes) {
  int requests = 0;
  int reads = 0;
  EnumerationHooks hooks;
  hooks.request = [&]() -> wyq_common::Result<PortalCaptureSession> {
    ++requests;
    PortalCaptureSession s;
    s.streams = {{.path = 5, .source_type = 1, .position = {0, 0}, .size = {1280, 720}},
                 {.path = 6, .source_type = 1, .position = {1280, 0}, .size = {800, 600}}};
    int fds[2];
    if (::pipe(fds) != 0) return wyq_common::make_error("pipe");
    ::close(fds[1]);
    s.pipewire_fd = fds[0];
    s.persist_supported = true;
    return s;
  };
  // The first stream shows its physical size, the second gives none.
  hooks.read_resolution = [&](const PortalStream& s, int fd) -> std::optional<std::pair<uint64_t, uint64_t>> {
    ++reads;
    EXPECT_GE(::fcntl(fd, F_GETFD), 0);
    ::close(fd);
    if (s.path == 5) return std::pair<uint64_t, uint64_t>(2560, 1440);
    return std::nullopt;
  };
  for (int round = 0; round < 2; ++round) {
    auto got = enumerate_session_displays(hooks);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    const auto& a = std::get<PipeWireDisplay>((*got)[0]);
    const auto& b = std::get<PipeWireDisplay>((*got)[1]);
    EXPECT_EQ(std::tuple(a.width, a.height, a.res_width, a.res_height, a.resolution_read),
              std::tuple(1280u, 720u, 2560u, 1440u, true));
    EXPECT_EQ(std::tuple(b.res_width, b.res_height, b.resolution_read, b.x), std::tuple(800u, 600u, false, 1280));
  }
  EXPECT_EQ(requests, 1) << "the cached session is reused";
  EXPECT_EQ(reads, 4);
  ASSERT_TRUE(SCREENCAST_SESSION().with([](const std::optional<ScreenCastSession>& s) { return s.has_value(); }));
  {
    SCREENCAST_SESSION().with([&](std::optional<ScreenCastSession>& session) {
      EXPECT_EQ(session->resolution->get(), (std::pair<uint64_t, uint64_t>(800, 600)));
      EXPECT_TRUE(session->persist_supported);
      // A session whose descriptor cannot be copied ends the enumeration.
      ::close(session->pipewire_fd);
      session->pipewire_fd = -1;
    });
  }
  auto broken = enumerate_session_displays(hooks);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Duplicating file descriptor failed");
  clear_session();

  hooks.request = []() -> wyq_common::Result<PortalCaptureSession> {
    return wyq_common::make_error("wl-stage:select-sources:declined:");
  };
  auto declined = enumerate_session_displays(hooks);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message, "wl-stage:select-sources:declined:") << "no mapper installed";
  SCREENCAST_SESSION().with([&](std::optional<ScreenCastSession>& session) {
    EXPECT_FALSE(session) << "a failed request leaves the slot empty";
  });
}

TEST(PointerMove, WaitsForArrivalAtMost150ms) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  PlacementClock clock{.now = [&] { return now; }, .sleep = [&](milliseconds d) { now += d; }};
  FakeMover mover;
  move_pointer_and_wait(mover, 10, 20, clock);
  EXPECT_EQ(mover.queued, 1);
  EXPECT_EQ(now, steady_clock::time_point{} + 20ms);

  wyq_common::log::Capture log;
  mover.at = {0, 0};
  mover.arrives = false;
  mover.queued = 0;
  now = {};
  move_pointer_and_wait(mover, 10, 20, clock);
  EXPECT_EQ(mover.queued, 8);  // 0, 20, ... 140 ms
  EXPECT_EQ(log.count("Failed to move mouse to (10, 20) within timeout: 150ms."), 1u);

  mover.gone = true;
  now = {};
  move_pointer_and_wait(mover, 10, 20, clock);
  EXPECT_EQ(now, steady_clock::time_point{});
}

}  // namespace
}  // namespace kestrel::wayland::pipewire
