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
//
// A WAN link may be slow and lossy, each way: loss is dropped at random by the
// router's nftables; delay and jitter need a real wire, since this kernel has no
// netem, so the router's WAN side becomes a tap in each namespace on a vde_switch,
// the two switches joined by a wirefilter. Those helpers die with the thread that
// built the topology (and so with the test process), are killed in the
// destructor, and their socket directory is removed.
//
// Needs root. Namespaces and socket directories left by a test process that died
// are removed first.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

struct NatOptions {
  bool random_a = false;  // router A maps ports "fully-random"
  bool random_b = false;
  // Each way on both routers' WAN links.
  int delay_ms = 0;
  int jitter_ms = 0;  // delay varies uniformly by up to this much either side
  double loss_pct = 0;
};

// For test names: gtest would print the bytes, padding included.
inline void PrintTo(const NatOptions& o, std::ostream* os) {
  *os << (o.random_a ? "random" : "keeping") << "/" << (o.random_b ? "random" : "keeping") << " " << o.delay_ms << "+-"
      << o.jitter_ms << " ms " << o.loss_pct << " % loss";
}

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
    ok_ = build(o) && carries();
  }
  ~NatTopology() {
    // The switches hold their namespaces and taps: they go first.
    for (const pid_t pid : helpers_) ::kill(pid, SIGKILL);
    for (const pid_t pid : helpers_) ::waitpid(pid, nullptr, 0);
    if (hold_read_ >= 0) ::close(hold_read_);
    if (hold_fd_ >= 0) ::close(hold_fd_);
    for (const auto& n : names_) run({kIp, "netns", "del", n});
    if (!vde_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(vde_dir_, ec);
    }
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

  // Where this process's switch sockets go; its name starts with "ptn<pid>-".
  static std::filesystem::path temp_root() {
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
  }

  // A socket of a namespace: made by a thread that enters it, since only that
  // thread changes namespace; the socket stays there whoever uses it. -1 on error.
  static int socket_in(const std::string& ns, int domain, int type, int protocol) {
    int fd = -1;
    std::thread([&] {
      const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) return;
      if (::setns(nsfd, CLONE_NEWNET) == 0) fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
      ::close(nsfd);
    }).join();
    return fd;
  }

  // One ICMP echo from a namespace; the round trip, or nothing by the time-out.
  static std::optional<std::chrono::microseconds> ping(const std::string& ns, const char* dst,
                                                       std::chrono::milliseconds timeout, uint16_t seq = 1) {
    using Clock = std::chrono::steady_clock;
    const int fd = socket_in(ns, AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, dst, &to.sin_addr);
    const uint16_t id = static_cast<uint16_t>(::getpid() ^ 0x5054);
    unsigned char req[40] = {};
    req[0] = ICMP_ECHO;
    req[4] = static_cast<unsigned char>(id >> 8);
    req[5] = static_cast<unsigned char>(id);
    req[6] = static_cast<unsigned char>(seq >> 8);
    req[7] = static_cast<unsigned char>(seq);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof req; i += 2) sum += static_cast<uint32_t>(req[i] << 8 | req[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    req[2] = static_cast<unsigned char>(~sum >> 8);
    req[3] = static_cast<unsigned char>(~sum);
    const auto sent = Clock::now();
    std::optional<std::chrono::microseconds> rtt;
    if (::sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == sizeof req) {
      const auto deadline = sent + timeout;
      while (!rtt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        unsigned char in[1500];
        const ssize_t n = ::recv(fd, in, sizeof in, 0);
        if (n < 20) continue;
        const size_t ihl = (in[0] & 0x0f) * 4u;
        // A raw socket sees every ICMP packet of the namespace: only our reply counts.
        if (static_cast<size_t>(n) >= ihl + 8 && in[ihl] == ICMP_ECHOREPLY && in[ihl + 4] == req[4] &&
            in[ihl + 5] == req[5] && in[ihl + 6] == req[6] && in[ihl + 7] == req[7]) {
          rtt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
        }
      }
    }
    ::close(fd);
    return rtt;
  }

  // `quiet` drops the program's complaints: for a step that is tried until it works.
  static bool run(std::vector<std::string> args, bool quiet = false) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (quiet) ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  static constexpr const char* kIp = "/usr/sbin/ip";

  // The creating process of a "ptn<pid>..." name when it is gone, else 0.
  static pid_t dead_owner(const std::string& name) {
    if (!name.starts_with("ptn")) return 0;
    size_t end = 3;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == 3) return 0;
    const pid_t pid = static_cast<pid_t>(std::atol(name.substr(3, end - 3).c_str()));
    if (pid == ::getpid() || ::kill(pid, 0) == 0) return 0;
    return pid;
  }

  // Namespaces and switch directories of this helper whose creating process is
  // gone; its switches died with it.
  static void remove_stale() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      const std::string name = e.path().filename().string();
      if (dead_owner(name) != 0) run({kIp, "netns", "del", name});
    }
    for (const auto& e : std::filesystem::directory_iterator(temp_root(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.find("-vde.") != std::string::npos && dead_owner(name) != 0) {
        std::error_code rm;
        std::filesystem::remove_all(e.path(), rm);
      }
    }
  }

  // Starts a helper that the kernel kills when this thread goes, so that nothing
  // outlives a crashed test. Its stdin is the hold pipe (the vde tools end on
  // end of input), its stderr a log in the switch directory. 0 on failure.
  pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    const pid_t pid = out >= 0 && err >= 0 ? ::fork() : -1;
    if (pid == 0) {
      // Only async-signal-safe calls until exec: the test process has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(hold_read_, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    if (pid < 0) return 0;
    helpers_.push_back(pid);
    return pid;
  }

  // Until the check holds, for up to 10 s; false if a helper died meanwhile.
  template <typename Check>
  bool wait_for(Check check) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (check()) return true;
      for (auto it = helpers_.begin(); it != helpers_.end(); ++it) {
        if (::waitpid(*it, nullptr, WNOHANG) == *it) {
          helpers_.erase(it);  // reaped: its pid may be anyone's now
          return false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A tap in the namespace, on its own switch with sockets under `sock`.
  bool tap(const std::string& ns, const std::string& dev, const std::filesystem::path& sock) {
    std::vector<std::string> args = in(ns);
    for (const char* a : {"/usr/bin/vde_switch", "-t"}) args.push_back(a);
    args.push_back(dev);
    args.push_back("-s");
    args.push_back(sock.string());
    if (spawn(args, sock.string() + ".log") == 0) return false;
    // The switch makes its control socket and its tap in no set order: on a busy
    // machine the socket can be there while the device is not yet.
    std::error_code ec;
    return wait_for([&] {
      return std::filesystem::exists(sock / "ctl", ec) && run({kIp, "-n", ns, "link", "set", dev, "up"}, true);
    });
  }

  // The router's WAN side: a veth, or with delay two switched taps and a
  // wirefilter between them.
  bool wan_link(const std::string& ns1, const std::string& if1, const std::string& ns2, const std::string& if2,
                const Options& o) {
    if (o.delay_ms <= 0 && o.jitter_ms <= 0) return link(ns1, if1, ns2, if2);
    if (vde_dir_.empty()) {
      std::string dir = (temp_root() / ("ptn" + tag_ + "-vde.XXXXXX")).string();
      if (::mkdtemp(dir.data()) == nullptr) return false;
      vde_dir_ = dir;
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      hold_read_ = fds[0];
      hold_fd_ = fds[1];
    }
    const std::filesystem::path s1 = vde_dir_ / if1;
    const std::filesystem::path s2 = vde_dir_ / if2;
    // The wirefilter's clock counts whole milliseconds and lets a packet go up to
    // one early: one more keeps the set delay a floor. Without a direction the
    // delay holds on both channels.
    std::string delay = std::to_string(std::max(o.delay_ms, 0) + 1);
    if (o.jitter_ms > 0) delay += "+" + std::to_string(o.jitter_ms) + "U";
    return tap(ns1, if1, s1) && tap(ns2, if2, s2) &&
           spawn({"/usr/bin/wirefilter", "-v", s1.string() + ":" + s2.string(), "-d", delay},
                 (vde_dir_ / (if1 + "-wire.log")).string()) != 0;
  }

  // Both routers reach the WAN server: the wires are up.
  bool carries() {
    for (const std::string* r : {&names_[1], &names_[3]}) {
      uint16_t seq = 0;
      if (!wait_for([&] { return ping(*r, kWanServer, std::chrono::milliseconds(500), ++seq).has_value(); })) {
        report_failure("the WAN link of " + *r + " carries nothing");
        return false;
      }
    }
    if (hold_read_ >= 0) {
      ::close(hold_read_);
      hold_read_ = -1;
    }
    return true;
  }

  void report_failure(const std::string& what) const {
    std::cerr << "NAT topology: " << what << "\n";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(vde_dir_, ec)) {
      if (e.path().extension() != ".log") continue;
      std::ifstream f(e.path());
      std::cerr << e.path().filename().string() << ": " << f.rdbuf() << "\n";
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
  bool router(const std::string& ns, const std::string& wan_if, bool random, double loss_pct) {
    const std::string rules = "/tmp/" + ns + ".nft";
    std::ofstream nft(rules);
    nft << "table ip pt_nat {\n";
    if (loss_pct > 0) {
      // Lost on the wire: before conntrack coming in, after the NAT going out.
      const long n = std::lround(std::min(loss_pct, 100.0) * 100);
      nft << " chain loss_in {\n  type filter hook prerouting priority -300; policy accept;\n"
          << "  iifname \"" << wan_if << "\" numgen random mod 10000 < " << n << " drop\n }\n"
          << " chain loss_out {\n  type filter hook postrouting priority 300; policy accept;\n"
          << "  oifname \"" << wan_if << "\" numgen random mod 10000 < " << n << " drop\n }\n";
    }
    nft << " chain post {\n  type nat hook postrouting priority 100;\n"
        << "  oifname \"" << wan_if << "\" masquerade" << (random ? " fully-random" : "") << "\n }\n"
        << " chain wan_in {\n  type filter hook forward priority 0; policy accept;\n"
        << "  iifname \"" << wan_if << "\" ct state new drop\n }\n"
        << " chain wan_local {\n  type filter hook input priority 0; policy accept;\n"
        << "  iifname \"" << wan_if << "\" ct state new drop\n }\n}\n";
    nft.close();
    const bool done =
        run({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}) &&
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
           wan_link(ra, "wa" + s, w, "wra" + s, o) && wan_link(rb, "wb" + s, w, "wrb" + s, o) &&
           run({kIp, "-n", w, "link", "add", br, "type", "bridge"}) &&
           run({kIp, "-n", w, "link", "set", "wra" + s, "master", br}) &&
           run({kIp, "-n", w, "link", "set", "wrb" + s, "master", br}) &&
           run({kIp, "-n", w, "link", "set", br, "up"}) && addr(w, std::string(kWanServer) + "/24", br) &&
           addr(a, std::string(kSiteA) + "/24", "pa" + s) && addr(ra, "10.240.1.1/24", "pra" + s) &&
           addr(ra, std::string(kRouterA) + "/24", "wa" + s) && addr(b, std::string(kSiteB) + "/24", "pb" + s) &&
           addr(rb, "10.240.2.1/24", "prb" + s) && addr(rb, std::string(kRouterB) + "/24", "wb" + s) &&
           run({kIp, "-n", a, "route", "add", "default", "via", "10.240.1.1"}) &&
           run({kIp, "-n", b, "route", "add", "default", "via", "10.240.2.1"}) &&
           router(ra, "wa" + s, o.random_a, o.loss_pct) && router(rb, "wb" + s, o.random_b, o.loss_pct) &&
           neighbours(ra, "wa" + s, kRouterA, rb, "wb" + s, kRouterB);
  }

  // Two NATs on a real WAN never resolve each other's link address. Here they
  // share a segment, and the first packet between them would wait a round trip
  // of the delayed wire for it: a TCP punch's probe then reaches the peer after
  // the peer's own SYN, which no WAN does. So the routers know each other first.
  bool neighbours(const std::string& ns1, const std::string& if1, const char* ip1, const std::string& ns2,
                  const std::string& if2, const char* ip2) {
    const std::string mac1 = "02:50:54:00:00:11";
    const std::string mac2 = "02:50:54:00:00:12";
    return run({kIp, "-n", ns1, "link", "set", "dev", if1, "address", mac1}) &&
           run({kIp, "-n", ns2, "link", "set", "dev", if2, "address", mac2}) &&
           run({kIp, "-n", ns1, "neigh", "replace", ip2, "lladdr", mac2, "dev", if1, "nud", "permanent"}) &&
           run({kIp, "-n", ns2, "neigh", "replace", ip1, "lladdr", mac1, "dev", if2, "nud", "permanent"});
  }

  std::string tag_;
  std::vector<std::string> names_;
  std::filesystem::path vde_dir_;
  std::vector<pid_t> helpers_;
  int hold_read_ = -1;
  int hold_fd_ = -1;  // the helpers' stdin stays open while this end is
  bool ok_ = false;
};

}  // namespace test_support
