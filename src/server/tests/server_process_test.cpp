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

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RendezvousTestServer;
using Json = nlohmann::json;

constexpr uid_t kNobody = 65534;

// A process started with posix_spawn; its standard output is read line by line.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  static Child spawn(std::vector<std::string> args, const std::vector<std::string>& env) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    c.out = ::fdopen(fds[0], "r");
    return c;
  }
  std::optional<std::string> line() {
    char buf[4096];
    if (!out || !std::fgets(buf, sizeof(buf), out)) return std::nullopt;
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The exit status, -1 when it did not end by itself within the limit (then killed).
  int wait(std::chrono::milliseconds limit = 10s) {
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    int status = -1;
    if (r == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    pid = -1;
    if (out) std::fclose(out);
    out = nullptr;
    return status;
  }
};

std::vector<std::string> base_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("TMPDIR=")) continue;
    env.emplace_back(v);
  }
  env.emplace_back("HOME=/tmp/home");
  return env;
}

// One `--server` process with its own HOME and /tmp.
class ServerBox {
 public:
  explicit ServerBox(uid_t uid = 0) : uid_(uid) {
    char tmpl[] = "/tmp/pt-server-XXXXXX";
    priv_ = ::mkdtemp(tmpl);
    fs::permissions(priv_, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(priv_ / "home/.config/pellamtarnovel");
    if (uid_ != 0) chown_tree(priv_ / "home");
  }
  // A second server beside `first`: the same HOME and /tmp.
  struct Beside {};
  ServerBox(Beside, const ServerBox& first) : uid_(first.uid_), priv_(first.priv_), owner_(false) {}
  ~ServerBox() {
    if (server_.pid > 0) {
      ::kill(server_.pid, SIGKILL);
      server_.wait(2s);
    }
    std::error_code ec;
    if (owner_) fs::remove_all(priv_, ec);
  }

  void set_options(const std::map<std::string, std::string>& options) {
    std::ofstream f(priv_ / "home/.config/pellamtarnovel/PellamTarnovel2.toml");
    f << "rendezvous_server = \"\"\nnat_type = 0\nserial = 0\n\n[options]\n";
    f << "pellam-server-source = \"user\"\n";
    for (const auto& [k, v] : options) f << '"' << k << "\" = \"" << v << "\"\n";
    f.close();
    if (uid_ != 0) chown_tree(priv_ / "home");
  }

  void start() {
    // Inside the namespace: the private directory over /tmp, then the server (as the user).
    // A build tree under /tmp stays visible: it is bound into the private directory first.
    const fs::path exe_dir = fs::path(PT_PELLAM_EXE).parent_path();
    std::string inner;
    if (exe_dir.string().starts_with("/tmp/")) {
      inner = exe_dir.string().substr(4);
      fs::create_directories(priv_.string() + inner);
    }
    std::string script =
        "if [ -n \"$2\" ]; then mount --bind \"$1\" \"$0$2\" || exit 1; fi; shift 2; "
        "mount --rbind \"$0\" /tmp && exec \"$@\"";
    std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     script, priv_.string(), exe_dir.string(), inner};
    if (uid_ != 0) {
      for (const char* a : {"/usr/bin/setpriv", "--clear-groups"}) args.emplace_back(a);
      args.push_back("--reuid=" + std::to_string(uid_));
      args.push_back("--regid=" + std::to_string(uid_));
    }
    args.emplace_back(PT_PELLAM_EXE);
    args.emplace_back("--server");
    started_ = std::chrono::steady_clock::now();
    server_ = Child::spawn(args, base_env());
  }

  fs::path ipc_dir() const { return priv_ / ("PellamTarnovel-" + std::to_string(uid_)); }
  fs::path main_socket() const { return ipc_dir() / "ipc"; }
  fs::path service_socket() const { return priv_ / "PellamTarnovel-service/ipc_service"; }
  fs::path log_file() const {
    return priv_ / "home/.local/share/logs/PellamTarnovel/server/pellamtarnovel_rCURRENT.log";
  }
  pid_t pid() const { return server_.pid; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  std::string log_text() const {
    std::ifstream f(log_file());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The first log line holding `text`, once it is written.
  std::optional<std::string> wait_log(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::istringstream lines(log_text());
      for (std::string l; std::getline(lines, l);) {
        if (l.find(text) != std::string::npos) return l;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool wait_path(const fs::path& p, std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(p)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  int interrupt() {
    ::kill(server_.pid, SIGINT);
    return server_.wait();
  }
  int wait_exit() { return server_.wait(); }

  const fs::path& priv() const { return priv_; }

 private:
  void chown_tree(const fs::path& root) {
    (void)::chown(root.c_str(), uid_, uid_);
    for (const auto& e : fs::recursive_directory_iterator(root)) (void)::chown(e.path().c_str(), uid_, uid_);
  }

  uid_t uid_;
  fs::path priv_;
  bool owner_ = true;
  Child server_;
  std::chrono::steady_clock::time_point started_;
};

// Sends each request to the main channel with the independent client; its reply lines.
std::vector<std::string> main_channel(const fs::path& socket, std::vector<std::string> requests) {
  std::vector<std::string> args = {PT_PYTHON3, std::string(PT_FIXTURES) + "/ipc_main_client.py", socket.string()};
  args.insert(args.end(), requests.begin(), requests.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  Child c = Child::spawn(args, env);
  std::vector<std::string> lines;
  while (auto l = c.line()) lines.push_back(*l);
  c.wait();
  return lines;
}

// "[2026-12-19 17:13:21.767136 +00:00] ..." as seconds of the day.
double log_seconds(const std::string& line) {
  std::smatch m;
  static const std::regex re(R"(^\[\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d+))");
  if (!std::regex_search(line, m, re)) return -1;
  return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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
  EXPECT_LT(pk[0]["t"].get<double>() - started, 1.5);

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
  auto again = rv.wait_for(
      [&](const Json& e) { return e.value("ev", "") == "tcp" && e.value("t", 0.0) > drop_at; }, 1, 25s);
  ASSERT_EQ(again.size(), 1u) << box.log_text();
  const double gap = again[0]["t"].get<double>() - drop_at;
  RecordProperty("reregistered_after_drop_s", std::to_string(gap));
  // The next cycle starts when 18 s from the cycle's start are over, in whole seconds.
  EXPECT_GT(gap, 16.5);
  EXPECT_LT(gap, 18.5);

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
  auto start_line = box.wait_log("start --server with user nobody");
  ASSERT_TRUE(start_line);
  const double waited_s = log_seconds(*waited) - log_seconds(*start_line);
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

}  // namespace
