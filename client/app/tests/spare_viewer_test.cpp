// The main window's side of the spare viewer, with a shell script standing in for
// the program: it says "ready" when told to, and keeps the order it is handed.

#include "spare_viewer.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands.h"
#include "fake_webview.h"

namespace {

namespace fs = std::filesystem;

class SpareViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spare_viewer_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in that notes each start with its arguments, then runs `body`; its
  // standard output stays open as the program's does until its order.
  std::string stand_in(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> \"$0.starts\"\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool within(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  fs::path dir_;
};

// Not ready: the order is not taken, and the spare stays the one spare. Ready: the
// order arrives whole, as two lines, and its input then ends.
TEST_F(SpareViewer, OnlyAReadySpareTakesTheOrderAndThereIsOnlyOne) {
  const std::string exe = stand_in("viewer",
                                   "while [ ! -e \"$0.go\" ]; do sleep 0.01; done; echo ready; cat > \"$0.part\"; "
                                   "mv \"$0.part\" \"$0.order\"");
  main::start_spare(exe);
  ASSERT_TRUE(within([&] { return fs::exists(exe + ".starts"); }));
  EXPECT_FALSE(main::hand_to_spare("123456789", "pw"));
  main::start_spare(exe);
  std::ofstream(exe + ".go");
  ASSERT_TRUE(within([&] { return main::hand_to_spare("123456789", "p w"); }));
  ASSERT_TRUE(within([&] { return fs::exists(exe + ".order"); }));
  EXPECT_EQ(slurp(exe + ".order"), "123456789\np w\n");
  EXPECT_EQ(slurp(exe + ".starts"), "--pellam-spare\n");
  // Handed its order, it is no longer the spare.
  EXPECT_FALSE(main::hand_to_spare("123456789", "pw"));
}

// A spare that ended takes no order and leaves its place to the next one.
TEST_F(SpareViewer, AGoneSpareMakesRoomForTheNext) {
  const std::string gone = stand_in("gone", "exit 0");
  const std::string next =
      stand_in("next", "while [ ! -e \"$0.go\" ]; do sleep 0.01; done; echo ready; cat > /dev/null");
  main::start_spare(gone);
  ASSERT_TRUE(within([&] { return fs::exists(gone + ".starts"); }));
  ASSERT_TRUE(within([&] {
    EXPECT_FALSE(main::hand_to_spare("1", "pw"));
    main::start_spare(next);
    return fs::exists(next + ".starts");
  }));
  EXPECT_EQ(slurp(gone + ".starts"), "--pellam-spare\n");
  // The next one is the spare now: ready, it takes the order.
  std::ofstream(next + ".go");
  EXPECT_TRUE(within([&] { return main::hand_to_spare("1", "pw"); }));
}

// "Connetti" through the main window's own command environment, twice in a row:
// the spare that took the first order is replaced at once, so the second order
// finds a ready one well before the delay kept for a cold start.
TEST_F(SpareViewer, TheSecondConnettiInARowFindsTheNextSpareReady) {
  const std::string exe = stand_in("viewer", "echo ready; cat > /dev/null");
  fake::App app;
  const main::CommandEnv env = main::real_command_env(app);
  ASSERT_TRUE(env.hand_to_spare);
  main::start_spare(exe);
  ASSERT_TRUE(within([&] { return env.hand_to_spare(exe, "1", "pw"); }));
  const auto first = std::chrono::steady_clock::now();
  bool second = false;
  while (!second && std::chrono::steady_clock::now() - first < main::kSpareDelay / 2) {
    second = env.hand_to_spare(exe, "2", "pw");
    if (!second) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(second) << "no spare ready within " << (main::kSpareDelay / 2).count() << " ms of the first order";
  // The one started after the second order leaves no spare to the next test.
  EXPECT_TRUE(within([&] { return main::hand_to_spare("3", "pw"); }));
}

}  // namespace
