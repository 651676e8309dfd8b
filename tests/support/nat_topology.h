#pragma once

// Two sites behind their own NAT routers on a shared WAN, built from network
// namespaces and nftables:
//
//   site A 10.240.1.2 - router A (WAN 10.240.0.11) -+- WAN 10.240.0.2 (servers)
//   site B 10.240.2.2 - router B (WAN 10.240.0.12) -+
//
// Each router masquerades out of its WAN side (port-preserving by default, or
// "fully-random") and drops new connections arriving there, as a home router
// does; without the drop, punching would succeed even where it should not.
// Needs root. Namespaces left by a test process that died are removed first.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

struct NatOptions {
  bool random_a = false;  // router A maps ports "fully-random"
  bool random_b = false;
  // The WAN link's delay each way, its jitter and the share of packets lost.
  int delay_ms = 0;
  int jitter_ms = 0;
  double loss_pct = 0;
};

class NatTopology {
 public:
  using Options = NatOptions;

  static constexpr const char* kSiteA = "10.240.1.2";
  static constexpr const char* kSiteB = "10.240.2.2";
  static constexpr const char* kWanServer = "10.240.0.2";
  static constexpr const char* kRouterA = "10.240.0.11";
  static constexpr const char* kRouterB = "10.240.0.12";

  explicit NatTopology(Options o = {}) : tag_(std::to_string(::getpid())) {
    remove_stale();
    for (const char* role : {"a", "ra", "w", "rb", "b"}) names_.push_back("ptn" + tag_ + role);
    ok_ = build(o);
  }
  ~NatTopology() {
    for (const auto& n : names_) run({kIp, "netns", "del", n});
  }
  NatTopology(const NatTopology&) = delete;
  NatTopology& operator=(const NatTopology&) = delete;

  bool ok() const { return ok_; }
  const std::string& site_a() const { return names_[0]; }
  const std::string& router_a() const { return names_[1]; }
  const std::string& wan() const { return names_[2]; }
  const std::string& router_b() const { return names_[3]; }
  const std::string& site_b() const { return names_[4]; }

  // argv prefix that runs a program inside a namespace.
  static std::vector<std::string> in(const std::string& ns) {
    return {"/usr/bin/nsenter", "--net=/var/run/netns/" + ns};
  }

  static bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  static constexpr const char* kIp = "/usr/sbin/ip";

  // Namespaces of this helper whose creating process is gone.
  static void remove_stale() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("ptn")) continue;
      size_t end = 3;
      while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
      if (end == 3) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(name.substr(3, end - 3).c_str()));
      if (pid == ::getpid() || ::kill(pid, 0) == 0) continue;
      run({kIp, "netns", "del", name});
    }
  }

  bool link(const std::string& ns1, const std::string& if1, const std::string& ns2, const std::string& if2) {
    return run({kIp, "link", "add", if1, "type", "veth", "peer", "name", if2}) &&
           run({kIp, "link", "set", if1, "netns", ns1}) && run({kIp, "link", "set", if2, "netns", ns2}) &&
           run({kIp, "-n", ns1, "link", "set", if1, "up"}) && run({kIp, "-n", ns2, "link", "set", if2, "up"});
  }
  bool addr(const std::string& ns, const std::string& cidr, const std::string& dev) {
    return run({kIp, "-n", ns, "addr", "add", cidr, "dev", dev});
  }
  bool router(const std::string& ns, const std::string& wan_if, bool random) {
    const std::string rules = "/tmp/" + ns + ".nft";
    std::ofstream(rules) << "table ip pt_nat {\n"
                         << " chain post {\n  type nat hook postrouting priority 100;\n"
                         << "  oifname \"" << wan_if << "\" masquerade" << (random ? " fully-random" : "") << "\n }\n"
                         << " chain wan_in {\n  type filter hook forward priority 0; policy accept;\n"
                         << "  iifname \"" << wan_if << "\" ct state new drop\n }\n"
                         << " chain wan_local {\n  type filter hook input priority 0; policy accept;\n"
                         << "  iifname \"" << wan_if << "\" ct state new drop\n }\n}\n";
    const bool done = run({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/sysctl", "-q", "-w",
                           "net.ipv4.ip_forward=1"}) &&
                      run({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/nft", "-f", rules});
    std::error_code ec;
    std::filesystem::remove(rules, ec);
    return done;
  }

  bool build(const Options& o) {
    for (const auto& n : names_) {
      if (!run({kIp, "netns", "add", n}) || !run({kIp, "-n", n, "link", "set", "lo", "up"})) return false;
    }
    const std::string& a = names_[0];
    const std::string& ra = names_[1];
    const std::string& w = names_[2];
    const std::string& rb = names_[3];
    const std::string& b = names_[4];
    const std::string s = tag_;
    const std::string br = "br" + s;
    return link(a, "pa" + s, ra, "pra" + s) && link(b, "pb" + s, rb, "prb" + s) &&
           link(ra, "wa" + s, w, "wra" + s) && link(rb, "wb" + s, w, "wrb" + s) &&
           run({kIp, "-n", w, "link", "add", br, "type", "bridge"}) &&
           run({kIp, "-n", w, "link", "set", "wra" + s, "master", br}) &&
           run({kIp, "-n", w, "link", "set", "wrb" + s, "master", br}) &&
           run({kIp, "-n", w, "link", "set", br, "up"}) && addr(w, std::string(kWanServer) + "/24", br) &&
           addr(a, std::string(kSiteA) + "/24", "pa" + s) && addr(ra, "10.240.1.1/24", "pra" + s) &&
           addr(ra, std::string(kRouterA) + "/24", "wa" + s) && addr(b, std::string(kSiteB) + "/24", "pb" + s) &&
           addr(rb, "10.240.2.1/24", "prb" + s) && addr(rb, std::string(kRouterB) + "/24", "wb" + s) &&
           run({kIp, "-n", a, "route", "add", "default", "via", "10.240.1.1"}) &&
           run({kIp, "-n", b, "route", "add", "default", "via", "10.240.2.1"}) && router(ra, "wa" + s, o.random_a) &&
           router(rb, "wb" + s, o.random_b);
  }

  std::string tag_;
  std::vector<std::string> names_;
  bool ok_ = false;
};

}  // namespace test_support
