// The program deployed as on a desktop machine, end to end: the root service in
// private mount, pid and network namespaces, with a stand-in loginctl reporting
// the seat0 session of a system user made inside the box only, stand-in systemctl,
// and an X server of that user. The service alone starts the session server; the
// viewer logs in there and the local user approves in the connection manager that
// the session server starts. Needs root.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.h"
#include "viewer_box.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::RendezvousTestServer;
using test::ServerBox;
using test::Viewer;

constexpr const char* kUserA = "ptdeska";
constexpr const char* kUserB = "ptdeskb";

int run(const std::vector<std::string>& args) {
  test::Child c = test::Child::spawn(args, test::base_env());
  while (c.line()) {
  }
  return c.wait(10s);
}

// Inside the box, before the service starts: /etc writable through an overlay
// (the users exist in the box only), the two users with homes under the private
// /tmp, an X server and a panel of each (the panel's environment names the
// display, as a desktop's does), and user A's session on seat0.
std::string prelude() {
  std::string s =
      "set -e\n"
      "mkdir -p /tmp/etc-up /tmp/etc-work && "
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=/tmp/etc-up,workdir=/tmp/etc-work /etc && "
      "mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && "
      "mkdir -p /tmp/bin && cp /bin/sleep /tmp/bin/xfce4-panel";
  int display = 5;
  for (const std::string user : {kUserA, kUserB}) {
    const std::string home = "/tmp/home-" + user;
    const std::string as_user = "setpriv --reuid=" + user + " --regid=" + user + " --init-groups ";
    const std::string d = std::to_string(display++);
    s += " && useradd --system -M -d " + home + " -s /bin/sh " + user + " && mkdir -p " + home + " && touch " + home +
         "/.Xauthority && chown -R " + user + ": " + home + " && { " + as_user + "/usr/bin/Xvfb :" + d +
         " -nolisten tcp -screen 0 320x240x24 </dev/null >/dev/null 2>&1 & } && { " + as_user + "env DISPLAY=:" + d +
         " XAUTHORITY=" + home + "/.Xauthority /tmp/bin/xfce4-panel 600 </dev/null & }";
  }
  s += " && i=0; while [ ! -S /tmp/.X11-unix/X5 ] || [ ! -S /tmp/.X11-unix/X6 ]; do i=$((i+1)); "
       "[ $i -gt 200 ] && exit 1; sleep 0.05; done; "
       "echo \"c7 $(id -u " +
       std::string(kUserA) + ") " + kUserA + "\" > /tmp/seat0";
  return s;
}

class Deployment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, a user made inside the box";
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/setpriv", "/usr/bin/Xvfb", "/usr/sbin/useradd",
                             "/usr/bin/nsenter", "/usr/sbin/ip", "/usr/bin/loginctl", "/usr/bin/systemctl"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    }
    netns_ = "pt-deploy-" + std::to_string(::getpid());
    ASSERT_EQ(run({"/usr/sbin/ip", "netns", "add", netns_}), 0);
    ASSERT_EQ(run({"/usr/sbin/ip", "-n", netns_, "link", "set", "lo", "up"}), 0);
    rv_ = std::make_unique<RendezvousTestServer>(
        "rendezvous_server.py", std::vector<std::string>{},
        std::vector<std::string>{"/usr/bin/nsenter", "--net=/var/run/netns/" + netns_});
  }
  void TearDown() override {
    box_.reset();
    rv_.reset();
    if (!netns_.empty()) (void)run({"/usr/sbin/ip", "netns", "delete", netns_});
  }

  void start_service() {
    box_ = std::make_unique<ServerBox>();
    options_ = {{"custom-rendezvous-server", rv_->host()},
                {"key", rv_->key()},
                {"approve-mode", "click"},
                {"direct-server", "Y"},
                {"direct-access-port", std::to_string(port_.port())}};
    box_->set_options(options_);
    box_->seed_device("223456789");
    box_->set_display(":5");
    // The users' own settings agree with the root's, which the service hands them.
    for (const std::string user : {kUserA, kUserB}) {
      const fs::path dir = box_->priv() / ("home-" + user) / ".config/pellamtarnovel";
      fs::create_directories(dir);
      std::ofstream f(dir / "PellamTarnovel2.toml");
      f << "[options]\n\"pellam-server-source\" = \"user\"\n";
      for (const auto& [k, v] : options_) f << '"' << k << "\" = \"" << v << "\"\n";
    }
    box_->set_netns(netns_);
    box_->own_pid_namespace();
    box_->set_role("--service");
    box_->bind_over(std::string(PT_FIXTURES) + "/fake_loginctl", "/usr/bin/loginctl");
    box_->bind_over(std::string(PT_FIXTURES) + "/fake_systemctl", "/usr/bin/systemctl");
    box_->set_prelude(prelude());
    box_->set_env({"TARNOVEL_HEADLESS_CM=1"});
    box_->hold_stdin();
    box_->start();
  }

  // The uid the box gave `user`, from its private user database.
  std::optional<uid_t> uid_of(const std::string& user) const {
    std::ifstream f(box_->priv() / "etc-up/passwd");
    for (std::string l; std::getline(f, l);) {
      if (l.starts_with(user + ":")) {
        std::istringstream fields(l);
        std::string name, x, uid;
        std::getline(fields, name, ':');
        std::getline(fields, x, ':');
        std::getline(fields, uid, ':');
        return static_cast<uid_t>(std::stoul(uid));
      }
    }
    return std::nullopt;
  }

  // The processes of the box's pid namespace whose arguments are exactly `args`
  // after the program; their owners.
  std::multiset<uid_t> box_processes(const std::vector<std::string>& args) const {
    std::multiset<uid_t> owners;
    std::error_code ec;
    const std::string box_ns = fs::read_symlink("/proc/" + service_pid() + "/ns/pid", ec).string();
    if (ec) return owners;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (fs::read_symlink(e.path() / "ns/pid", ec).string() != box_ns || ec) continue;
      std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
      std::vector<std::string> argv;
      for (std::string a; std::getline(cmd, a, '\0');) argv.push_back(a);
      if (argv.empty() || argv[0] != PT_PELLAM_EXE || std::vector<std::string>(argv.begin() + 1, argv.end()) != args) {
        continue;
      }
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0) owners.insert(st.st_uid);
    }
    return owners;
  }

  std::string file_text(const fs::path& p) const {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string service_log() const { return file_text(box_->log_file()); }
  std::string server_log(const std::string& user) const {
    return file_text(box_->log_file_of("server", "/tmp/home-" + user));
  }
  std::string context() const { return "service log:\n" + service_log() + "\nserver log:\n" + server_log(kUserA); }

  // The next event of the headless connection manager that `match` accepts.
  Json cm_event(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      const auto line = box_->stdout_line(left);
      if (!line) return nullptr;
      const Json j = Json::parse(*line, nullptr, false);
      if (j.is_object() && match(j)) return j;
    }
  }

  // A client of "_service" running as `uid` inside the box: whether the service
  // answered its configuration request.
  bool service_answers(uid_t uid) {
    const std::string probe =
        "import socket,sys\n"
        "sys.path.insert(0,sys.argv[1])\n"
        "from frames import frame\n"
        "s=socket.socket(socket.AF_UNIX);s.connect('/tmp/PellamTarnovel-service/ipc_service')\n"
        "s.sendall(frame(b'{\"t\":\"SyncConfig\",\"c\":null}'));s.settimeout(3)\n"
        "try: d=s.recv(1)\n"
        "except Exception: d=b''\n"
        "sys.exit(0 if d else 3)\n";
    return run({"/usr/bin/nsenter", "--target", service_pid(), "--mount", "--net", "/usr/bin/setpriv",
                "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", PT_PYTHON3, "-c",
                probe, PT_FIXTURES}) == 0;
  }
  // The service process (the init of the box's pid namespace), by its pid here.
  std::string service_pid() const {
    std::ifstream f(fs::path("/proc") / std::to_string(box_->pid()) / "task" / std::to_string(box_->pid()) /
                    "children");
    std::string pid;
    f >> pid;
    return pid;
  }

  std::string netns_;
  std::unique_ptr<RendezvousTestServer> rv_;
  test::HeldTcpPort port_;
  std::map<std::string, std::string> options_;
  std::unique_ptr<ServerBox> box_;
};

TEST_F(Deployment, TheServiceRunsTheDesktopUsersServerWhichServesAnApprovedViewer) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  std::optional<uid_t> a, b;
  ASSERT_TRUE(test::eventually([&] { return (a = uid_of(kUserA)) && (b = uid_of(kUserB)); }, 20s)) << context();

  // Started by the service, as the session's user.
  ASSERT_TRUE(test::eventually([&] { return box_processes({"--server"}) == std::multiset<uid_t>{*a}; }, 20s))
      << context();
  // "_service" took the session server as a peer: the root configuration reached it.
  ASSERT_TRUE(
      test::eventually([&] { return server_log(kUserA).find("sync config from root") != std::string::npos; }, 20s))
      << context();
  EXPECT_EQ(service_log().find("Rejected unauthorized connection"), std::string::npos) << context();
  // Another uid is refused before anything is read from it.
  EXPECT_FALSE(service_answers(test::kNobody));
  EXPECT_TRUE(test::eventually([&] {
    return service_log().find(
               "Rejected unauthorized connection on protected service-scoped IPC channel: "
               "postfix=_service, peer_uid=Some(" +
               std::to_string(test::kNobody) + ")") != std::string::npos;
  })) << context();

  // A viewer in the box's network logs in; the local user accepts.
  Viewer::Setup setup;
  setup.netns = netns_;
  setup.options = {{"custom-rendezvous-server", rv_->host()}, {"key", rv_->key()}};
  Viewer v("127.0.0.1:" + std::to_string(port_.port()), "", setup);
  ASSERT_FALSE(v.wait_for(
                    [](const Json& e) {
                      return e.value("ev", "") == "msgbox" && e.value("type", "") == "wait-remote-accept-nook";
                    },
                    30s)
                   .is_null())
      << v.seen_text() << "\n"
      << context();
  const Json asked = cm_event([](const Json& e) {
    return e.value("ev", "") == "add" && !e.value("client", Json::object()).value("authorized", true);
  });
  ASSERT_FALSE(asked.is_null()) << context();
  EXPECT_EQ(box_processes({"--cm"}), std::multiset<uid_t>{*a});
  ASSERT_TRUE(box_->write_stdin(Json({{"cmd", "authorize"}, {"id", asked["client"]["id"]}}).dump()));
  ASSERT_FALSE(v.wait_event("peer", 30s).is_null()) << v.seen_text() << "\n" << context();
  ASSERT_FALSE(v.wait_event("tile", 30s).is_null()) << v.seen_text() << "\n" << context();

  // Another user's session on seat0: the service replaces the session server.
  {
    std::ofstream(box_->priv() / "seat0.next") << "c8 " << *b << " " << kUserB << "\n";
    fs::rename(box_->priv() / "seat0.next", box_->priv() / "seat0");
  }
  EXPECT_TRUE(test::eventually([&] { return box_processes({"--server"}) == std::multiset<uid_t>{*b}; }, 20s))
      << context();
  EXPECT_EQ(file_text(box_->priv() / "systemctl.calls"), "") << "the service asked systemd for nothing";
}

}  // namespace
