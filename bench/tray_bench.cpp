// The service tray's answer to a menu click: the program started with
// "--no-server --tray" on a private Xvfb and session bus, its "Open" item clicked
// over D-Bus as a notification area does, timed until the program it starts runs
// (a launcher that writes one byte to a FIFO). Beside it, the reference: one bare
// D-Bus round trip to the stand-in notification area (tests/fixtures/sni_watcher.py).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "xvfb.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A child with its standard output on a pipe; killed and reaped at the end.
struct Child {
  pid_t pid = -1;
  int out = -1;
  Child(std::vector<std::string> args, bool pipe_out) {
    int fds[2] = {-1, -1};
    if (pipe_out && ::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipe_out)
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_out) {
      ::close(fds[1]);
      out = fds[0];
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  // One line of its output, or nothing within the time.
  std::optional<std::string> line(std::chrono::milliseconds within) {
    std::string s;
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char ch = 0;
      if (::read(out, &ch, 1) != 1) return std::nullopt;
      if (ch == '\n') return s;
      s += ch;
    }
    return std::nullopt;
  }
};

struct Desk {
  test_support::Xvfb xvfb{{"640x480x24"}};
  fs::path root;
  std::optional<Child> bus, watcher, program;
  GDBusConnection* conn = nullptr;
  std::string service, menu_path;
  int32_t open_id = -1;
  int fifo = -1;
  std::string error;

  Desk() {
    if (!xvfb.ok()) {
      error = "Xvfb did not start";
      return;
    }
    std::string tmpl = (fs::temp_directory_path() / "pt-bench-tray-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error = "no temporary folder";
      return;
    }
    root = tmpl;
    for (const char* d : {"home", "runtime", "appdir"}) fs::create_directories(root / d);
    ::chmod((root / "runtime").c_str(), 0700);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // The started program is this launcher: one byte into the FIFO, then gone.
    const fs::path fifo_path = root / "started";
    ::mkfifo(fifo_path.c_str(), 0600);
    fifo = ::open(fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    {
      std::ofstream run(root / "appdir/AppRun");
      run << "#!/bin/sh\nprintf x > '" << fifo_path.string() << "'\n";
    }
    ::chmod((root / "appdir/AppRun").c_str(), 0755);
    ::setenv("APPDIR", (root / "appdir").c_str(), 1);

    bus.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, true);
    auto address = bus->line(std::chrono::seconds(10));
    if (!address) {
      error = "no session bus";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    watcher.emplace(std::vector<std::string>{"/usr/bin/python3", PT_SNI_WATCHER}, true);
    if (watcher->line(std::chrono::seconds(10)) != "ready") {
      error = "the stand-in notification area did not start";
      return;
    }
    program.emplace(std::vector<std::string>{PT_PELLAM_EXE, "--no-server", "--tray"}, false);
    auto item = watcher->line(std::chrono::seconds(20));
    if (!item) {
      error = "the tray did not register";
      return;
    }
    auto j = nlohmann::json::parse(*item, nullptr, false);
    service = j.value("service", "");
    const std::string path = j.value("path", "");
    conn = g_dbus_connection_new_for_address_sync(address->c_str(),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, nullptr);
    if (!conn) {
      error = "no bus connection";
      return;
    }
    GVariant* menu = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!menu) {
      error = "the tray has no menu";
      return;
    }
    GVariant* inner = nullptr;
    g_variant_get(menu, "(v)", &inner);
    menu_path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(menu);
    const char* props[] = {"label", nullptr};
    GVariant* layout =
        call(service, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, props));
    if (!layout) {
      error = "no menu layout";
      return;
    }
    GVariant* tree = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(tree, 2);
    if (g_variant_n_children(children) > 0) {
      GVariant* first = g_variant_get_child_value(children, 0);
      GVariant* entry = g_variant_get_variant(first);
      g_variant_get_child(entry, 0, "i", &open_id);
      g_variant_unref(entry);
      g_variant_unref(first);
    }
    g_variant_unref(children);
    g_variant_unref(tree);
    g_variant_unref(layout);
    if (open_id < 0) error = "the menu is empty";
  }
  ~Desk() {
    if (conn) g_object_unref(conn);
    program.reset();
    watcher.reset();
    bus.reset();
    if (fifo >= 0) ::close(fifo);
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args) {
    return g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  // The notification area's click on the menu item.
  bool click(int32_t id) {
    GVariant* r = call(service, menu_path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }
  bool started(std::chrono::milliseconds within) {
    pollfd p{fifo, POLLIN, 0};
    if (::poll(&p, 1, int(within.count())) <= 0) return false;
    char buf[64];
    return ::read(fifo, buf, sizeof buf) > 0;
  }
};

Desk& desk() {
  static Desk d;
  return d;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_TrayOpenClickToStart(benchmark::State& state) {
  Desk& d = desk();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  double worst = 0, reply = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!d.click(d.open_id)) {
      state.SkipWithError("the click was not answered");
      return;
    }
    const auto t1 = Clock::now();
    if (!d.started(std::chrono::seconds(2))) {
      state.SkipWithError("the program was not started");
      return;
    }
    const double took = ms(Clock::now() - t0);
    state.SetIterationTime(took / 1000);
    worst = std::max(worst, took);
    reply += ms(t1 - t0);
  }
  state.counters["worst_ms"] = worst;
  state.counters["click_reply_ms"] = reply / double(state.iterations());
  state.counters["goal_ms"] = 150;
}
BENCHMARK(BM_TrayOpenClickToStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

void BM_BareWatcherRoundTrip(benchmark::State& state) {
  Desk& d = desk();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  for (auto _ : state) {
    GVariant* r = d.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "ProtocolVersion"));
    if (!r) {
      state.SkipWithError("the watcher did not answer");
      return;
    }
    g_variant_unref(r);
  }
}
BENCHMARK(BM_BareWatcherRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
