#include "platform/command.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "log_capture.h"

namespace fs = std::filesystem;
using platform::locate_command;
using platform::run_program;
using platform::run_shell_command;

TEST(RunShellCommand, RemovesExactlyOneTrailingLineFeed) {
  struct Case {
    const char* command;
    const char* out;
  } cases[] = {
      {"printf 'a\\n\\n'", "a\n"},         {"printf '\\n'", ""},          {"printf ''", ""}, {"printf 'abc'", "abc"},
      {"echo hello world", "hello world"}, {"printf 'x\\ny\\n'", "x\ny"},
  };
  for (const auto& c : cases) {
    auto out = run_shell_command(c.command);
    ASSERT_TRUE(out.has_value()) << c.command << ": " << out.error().what();
    EXPECT_EQ(*out, c.out) << c.command;
  }
}

TEST(RunShellCommand, ReplacesInvalidUtf8) {
  struct Case {
    const char* command;
    std::string out;
  } cases[] = {
      {"printf '\\377a\\303'", "\uFFFDa\uFFFD"},
      // A truncated three-byte sequence is one replacement.
      {"printf '\\342\\202x'", "\uFFFDx"},
      // Encoded surrogates and overlong forms are not UTF-8: one replacement per byte.
      {"printf '\\355\\240\\200'", "\uFFFD\uFFFD\uFFFD"},
      {"printf '\\300\\257'", "\uFFFD\uFFFD"},
      {"printf '\\364\\220\\200\\200'", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      // Valid text passes unchanged.
      {"printf '\\303\\251\\342\\202\\254\\360\\237\\230\\200'", "\u00e9\u20ac\U0001F600"},
  };
  for (const auto& c : cases) {
    auto out = run_shell_command(c.command);
    ASSERT_TRUE(out.has_value()) << c.command;
    EXPECT_EQ(*out, c.out) << c.command;
  }
}

TEST(RunShellCommand, IgnoresExitStatusAndErrorOutput) {
  auto out = run_shell_command("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "out");
}

TEST(RunProgram, PassesArgumentsWithoutAShell) {
  auto out = run_program("/bin/echo", {"a  b", "$HOME", "*", "; false"});
  ASSERT_TRUE(out.has_value()) << out.error().what();
  EXPECT_TRUE(out->exit_ok);
  EXPECT_EQ(out->out, "a  b $HOME * ; false\n");
}

TEST(RunProgram, ReportsExitStatus) {
  auto failed = run_program("/bin/sh", {"-c", "echo partial; exit 2"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->exit_ok);
  EXPECT_EQ(failed->out, "partial\n");
  auto killed = run_program("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->exit_ok);
}

TEST(RunProgram, FailsWhenItCannotStart) {
  for (const char* path : {"/nonexistent/pt-no-such-program", "/", "sh", ""}) {
    auto out = run_program(path, {});
    EXPECT_FALSE(out.has_value()) << path;
  }
}

TEST(RunProgram, CollectsLargeOutput) {
  auto out = run_program("/bin/sh", {"-c", "i=0; while [ $i -lt 20000 ]; do echo 0123456789; i=$((i+1)); done"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out.size(), 20000u * 11u);
}

TEST(LocateCommand, PrefersBinThenUsrBin) {
  EXPECT_EQ(locate_command("sh"), "/bin/sh");
  EXPECT_EQ(locate_command("pt-no-such-command"), "pt-no-such-command");
}

TEST(LocateCommand, FallsBackToWhich) {
  if (!fs::exists("/usr/bin/which") && !fs::exists("/bin/which")) GTEST_SKIP() << "no which";
  fs::path dir = fs::temp_directory_path() / ("pt-locate-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path probe = dir / "pt-locate-probe";
  std::ofstream(probe) << "#!/bin/sh\n";
  chmod(probe.c_str(), 0755);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  EXPECT_EQ(locate_command("pt-locate-probe"), probe.string());
  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);
}

TEST(RunProgramBounded, CollectsBothStreamsApartAndTheWaitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    bool exit_ok;
    std::string status;
  } cases[] = {
      {{"-c", "echo out; echo err >&2"}, "out\n", "err\n", true, "0"},
      {{"-c", "echo out; echo err >&2; exit 3"}, "out\n", "err\n", false, "3"},
      {{"-c", "printf x; kill -9 $$"}, "x", "", false, "signal 9"},
      // The program ends while a descendant still holds the pipes: no waiting for it.
      {{"-c", "sleep 3 & echo left"}, "left\n", "", true, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto start = std::chrono::steady_clock::now();
    auto ran = platform::run_program_bounded("/bin/sh", c.args, "sh");
    ASSERT_TRUE(ran) << ran.error().what();
    EXPECT_EQ(ran->out, c.out);
    EXPECT_EQ(ran->err, c.err);
    EXPECT_EQ(ran->exit_ok, c.exit_ok);
    EXPECT_EQ(platform::describe_wait_status(ran->wait_status), c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
}

TEST(RunProgramBounded, TheLabelNamesTheCommandInEveryError) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    platform::RunBounds bounds;
    std::string error;
  } cases[] = {
      {"sh", {}, {}, "tool command: 'sh' is not an absolute path"},
      {"", {}, {}, "tool command: '' is not an absolute path"},
      {"/nonexistent/pt-no-such-program", {}, {}, "tool command could not start: No such file or directory"},
      {"/bin/sleep", {"5"}, {.timeout = std::chrono::milliseconds(50)}, "tool command timed out after 50ms"},
      {"/bin/sh", {"-c", "printf 01234567890"}, {.max_output = 10}, "tool command printed more than 10 bytes"},
      {"/bin/sh", {"-c", "printf 01234567890 >&2"}, {.max_output = 10}, "tool command printed more than 10 bytes"},
      // An endless writer is stopped at the cap, long before the time-out.
      {"/usr/bin/yes",
       {},
       {.timeout = std::chrono::seconds(60), .max_output = 1000},
       "tool command printed more than 1000 bytes"},
      {"/bin/sh",
       {"-c", "exec /usr/bin/yes >&2"},
       {.timeout = std::chrono::seconds(60), .max_output = 1000},
       "tool command printed more than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    platform_test::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    auto ran = platform::run_program_bounded(c.path, c.args, "tool", c.bounds);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().what(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(logs.all().empty());  // a killed program is reaped without a warning
  }
  // Exactly the cap is accepted.
  auto exact = platform::run_program_bounded("/bin/sh", {"-c", "printf 0123456789"}, "tool", {.max_output = 10});
  ASSERT_TRUE(exact) << exact.error().what();
  EXPECT_EQ(exact->out, "0123456789");
}

TEST(RunProgramBounded, TheDefaultBoundsAreOneSecondAndOneMebibyte) {
  const platform::RunBounds bounds;
  EXPECT_EQ(bounds.timeout, std::chrono::seconds(1));
  EXPECT_EQ(bounds.max_output, size_t{1} << 20);
  const auto start = std::chrono::steady_clock::now();
  auto ran = platform::run_program_bounded("/bin/sleep", {"5"}, "sleep");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().what(), "sleep command timed out after 1s");
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(RunProgramBounded, ARunnerWithoutItAnswersFromRun) {
  platform_test::FakeRunner fake;
  fake.outputs["tool --ok"] = "printed\n";
  fake.missing = {"gone"};
  auto ok = platform::run_program_bounded("/usr/bin/tool", {"--ok"}, "tool");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->exit_ok);
  EXPECT_EQ(ok->out, "printed\n");
  EXPECT_EQ(platform::describe_wait_status(ok->wait_status), "0");
  auto failed = platform::run_program_bounded("/usr/bin/tool", {"--other"}, "tool");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->exit_ok);
  EXPECT_EQ(platform::describe_wait_status(failed->wait_status), "1");
  EXPECT_FALSE(platform::run_program_bounded("/usr/bin/gone", {}, "gone"));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"tool --ok", "tool --other", "gone"}));
}

TEST(DescribeWaitStatus, ExitSignalOrTheRawStatus) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {W_EXITCODE(0, 0), "0"}, {W_EXITCODE(1, 0), "1"}, {W_EXITCODE(255, 0), "255"},
      {SIGKILL, "signal 9"},   {SIGTERM, "signal 15"},  {W_STOPCODE(SIGSTOP), "0x137f"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::describe_wait_status(c.status), c.text) << c.status;
}
