#pragma once

// The round trip between the two sites of a NatTopology, for the glass to glass
// goals (one frame interval + the link's round trip + 20 ms).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nat_topology.h"

namespace bench_link {

inline int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A socket created inside a network namespace (by a short-lived thread that enters it).
inline int socket_in(const std::string& ns) {
  int fd = -1;
  std::thread t([&] {
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (::setns(nsfd, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::close(nsfd);
  });
  t.join();
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
inline int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
inline sockaddr_in addr_of(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}
inline bool recv_within(int fd, char* buf, size_t n, int ms, sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  socklen_t len = sizeof(sockaddr_in);
  return ::recvfrom(fd, buf, n, 0, reinterpret_cast<sockaddr*>(from), from ? &len : nullptr) > 0;
}

// The datagram that starts with `seq`, passing over any other (site B's opening
// datagram reaches site A late, once site A's first probe opened router A).
inline bool recv_probe(int fd, char* buf, size_t n, const std::string& seq, int ms, sockaddr_in* from = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !recv_within(fd, buf, n, static_cast<int>(left), from)) return false;
    if (std::memcmp(buf, seq.data(), std::min(n, seq.size())) == 0) return true;
  }
}

struct LinkTimes {
  double rtt = 0, a_to_b = 0, b_to_a = 0;  // medians, ms; both ends read one clock
};

// The round trip between site A and site B over the routers, through a hole
// punched as the session's own UDP road does: site B's datagram towards router A
// opens router B, then site A's probes pass it and site B echoes them. Both routers
// keep ports, so each site's port is its router's. Empty when no probe came back.
inline std::optional<LinkTimes> udp_round_trip_ms(const test_support::NatTopology& topo, int probes) {
  using test_support::NatTopology;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const int a = socket_in(topo.site_a()), b = socket_in(topo.site_b());
  std::optional<LinkTimes> out;
  if (a >= 0 && b >= 0) {
    const sockaddr_in to_a = addr_of(NatTopology::kRouterA, port_of(a));
    const sockaddr_in to_b = addr_of(NatTopology::kRouterB, port_of(b));
    (void)::sendto(b, "punch", 5, 0, reinterpret_cast<const sockaddr*>(&to_a), sizeof to_a);
    std::vector<double> rtts, ab, ba;
    char buf[2048];
    for (int i = 0; i < probes; ++i) {
      // As large as the session's datagrams.
      std::string seq = std::to_string(i);
      seq.resize(1200, '.');
      const int64_t t0 = now_ns();
      (void)::sendto(a, seq.data(), seq.size(), 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b);
      sockaddr_in from{};
      if (!recv_probe(b, buf, sizeof buf, seq, 1000, &from)) continue;
      const int64_t t1 = now_ns();
      (void)::sendto(b, seq.data(), seq.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      if (!recv_probe(a, buf, sizeof buf, seq, 1000)) continue;
      const int64_t t2 = now_ns();
      rtts.push_back(static_cast<double>(t2 - t0) / 1e6);
      ab.push_back(static_cast<double>(t1 - t0) / 1e6);
      ba.push_back(static_cast<double>(t2 - t1) / 1e6);
    }
    if (!rtts.empty()) out = LinkTimes{median(rtts), median(ab), median(ba)};
  }
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return out;
}

}  // namespace bench_link
