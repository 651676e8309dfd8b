#include "kestrel/wayland/display.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command.h"
#include "temp_home.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"

namespace kestrel::wayland::display {
namespace {

using wyq_common::Result;
using wyq_common::make_error;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PT_FIXTURES) + "/wayland/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

WaylandDisplayInfo output(std::string name, int32_t x, int32_t y, int32_t w, int32_t h,
                          std::optional<std::pair<int32_t, int32_t>> logical = std::nullopt, int32_t transform = 0) {
  WaylandDisplayInfo o;
  o.name = std::move(name);
  o.x = x;
  o.y = y;
  o.width = w;
  o.height = h;
  o.logical_size = logical;
  o.refresh_rate = 60000;
  o.transform = transform;
  return o;
}

// Four outputs, only the first at the origin.
std::vector<WaylandDisplayInfo> four_outputs() {
  return {output("HDMI-A-1", 0, 0, 1920, 1080), output("DP-1", 1920, 0, 2560, 1440),
          output("eDP-1", 4480, 0, 1920, 1200), output("DP-2", 0, 1080, 1920, 1080)};
}

// Replays recorded tool outputs; tools without an entry fail as not installed.
struct RecordedTools {
  std::map<std::string, Result<std::string>> answers;
  std::vector<std::vector<std::string>> calls;  // tool, then its arguments

  ToolRunner runner() {
    return [this](const std::string& tool, const std::vector<std::string>& args, const std::string&) {
      std::vector<std::string> call = {tool};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(std::move(call));
      auto it = answers.find(tool);
      if (it == answers.end()) return Result<std::string>(make_error(tool + " is not installed in /usr/bin or /bin"));
      return it->second;
    };
  }
};

class DisplayList : public ::testing::Test {
 protected:
  void TearDown() override {
    set_tool_runner({});
    set_output_source({});
    clear();
  }
  void use(std::vector<WaylandDisplayInfo> outputs) {
    set_output_source([this, outputs] {
      ++queries_;
      return Result<std::vector<WaylandDisplayInfo>>(outputs);
    });
  }
  RecordedTools tools_;
  int queries_ = 0;
};

TEST_F(DisplayList, PrimaryComesFromTheFirstToolThatNamesAnOutput) {
  const Result<std::string> timed_out = make_error("kscreen-doctor -o command timed out after 1s");
  const Result<std::string> no_match = make_error("pgrep -f kded command failed with status: 1");
  struct Case {
    const char* what;
    std::map<std::string, Result<std::string>> answers;
    std::vector<WaylandDisplayInfo> outputs;
    size_t primary;
  };
  const std::vector<Case> cases = {
      {"xrandr names DP-1", {{"xrandr", fixture("xrandr.txt")}}, four_outputs(), 1},
      {"no xrandr; KDE: kscreen-doctor with colours names eDP-1, not the priority-12 output",
       {{"pgrep", "2211\n"}, {"kscreen-doctor", fixture("kscreen_doctor.txt")}},
       four_outputs(),
       2},
      {"xrandr without primary, not KDE: gdbus names DP-2",
       {{"xrandr", fixture("xrandr_no_primary.txt")},
        {"pgrep", no_match},
        {"kscreen-doctor", fixture("kscreen_doctor.txt")},
        {"gdbus", fixture("gdbus_current_state.txt")}},
       four_outputs(),
       3},
      {"kscreen-doctor hangs: gdbus runs next",
       {{"pgrep", "2211\n"}, {"kscreen-doctor", timed_out}, {"gdbus", fixture("gdbus_current_state.txt")}},
       four_outputs(),
       3},
      {"named output absent: the one at the origin",
       {{"xrandr", fixture("xrandr.txt")}},
       {output("X-1", 1920, 0, 800, 600), output("X-2", 0, 0, 800, 600)},
       1},
      {"nothing answers, nothing at the origin", {}, {output("X-1", 10, 0, 800, 600), output("X-2", 0, 5, 800, 600)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    tools_ = RecordedTools{c.answers, {}};
    set_tool_runner(tools_.runner());
    use(c.outputs);
    auto list = get_displays();
    EXPECT_EQ(list->displays, c.outputs);
    EXPECT_EQ(list->primary_index, c.primary);
  }
}

TEST_F(DisplayList, ToolsRunWithTheirArgumentVectors) {
  tools_.answers = {{"pgrep", "2211\n"}};
  set_tool_runner(tools_.runner());
  use(four_outputs());
  get_displays();
  const std::vector<std::vector<std::string>> expected = {
      {"xrandr"},
      {"pgrep", "-f", "kded[0-9]+"},
      {"kscreen-doctor", "-o"},
      {"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
       "/org/gnome/Mutter/DisplayConfig", "--method", "org.gnome.Mutter.DisplayConfig.GetCurrentState"}};
  EXPECT_EQ(tools_.calls, expected);
}

TEST_F(DisplayList, CachedUntilClearedAndAFailedQueryIsNotCached) {
  set_tool_runner(tools_.runner());
  set_output_source([this] {
    ++queries_;
    return Result<std::vector<WaylandDisplayInfo>>(make_error("no compositor"));
  });
  wyq_common::log::Capture log;
  auto failed = get_displays();
  EXPECT_TRUE(failed->displays.empty());
  EXPECT_EQ(failed->primary_index, 0u);
  EXPECT_EQ(log.count("Failed to get wayland displays: no compositor"), 1u);

  use(four_outputs());
  auto first = get_displays();
  EXPECT_EQ(first->displays.size(), 4u);
  EXPECT_EQ(get_displays(), first);
  EXPECT_EQ(queries_, 2);

  clear();
  auto fresh = get_displays();
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->displays, first->displays);
  EXPECT_EQ(queries_, 3);
}

TEST_F(DisplayList, ToolsRunWithoutTheCacheLockAndAClearMeanwhileWins) {
  use(four_outputs());
  // Clearing takes the cache lock: it would deadlock if the tools ran under it.
  set_tool_runner([](const std::string& tool, const std::vector<std::string>&, const std::string&) {
    if (tool == "xrandr") clear();
    return Result<std::string>(make_error("not installed"));
  });
  auto stale = get_displays();
  EXPECT_EQ(stale->displays.size(), 4u);
  set_tool_runner(tools_.runner());
  // The list collected across the clear was not stored.
  EXPECT_NE(get_displays(), stale);
  EXPECT_EQ(queries_, 2);
}

TEST_F(DisplayList, OutputsWithImpossibleSizesAreLeftOut) {
  set_tool_runner(tools_.runner());
  use({output("zero", 0, 0, 0, 1080), output("negative", 0, 0, 1920, -1), output("huge", 0, 0, 16385, 1080),
       output("largest", 0, 0, 16384, 16384, std::pair{16385, 100}), output("ok", 5, 5, 1, 1, std::pair{1, 1})});
  auto list = get_displays();
  ASSERT_EQ(list->displays.size(), 2u);
  EXPECT_EQ(list->displays[0].name, "largest");
  EXPECT_EQ(list->displays[0].logical_size, std::nullopt);
  EXPECT_EQ(list->displays[1].name, "ok");
  EXPECT_EQ(list->displays[1].logical_size, (std::pair{1, 1}));
}

TEST(PrimaryParsers, EdgeCasesOfEachToolsText) {
  EXPECT_EQ(primary_from_xrandr("DP-1 connected primary 2560x1440+0+0 (normal) 600mm x 340mm"), "DP-1");
  EXPECT_EQ(primary_from_xrandr("HDMI-1 connected 1920x1080+0+0\r\n  DP-3 connected primary\r\n"), "DP-3");
  EXPECT_EQ(primary_from_xrandr("HDMI-1 connected 1920x1080+0+0\nprimary only\n"), std::nullopt);
  EXPECT_EQ(primary_from_xrandr(""), std::nullopt);

  EXPECT_EQ(primary_from_kscreen_doctor("Output: 2 HDMI-A-1 enabled connected priority 1 HDMI"), "HDMI-A-1");
  EXPECT_EQ(primary_from_kscreen_doctor("Output: 1 DP-1 enabled priority 2\nOutput: 2 DP-2 priority 10"), std::nullopt);
  EXPECT_EQ(primary_from_kscreen_doctor("Output: 2 HDMI-A-1 \x1b[1mpriority 1\xff"), std::nullopt);  // not UTF-8
  EXPECT_EQ(primary_from_kscreen_doctor("\x1b[01;32mOutput:\x1b[0m 3 \x1b[1mDP-4\x1b[0m priority 1"), "DP-4");

  EXPECT_EQ(primary_from_display_config("[(0, 0, 1.0, uint32 0, true, [('eDP-1', 'BOE', '0x1', '0x0')], {})]"),
            "eDP-1");
  EXPECT_EQ(primary_from_display_config("[(0, 0, 1.0, uint32 0, true,\n\t[('eDP-1', 'x')])]"), "eDP-1");
  EXPECT_EQ(primary_from_display_config("[(0, 0, 1.0, uint32 0, false, [('eDP-1', 'x')])]"), std::nullopt);
  EXPECT_EQ(primary_from_display_config("{'is-current': <true>, [('DP-1', 'x')]}"), std::nullopt);
  EXPECT_EQ(primary_from_display_config("(0, true, [(''"), std::nullopt);
  EXPECT_EQ(primary_from_display_config("(0, true, [('DP-9"), std::nullopt);
}

TEST(Geometry, LogicalSizesAndRotations) {
  struct Case {
    const char* what;
    std::vector<WaylandDisplayInfo> outputs;
    std::vector<std::pair<int32_t, int32_t>> sizes;
    DesktopRect rect;
  };
  const std::vector<Case> cases = {
      {"one output: physical size turned sideways, logical size ignored",
       {output("A", 10, 20, 1920, 1080, std::pair{1280, 720}, 90)},
       {{1080, 1920}},
       {10, 1090, 20, 1940}},
      {"two outputs with logical sizes",
       {output("A", 0, 0, 3840, 2160, std::pair{1920, 1080}), output("B", 1920, 0, 1080, 1920, std::pair{1080, 1920}, 90)},
       {{1920, 1080}, {1080, 1920}},
       {0, 3000, 0, 1920}},
      {"several outputs without logical size: physical, swapped for 90 and 270",
       {output("A", -1080, 0, 1920, 1080, std::nullopt, 270), output("B", 0, 0, 2560, 1440, std::nullopt, 180),
        output("C", 2560, -200, 800, 600, std::pair{400, 300}, 90)},
       {{1080, 1920}, {2560, 1440}, {400, 300}},
       {-1080, 2960, -200, 1920}},
      {"positions at the end of the range do not wrap",
       {output("A", INT32_MAX - 10, INT32_MIN, 100, 100), output("B", 0, 0, 100, 100)},
       {{100, 100}, {100, 100}},
       {0, INT32_MAX, INT32_MIN, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto geometry = collect_display_geometry(c.outputs);
    ASSERT_EQ(geometry.size(), c.outputs.size());
    for (size_t i = 0; i < geometry.size(); ++i) {
      const auto& o = c.outputs[i];
      EXPECT_EQ(geometry[i], (DisplayGeometry{o.name, o.x, o.y, c.sizes[i].first, c.sizes[i].second, o.transform}));
    }
    EXPECT_EQ(desktop_rect(c.outputs), c.rect);
  }
  EXPECT_EQ(desktop_rect({}), std::nullopt);
  EXPECT_TRUE(collect_display_geometry({}).empty());
}

TEST(Geometry, MissingLogicalSizeIsReportedOncePerProcess) {
  // Checked in a fresh run of this test alone: other tests here may have used up the warning.
  if (!std::getenv("PT_WAYLAND_FRESH_PROCESS")) {
    ::setenv("PT_WAYLAND_FRESH_PROCESS", "1", 1);
    auto run = platform::run_program("/proc/self/exe",
                                     {"--gtest_filter=Geometry.MissingLogicalSizeIsReportedOncePerProcess"});
    ::unsetenv("PT_WAYLAND_FRESH_PROCESS");
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_TRUE(run->exit_ok) << run->out;
    return;
  }
  wyq_common::log::Capture log;
  const std::vector<WaylandDisplayInfo> outputs = {output("A", 0, 0, 1920, 1080), output("B", 1920, 0, 1280, 1024),
                                                    output("C", 0, 1080, 1080, 1920, std::nullopt, 90)};
  desktop_rect(outputs);
  desktop_rect(outputs);
  EXPECT_EQ(log.count_containing("missing logical_size"), 1u);
  EXPECT_EQ(log.count("Display at (0, 0) is missing logical_size; falling back to physical size (1920, 1080)."), 1u);
}

TEST(FramesDiffer, SampledBlockAndThreshold) {
  // Pictures of `w` x `rows` pixels; `changed` lists the pixels (column, row) that differ.
  struct Case {
    const char* what;
    size_t w;
    size_t rows_a, rows_b;
    std::vector<std::pair<size_t, size_t>> changed;
    bool differ;
  };
  auto block = [](size_t cols, size_t rows, size_t count) {
    std::vector<std::pair<size_t, size_t>> px;
    for (size_t r = 0; r < rows && px.size() < count; ++r)
      for (size_t c = 0; c < cols && px.size() < count; ++c) px.emplace_back(c, r);
    return px;
  };
  std::vector<std::pair<size_t, size_t>> below_row_36, right_of_col_36;
  for (size_t c = 0; c < 1920; ++c) below_row_36.emplace_back(c, 36 + c % 4);
  for (size_t r = 0; r < 40; ++r)
    for (size_t c = 36; c < 100; ++c) right_of_col_36.emplace_back(c, r);
  const std::vector<Case> cases = {
      {"width 0", 0, 4, 4, {}, false},
      {"lengths differ", 4, 4, 5, block(4, 4, 16), false},
      {"identical", 64, 64, 64, {}, false},
      {"1920 wide, changed only below row 36", 1920, 40, 40, below_row_36, false},
      {"changed only right of column 36", 1920, 40, 40, right_of_col_36, false},
      {"36 x 36 block: one below the threshold of 162", 1920, 40, 40, block(36, 36, 161), false},
      {"36 x 36 block: at the threshold", 1920, 40, 40, block(36, 36, 162), true},
      {"small block uses 8: seven", 4, 4, 4, block(4, 4, 7), false},
      {"small block uses 8: eight", 4, 4, 4, block(4, 4, 8), true},
      {"fewer pixels than 8 never differ", 2, 2, 2, block(2, 2, 4), false},
      {"9 x 8 block: 72 pixels, threshold 9", 9, 8, 8, block(9, 8, 9), true},
      {"9 x 8 block: eight is not enough", 9, 8, 8, block(9, 8, 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> a(c.w * c.rows_a * 4, 0x40), b(c.w * c.rows_b * 4, 0x40);
    for (auto [col, row] : c.changed) b[(row * c.w + col) * 4 + 3] ^= 0xff;
    EXPECT_EQ(frames_differ(c.w, a, b), c.differ);
  }
  const std::vector<uint8_t> short_a(12, 1), short_b(12, 2);
  EXPECT_FALSE(frames_differ(4, short_a, short_b));  // shorter than one row
  EXPECT_FALSE(frames_differ(SIZE_MAX, short_a, short_b));
}

TEST(RunWithTimeout, ExitStatusOutputAndStartFailures) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/bin/true", {}, ""},
      {"/bin/echo", {"a b", "$HOME;"}, "a b $HOME;\n"},
      {"/bin/false", {}, make_error("tool command failed with status: 1")},
      {"/bin/sh", {"-c", "echo gone; kill -9 $$"}, make_error("tool command failed with status: signal 9")},
      // The child ends while a grandchild still holds the pipe: no waiting for it.
      {"/bin/sh", {"-c", "sleep 3 & echo left"}, "left\n"},
      {"true", {}, make_error("tool command: 'true' is not an absolute path")},
      {"/nonexistent/tool", {}, make_error("tool command could not start: No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_with_timeout(c.program, c.args, "tool"), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
}

TEST(RunWithTimeout, OutputOverTheCapIsRefused) {
  RunLimits limits;
  const std::string mib = std::to_string(limits.max_output);
  auto exact = run_with_timeout("/usr/bin/head", {"-c", mib, "/dev/zero"}, "head");
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), limits.max_output);
  const Result<std::string> refused = make_error("flood command printed more than 1048576 bytes");
  EXPECT_EQ(run_with_timeout("/usr/bin/head", {"-c", std::to_string(limits.max_output + 1), "/dev/zero"}, "flood"),
            refused);
  // An endless writer, on either stream, is stopped at the cap rather than at the time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_with_timeout("/usr/bin/yes", {}, "flood"), refused);
  EXPECT_EQ(run_with_timeout("/bin/sh", {"-c", "exec /usr/bin/yes >&2"}, "flood"), refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(RunWithTimeout, AHangingChildIsKilledAtTheTimeOut) {
  wyq_common::log::Capture log;
  RunLimits short_wait;
  short_wait.timeout = std::chrono::milliseconds(50);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_with_timeout("/bin/sleep", {"5"}, "sleep", short_wait),
            Result<std::string>(make_error("sleep command timed out after 50ms")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The real limit, which the error text names.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_with_timeout("/bin/sleep", {"5"}, "kscreen-doctor -o"),
            Result<std::string>(make_error("kscreen-doctor -o command timed out after 1s")));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(log.count_containing("Failed to"), 0u);  // killed and reaped cleanly
}

TEST(ToolPath, OnlyNamesFoundInTheSystemDirectories) {
  auto t = tool_path("true");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_TRUE(*t == "/usr/bin/true" || *t == "/bin/true") << *t;
  EXPECT_EQ(tool_path("true"), t);
  for (const char* bad : {"", "../bin/true", "/bin/true", ".", "..", "no-such-tool-here"}) {
    EXPECT_FALSE(tool_path(bad)) << bad;
  }
}

TEST(OffsetCache, DisplayKeyAndCompactJson) {
  const std::vector<WaylandDisplayInfo> outputs = {output("DP-1", 0, 0, 2560, 1440, std::pair{1280, 720}),
                                                    output("HDMI-A-1", 2560, 0, 1920, 1080, std::nullopt, 90)};
  EXPECT_EQ(display_key(outputs), "DP-1-0-0-2560-1440;HDMI-A-1-2560-0-1920-1080");
  EXPECT_EQ(display_key({}), "");
  const PipewireDisplayOffsetCache rec{display_key(outputs), "tok\"\\\n", {{0, 0}, {-2560, INT32_MAX}}};
  const std::string text = to_json(rec);
  EXPECT_EQ(text,
            R"({"display_key":"DP-1-0-0-2560-1440;HDMI-A-1-2560-0-1920-1080","restore_token":"tok\"\\\n",)"
            R"("offsets":[[0,0],[-2560,2147483647]]})");
  EXPECT_EQ(parse_offset_cache(text), rec);
  EXPECT_EQ(to_json({}), R"({"display_key":"","restore_token":"","offsets":[]})");
  // A connector name that is not UTF-8 is written with replacement characters, never thrown on.
  auto odd = parse_offset_cache(to_json({"DP-\xff-0-0-1-1", "t", {}}));
  ASSERT_TRUE(odd) << odd.error().message;
  EXPECT_EQ(odd->display_key, "DP-\xef\xbf\xbd-0-0-1-1");
}

TEST(OffsetCache, ReadingAcceptsTheOtherFormsAndRefusesBrokenOnes) {
  const PipewireDisplayOffsetCache rec{"K", "T", {{1, -2}, {3, 4}}};
  for (const char* good : {
           R"( { "offsets" : [ [1, -2], [3,4] ], "restore_token":"T",
                 "display_key":"K" } )",
           R"({"display_key":"K","extra":{"a":1,"a":2},"restore_token":"T","offsets":[[1,-2],[3,4]],"z":null})",
           R"(["K", "T", [[1,-2],[3,4]]])",
       }) {
    EXPECT_EQ(parse_offset_cache(good), rec) << good;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  const std::vector<Bad> bad = {
      {R"({"display_key":"K","restore_token":"T"})", "no field `offsets`"},
      {R"({"display_key":"K","restore_token":"T","offsets":[],"display_key":"L"})", "repeated field `display_key`"},
      {R"(["K","T"])", "an array of 2 elements"},
      {R"(["K","T",[],1])", "an array of 4 elements"},
      {R"({"display_key":1,"restore_token":"T","offsets":[]})", "`display_key` is not a string"},
      {R"({"display_key":"K","restore_token":null,"offsets":[]})", "`restore_token` is not a string"},
      {R"({"display_key":"K","restore_token":"T","offsets":{}})", "`offsets` is not an array"},
      {R"({"display_key":"K","restore_token":"T","offsets":[[1,2,3]]})", "an offset is not a pair"},
      {R"({"display_key":"K","restore_token":"T","offsets":[[1,"2"]]})", "an offset is not a 32-bit integer"},
      {R"({"display_key":"K","restore_token":"T","offsets":[[1,2147483648]]})", "an offset is not a 32-bit integer"},
      {R"({"display_key":"K","restore_token":"T","offsets":[[1.5,2]]})", "an offset is not a 32-bit integer"},
      {R"("K")", "neither an object nor an array"},
      {R"({"display_key":"K",)", "not JSON"},
      {"", "not JSON"},
  };
  for (const auto& b : bad) {
    auto r = parse_offset_cache(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_TRUE(r.error().message.starts_with("Unusable display-offset cache: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(b.error), std::string::npos) << r.error().message;
  }
  EXPECT_FALSE(parse_offset_cache(std::string(10000, '[') + std::string(10000, ']')));
}

// The local options live in memory for the whole process: start each test from none.
class OffsetCacheStore : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    wyq_common::config::LocalConfig::set_option(std::string(kOffsetCacheOption), "");
    wyq_common::config::LocalConfig::set_option(std::string(kRestoreTokenOption), "");
  }
};

TEST_F(OffsetCacheStore, SavedRecordIsReadBackAndSurvivesARestart) {
  using wyq_common::config::LocalConfig;
  const std::vector<std::string> names = {"DP-1-0-0-2560-1440", "HDMI-A-1-2560-0-1920-1080"};
  common::PipeWireDisplay first, second;
  first.x = 0;
  second.x = 2560;
  second.y = -40;
  common::X11Display x11;
  x11.x = 99;
  const std::vector<common::Display> displays = {first, x11, second};

  save_offset_cache(names, displays);  // no restore token yet: nothing stored
  EXPECT_EQ(LocalConfig::get_option(kOffsetCacheOption), "");
  auto none = load_offset_cache();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, std::nullopt);

  LocalConfig::set_option(std::string(kRestoreTokenOption), "restore-1");
  save_offset_cache(names, displays);
  const PipewireDisplayOffsetCache expected{"DP-1-0-0-2560-1440;HDMI-A-1-2560-0-1920-1080", "restore-1",
                                            {{0, 0}, {2560, -40}}};
  auto loaded = load_offset_cache();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, expected);
  // What the next process reads from the file.
  EXPECT_EQ(LocalConfig::load().options.at(std::string(kOffsetCacheOption)), to_json(expected));
}

TEST_F(OffsetCacheStore, AnUnusableStoredTextIsAnErrorAndStaysAsItWas) {
  using wyq_common::config::LocalConfig;
  const std::string corrupt = R"({"display_key":"DP-1-0-0-2560-1440","restore_token":"t","offsets":[[0,0)";
  LocalConfig::set_option(std::string(kOffsetCacheOption), corrupt);
  auto loaded = load_offset_cache();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with("Unusable display-offset cache: not JSON")) << loaded.error().message;
  EXPECT_EQ(LocalConfig::get_option(kOffsetCacheOption), corrupt);
  EXPECT_EQ(LocalConfig::load().options.at(std::string(kOffsetCacheOption)), corrupt);
}

}  // namespace
}  // namespace kestrel::wayland::display
