#include "platform/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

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
