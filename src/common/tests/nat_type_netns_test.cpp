// The NAT-type test behind a real NAT: the device in one network namespace, a
// router namespace masquerading with nftables, the test server in a third.
// Needs root; skipped otherwise.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "common/probes/nat_type.h"
#include "rendezvous_test_server.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"

extern char** environ;

namespace {

using wyq_common::config::Config;

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Three namespaces: device (10.231.1.2) - router - server (10.231.2.2).
class NatNamespaces {
 public:
  explicit NatNamespaces(const std::string& masquerade) {
    // Names of this instance only: a namespace deleted by the one before may still
    // hold its links for a while, and a repeated test must not meet them.
    static std::atomic<int> made{0};
    const std::string s = std::to_string(::getpid() % 100000) + "n" + std::to_string(made++);
    dev_ = "ptd" + s;
    router_ = "ptr" + s;
    srv_ = "pts" + s;
    const std::string ip = "/usr/sbin/ip";
    ok_ = run({ip, "netns", "add", dev_}) && run({ip, "netns", "add", router_}) && run({ip, "netns", "add", srv_}) &&
          run({ip, "link", "add", "vd" + s, "type", "veth", "peer", "name", "vdr" + s}) &&
          run({ip, "link", "add", "vs" + s, "type", "veth", "peer", "name", "vsr" + s}) &&
          run({ip, "link", "set", "vd" + s, "netns", dev_}) && run({ip, "link", "set", "vdr" + s, "netns", router_}) &&
          run({ip, "link", "set", "vs" + s, "netns", srv_}) && run({ip, "link", "set", "vsr" + s, "netns", router_}) &&
          run({ip, "-n", dev_, "addr", "add", "10.231.1.2/24", "dev", "vd" + s}) &&
          run({ip, "-n", router_, "addr", "add", "10.231.1.1/24", "dev", "vdr" + s}) &&
          run({ip, "-n", router_, "addr", "add", "10.231.2.1/24", "dev", "vsr" + s}) &&
          run({ip, "-n", srv_, "addr", "add", "10.231.2.2/24", "dev", "vs" + s}) &&
          run({ip, "-n", dev_, "link", "set", "vd" + s, "up"}) && run({ip, "-n", dev_, "link", "set", "lo", "up"}) &&
          run({ip, "-n", router_, "link", "set", "vdr" + s, "up"}) &&
          run({ip, "-n", router_, "link", "set", "vsr" + s, "up"}) &&
          run({ip, "-n", srv_, "link", "set", "vs" + s, "up"}) && run({ip, "-n", srv_, "link", "set", "lo", "up"}) &&
          run({ip, "-n", dev_, "route", "add", "default", "via", "10.231.1.1"}) &&
          run({ip, "netns", "exec", router_, "/usr/sbin/sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    if (!ok_) return;
    const std::string rules = ::testing::TempDir() + "/nat" + s + ".nft";
    std::ofstream(rules) << "table ip pt_nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
                         << "  oifname \"vsr" << s << "\" " << masquerade << "\n }\n}\n";
    ok_ = run({ip, "netns", "exec", router_, "/usr/sbin/nft", "-f", rules});
  }
  ~NatNamespaces() {
    for (const auto& n : {dev_, router_, srv_}) run({"/usr/sbin/ip", "netns", "del", n});
  }
  bool ok() const { return ok_; }
  const std::string& device() const { return dev_; }
  const std::string& server() const { return srv_; }

 private:
  std::string dev_, router_, srv_;
  bool ok_ = false;
};

// Runs the test on a thread that joined the device's namespace.
std::optional<wyq_common::Result<bool>> test_in(const std::string& netns) {
  std::optional<wyq_common::Result<bool>> r;
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    asio::io_context io;
    asio::co_spawn(io, common::test_nat_type(5000), [&](std::exception_ptr, wyq_common::Result<bool> v) { r = v; });
    io.run();
  });
  t.join();
  return r;
}

class NatNetns : public test::TempHome {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and nftables";
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    test::TempHome::SetUp();
    Config::set_options({});
    Config::set_nat_type(0);
  }
  void check(const std::string& masquerade, int32_t expected) {
    NatNamespaces ns(masquerade);
    ASSERT_TRUE(ns.ok()) << "could not build the namespaces";
    test::RendezvousTestServer server("request_server.py",
                                      {"--kx", "none", "--netns", ns.server(), "--bind", "10.231.2.2"});
    Config::set_option("custom-rendezvous-server", "10.231.2.2:" + std::to_string(server.port()));
    auto r = test_in(ns.device());
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().message : "no result");
    EXPECT_TRUE(**r);
    EXPECT_EQ(Config::get_nat_type(), expected);
    EXPECT_EQ(Config::get_option("local-ip-addr"), "10.231.1.2");
  }
};

TEST_F(NatNetns, PortPreservingNatIsAsymmetric) { check("masquerade", 1); }

TEST_F(NatNetns, RandomisingNatIsSymmetric) { check("masquerade fully-random", 2); }

}  // namespace
