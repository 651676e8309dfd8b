// A session that stands still starts no short-lived processes: the built
// `--server` runs in a pid namespace of its own, where pids are handed out in
// order, so the pids of two probes started there some seconds apart tell how
// many processes began in between.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "held_port.h"
#include "rendezvous_test_server.h"
#include "server_box.h"
#include "test_peer.h"

namespace {

using namespace std::chrono_literals;

// A pid of the box's namespace, as that namespace numbers it: the shell that
// prints it is the only process the probe starts there.
std::optional<long> idle_probe_pid(pid_t inside) {
  test::Child c = test::Child::spawn(
      {"/usr/bin/nsenter", "-t", std::to_string(inside), "-p", "--", "/bin/sh", "-c", "echo $$"}, test::base_env());
  auto line = c.line();
  const int status = c.wait(10s);
  if (!line || status != 0) return std::nullopt;
  return std::stol(*line);
}

// The process below `ancestor` whose first argument is `role`.
std::optional<pid_t> idle_descendant_with_role(pid_t ancestor, const std::string& role) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  std::vector<std::pair<pid_t, std::string>> roles;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const auto pid = static_cast<pid_t>(std::stol(name));
    parents.emplace_back(pid, parent);
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
    if (args.size() >= 2) roles.emplace_back(pid, args[1]);
  }
  auto parent_of = [&](pid_t pid) {
    for (const auto& [p, parent] : parents) {
      if (p == pid) return parent;
    }
    return pid_t{0};
  };
  for (const auto& [pid, arg] : roles) {
    if (arg != role) continue;
    for (pid_t up = pid; up > 1; up = parent_of(up)) {
      if (up == ancestor) return pid;
    }
  }
  return std::nullopt;
}

TEST(IdleProcesses, ASessionThatStandsStillStartsNoProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a private /tmp and a pid namespace";
  test::RendezvousTestServer rv;
  test::ServerBox box;
  box.own_pid_namespace();
  const test::HeldTcpPort port;
  box.seed_device("111111111");
  box.set_options({{"custom-rendezvous-server", rv.host()},
                   {"key", rv.key()},
                   {"direct-server", "Y"},
                   {"direct-access-port", std::to_string(port.port())}});
  const auto [status, out] = box.run_installed({"--password", "Id1e-Pass-7wq"});
  ASSERT_EQ(status, 0) << out;
  box.start();
  ASSERT_TRUE(box.wait_log("Direct server listening on")) << box.log_text();

  test::TestPeer peer;
  ASSERT_EQ(peer.connect("127.0.0.1", port.port(), {{"device_config", box.config_file().string()}})["ev"], "connected");
  ASSERT_EQ(peer.handshake(1, "sealed").value("secured", false), true) << box.log_text();
  ASSERT_EQ(peer.expect("hash", 5)["ev"], "msg");
  peer.login({{"password", "Id1e-Pass-7wq"}, {"my_id", "222222222"}});
  ASSERT_TRUE(peer.expect_peer_info("0", 10)) << box.log_text();

  const auto server = idle_descendant_with_role(box.pid(), "--server");
  ASSERT_TRUE(server);
  // The session's start settles first: the first picture, and the connection
  // manager, which a root server tries to start for ten seconds (in this box the
  // desktop user is root, so every try is refused).
  ASSERT_TRUE(box.wait_log("ipc to connection manager exit", 20s)) << box.log_text();
  std::this_thread::sleep_for(2s);
  const auto first = idle_probe_pid(*server);
  ASSERT_TRUE(first) << "the probe could not enter the box's pid namespace";
  constexpr auto kWatched = 10s;
  std::this_thread::sleep_for(kWatched);
  const auto last = idle_probe_pid(*server);
  ASSERT_TRUE(last);
  const long started = *last - *first - 1;
  RecordProperty("processes_started_in_10_s_of_an_idle_session", std::to_string(started));
  // It was about 8 a second (loginctl every display pass, a thread per heartbeat,
  // and more). What is left is what keeps failing, backed off: without a sound
  // server the audio service tries again with pauses doubling up to 30 s, each try
  // one loginctl answer (two runs), so at most two tries fall in these 10 s.
  EXPECT_LE(started, 4) << box.log_text();
}

}  // namespace
