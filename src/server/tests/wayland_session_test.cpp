// The server's shared Wayland capture: initialisation, capture users, the
// portal-session release and the texts users see for capture errors.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "kestrel/capture/capturer.h"
#include "kestrel/capture/wayland.h"
#include "kestrel/wayland/display.h"
#include "kestrel/wayland/placement.h"
#include "kestrel/wayland/portal.h"
#include "kestrel/wayland/screencast_session.h"
#include "ipc/connection.h"
#include "ipc/listener.h"
#include "ipc/server.h"
#include "server/wayland/capture_wiring.h"
#include "platform/processes.h"
#include "server/core/registries.h"
#include "server/wayland/wayland.h"
#include "fake_portal.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"

namespace {

using namespace server::wayland;
namespace pw = kestrel::wayland::pipewire;
using kestrel::common::Display;
using kestrel::common::PipeWireDisplay;

TEST(PortalErrorText, StagedTexts) {
  struct Case {
    const char* staged;
    bool old_ubuntu;
    const char* want;
  } cases[] = {
      {"select-sources:declined:", false, "The screen sharing request was declined on the remote device"},
      {"select-sources:declined:", true, "The screen sharing request was declined on the remote device"},
      {"start:ended:", true, "The screen sharing request ended without completing on the remote device"},
      {"start:no-response:", false, "The screen sharing request timed out on the remote device"},
      {"start:dbus:org.freedesktop.DBus.Error.Failed: x", false, "xdp-portal-unavailable"},
      {"start:dbus:org.freedesktop.DBus.Error.Failed: x", true, "ubuntu-21-04-required"},
      {"gst-plugin:unavailable:pipewiresrc", false,
       "Tarnovel could not load a GStreamer component needed for screen capture ({pipewiresrc})"},
      {"gst-plugin:unavailable:a:b", false,
       "Tarnovel could not load a GStreamer component needed for screen capture ({a:b})"},
      {"streams:empty:", false,
       "Tarnovel could not obtain a usable screen from the XDG Desktop Portal, the PipeWire library may be too old"},
      {"session-bus", false,
       "Tarnovel cannot reach the desktop session on the remote device, check that a desktop session is running and "
       "that Tarnovel can use it"},
      {"open-pipewire-remote:dbus:x", false,
       "Screen sharing was approved on the remote device, but the PipeWire connection could not be opened"},
      {"create-session:unsupported:RemoteDesktop", false,
       "The desktop portal on the remote device is missing a capability needed for screen sharing or remote "
       "control, its backend may not be installed"},
      {"", false, "xdp-portal-unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_error_text(c.staged, c.old_ubuntu), c.want) << c.staged;
}

TEST(OsRelease, OldUbuntuFromTheReleaseFile) {
  struct Case {
    const char* text;
    bool old;
  } cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"20.04\"\n", true},
      {"NAME=ubuntu\nVERSION_ID=18.04\n", true},
      {"NAME='Ubuntu'\nVERSION_ID='21.04'\n", false},
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", false},
      // Compared as numbers: 9.10 is older than 21.
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"9.10\"\n", true},
      {"NAME=\"Ubuntu\"\n", false},
      {"# NAME=Ubuntu\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", false},
      {"PRETTY_NAME=\"Ubuntu 20.04\"\nNAME=\"Ubuntu\"\r\nVERSION_ID=\"20.04\"\r\n", true},
  };
  for (const auto& c : cases) {
    auto [name, version] = parse_os_release(c.text);
    EXPECT_EQ(is_old_ubuntu_for(name, version), c.old) << c.text;
  }
  EXPECT_EQ(parse_os_release("NAME=\"a \\\"b\\\"\"\n").first, "a \"b\"");
}

class OsReleaseFile : public test::TempHome {
 protected:
  void use(const std::string& text) {
    auto path = home() / "os-release";
    std::ofstream(path) << text;
    set_os_release_path(path.string());
    reset_error_logs();
  }
};

TEST_F(OsReleaseFile, MapperTexts) {
  struct Case {
    const char* release;
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=Ubuntu\nVERSION_ID=20.04\n", "wl-stage:select-sources:declined:",
       "The screen sharing request was declined on the remote device"},
      {"NAME=Ubuntu\nVERSION_ID=20.04\n", "wl-stage:start:dbus:org.freedesktop.DBus.Error.Failed: x",
       "ubuntu-21-04-required"},
      {"NAME=Debian\nVERSION_ID=12\n", "wl-stage:start:dbus:org.freedesktop.DBus.Error.Failed: x",
       "xdp-portal-unavailable"},
      {"NAME=Ubuntu\nVERSION_ID=20.04\n", "some pipewire failure", "ubuntu-21-04-required"},
      {"NAME=Ubuntu\nVERSION_ID=22.04\n", "some pipewire failure", "some pipewire failure"},
      {"NAME=Debian\nVERSION_ID=12\n", "No PipeWire here", "wayland-requires-higher-linux-version"},
      {"NAME=Debian\nVERSION_ID=12\n", "org.freedesktop.portal.Error", "xdp-portal-unavailable"},
      {"NAME=Debian\nVERSION_ID=12\n", "D-Bus is down", "xdp-portal-unavailable"},
      {"NAME=Debian\nVERSION_ID=12\n", "Invalid data", "x11 expected"},
  };
  for (const auto& c : cases) {
    use(c.release);
    auto e = map_capture_error(c.text);
    EXPECT_EQ(e.kind, wyq_common::IoErrorKind::Other) << c.text;
    EXPECT_EQ(e.message, c.want) << c.release << c.text;
  }
}

TEST_F(OsReleaseFile, DeadSessionBusEndsTheProcessWithoutExitHandlers) {
  use("NAME=Debian\n");
  EXPECT_EXIT(map_capture_error("Did not receive a reply (timeout)"), ::testing::ExitedWithCode(255), "");
  bool exited = false;
  set_fatal_exit([&] { exited = true; });
  wyq_common::log::Capture log;
  map_capture_error("Did not receive a reply (timeout)");
  EXPECT_TRUE(exited);
  EXPECT_EQ(log.count("Fatal pipewire error, Did not receive a reply (timeout)"), 1u);
  set_fatal_exit(nullptr);
}

TEST(ErrorLogs, HandshakeFailuresAreLoggedOncePerTenMinutes) {
  using namespace std::chrono;
  reset_error_logs();
  wyq_common::log::Capture log;
  const steady_clock::time_point t0{hours(1)};
  const std::string a = "wl-stage:start:declined:", b = "wl-stage:start:no-response:";
  for (int i = 0; i < 20; ++i) log_handshake_failure_at(a, t0 + seconds(15 * i));
  EXPECT_EQ(log.count("Wayland portal handshake failed: " + a), 1u);
  log_handshake_failure_at(b, t0 + seconds(300));
  log_handshake_failure_at(a, t0 + seconds(301));
  EXPECT_EQ(log.count("Wayland portal handshake failed: " + b), 1u);
  EXPECT_EQ(log.count("Wayland portal handshake failed: " + a), 2u);
  log_handshake_failure_at(a, t0 + seconds(301 + 599));
  EXPECT_EQ(log.count("Wayland portal handshake failed: " + a), 2u);
  log_handshake_failure_at(a, t0 + seconds(301 + 600));
  EXPECT_EQ(log.count("Wayland portal handshake failed: " + a), 3u);
}

TEST(ErrorLogs, CaptureErrorsAreSampledAndStopAfterAMillion) {
  reset_error_logs();
  wyq_common::log::Capture log;
  for (int i = 0; i < 20'001; ++i) log_capture_error("boom");
  EXPECT_EQ(log.count("Failed kestrel boom"), 3u);  // the 1st, 10,001st and 20,001st
  for (int i = 20'001; i < 1'100'000; ++i) log_capture_error("boom");
  EXPECT_EQ(log.count("Failed kestrel boom"), 100u);
}

PipeWireDisplay stream(uint64_t path, uint64_t w, uint64_t h, int32_t x = 0, bool primary = false) {
  PipeWireDisplay d;
  d.width = d.res_width = w;
  d.height = d.res_height = h;
  d.path = path;
  d.x = x;
  d.primary = primary;
  return d;
}

kestrel::wayland::display::WaylandDisplayInfo monitor(std::string name, int32_t x, int32_t w, int32_t h) {
  kestrel::wayland::display::WaylandDisplayInfo o;
  o.name = std::move(name);
  o.x = x;
  o.width = w;
  o.height = h;
  return o;
}

server::AuthedConn authed(server::ConnId id, server::AuthorizedConnType kind) {
  server::AuthedConn c;
  c.conn_id = id;
  c.kind = kind;
  return c;
}

// A capturer that counts how many are alive.
struct CountedCapturer final : kestrel::common::Capturer {
  static inline int alive = 0;
  CountedCapturer() { ++alive; }
  ~CountedCapturer() override { --alive; }
  kestrel::common::IoResult<kestrel::common::Frame> frame(std::chrono::nanoseconds) override {
    return std::unexpected(wyq_common::IoError{wyq_common::IoErrorKind::WouldBlock, "no new picture"});
  }
};

class CaptureState : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    // A failure text an earlier test logged would keep this one's first line back.
    reset_error_logs();
    seams.is_x11 = [] { return false; };
    WaylandCapture(seams).install();
    // After the installation, which put the real PipeWire kind in place.
    kestrel::common::set_wayland_capturer_factory(
        [](PipeWireDisplay) -> kestrel::common::IoResult<std::unique_ptr<kestrel::common::Capturer>> {
          return std::make_unique<CountedCapturer>();
        });
    seams.is_x11 = [] { return false; };
    seams.is_server = [] { return false; };
    seams.server_running = [] { return false; };
    seams.placement.server_running = [] { return false; };
    seams.enumerate = [this]() -> kestrel::common::IoResult<std::vector<Display>> {
      ++enumerations;
      return std::vector<Display>{stream(41, 1920, 1080, 0, true), stream(42, 1280, 720, 1920)};
    };
  }
  void TearDown() override {
    while (state->users.get() > 0) drop_capture_user();
    clear_capture_state();
    join_screencast_release();
    clear_screencast();
    server::AUTHED_CONNS().set({});
    kestrel::common::set_wayland_capturer_factory(nullptr);
    test::TempHome::TearDown();
  }
  // The capture as the fixture's seams stand at the call, over the fixture's state.
  WaylandCapture capture() const { return WaylandCapture(seams, state); }
  wyq_common::Result<void> init_displays() const { return capture().init_displays(); }
  wyq_common::Result<CapturerHandle> get_capturer(size_t display) const { return capture().get_capturer(display); }
  void add_capture_user() const { capture().add_capture_user(); }
  void drop_capture_user() const { capture().drop_capture_user(); }
  void clear_capture_state() const { capture().clear_capture_state(); }
  void schedule_screencast_release() const { capture().schedule_screencast_release(); }
  // What a connection handed this capture asks.
  CaptureHooks hooks() const {
    CaptureHooks h;
    h.capture = std::make_shared<const WaylandCapture>(capture());
    return h;
  }
  wyq_common::Result<DisplayInfoList> get_capturer_display_info() const {
    return server::wayland::get_capturer_display_info(hooks());
  }
  bool capture_knows_displays() const { return server::wayland::capture_knows_displays(hooks()); }
  wyq_common::Result<void> sync() {
    asio::io_context io;
    auto f = asio::co_spawn(io, sync_mouse_resolution(hooks()), asio::use_future);
    io.run();
    return f.get();
  }
  static void open_session(bool persist) {
    pw::SCREENCAST_SESSION().with([&](std::optional<pw::ScreenCastSession>& session) {
      session.emplace();
      session->persist_supported = persist;
    });
  }
  static bool session_open() {
    return pw::SCREENCAST_SESSION().with(
        [](const std::optional<pw::ScreenCastSession>& session) { return session.has_value(); });
  }

  WaylandSeams seams;
  std::shared_ptr<WaylandCaptureState> state = std::make_shared<WaylandCaptureState>();
  int enumerations = 0;
};

TEST_F(CaptureState, InitialisesOnceAndHandsOutCapturers) {
  auto first = sync();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(enumerations, 1);
  EXPECT_EQ(CountedCapturer::alive, 2);
  ASSERT_TRUE(sync());
  ASSERT_TRUE(init_displays());
  EXPECT_EQ(enumerations, 1) << "a filled map never asks again";

  auto second = get_capturer(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rect, (DisplayRect{1920, 0, 1280, 720}));
  EXPECT_EQ(second->count, 2u);
  ASSERT_NE(second->capturer, nullptr);
  auto missing = get_capturer(2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to get capturer display info for display 2");

  auto info = get_capturer_display_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first.size(), 2u);
  EXPECT_EQ(info->second, 0u);
  for (const auto& d : info->first) EXPECT_FALSE(d.cursor_embedded);
  EXPECT_TRUE(capture_knows_displays());
}

TEST_F(CaptureState, CapturersStayUntilTheLastUserAndOutliveTheirEntries) {
  ASSERT_TRUE(init_displays());
  add_capture_user();
  add_capture_user();
  auto held = get_capturer(0);
  ASSERT_TRUE(held);
  drop_capture_user();
  EXPECT_TRUE(get_capturer(0));
  drop_capture_user();
  EXPECT_FALSE(get_capturer(0));
  EXPECT_FALSE(state->pipewire_initialized.get());
  // A loop still holding its capturer keeps it alive past the drop.
  EXPECT_EQ(CountedCapturer::alive, 1);
  EXPECT_FALSE(held->capturer->frame(std::chrono::milliseconds(0)));
  held->capturer.reset();
  EXPECT_EQ(CountedCapturer::alive, 0);
  // Dropping below zero stays at zero.
  drop_capture_user();
  EXPECT_EQ(state->users.get(), 0u);

  ASSERT_TRUE(init_displays());
  EXPECT_EQ(enumerations, 2) << "cleared state initialises again";
}

TEST_F(CaptureState, TwoCapturesKeepStatesOfTheirOwnAndCopiesShareOne) {
  const WaylandCapture one(seams), other(seams);
  ASSERT_TRUE(one.init_displays());
  EXPECT_TRUE(WaylandCapture(one).get_capturer(0)) << "a copy sees the original's capturers";
  EXPECT_FALSE(other.get_capturer(0)) << "the other capture initialised nothing";
  ASSERT_TRUE(other.init_displays());
  EXPECT_EQ(enumerations, 2);
  EXPECT_EQ(CountedCapturer::alive, 4);
  other.clear_capture_state();
  EXPECT_TRUE(one.get_capturer(0)) << "clearing one capture leaves the other's capturers";
  EXPECT_EQ(CountedCapturer::alive, 2);
}

TEST_F(CaptureState, FlagWithoutEntriesOnlyWarns) {
  state->pipewire_initialized.set(true);
  wyq_common::log::Capture log;
  ASSERT_TRUE(init_displays());
  EXPECT_EQ(enumerations, 0);
  EXPECT_EQ(log.count("wayland_diag: Preventing duplicate PipeWire initialization"), 1u);
}

TEST_F(CaptureState, OnX11NothingRuns) {
  seams.is_x11 = [] { return true; };
  ASSERT_TRUE(sync());
  EXPECT_EQ(enumerations, 0);
  auto r = get_capturer(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Do not call this function if not wayland");
}

TEST_F(CaptureState, StagedPlacementFailureBecomesTheUserText) {
  auto path = home() / "os-release";
  std::ofstream(path) << "NAME=Debian\n";
  set_os_release_path(path.string());
  open_session(true);
  seams.placement.server_running = [] { return true; };
  seams.placement.outputs = [] {
    return std::make_shared<const kestrel::wayland::display::WaylandDisplayList>(kestrel::wayland::display::WaylandDisplayList{
        {monitor("A", 0, 1920, 1080), monitor("B", 1920, 1920, 1080)},
        0});
  };
  seams.enumerate = []() -> kestrel::common::IoResult<std::vector<Display>> {
    return std::vector<Display>{stream(1, 1920, 1080), stream(2, 1920, 1080)};
  };
  seams.placement.cursor_modes = [] { return wyq_common::Result<uint32_t>(2); };
  seams.placement.open_cursor_session = []() -> wyq_common::Result<pw::ScreenCastSession> {
    return wyq_common::make_error("wl-stage:select-sources:declined:");
  };
  wyq_common::log::Capture log;
  auto r = init_displays();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The screen sharing request was declined on the remote device");
  EXPECT_EQ(log.count("Wayland portal handshake failed: wl-stage:select-sources:declined:"), 1u);
  EXPECT_FALSE(state->pipewire_initialized.get());
  EXPECT_EQ(CountedCapturer::alive, 0);
}

TEST_F(CaptureState, ReleaseClosesAnIdlePersistentSessionOnItsOwnThread) {
  struct Case {
    const char* what;
    bool persist;
    bool running;
    bool remote_left;
    bool closed;
  } cases[] = {
      {"idle, persistent, server running", true, true, false, true},
      {"a remote session remains", true, true, true, false},
      {"no persistence", false, true, false, false},
      {"no session server", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seams.server_running = [running = c.running] { return running; };
    server::AUTHED_CONNS().with([&](std::vector<server::AuthedConn>& entries) {
      entries.clear();
      entries.push_back(authed(1, server::AuthorizedConnType::FileTransfer));
      if (c.remote_left) entries.push_back(authed(2, server::AuthorizedConnType::Remote));
    });
    open_session(c.persist);
    pw::PORTAL_POSITIONS_REPORTED().store(true);
    schedule_screencast_release();
    join_screencast_release();
    EXPECT_EQ(session_open(), !c.closed);
    EXPECT_EQ(pw::PORTAL_POSITIONS_REPORTED().load(), !c.closed);
  }
  // The user's request to forget the token closes the session whatever holds.
  open_session(false);
  clear_screencast();
  EXPECT_FALSE(session_open());
  // Without a session no thread starts.
  schedule_screencast_release();
  join_screencast_release();
}

TEST_F(CaptureState, PipeWireCapturersCopyTheSessionDescriptor) {
  auto none = pw::handles_from_session(PipeWireDisplay{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Duplicating file descriptor failed");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    pw::SCREENCAST_SESSION().with([&](std::optional<pw::ScreenCastSession>& session) {
      session.emplace();
      session->pipewire_fd = fds[0];
    });
  }
  auto got = pw::handles_from_session(PipeWireDisplay{});
  ASSERT_TRUE(got);
  EXPECT_NE(got->fd, fds[0]);
  EXPECT_GE(::fcntl(got->fd, F_GETFD), 0);
  ::close(got->fd);
  pw::clear_session();
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the session's descriptor closes with it";
}

// The main channel's restore-token requests, through the wiring the server installs at start.
class RestoreTokenChannel : public CaptureState {
 protected:
  void SetUp() override {
    CaptureState::SetUp();
    app_ = "PtWlT" + std::to_string(::getpid());
    wyq_common::config::set_app_name(app_);
    server::install_capture_wiring();
    std::promise<std::string> bound;
    auto f = bound.get_future();
    asio::co_spawn(
        io_,
        [&bound]() -> asio::awaitable<void> {
          auto l = co_await ipc::new_listener("");
          bound.set_value(l ? std::string() : l.error().message);
          ipc::ServerHooks hooks;
          server::add_screencast_ipc_hooks(hooks);
          if (l) (void)co_await ipc::serve_listener(std::move(*l), "", std::move(hooks));
        },
        asio::detached);
    loop_ = std::thread([this] { io_.run(); });
    ASSERT_EQ(f.get(), "");
  }
  void TearDown() override {
    guard_.reset();
    io_.stop();
    if (loop_.joinable()) loop_.join();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(ipc::get_path("")).parent_path(), ec);
    wyq_common::config::set_app_name("PellamTarnovel");
    CaptureState::TearDown();
  }
  // One request and its answer, on a connection of its own.
  std::optional<ipc::Data> ask(std::string action, uint64_t reply_ms = 5000) {
    asio::io_context io;
    auto f = asio::co_spawn(
        io,
        [action, reply_ms]() -> asio::awaitable<std::optional<ipc::Data>> {
          auto conn = co_await ipc::connect(1000, "");
          if (!conn) co_return std::nullopt;
          ipc::Data request{ipc::Data::WaylandScreencastRestoreToken{
              std::tuple{std::string("wayland-restore-token"), action}}};
          if (!co_await conn->send(request)) co_return std::nullopt;
          auto answer = co_await conn->next_timeout(reply_ms);
          if (!answer || !*answer) co_return std::nullopt;
          co_return std::move(**answer);
        },
        asio::use_future);
    io.run();
    return f.get();
  }
  static ipc::Data token_answer(std::string token) {
    return ipc::Data{ipc::Data::WaylandScreencastRestoreToken{std::tuple{std::string("wayland-restore-token"), token}}};
  }

  std::string app_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{asio::make_work_guard(io_)};
  std::thread loop_;
};

TEST_F(RestoreTokenChannel, ClearEmptiesTheOptionAndClosesTheHeldSession) {
  using wyq_common::config::LocalConfig;
  // No token, no session: an empty token; a held session answers "fake token".
  EXPECT_EQ(ask("get"), token_answer(""));
  open_session(false);
  EXPECT_EQ(ask("get"), token_answer("fake token"));
  LocalConfig::set_option("wayland-restore-token", "tok-123");
  EXPECT_EQ(ask("get"), token_answer("tok-123"));

  // A persistent session with placed streams and a cached display list.
  ASSERT_TRUE(init_displays());
  pw::PORTAL_POSITIONS_REPORTED().store(true);
  EXPECT_EQ(ask("clear"), token_answer("")) << "the reply comes after the session is gone";
  EXPECT_EQ(LocalConfig::get_option("wayland-restore-token"), "");
  EXPECT_FALSE(session_open());
  EXPECT_FALSE(pw::PORTAL_POSITIONS_REPORTED().load());
  EXPECT_EQ(ask("get"), token_answer(""));
  // Clearing again with nothing held still answers.
  EXPECT_EQ(ask("clear"), token_answer(""));
  // Other actions are dropped without a reply.
  EXPECT_EQ(ask("forget", 200), std::nullopt);
}

// Placement through the real portal requests: a scripted portal on a private
// bus hands out two equal streams without positions. The compositor's outputs and
// the cursor-embedding pictures are played here (no compositor in the tests).
class PortalPlacement : public CaptureState {
 protected:
  // The local pointer: arrives wherever it is sent.
  struct Pointer {
    std::pair<int32_t, int32_t> at{0, 0};
    int queued = 0;
  };
  struct Mover final : pw::PointerMover {
    Pointer* p;
    explicit Mover(Pointer* pointer) : p(pointer) {}
    bool queue(int32_t x, int32_t y) override {
      ++p->queued;
      p->at = {x, y};
      return true;
    }
    std::pair<int32_t, int32_t> position() override { return p->at; }
  };
  // A stream of the cursor session showing one output: its top-left block lights
  // up while the pointer sits just inside that output's corner.
  struct CursorPuller final : pw::PicturePuller {
    Pointer* p;
    kestrel::wayland::display::WaylandDisplayInfo shows;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(64 * 64 * 4, 0);
    CursorPuller(Pointer* pointer, kestrel::wayland::display::WaylandDisplayInfo o) : p(pointer), shows(std::move(o)) {}
    kestrel::wayland::pipewire::PullResult pull(uint64_t) override {
      std::fill(bytes.begin(), bytes.end(), 0);
      if (p->at == std::pair(shows.x + 8, shows.y + 8)) std::fill(bytes.begin(), bytes.begin() + 64 * 4 * 20, 0xff);
      return kestrel::wayland::pipewire::Pull{kestrel::wayland::pipewire::Pixels{
          kestrel::wayland::pipewire::PixelOrder::BGRx, 64, 64, bytes}};
    }
  };

  void SetUp() override {
    CaptureState::SetUp();
    namespace wd = kestrel::wayland::display;
    // This program seen as the session server: the portal then persists its token.
    proc_ = home() / "proc";
    std::filesystem::create_directories(proc_ / "self");
    std::filesystem::create_symlink(std::filesystem::canonical("/proc/self/exe"), proc_ / "self" / "exe");
    std::filesystem::create_directories(proc_ / "4242");
    std::filesystem::create_symlink(std::filesystem::canonical("/proc/self/exe"), proc_ / "4242" / "exe");
    std::ofstream(proc_ / "4242" / "cmdline") << std::string("prog\0--server\0", 15);
    platform::set_proc_root(proc_.string());
    pw::forget_server_running();

    outputs_ = {monitor("DP-1", 0, 1920, 1080), monitor("HDMI-A-1", 1920, 1920, 1080)};
    wd::set_output_source([this] { return wyq_common::Result<std::vector<wd::WaylandDisplayInfo>>(outputs_); });
    wd::set_tool_runner([](const std::string& tool, const std::vector<std::string>&, const std::string&) {
      return wyq_common::Result<std::string>(wyq_common::make_error(tool + " is not installed"));
    });
    wd::clear();
    pw::PORTAL_POSITIONS_REPORTED().store(false);

    seams.server_running = nullptr;
    seams.placement = {};
    seams.placement.clock.sleep = [](std::chrono::milliseconds) {};
    // Stream 0 shows the right monitor, stream 1 the left one.
    seams.placement.open_puller = [this](const pw::ScreenCastSession&, size_t j)
        -> wyq_common::Result<std::unique_ptr<pw::PicturePuller>> {
      return std::make_unique<CursorPuller>(&pointer_, outputs_[j == 0 ? 1 : 0]);
    };
    seams.make_pointer_mover = [this] { return std::make_unique<Mover>(&pointer_); };
    // The real Wayland enumeration; with no PipeWire behind the descriptor the
    // reported sizes stand in for a test pull.
    seams.enumerate = [] {
      pw::EnumerationHooks h;
      h.read_resolution = [](const kestrel::wayland::pipewire::PortalStream&, int fd) -> std::optional<std::pair<uint64_t, uint64_t>> {
        ::close(fd);
        return std::nullopt;
      };
      return pw::enumerate_session_displays(h);
    };
  }
  void TearDown() override {
    namespace wd = kestrel::wayland::display;
    wd::set_output_source({});
    wd::set_tool_runner({});
    wd::clear();
    platform::set_proc_root("/proc");
    pw::forget_server_running();
    CaptureState::TearDown();
  }
  static size_t count(const std::vector<nlohmann::json>& calls, const std::string& method) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                             [&](const nlohmann::json& c) { return c["method"] == method; }));
  }

  std::filesystem::path proc_;
  std::vector<kestrel::wayland::display::WaylandDisplayInfo> outputs_;
  Pointer pointer_;
};

TEST_F(PortalPlacement, StreamsArePlacedTheCacheWrittenAndReusedAfterARestart) {
  using wyq_common::config::LocalConfig;
  namespace wd = kestrel::wayland::display;
  const auto log = home() / "portal-calls.json";
  test_support::FakePortal portal(
      log, {"--version", "4", "--cursor-modes", "7", "--restore-token", "tok-A", "--streams",
            R"([[51, {"size": [1920, 1080]}], [52, {"size": [1920, 1080]}]])"});
  if (!portal.ready()) GTEST_SKIP() << "the scripted portal cannot start (dbus-daemon or python3-dbus missing)";

  auto first = init_displays();
  ASSERT_TRUE(first) << first.error().message;
  auto calls = portal.calls();
  EXPECT_EQ(count(calls, "CreateSession"), 2u) << "the screen session and the cursor session";
  ASSERT_EQ(count(calls, "SelectSources"), 2u);
  std::vector<nlohmann::json> selects;
  for (auto& c : calls) {
    if (c["method"] == "SelectSources") selects.push_back(c["options"]);
  }
  EXPECT_EQ(selects[0].value("persist_mode", 0), 2);
  EXPECT_FALSE(selects[0].contains("restore_token"));
  EXPECT_EQ(selects[1].value("cursor_mode", 0), 2) << "the second session embeds the cursor";
  EXPECT_EQ(LocalConfig::get_option("wayland-restore-token"), "tok-A");
  const std::string cache = LocalConfig::get_option(wd::kOffsetCacheOption);
  EXPECT_EQ(cache, R"({"display_key":"DP-1-0-0-1920-1080;HDMI-A-1-1920-0-1920-1080",)"
                   R"("restore_token":"tok-A","offsets":[[1920,0],[0,0]]})");
  // Ordered by output: the left monitor's stream comes first.
  auto left = get_capturer(0), right = get_capturer(1);
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->rect, (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_EQ(right->rect, (DisplayRect{1920, 0, 1920, 1080}));
  EXPECT_GT(pointer_.queued, 0);

  // Restart: the capture state and the session are gone, the options stay.
  clear_capture_state();
  pw::clear_session();
  wd::clear();
  pw::PORTAL_POSITIONS_REPORTED().store(false);
  pointer_.queued = 0;
  auto again = init_displays();
  ASSERT_TRUE(again) << again.error().message;
  calls = portal.calls();
  EXPECT_EQ(count(calls, "CreateSession"), 3u) << "one new screen session, no second cursor session";
  nlohmann::json last_select;
  for (auto& c : calls) {
    if (c["method"] == "SelectSources") last_select = c["options"];
  }
  EXPECT_EQ(last_select.value("restore_token", ""), "tok-A");
  EXPECT_EQ(pointer_.queued, 0) << "the pointer never moved";
  EXPECT_EQ(LocalConfig::get_option(wd::kOffsetCacheOption), cache);
  left = get_capturer(0);
  right = get_capturer(1);
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->rect, (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_EQ(right->rect, (DisplayRect{1920, 0, 1920, 1080}));
}

}  // namespace
