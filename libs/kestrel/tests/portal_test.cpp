// The screen-cast set-up against a scripted portal (tests/fixtures/fake_portal.py)
// on a private session bus, plus the request-path and error-text rules.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../src/wayland/portal_request.h"
#include "kestrel/wayland/portal.h"
#include "platform/processes.h"
#include "fake_portal.h"
#include "temp_home.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"

extern char** environ;

namespace kestrel::wayland::pipewire {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::FakePortal;

class PortalTest : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    proc_ = home() / "proc";
    fs::create_directories(proc_ / "self");
    fs::create_symlink(fs::canonical("/proc/self/exe"), proc_ / "self" / "exe");
    platform::set_proc_root(proc_.string());
    forget_server_running();
  }
  void TearDown() override {
    platform::set_proc_root("/proc");
    forget_server_running();
    TempHome::TearDown();
  }

  // A recorded process of `exe` (this test program unless given) with these arguments.
  void add_process(int pid, std::vector<std::string> args, std::optional<fs::path> exe = std::nullopt) {
    const fs::path dir = proc_ / std::to_string(pid);
    fs::create_directories(dir);
    fs::create_symlink(exe.value_or(fs::canonical("/proc/self/exe")), dir / "exe");
    std::string cmdline;
    for (auto& a : args) cmdline += a + '\0';
    std::ofstream(dir / "cmdline") << cmdline;
  }
  void server_runs(bool yes) {
    add_process(4242, {"prog", yes ? "--server" : "--tray"});
  }

  fs::path log() const { return home() / "portal-calls.json"; }

  fs::path proc_;
};

const std::string kTwoStreams =
    R"([[51, {"size": [1920, 1080], "position": [0, 0], "source_type": 1}], [52, {"size": [1280, 1024], "position": [1920, 0]}]])";

TEST_F(PortalTest, PersistentScreenCastSendsStoredTokenAndKeepsTheNewOne) {
  server_runs(true);
  wyq_common::config::LocalConfig::set_option("wayland-restore-token", "old-secret-token");
  FakePortal portal(log(), {"--version", "4", "--streams", kTwoStreams, "--restore-token", "new-secret-token"});
  ASSERT_TRUE(portal.ready());
  wyq_common::log::Capture capture;
  PORTAL_POSITIONS_REPORTED().store(false);

  auto session = request_screen_cast(true);
  ASSERT_TRUE(session.has_value()) << session.error().what();
  EXPECT_TRUE(session->persist_supported);
  ASSERT_EQ(session->streams.size(), 2u);
  EXPECT_EQ(session->streams[0], (PortalStream{51, 1, {0, 0}, {1920, 1080}}));
  EXPECT_EQ(session->streams[1], (PortalStream{52, 0, {1920, 0}, {1280, 1024}}));
  EXPECT_TRUE(PORTAL_POSITIONS_REPORTED().load());
  EXPECT_TRUE(g_variant_is_object_path(session->session_handle.c_str()));
  EXPECT_GE(::fcntl(session->pipewire_fd, F_GETFD), 0);
  EXPECT_TRUE(session->connection);

  auto calls = portal.calls();
  std::vector<std::string> seq;
  for (auto& c : calls) seq.push_back(c["interface"].get<std::string>().substr(23) + "." + c["method"].get<std::string>());
  EXPECT_EQ(seq, (std::vector<std::string>{"ScreenCast.CreateSession", "ScreenCast.SelectSources", "ScreenCast.Start",
                                           "ScreenCast.OpenPipeWireRemote"}));
  EXPECT_EQ(calls[0]["options"], (json{{"session_handle_token", "u1"}, {"handle_token", "u1"}}));
  EXPECT_EQ(calls[1]["options"], (json{{"restore_token", "old-secret-token"},
                                       {"persist_mode", 2},
                                       {"handle_token", "u3"},
                                       {"multiple", true},
                                       {"types", 1},
                                       {"cursor_mode", 2}}));
  EXPECT_EQ(calls[2]["options"], (json{{"handle_token", "u4"}, {"parent_window", ""}}));
  EXPECT_EQ(calls[1]["path"], session->session_handle);
  EXPECT_EQ(wyq_common::config::LocalConfig::get_option("wayland-restore-token"), "new-secret-token");
  for (auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("secret-token"), std::string::npos) << r.message;
  }
  EXPECT_GT(capture.count_containing("***"), 0u);
}

// How the version, the cursor modes and a running server shape the requests.
TEST_F(PortalTest, RequestOptionsFollowVersionCursorModesAndServer) {
  struct Case {
    const char* name;
    bool server;
    std::vector<std::string> args;
    std::string stored_token;
    std::vector<std::string> sequence;
    json select_sources;
    std::string token_after;
  };
  const std::vector<Case> cases = {
      {"version 3: no persistence", true, {"--version", "3", "--cursor-modes", "1", "--restore-token", "t-new"}, "t-old",
       {"ScreenCast.CreateSession", "ScreenCast.SelectSources", "ScreenCast.Start", "ScreenCast.OpenPipeWireRemote"},
       json{{"handle_token", "u3"}, {"multiple", true}, {"types", 1}}, "t-old"},
      {"version 4 without a stored token", true, {"--version", "4", "--cursor-modes", "1"}, "",
       {"ScreenCast.CreateSession", "ScreenCast.SelectSources", "ScreenCast.Start", "ScreenCast.OpenPipeWireRemote"},
       json{{"persist_mode", 2}, {"handle_token", "u3"}, {"multiple", true}, {"types", 1}}, ""},
      {"no server: remote desktop", false, {"--version", "4", "--restore-token", "t-new"}, "t-old",
       {"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices", "ScreenCast.SelectSources", "RemoteDesktop.Start",
        "ScreenCast.OpenPipeWireRemote"},
       json{{"handle_token", "u3"}, {"types", 1}}, "t-old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(proc_ / "4242");
    fs::remove(log());
    forget_server_running();
    server_runs(c.server);
    wyq_common::config::LocalConfig::set_option("wayland-restore-token", c.stored_token);
    auto args = c.args;
    args.insert(args.end(), {"--streams", kTwoStreams});
    FakePortal portal(log(), args);
    ASSERT_TRUE(portal.ready());
    auto session = request_screen_cast(true);
    ASSERT_TRUE(session.has_value()) << session.error().what();
    std::vector<std::string> seq;
    for (auto& call : portal.calls()) {
      seq.push_back(call["interface"].get<std::string>().substr(23) + "." + call["method"].get<std::string>());
    }
    EXPECT_EQ(seq, c.sequence);
    EXPECT_EQ(portal.call("SelectSources").value()["options"], c.select_sources);
    if (!c.server) {
      EXPECT_EQ(portal.call("SelectDevices").value()["options"], (json{{"handle_token", "u2"}, {"types", 7}}));
    }
    EXPECT_EQ(wyq_common::config::LocalConfig::get_option("wayland-restore-token"), c.token_after);
  }
}

// Every way a set-up can end without a session, and the one text each gives.
TEST_F(PortalTest, FailuresEndWithOneStageErrorText) {
  struct Case {
    const char* name;
    bool server;
    std::vector<std::string> args;
    std::string error;  // exact unless `prefix`
    bool prefix = false;
  };
  const std::string bad_sizes =
      R"([[1, {"size": [0, 10]}], [2, {"size": [-5, 10]}], [3, {"size": [20000, 10]}], [4, {"size": [1, 2, 3]}], [5, {"position": [0, 0]}], [6, {"size": "wide"}]])";
  const std::vector<Case> cases = {
      {"unknown code", true, {"--answer", "CreateSession=1234"}, "wl-stage:create-session:portal-error:1234"},
      {"declined", true, {"--answer", "SelectSources=1"}, "wl-stage:select-sources:declined:"},
      {"ended", false, {"--answer", "SelectDevices=2"}, "wl-stage:select-devices:ended:"},
      {"silent start", true, {"--answer", "Start=silent"}, "wl-stage:start:no-response:"},
      {"silent portal", true, {"--answer", "CreateSession=silent"}, "wl-stage:create-session:no-response:"},
      {"no streams", true, {}, "wl-stage:streams:empty:"},
      {"only bad sizes", true, {"--streams", bad_sizes}, "wl-stage:streams:empty:"},
      {"no handle", true, {"--session-handle", "-"},
       "wl-stage:create-session:internal:Failed to obtain session_handle from response: "
       "OrgFreedesktopPortalRequestResponse  response: 0, results:"},
      {"handle not a string", true, {"--session-handle", "#"},
       "wl-stage:create-session:internal:Failed to convert session_handle to string."},
      {"handle not a path", true, {"--session-handle", "not a path"},
       "wl-stage:create-session:internal:The session_handle is not an object path."},
      {"no remote desktop", false, {"--no-remote-desktop"},
       "wl-stage:create-session:unsupported:org.freedesktop.DBus.Error.UnknownMethod", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(proc_ / "4242");
    forget_server_running();
    server_runs(c.server);
    FakePortal portal(log(), c.args);
    ASSERT_TRUE(portal.ready());
    wyq_common::log::Capture capture;
    auto session = request_screen_cast(false, PortalWait{10, std::chrono::milliseconds(20)});
    ASSERT_FALSE(session.has_value());
    if (c.prefix) {
      EXPECT_TRUE(session.error().what().starts_with(c.error)) << session.error().what();
    } else {
      EXPECT_EQ(session.error().what(), c.error);
    }
    if (std::string(c.name) == "unknown code") {
      EXPECT_EQ(capture.count("DBus response: Unknown error, code: 1234."), 1u);
    }
  }
}

TEST_F(PortalTest, MalformedResponseSignalIsIgnored) {
  server_runs(true);
  FakePortal portal(log(), {"--answer", "CreateSession=bad-shape", "--streams", kTwoStreams});
  ASSERT_TRUE(portal.ready());
  auto session = request_screen_cast(false);
  ASSERT_TRUE(session.has_value()) << session.error().what();
  EXPECT_EQ(session->streams.size(), 2u);
}

TEST_F(PortalTest, UnreachableBusIsASessionBusStageError) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home() / "no-bus").string()).c_str(), 1);
  auto session = request_screen_cast(false);
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(session.error().what().starts_with("wl-stage:session-bus:dbus:")) << session.error().what();
}

TEST_F(PortalTest, ServerIsFoundByExecutableFirstArgumentAndUser) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool other_exe;
    bool running;
  };
  const std::vector<Case> cases = {
      {"server", {"prog", "--server"}, false, true},
      {"other role", {"prog", "--tray"}, false, false},
      {"flag not first", {"prog", "--cm", "--server"}, false, false},
      {"other program", {"prog", "--server"}, true, false},
  };
  const fs::path other = home() / "other-prog";
  std::ofstream(other) << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(proc_ / "77");
    forget_server_running();
    add_process(77, c.args, c.other_exe ? std::optional<fs::path>(other) : std::nullopt);
    EXPECT_EQ(is_server_running(), c.running);
  }
  if (::geteuid() == 0) {
    fs::remove_all(proc_ / "77");
    forget_server_running();
    add_process(77, {"prog", "--server"});
    ASSERT_EQ(::chown((proc_ / "77").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(is_server_running()) << "another user's server";
  }
}

TEST_F(PortalTest, ServerAnswerIsKeptAfterTheProcessEnds) {
  server_runs(true);
  EXPECT_TRUE(is_server_running());
  fs::remove_all(proc_ / "4242");
  EXPECT_TRUE(is_server_running());
}

TEST(PortalRequest, RequestPaths) {
  EXPECT_EQ(portal_request_path(":1.42", "u3").value(), "/org/freedesktop/portal/desktop/request/1_42/u3");
  EXPECT_EQ(portal_request_path("::1.2.3", "u1").value(), "/org/freedesktop/portal/desktop/request/1_2_3/u1");
  auto bad = portal_request_path("", "u1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().name, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(bad.error().message, "Failed to construct portal request path");
}

TEST(PortalRequest, StageErrorTexts) {
  EXPECT_EQ(stage_error_text("start", "internal", std::string(300, 'a')), "wl-stage:start:internal:" + std::string(200, 'a'));
  EXPECT_EQ(stage_error_text("start", "internal", "  a\nb\x7f{c}  "), "wl-stage:start:internal:a b c");
  EXPECT_EQ(stage_error_text("start", "internal", "{" + std::string(200, 'b') + "}x"),
            "wl-stage:start:internal:" + std::string(200, 'b'));
  struct Case {
    DBusError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"org.freedesktop.DBus.Error.UnknownInterface", "no RemoteDesktop"},
       "wl-stage:create-session:unsupported:org.freedesktop.DBus.Error.UnknownInterface: no RemoteDesktop"},
      {{"org.freedesktop.DBus.Error.UnknownMethod", ""}, "wl-stage:create-session:unsupported:org.freedesktop.DBus.Error.UnknownMethod"},
      {{"org.freedesktop.DBus.Error.NoReply", ""}, "wl-stage:create-session:dbus:org.freedesktop.DBus.Error.NoReply"},
      {{"", "plain message"}, "wl-stage:create-session:dbus:plain message"},
      {{"", ""}, "wl-stage:create-session:dbus:"},
  };
  for (const auto& c : cases) EXPECT_EQ(dbus_stage_error_text("create-session", c.error), c.text);
}

TEST(PortalRequest, ResponseDebugFormMasksTheRestoreToken) {
  GVariant* results = g_variant_ref_sink(g_variant_parse(
      G_VARIANT_TYPE_VARDICT, "{'restore_token': <'abc-secret'>, 'streams': <@a(ua{sv}) []>}", nullptr, nullptr, nullptr));
  OrgFreedesktopPortalRequestResponse r{0, results};
  const std::string text = r.debug_text();
  EXPECT_EQ(text.find("abc-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("\"restore_token\": ***"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("OrgFreedesktopPortalRequestResponse { response: 0, results: {")) << text;
  g_variant_unref(results);
}

TEST(PortalRequest, StreamElements) {
  struct Case {
    const char* text;
    std::optional<PortalStream> stream;
  };
  const std::vector<Case> cases = {
      {"(uint32 7, {'size': <(1920, 1080)>, 'position': <(-1920, 5)>, 'source_type': <uint32 2>})",
       PortalStream{7, 2, {-1920, 5}, {1920, 1080}}},
      {"(uint32 7, {'size': <(800, 600)>})", PortalStream{7, 0, {0, 0}, {800, 600}}},
      {"(uint32 7, {'size': <(800, 600)>, 'position': <(1, 2, 3)>})", PortalStream{7, 0, {0, 0}, {800, 600}}},
      {"(uint32 7, {'size': <(16384, 16384)>})", PortalStream{7, 0, {0, 0}, {16384, 16384}}},
      {"(uint32 7, {'size': <(16385, 100)>})", std::nullopt},
      {"(uint32 7, {'size': <(800, 0)>})", std::nullopt},
      {"(uint32 7, {'size': <(-800, 600)>})", std::nullopt},
      {"(uint32 7, {'size': <(800, 600, 1)>})", std::nullopt},
      {"(uint32 7, {'position': <(0, 0)>})", std::nullopt},
      {"(uint32 7, {'size': <'big'>})", std::nullopt},
      {"(uint32 7, {'size': <(800, 600)>, 'source_type': <'monitor'>})", std::nullopt},
      {"(uint32 7, {'size': <(800, 600)>, 'position': <'left'>})", std::nullopt},
      {"('seven', {'size': <(800, 600)>})", std::nullopt},
      {"(uint32 7, @a{sv} {})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GError* error = nullptr;
    GVariant* v = g_variant_parse(nullptr, c.text, nullptr, nullptr, &error);
    ASSERT_NE(v, nullptr) << (error ? error->message : "");
    g_variant_ref_sink(v);
    EXPECT_EQ(parse_stream(v), c.stream);
    g_variant_unref(v);
  }
}

}  // namespace
}  // namespace kestrel::wayland::pipewire
