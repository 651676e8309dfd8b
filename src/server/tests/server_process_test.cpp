// The built executable as a session server: registration with the rendezvous test
// server, the main channel answering an independent client, the configuration
// sync with a root service that comes late, and the end by SIGINT.
//
// Each server runs in a mount namespace of its own whose /tmp is a private
// directory (its IPC sockets live in /tmp whatever HOME is), so these tests need root.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rendezvous_test_server.h"
#include "sanitizer.h"
#include "server_box.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::kNobody;
using test::log_seconds;
using test::monotonic_now;
using test::RendezvousTestServer;
using test::main_channel;
using test::ServerBox;
using Json = nlohmann::json;

// The size of the writable mapping that holds each thread's stack pointer (taken
// from the thread's blocked system call), the main thread left out. Needs root.
std::vector<size_t> thread_stack_sizes(pid_t pid) {
  struct Region {
    uintptr_t from, to;
  };
  std::vector<Region> regions;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    if (perms.substr(0, 2) != "rw") continue;
    const size_t dash = range.find('-');
    regions.push_back(
        {std::stoul(range.substr(0, dash), nullptr, 16), std::stoul(range.substr(dash + 1), nullptr, 16)});
  }
  std::vector<size_t> sizes;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::ifstream f(task.path() / "syscall");
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    // "nr args... sp pc" while blocked; "running" otherwise.
    if (fields.size() < 3) continue;
    const uintptr_t sp = std::stoul(fields[fields.size() - 2], nullptr, 16);
    for (const Region& r : regions) {
      if (sp >= r.from && sp < r.to) sizes.push_back(r.to - r.from);
    }
  }
  return sizes;
}

class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: each server gets a private /tmp in a mount namespace";
  }
};

std::map<std::string, std::string> server_options(const RendezvousTestServer& rv) {
  return {{"custom-rendezvous-server", rv.host()}, {"key", rv.key()}};
}

TEST_F(ServerProcess, RegistersAnswersTheMainChannelAndEndsOnInterrupt) {
  RendezvousTestServer rv;
  ServerBox box;
  box.set_options(server_options(rv));
  const double started = monotonic_now();
  box.start();
  // As root there is no sync with a root service to wait for.
  auto pk = rv.wait_for(RendezvousTestServer::is("udp", "register_pk"), 1, 5s);
  ASSERT_EQ(pk.size(), 1u) << box.log_text();
  RecordProperty("registered_after_start_s", std::to_string(pk[0]["t"].get<double>() - started));
  // A sync would hold the start for 3 s; an instrumented build starts several times slower.
  constexpr double kNoSyncLimit = test_support::kUnderAddressSanitizer ? 2.9 : 1.5;
  EXPECT_LT(pk[0]["t"].get<double>() - started, kNoSyncLimit);

  ASSERT_TRUE(box.wait_path(box.main_socket()));
  auto lines = main_channel(box.main_socket(), {R"({"t":"Config","c":["no-such-name",null]})",
                                                R"({"t":"ClickTime","c":0})"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"t":"Config","c":["no-such-name",null]})");
  EXPECT_EQ(lines[1], R"({"t":"ClickTime","c":0})");
  EXPECT_EQ(fs::status(box.ipc_dir()).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_EQ(fs::status(box.main_socket()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream pid_file(box.ipc_dir() / "ipc.pid");
  std::string pid_text((std::istreambuf_iterator<char>(pid_file)), {});
  EXPECT_EQ(pid_text, std::to_string(box.pid()));

  EXPECT_EQ(box.interrupt(), 0);
}

TEST_F(ServerProcess, CloseOverTheMainChannelEndsTheServerWith255) {
  RendezvousTestServer rv;
  ServerBox box;
  box.set_options(server_options(rv));
  box.start();
  ASSERT_TRUE(box.wait_path(box.main_socket()));
  ASSERT_TRUE(box.wait_log("Started ipc server"));
  EXPECT_EQ(main_channel(box.main_socket(), {R"({"t":"Close"})"}), std::vector<std::string>{"EOF"});
  EXPECT_EQ(box.wait_exit(), 255);
  EXPECT_TRUE(box.wait_log("Receive close message", 1s));
}

TEST_F(ServerProcess, ASecondServerLeavesAHealthyFirstOneAlone) {
  RendezvousTestServer rv;
  ServerBox first;
  first.set_options(server_options(rv));
  first.start();
  ASSERT_TRUE(first.wait_log("Started ipc server"));
  ServerBox second(ServerBox::Beside{}, first);
  second.start();
  EXPECT_EQ(second.wait_exit(), 255);
  const std::string log = first.log_text();
  EXPECT_NE(log.find("Failed to start ipc: "), std::string::npos) << log;
  EXPECT_NE(log.find("ipc is occupied by another process, try kill it"), std::string::npos) << log;
  EXPECT_EQ(log.find("Receive close message"), std::string::npos) << log;
  EXPECT_EQ(main_channel(first.main_socket(), {R"({"t":"ClickTime","c":0})"}),
            std::vector<std::string>{R"({"t":"ClickTime","c":0})"});
  EXPECT_EQ(first.interrupt(), 0);
}

// Real time: the built server's registration cycle of 18 s runs on its own steady clock.
TEST_F(ServerProcess, ReRegistersAfterTheServerDropsItAndRestartsOnAServerListChange) {
  RendezvousTestServer rv({"--drop-first-tcp-ms", "300"});
  RendezvousTestServer other;
  ServerBox box;
  auto options = server_options(rv);
  options["disable-udp"] = "Y";  // registration over TCP, which the fixture can drop
  box.set_options(options);
  box.start();
  auto dropped = rv.wait_for(RendezvousTestServer::is("tcp_dropped"), 1, 10s);
  ASSERT_EQ(dropped.size(), 1u) << box.log_text();
  const double drop_at = dropped[0]["t"].get<double>();
  // A registration message: the web console's requests may reach the server through its tunnel too.
  auto again = rv.wait_for(
      [&](const Json& e) {
        const std::string msg = e.value("msg", "");
        return e.value("ev", "") == "tcp" && e.value("t", 0.0) > drop_at &&
               (msg == "register_peer" || msg == "register_pk");
      },
      1, 25s);
  ASSERT_EQ(again.size(), 1u) << box.log_text();
  RecordProperty("reregistered_after_drop_s", std::to_string(again[0]["t"].get<double>() - drop_at));
  // The next cycle starts when 18 s from the cycle's start are over, in whole seconds.
  // Timed on the server's own log of its cycle starts: on a busy machine the first
  // connection, and with it the fixture's drop, can come late in the cycle.
  std::vector<std::string> starts;
  std::istringstream lines(box.log_text());
  for (std::string l; std::getline(lines, l);) {
    if (l.find("start rendezvous mediator of " + rv.host()) != std::string::npos) starts.push_back(l);
  }
  ASSERT_GE(starts.size(), 2u) << box.log_text();
  const double cycle = log_seconds(starts[1]) - log_seconds(starts[0]);
  RecordProperty("cycle_s", std::to_string(cycle));
  EXPECT_GT(cycle, 16.5);
  EXPECT_LT(cycle, 18.5);

  // Another server list over the main channel restarts the registration at once.
  options["custom-rendezvous-server"] = other.host();
  options["key"] = other.key();
  options["pellam-server-source"] = "user";
  Json change = {{"t", "Options"}, {"c", options}};
  main_channel(box.main_socket(), {change.dump()});
  auto restart = box.wait_log("server restart", 5s);
  ASSERT_TRUE(restart) << box.log_text();
  auto next = box.wait_log("start rendezvous mediator of " + other.host(), 5s);
  ASSERT_TRUE(next) << box.log_text();
  // The loops see the stop at their next tick (a second); the pause after them is 0.033 s.
  RecordProperty("restart_to_next_cycle_s", std::to_string(log_seconds(*next) - log_seconds(*restart)));
  EXPECT_LT(log_seconds(*next) - log_seconds(*restart), 1.2);
  EXPECT_EQ(other.wait_for(RendezvousTestServer::is("tcp", "register_pk"), 1, 5s).size(), 1u);
  EXPECT_EQ(box.interrupt(), 0);
}

TEST_F(ServerProcess, WithoutARootServiceTheStartGoesOnAfterThreeSecondsAndALateOneIsSynced) {
  RendezvousTestServer rv;
  ServerBox box(kNobody);
  box.set_options(server_options(rv));
  box.start();
  auto waited = box.wait_log(
      "timed out waiting 3s for initial config sync, continue startup and keep syncing in background", 10s);
  ASSERT_TRUE(waited) << box.log_text();
  ASSERT_TRUE(box.wait_log("start --server with user nobody"));
  // Timed from the wait's own start: what comes before it takes longer on a busy machine.
  auto wait_start = box.wait_log("waiting up to 3s for initial config sync");
  ASSERT_TRUE(wait_start) << box.log_text();
  const double waited_s = log_seconds(*waited) - log_seconds(*wait_start);
  RecordProperty("initial_sync_wait_s", std::to_string(waited_s));
  EXPECT_GT(waited_s, 2.9);
  EXPECT_LT(waited_s, 3.5);
  EXPECT_EQ(rv.wait_for(RendezvousTestServer::is("udp", "register_pk"), 1, 5s).size(), 1u);

  // The root service comes up later; it is asked, answers with an empty
  // configuration and receives the server's own.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  Child root = Child::spawn({PT_PYTHON3, std::string(PT_FIXTURES) + "/root_service.py", box.service_socket().string()},
                            env);
  ASSERT_EQ(root.line(), "ready");
  std::optional<std::string> request, push;
  while (auto l = root.line()) {
    auto e = Json::parse(*l);
    if (e["ev"] == "request") request = *l;
    if (e["ev"] == "push") {
      push = *l;
      EXPECT_FALSE(e["id"].get<std::string>().empty());
      break;
    }
  }
  EXPECT_TRUE(request);
  EXPECT_TRUE(push);
  EXPECT_TRUE(box.wait_log("root config is empty, sync our config to root"));
  EXPECT_EQ(box.interrupt(), 0);
  ::kill(root.pid, SIGTERM);
  root.wait();
}

// The detached threads of the start, the registration and the helpers take their
// stack from the minimum-stack setting.
TEST_F(ServerProcess, TheMinimumStackSettingSizesTheDetachedThreads) {
  constexpr size_t kMib = 1024 * 1024;
  RendezvousTestServer rv;
  ServerBox box;
  box.set_options(server_options(rv));
  box.set_env({"TARNOVEL_MIN_STACK=1048576"});
  box.start();
  ASSERT_TRUE(box.wait_log("Started ipc server")) << box.log_text();
  ASSERT_EQ(rv.wait_for(RendezvousTestServer::is("udp", "register_pk"), 1, 5s).size(), 1u) << box.log_text();
  // The main-channel listener, the interrupt waiter, the child reaper and the
  // stuck-key release at least; none is left at the 2 MiB default.
  std::vector<size_t> sizes;
  size_t small = 0, defaults = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    sizes = thread_stack_sizes(box.pid());
    small = std::count(sizes.begin(), sizes.end(), kMib);
    defaults = std::count(sizes.begin(), sizes.end(), 2 * kMib);
    if (small >= 4) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  std::string listed;
  for (size_t n : sizes) listed += std::to_string(n / 1024) + " KiB ";
  std::cout << "[ measured ] thread stacks: " << listed << "\n";
  EXPECT_GE(small, 4u) << listed;
  EXPECT_EQ(defaults, 0u) << listed;
  EXPECT_EQ(box.interrupt(), 0);
}

}  // namespace
