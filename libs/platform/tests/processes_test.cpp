// Reading the login session of a process from its stat line.

#include "platform/processes.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc_tree.h"

namespace {

TEST(ProcessSessionId, ReadsTheSessionFieldWhateverTheCommandName) {
  struct Case {
    const char* stat;
    std::optional<pid_t> session;
  };
  const std::vector<Case> cases = {
      {"42 (prog) S 1 42 77 34816 42 4194560 100\n", 77},
      // The command name may hold spaces and parentheses; it ends at the last ")".
      {"42 (a) b) S 1 42 78 0 -1\n", 78},
      {"42 (x (y) z) R 1 2 79 0\n", 79},
      {"42 (prog) S 1 42 80", 80},
      {"42 (prog) S 1 42\n", std::nullopt},
      {"42 (prog) S 1 42 7x 0\n", std::nullopt},
      {"42 prog S 1 42 77 0\n", std::nullopt},
      {"", std::nullopt},
  };
  platform_test::ProcTree tree;
  tree.add(42, std::string("prog\0", 5), "");
  for (const auto& c : cases) {
    tree.add_file("42/stat", c.stat);
    EXPECT_EQ(platform::process_session_id(42), c.session) << c.stat;
  }
  EXPECT_EQ(platform::process_session_id(43), std::nullopt) << "no such process";
}

}  // namespace
