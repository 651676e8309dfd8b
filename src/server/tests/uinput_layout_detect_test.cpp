// Layout detection against name owners on private buses (tests/fixtures/
// layout_bus.py), GNOME settings from a keyfile, IBus on its own bus, and the
// Xwayland fall-back on Xvfb. Each detection runs in a fresh child process:
// GLib reads the schema directory, the settings back end and the user's
// configuration directory once per process.

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "server/input/uinput/layout/wayland.h"
#include "weston_fixture.h"
#include "xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace server::uinput::layout;

constexpr const char* kChildFlag = "PT_LAYOUT_DETECT_CHILD";

std::string describe(const DetectResult& r) {
  if (!r) return std::string(r.error().unreliable ? "unreliable: " : "error: ") + r.error().message;
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, RuleNames>)
          return "rules model=" + s.model + " layout=" + s.layout + " variant=" + s.variant + " options=" + s.options;
        else if constexpr (std::is_same_v<T, WaylandKeymap>)
          return "wayland group=" + (s.group ? std::to_string(*s.group) : std::string("none"));
        else
          return "xwayland group=" + std::to_string(s.group) +
                 (s.keymap.size() > 1 && s.keymap.back() == '\0' ? " nul" : " bad");
      },
      r.value());
}

// Runs in the child: one detection, one result line.
TEST(UinputLayoutDetectChild, Run) {
  if (std::getenv(kChildFlag) == nullptr) GTEST_SKIP() << "runs only as the child of the detection tests";
  std::printf("RESULT %s\n", describe(detect_layout_source()).c_str());
  std::fflush(stdout);
}

class LayoutBus {
 public:
  explicit LayoutBus(std::vector<std::string> args) {
    std::vector<std::string> argv = {PT_PYTHON3, std::string(PT_FIXTURES) + "/layout_bus.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, PT_PYTHON3, &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    out_ = ::fdopen(out[0], "r");
    in_ = in[1];
    while (auto line = read_line()) {
      if (line->starts_with("session ")) session_ = line->substr(8);
      else if (line->starts_with("ibus ")) ibus_ = line->substr(5);
      else if (*line == "ready") {
        ready_ = true;
        break;
      }
    }
  }
  ~LayoutBus() {
    if (in_ >= 0) ::close(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& session() const { return session_; }
  const std::string& ibus() const { return ibus_; }
  std::string command(const std::string& line) {
    const std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    return read_line().value_or("");
  }

 private:
  std::optional<std::string> read_line() {
    if (!out_) return std::nullopt;
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, out_)) return std::nullopt;
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
  bool ready_ = false;
  std::string session_, ibus_;
};

class LayoutDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kChildFlag)) GTEST_SKIP() << "the child runs only its own test";
    if (::access(PT_PYTHON3, X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0)
      GTEST_SKIP() << "python3 or dbus-daemon is missing";
    if (::access("/usr/bin/glib-compile-schemas", X_OK) != 0) GTEST_SKIP() << "glib-compile-schemas is missing";
    std::string tmpl = (fs::temp_directory_path() / "pt-layout-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Schema variants: the full one, one key left out, a key of another type, another schema id.
    struct Variant {
      std::string name, drop, from, to;
    };
    for (const auto& v : std::vector<Variant>{{"schemas", "", "", ""},
                                              {"no-xkb-model", "xkb-model", "", ""},
                                              {"no-per-window", "per-window", "", ""},
                                              {"no-sources", "\"sources\"", "", ""},
                                              {"per-window-string", "", "type=\"b\"><default>false", "type=\"s\"><default>''"},
                                              {"other-schema", "", "org.gnome.desktop.input-sources\"", "org.example.other\""}}) {
      const auto d = dir_ / v.name;
      fs::create_directories(d);
      std::ifstream in(std::string(PT_FIXTURES) + "/gnome_input_sources.gschema.xml");
      std::ofstream out(d / "test.gschema.xml");
      std::string line;
      while (std::getline(in, line)) {
        if (!v.drop.empty() && line.find(v.drop) != std::string::npos) continue;
        if (!v.from.empty())
          if (auto pos = line.find(v.from); pos != std::string::npos) line.replace(pos, v.from.size(), v.to);
        out << line << "\n";
      }
      out.close();
      ASSERT_EQ(test::run({"/usr/bin/glib-compile-schemas", d.string()}).status, 0) << v.name;
    }
    fs::create_directories(dir_ / "empty");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The GNOME settings as a keyfile of the keyfile back end (GVariant text).
  void write_settings(const std::string& body) {
    const auto f = dir_ / "config" / "glib-2.0" / "settings" / "keyfile";
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "[org/gnome/desktop/input-sources]\n" << body;
  }

  struct Env {
    std::string session;
    std::string ibus;
    std::string display;
    std::string schemas = "schemas";
    std::vector<std::string> extra;
  };
  std::string detect(const Env& e) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "no self";
    self[n] = '\0';
    std::vector<std::string> argv = {"/usr/bin/env", "-i",
                                     std::string(kChildFlag) + "=1",
                                     "HOME=" + dir_.string(),
                                     "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                     "GSETTINGS_BACKEND=keyfile",
                                     "GSETTINGS_SCHEMA_DIR=" + (dir_ / e.schemas).string(),
                                     "XDG_DATA_DIRS=" + (dir_ / "empty").string(),
                                     "XDG_DATA_HOME=" + (dir_ / "empty").string(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + e.session,
                                     "XDG_RUNTIME_DIR=" + dir_.string(),
                                     "WAYLAND_DISPLAY=pt-no-compositor"};
    if (!e.ibus.empty()) argv.push_back("IBUS_ADDRESS=" + e.ibus);
    if (!e.display.empty()) argv.push_back("DISPLAY=" + e.display);
    argv.insert(argv.end(), e.extra.begin(), e.extra.end());
    argv.push_back(self);
    argv.push_back("--gtest_filter=UinputLayoutDetectChild.Run");
    auto r = test::run(argv);
    std::istringstream ss(r.out);
    std::string line;
    while (std::getline(ss, line))
      if (line.starts_with("RESULT ")) return line.substr(7);
    return "no result: " + r.out;
  }

  fs::path dir_;
};

TEST_F(LayoutDetect, GnomeInputSources) {
  LayoutBus bus({"--own", "org.gnome.Shell"});
  ASSERT_TRUE(bus.ready());
  struct Case {
    std::string settings;
    std::string want;
    std::string schemas = "schemas";
  };
  const std::vector<Case> cases = {
      // One xkb source: per-window is not read (its value here is not even a boolean).
      {"sources=[('xkb', 'de+nodeadkeys')]\nper-window='oops'\nxkb-model='pc105'\nxkb-options=['ctrl:nocaps', 'compose:ralt']\n",
       "rules model=pc105 layout=de variant=nodeadkeys options=ctrl:nocaps,compose:ralt"},
      {"sources=[('xkb', 'de+nodeadkeys')]\nxkb-model='pc105'\n", "rules model= layout=de variant=nodeadkeys options=",
       "no-xkb-model"},
      {"sources=[('xkb', 'us'), ('xkb', 'fr')]\n", "error: Missing GNOME setting per-window", "no-per-window"},
      {"sources=[('xkb', 'us'), ('xkb', 'fr')]\n", "error: Invalid GNOME setting per-window", "per-window-string"},
      {"", "error: Missing GNOME setting sources", "no-sources"},
      {"", "error: GNOME input source schema is unavailable", "other-schema"},
      {"", "error: GSettings schemas are unavailable", "empty"},
      {"sources=[('xkb', 'us'), ('xkb', 'fr')]\nper-window=true\n",
       "unreliable: GNOME per-window input sources cannot be determined from persisted MRU"},
      {"sources=[('xkb', 'us'), ('xkb', 'fr+azerty')]\nmru-sources=[('xkb', 'it'), ('xkb', 'fr+azerty'), ('xkb', 'us')]\n",
       "rules model= layout=fr variant=azerty options="},
      {"sources=[('xkb', 'us'), ('xkb', 'fr')]\nmru-sources=[('xkb', 'it')]\n", "rules model= layout=us variant= options="},
      {"sources=@a(ss) []\n", "rules model= layout=us variant= options="},
      {"sources=[('xkb', '+dvorak')]\n", "error: GNOME input source has an empty layout"},
      {"sources=[('m17n', 'hi')]\n", "error: Unsupported GNOME input source type: m17n"},
  };
  for (const auto& c : cases) {
    write_settings(c.settings);
    EXPECT_EQ(detect({bus.session(), "", "", c.schemas, {}}), c.want) << c.schemas << " " << c.settings;
  }
}

TEST_F(LayoutDetect, IbusEngineOnItsOwnBus) {
  LayoutBus bus({"--own", "org.gnome.Shell", "--ibus"});
  ASSERT_TRUE(bus.ready());
  ASSERT_FALSE(bus.ibus().empty());
  write_settings("sources=[('xkb', 'us'), ('ibus', 'anthy')]\nmru-sources=[('ibus', 'anthy')]\n");
  struct Case {
    std::string engine;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"engine anthy fr default", "rules model= layout=fr variant= options="},
      {"engine anthy jp kana", "rules model= layout=jp variant=kana options="},
      // No layout: the compositor's keymap, and there is no compositor here.
      {"engine anthy default default", "error: "},
      {"engine mozc-jp jp -", "unreliable: MRU-selected IBus engine is not currently active"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(bus.command(c.engine), "ok");
    EXPECT_TRUE(detect({bus.session(), bus.ibus(), "", "schemas", {}}).starts_with(c.want)) << c.engine;
  }
  ASSERT_EQ(bus.command("engine-kind IBusComponent"), "ok");
  EXPECT_EQ(detect({bus.session(), bus.ibus(), "", "schemas", {}}), "error: IBus returned an unexpected engine description");

  // The address from the address file when IBUS_ADDRESS is unset.
  ASSERT_EQ(bus.command("engine-kind IBusEngineDesc"), "ok");
  ASSERT_EQ(bus.command("engine anthy de -"), "ok");
  const auto file = dir_ / "ibus-address";
  std::ofstream(file) << "# IBus address\r\nIBUS_ADDRESS=" << bus.ibus() << "\r\nIBUS_DAEMON_PID=1\n";
  EXPECT_EQ(detect({bus.session(), "", "", "schemas", {"IBUS_ADDRESS_FILE=" + file.string()}}),
            "rules model= layout=de variant= options=");
  EXPECT_EQ(detect({bus.session(), "", "", "schemas", {"IBUS_ADDRESS=\xff"}}), "error: Invalid IBus address");
  struct Shape {
    std::string command, want;
  };
  for (const auto& c : std::vector<Shape>{{"engine-shape string", "error: Invalid IBus engine description"},
                                          {"engine-shape short", "error: Invalid IBus engine field 9"}}) {
    ASSERT_EQ(bus.command(c.command), "ok");
    EXPECT_EQ(detect({bus.session(), bus.ibus(), "", "schemas", {}}), c.want) << c.command;
  }
  std::ofstream(file, std::ios::trunc) << "IBUS_DAEMON_PID=1\n";
  EXPECT_EQ(detect({bus.session(), "", "", "schemas", {"IBUS_ADDRESS_FILE=" + file.string()}}),
            "error: IBus address file contains no address");
}

TEST_F(LayoutDetect, KdeAndKwinNeedTheCompositorKeymap) {
  {
    LayoutBus bus({"--own", "org.kde.keyboard", "--own", "org.kde.KWin", "--kde-group", "1"});
    ASSERT_TRUE(bus.ready());
    // No compositor: the keymap read fails first and getLayout is never asked.
    EXPECT_TRUE(detect({bus.session(), "", "", "schemas", {}}).starts_with("error: ")) ;
    EXPECT_EQ(bus.command("calls"), "calls 0 0");
  }
  {
    LayoutBus bus({"--own", "org.kde.KWin"});
    ASSERT_TRUE(bus.ready());
    EXPECT_TRUE(detect({bus.session(), "", "", "schemas", {}}).starts_with("error: "));
  }
  test_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  test_support::Weston w("x11-backend.so", x.display());
  if (!w.ready()) GTEST_SKIP() << "weston with the x11 back end cannot start here";
  const std::vector<std::string> compositor = {"XDG_RUNTIME_DIR=" + w.runtime_dir().string(), "WAYLAND_DISPLAY=pt-wl"};
  {
    LayoutBus bus({"--own", "org.kde.keyboard", "--own", "org.kde.KWin", "--kde-group", "1"});
    ASSERT_TRUE(bus.ready());
    EXPECT_EQ(detect({bus.session(), "", "", "schemas", compositor}), "wayland group=1");
    EXPECT_EQ(bus.command("calls"), "calls 1 0");
  }
  LayoutBus bus({"--own", "org.kde.KWin"});
  ASSERT_TRUE(bus.ready());
  EXPECT_EQ(detect({bus.session(), "", "", "schemas", compositor}), "wayland group=none");
}

TEST_F(LayoutDetect, NoKnownDesktopFallsBackToXwayland) {
  LayoutBus bus({});
  ASSERT_TRUE(bus.ready());
  test_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  EXPECT_EQ(detect({bus.session(), "", x.display(), "schemas", {}}), "xwayland group=0 nul");
  EXPECT_EQ(detect({bus.session(), "", "localhost:3", "schemas", {}}),
            "error: Xwayland layout detection requires a local DISPLAY");
  EXPECT_EQ(bus.command("calls"), "calls 0 0");
}

TEST_F(LayoutDetect, AnUnreachableBusIsTheError) {
  write_settings("");
  EXPECT_TRUE(detect({"unix:path=" + (dir_ / "no-bus").string(), "", "", "schemas", {}}).starts_with("error: "));
}

}  // namespace
