// The built `--server` collects every child it starts: its tray child that ends
// at once (a tray already runs) or is ended stays no zombie.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_box.h"

namespace {

using namespace std::chrono_literals;

struct ReapingProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::vector<std::string> args;
};

// Every process of /proc with its parent, state and command line.
std::vector<ReapingProcEntry> reaping_test_processes() {
  std::vector<ReapingProcEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The command name may hold spaces and parentheses: the fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    ReapingProcEntry p;
    p.pid = static_cast<pid_t>(std::stol(name));
    rest >> p.state >> p.ppid;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    for (std::string a; std::getline(cmdline, a, '\0');) p.args.push_back(a);
    out.push_back(std::move(p));
  }
  return out;
}

bool reaping_descends_from(const std::vector<ReapingProcEntry>& all, pid_t pid, pid_t ancestor) {
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    pid_t parent = 0;
    for (const auto& p : all) {
      if (p.pid == pid) parent = p.ppid;
    }
    pid = parent;
  }
  return false;
}

// The `--server` process below the box's first process.
std::optional<pid_t> reaping_server_process(pid_t box) {
  const auto all = reaping_test_processes();
  for (const auto& p : all) {
    if (p.args.size() >= 2 && p.args[1] == "--server" && reaping_descends_from(all, p.pid, box)) return p.pid;
  }
  return std::nullopt;
}

std::vector<ReapingProcEntry> reaping_children_of(pid_t parent) {
  std::vector<ReapingProcEntry> out;
  for (auto& p : reaping_test_processes()) {
    if (p.ppid == parent) out.push_back(std::move(p));
  }
  return out;
}

TEST(ChildReaping, TheServersTrayChildLeavesNoZombie) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server gets a private /tmp in a mount namespace";
  test::ServerBox box;
  // Its own pids: the tray restart's pkill sees no other box's tray.
  box.own_pid_namespace();
  box.set_env({"TARNOVEL_HEADLESS_CM=0"});
  box.start();
  ASSERT_TRUE(box.wait_log("start --server with user", 20s)) << box.log_text();
  std::optional<pid_t> server;
  for (int i = 0; i < 200 && !server; ++i) {
    server = reaping_server_process(box.pid());
    if (!server) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(server);
  // The tray child: running (then ended here) or ended by itself already.
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    for (const auto& c : reaping_children_of(*server)) {
      const bool tray = c.args.size() >= 2 && c.args[1] == "--tray";
      if (tray && c.state != 'Z') ::kill(c.pid, SIGKILL);
      seen |= tray || c.state == 'Z';
    }
    if (!seen) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(seen) << "no tray child was started\n" << box.log_text();
  std::vector<pid_t> zombies;
  for (int i = 0; i < 150; ++i) {
    zombies.clear();
    for (const auto& c : reaping_children_of(*server)) {
      if (c.state == 'Z') zombies.push_back(c.pid);
    }
    if (zombies.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(zombies.empty()) << zombies.size() << " defunct children of the server after 3 s";
}

}  // namespace
