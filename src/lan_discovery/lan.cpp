#include "lan_discovery/lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fd.h"
#include "platform/users.h"
#include "rendezvous.wyq.h"
#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/error.h"
#include "wyq_common/log.h"

namespace lan {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::lan";

wyq_common::Error errno_error(std::string_view what) {
  return wyq_common::Error(std::string(what) + ": " + std::system_category().message(errno));
}

struct RawAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

RawAddr to_raw(const asio::ip::udp::endpoint& ep) {
  RawAddr r;
  r.len = static_cast<socklen_t>(ep.size());
  std::memcpy(&r.storage, ep.data(), ep.size());
  return r;
}

std::optional<asio::ip::udp::endpoint> from_raw(const sockaddr_storage& ss, socklen_t len) {
  asio::ip::udp::endpoint ep;
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    std::memcpy(ep.data(), &ss, sizeof(sockaddr_in));
    return ep;
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::memcpy(ep.data(), &ss, sizeof(sockaddr_in6));
    return ep;
  }
  return std::nullopt;
}

// The local address the kernel would use toward `peer`; no datagram is sent.
std::optional<asio::ip::address> local_addr_toward(const asio::ip::udp::endpoint& peer) {
  const int family = peer.address().is_v4() ? AF_INET : AF_INET6;
  if (family != AF_INET) return std::nullopt;  // "0.0.0.0:0" is the only address tried
  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  RawAddr to = to_raw(peer);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to.storage), to.len) != 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  auto ep = from_raw(ss, len);
  if (!ep) return std::nullopt;
  return ep->address();
}


}  // namespace

std::optional<std::string> parse_ping(std::span<const uint8_t> datagram) {
  auto msg = rendezvous::RendezvousMessage::parse_from_bytes(datagram);
  if (!msg || !msg->has_peer_discovery()) return std::nullopt;
  const auto& q = msg->peer_discovery();
  if (q.cmd != "ping") return std::nullopt;
  return q.id;
}

std::string normalize_hostname(std::optional<std::string> raw) {
  std::string name = raw && text::is_valid_utf8(*raw) ? std::move(*raw) : std::string("localhost");
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "localhost") return "unknown";
  return name;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, 255) != 0) return normalize_hostname(std::nullopt);
  return normalize_hostname(std::string(buf, ::strnlen(buf, 255)));
}

bool AnswerLimiter::allow(const asio::ip::address& sender, Clock::time_point now) {
  constexpr auto kWindow = std::chrono::seconds(1);
  auto it = windows_.find(sender);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxTrackedSenders) {
      std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= kWindow; });
      // Every slot busy within the last second: a flood; new senders wait.
      if (windows_.size() >= kMaxTrackedSenders) return false;
    }
    it = windows_.emplace(sender, Window{now, 0}).first;
  }
  Window& w = it->second;
  if (now - w.start >= kWindow || now < w.start) w = Window{now, 0};
  if (w.count >= kMaxAnswersPerSecond) return false;
  ++w.count;
  return true;
}

namespace {

bool lan_discovery_off() { return wyq_common::config::Config::get_option("enable-lan-discovery") == "N"; }

wyq_common::Result<platform::UniqueFd> open_discovery_socket(const asio::ip::udp::endpoint& at,
                                                             std::chrono::milliseconds recv_timeout) {
  const int family = at.address().is_v4() ? AF_INET : AF_INET6;
  platform::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno_error("socket"));
  RawAddr local = to_raw(at);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local.storage), local.len) != 0) {
    return std::unexpected(errno_error("bind"));
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(recv_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((recv_timeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(errno_error("set receive time-out"));
  }
  return fd;
}

enum class ServeEnd { Stopped, Disabled };

// Answers on `fd` until `stop` says so or the option turns discovery off.
ServeEnd answer_pings(int fd, const ListenerParams& params) {
  AnswerLimiter limiter;
  std::vector<uint8_t> buf(kRecvBufferSize);
  for (;;) {
    if (params.stop && params.stop()) return ServeEnd::Stopped;
    if (lan_discovery_off()) return ServeEnd::Disabled;
    std::fill(buf.begin(), buf.end(), 0);
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;
    auto asker = from_raw(from, from_len);
    if (!asker) continue;
    auto asker_id = parse_ping(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!asker_id) continue;
    if (lan_discovery_off()) continue;
    const std::string own_id = wyq_common::config::Config::get_id();
    if (*asker_id == own_id) continue;
    // Only the local network may learn who runs here.
    const auto interfaces = params.interfaces();
    if (!net_helpers::in_local_subnet(asker->address(), interfaces)) continue;
    if (!limiter.allow(asker->address(), AnswerLimiter::Clock::now())) continue;
    auto local = local_addr_toward(*asker);
    if (!local) continue;

    rendezvous::RendezvousMessage answer;
    auto& pong = answer.mut_peer_discovery();
    pong.cmd = "pong";
    pong.mac = net_helpers::mac_for_local_addr(*local, interfaces);
    pong.id = own_id;
    pong.username = params.username ? params.username() : platform::active_username();
    pong.hostname = params.hostname();
    pong.platform = "Linux";
    const auto bytes = answer.write_to_bytes();
    RawAddr to = to_raw(*asker);
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to.storage), to.len);
  }
}

}  // namespace

wyq_common::Result<void> listen(ListenerParams params) {
  // Switched off, discovery holds no socket: nothing on the network sees the port.
  asio::ip::udp::endpoint at = params.bind;
  bool announced = false;
  for (;;) {
    while (lan_discovery_off()) {
      if (params.stop && params.stop()) return {};
      std::this_thread::sleep_for(params.recv_timeout);
    }
    auto fd = open_discovery_socket(at, params.recv_timeout);
    if (!fd) return std::unexpected(std::move(fd.error()));
    WLOG_INFO("lan discovery listener started");
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      if (auto ep = from_raw(ss, len)) {
        at = *ep;  // switched on again, it answers where it did
        if (params.on_started && !announced) params.on_started(*ep);
        announced = true;
      }
    }
    if (answer_pings(fd->get(), params) == ServeEnd::Stopped) return {};
    WLOG_INFO("lan discovery listener stopped: discovery is off");
  }
}

wyq_common::Result<void> start_listening() { return listen(ListenerParams{}); }

}  // namespace lan
