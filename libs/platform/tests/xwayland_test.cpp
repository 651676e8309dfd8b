// Finding the display of a running Xwayland server from pgrep's listing.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "platform/session.h"
#include "proc_tree.h"

namespace {

using platform_test::FakeRunner;

// One string both files the prepared output and counts the calls, so it has to match the command
// as the runner records it.
constexpr const char* kPgrep = "sh -c pgrep -a Xwayland";

// Only the word right after the program counts: a display behind an option gives nothing. Of two
// servers, the first line listed wins.
TEST(XwaylandDisplay, TakesTheFirstArgumentWhenItIsADisplay) {
  struct Case {
    const char* name;
    std::optional<std::string> output;  // none: the shell cannot be started
    std::optional<std::string> expected;
  } cases[] = {
      {"display argument", "2210 /usr/bin/Xwayland :0 -rootless -noreset\n", ":0"},
      {"two-digit display", "77 /usr/bin/Xwayland :12 -auth /run/user/1000/x\n", ":12"},
      {"first of two servers", "5 /usr/bin/Xwayland :1 -rootless\n9 /usr/bin/Xwayland :2\n", ":1"},
      {"leading white space", "  2210\t/usr/bin/Xwayland   :3\n", ":3"},
      {"option first", "2210 /usr/bin/Xwayland -rootless :0\n", std::nullopt},
      {"no argument", "2210 /usr/bin/Xwayland\n", std::nullopt},
      {"empty output", "", std::nullopt},
      {"another program", "12 /usr/bin/Xorg :0 vt2\n", std::nullopt},
      {"shell missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    // Empty output and a shell that does not start are set up differently, yet both must end in no
    // display.
    if (c.output) {
      runner.outputs[kPgrep] = *c.output;
    } else {
      runner.missing.push_back("sh");
    }
    EXPECT_EQ(platform::linux::xwayland_display(), c.expected) << c.name;
    // The count is 1 for the missing shell too: the failed attempt is recorded, and the command is
    // not tried again.
    EXPECT_EQ(runner.count_calls(kPgrep), 1u) << c.name;
  }
}

// Each argument ends in a NUL byte, as in /proc, so the literals need the s suffix: built from a
// plain literal, the string would stop after the program's name.
TEST(XwaylandDisplay, OfOneUserFromProcAndOnlyWhenItIsADisplayNumber) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string cmdline;
    bool other_user;
    std::optional<std::string> expected;
  } cases[] = {
      {"own server", "/usr/bin/Xwayland\0:1\0-rootless\0"s, false, ":1"},
      {"bare name", "Xwayland\0:12\0"s, false, ":12"},
      {"another user's", "/usr/bin/Xwayland\0:0\0"s, true, std::nullopt},
      {"option first", "/usr/bin/Xwayland\0-rootless\0:0\0"s, false, std::nullopt},
      {"not a number", "/usr/bin/Xwayland\0:0;touch x\0"s, false, std::nullopt},
      {"host part", "/usr/bin/Xwayland\0host:0\0"s, false, std::nullopt},
      {"another program", "/usr/bin/Xorg\0:0\0"s, false, std::nullopt},
  };
  for (const auto& c : cases) {
    platform_test::ProcTree proc;
    proc.add(4100, c.cmdline, "");
    if (c.other_user) {
      // Giving a directory to another user takes privilege on Linux. Without it the ASSERT ends
      // the whole test here, and the later cases do not run.
      ASSERT_EQ(::chown((proc.root() + "/4100").c_str(), ::getuid() + 4242, 0), 0);
    }
    EXPECT_EQ(platform::linux::xwayland_display_of_user(::getuid()), c.expected) << c.name;
  }
}

}  // namespace
