#include "platform/crash.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "log_capture.h"

namespace {

// Recursion the optimiser cannot fold away; the limit is never reached.
volatile int limit = 1 << 30;
int overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= limit) return frame[0];
  return overflow(depth + 1) + frame[0];
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

bool ended_by_segv(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGSEGV);
}

void callback_marker() {
  static const char text[] = "crash callback ran\n";
  ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
  (void)ignored;
}

}  // namespace

// Exported with its name, so the crash record shows it like a driver function.
// Not null (the undefined-behaviour sanitizer would stop at a null store) but never mapped.
volatile intptr_t pt_bad_address = 16;
extern "C" __attribute__((noinline)) void pt_fake_glGetString_crash() {
  *reinterpret_cast<volatile int*>(pt_bad_address) = 1;
}

namespace {

TEST(CrashHandler, StackOverflowIsReportedLikeAnyOtherCrash) {
  if (kUnderSanitizer) GTEST_SKIP() << "the address sanitizer reports stack overflows itself";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::set_crash_reporter({});
        platform::install_crash_handler();
        std::exit(overflow(0));
      },
      ended_by_segv, "Got signal 11");
}

// A real fault in a forked child: the record names the function, the reporter
// gets the stack, the callback runs, and the status is a failure.
TEST(CrashHandler, ReporterGetsTheStackOfARealFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a child: both must use one directory.
  if (!std::getenv("PT_CRASH_TEST_DIR")) {
    char tmpl[] = "/tmp/pt-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("PT_CRASH_TEST_DIR", tmpl, 1);
  }
  const std::string dir = std::getenv("PT_CRASH_TEST_DIR");
  const std::string out = dir + "/report";
  EXPECT_EXIT(
      {
        platform::set_crash_reporter(
            {"/bin/sh", "-c", "cat > \"$0.tmp\"; echo \"signal $1\" >> \"$0.tmp\"; mv \"$0.tmp\" \"$0\"", out});
        platform::set_crash_callback(&callback_marker);
        platform::install_crash_handler();
        pt_fake_glGetString_crash();
        std::exit(0);
      },
      ended_by_segv, "Got signal 11 and exit. stack:.*pt_fake_glGetString_crash.*crash callback ran");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(out));
  std::stringstream ss;
  ss << std::ifstream(out).rdbuf();
  const std::string report = ss.str();
  EXPECT_NE(report.find("signal 11"), std::string::npos);
  auto names = platform::parse_stack_names(report);
  EXPECT_NE(std::find(names.begin(), names.end(), "pt_fake_glGetString_crash"), names.end()) << report;
  EXPECT_TRUE(platform::check_crash_stack(names).software_render);
  std::filesystem::remove_all(dir);
  ::unsetenv("PT_CRASH_TEST_DIR");
}

TEST(CrashStack, MarksOfDriversAndCodecs) {
  struct Case {
    std::vector<std::string> names;
    bool software;
    bool hwcodec;
    const char* message;
  } cases[] = {
      {{"main", "start"}, false, false, ""},
      {{"a", "glGetString", "b"}, true, false, "Always use software rendering will be set."},
      {{"glgetstring"}, false, false, ""},
      {{"x", "NVIDIA_glcore_fn"}, true, true, "Perhaps hwcodec causing the crash, disable it first"},
      {{"AMFInit"}, false, true, "Perhaps hwcodec causing the crash, disable it first"},
      {{"MFXVideoCORE"}, false, true, "Perhaps hwcodec causing the crash, disable it first"},
      {{"cuProfilerStop"}, false, true, "Perhaps hwcodec causing the crash, disable it first"},
      {{"gdk_window_end_draw_frame", "nouveau_pushbuf_kick"},
       true,
       false,
       "Always use software rendering will be set."},
  };
  for (const auto& c : cases) {
    auto v = platform::check_crash_stack(c.names);
    EXPECT_EQ(v.software_render, c.software) << c.names[0];
    EXPECT_EQ(v.disable_hwcodec, c.hwcodec) << c.names[0];
    EXPECT_EQ(v.message, c.message) << c.names[0];
  }
}

TEST(CrashStack, ParsesBacktraceLines) {
  auto names = platform::parse_stack_names(
      "/usr/lib/libGL.so.1(glGetString+0x1a) [0x7f]\n"
      "./prog(_ZN8platform5crashEv+0x10) [0x55]\n"
      "./prog(+0x1234) [0x56]\n"
      "[0x7f00]\n");
  EXPECT_EQ(names, (std::vector<std::string>{"glGetString", "platform::crash()"}));
}

TEST(ReportCrash, SavesOptionsThenShowsTheMessage) {
  std::map<std::string, std::string> saved;
  platform::set_crash_option_setter([&](const std::string& k, const std::string& v) { saved[k] = v; });
  platform_test::LogCapture logs;
  {
    platform_test::FakeRunner r;
    r.outputs["which notify-send"] = "/opt/pt/notify-send\n";
    platform::report_crash(11, {"frame", "glGetString"});
    EXPECT_EQ(saved, (std::map<std::string, std::string>{{"allow-always-software-render", "Y"}}));
    ASSERT_EQ(r.started.size(), 1u);
    EXPECT_EQ(r.started[0], "notify-send Tarnovel Got signal 11 and exit.Always use software rendering will be set.");
    EXPECT_EQ(logs.count("Got signal 11 and exit. stack:\nframe\nglGetString"), 1u);
  }
  saved.clear();
  {
    // Nothing matched: no option, no message box.
    platform_test::FakeRunner r;
    r.outputs["which notify-send"] = "/opt/pt/notify-send\n";
    platform::report_crash(11, {"main"});
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(r.started.empty());
  }
  {
    // No message tool at all: the options are still saved.
    platform_test::FakeRunner r;
    r.missing = {"notify-send", "zenity", "kdialog", "xmessage"};
    platform::report_crash(11, {"nvidia_x"});
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved["enable-hwcodec"], "N");
  }
  platform::set_crash_option_setter(nullptr);
}

TEST(SystemMessage, TriesTheToolsInTurn) {
  platform_test::FakeRunner r;
  r.outputs["which xmessage"] = "/opt/pt/xmessage\n";
  ASSERT_TRUE(platform::show_system_message("hello").has_value());
  ASSERT_EQ(r.started.size(), 1u);
  EXPECT_EQ(r.started[0], "xmessage -center -timeout 0 Tarnovel hello");
  platform_test::FakeRunner none;
  auto shown = platform::show_system_message("hello");
  if (!std::filesystem::exists("/usr/bin/notify-send") && !std::filesystem::exists("/usr/bin/zenity") &&
      !std::filesystem::exists("/usr/bin/kdialog") && !std::filesystem::exists("/usr/bin/xmessage")) {
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().message, "failed to post system message");
  }
}

}  // namespace
