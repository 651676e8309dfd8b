// The viewer's connect road (Client::connect_any) behind two NAT routers, beside
// raw sockets doing the same network steps in the same run. The rendezvous test
// server runs in the WAN namespace; a small controlled side in site B registers
// there and answers the punch request:
//   UDP punch   it punches over UDP    vs probe/answer datagrams + one round trip
//   TCP punch   it opens its NAT by TCP vs a raw simultaneous open + one byte round trip
//   relay       it chooses the relay   vs raw relay join under a uuid + one byte round trip
//   failure     it stays silent (symmetric NAT), the viewer falls back to the relay
// The road is timed from the server's answer (its event time, on the same
// monotonic clock) to the connection record.
// Then end to end with the real programs: a headless viewer process in site A
// from its start to its first decoded tile, against the real server on an Xvfb
// in site B, per path (UDP punch, TCP punch, forced relay), beside the
// rendezvous round trip plus the same path's raw reference. On the UDP and relay
// roads, also the viewer window as a person starts it (what "Connetti" runs, the
// password on its standard input) on a private Xvfb of site A: from the process
// start to the remote picture on that X server's pixels, where its time goes,
// keys and clicks to the remote X events, and glass to glass through it; beside
// each window run, the reference: a bare window of the same framework whose page
// is one colour, from its process start to that colour on the display.
// Needs root (network namespaces); skips otherwise. Any --benchmark_* option
// (the CI's benchmark stage) selects a short run. PT_BENCH_E2E_ONLY=1 runs the
// end-to-end part alone, PT_BENCH_TWO_ONLY=1 with it only the two "Connetti" in a
// row, PT_BENCH_HEADLESS_ONLY=1 only its headless runs; PT_BENCH_TRACE=1 prints
// each run and the logs. The viewer windows get a session bus of the bench's own;
// PT_BENCH_NO_SESSION_BUS=1 runs them without one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "bench_colour_assets/assets.h"
#include "client/connect/connect.h"
#include "client/connect/relay.h"
#include "client/connect/udp_punch.h"
#include "client/session/session.h"
#include "common/rendezvous/punch_udp.h"
#include "link_probe.h"
#include "nat_box.h"
#include "nat_topology.h"
#include "rendezvous.wyq.h"
#include "rendezvous_mediator/requests.h"
#include "window_env.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/kcp_stream/kcp_stream.h"
#include "wyq_common/socket_address.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/timeout.h"
#include "webview/webview.h"

// Last: Xlib's macros (None, Status, Success) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using test_support::NatTopology;
using Bytes = std::vector<uint8_t>;

constexpr int kRendezvousPort = 21116;
constexpr int kRelayPort = kRendezvousPort + 1;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A thread living in a network namespace; jobs run on it one after another.
class NsThread {
 public:
  explicit NsThread(const std::string& ns) {
    std::promise<bool> entered;
    auto ok = entered.get_future();
    thread_ = std::thread([this, ns, &entered] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      entered.set_value(in);
      loop();
    });
    ok_ = ok.get();
  }
  ~NsThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool ok() const { return ok_; }

  template <typename F>
  auto run(F f) -> std::future<decltype(f())> {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_all();
    return fut;
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool ok_ = false;
};

// Runs a coroutine to its end on a private io_context of the calling thread;
// with a `limit`, what it has not produced by then is `late`.
template <typename T>
T run_coro(std::function<asio::awaitable<T>()> make, std::optional<std::chrono::milliseconds> limit = std::nullopt,
           T late = T{}) {
  asio::io_context io;
  std::optional<T> out;
  asio::steady_timer bound(io);
  if (limit) {
    bound.expires_after(*limit);
    bound.async_wait([&](std::error_code ec) {
      if (ec) return;
      out.emplace(std::move(late));
      io.stop();
    });
  }
  // What the coroutine leaves running (timers of a reliable stream, a losing
  // attempt) ends with the io_context.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto v = co_await make();
        if (!out) out.emplace(std::move(v));
        io.stop();
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

// The two ends of a punched stream, each on its own thread. An end drops its
// stream by resetting it, so each keeps its stream until the other end has one
// too: otherwise, on a busy machine, the reset of the end that finished first can
// reach the other end before its own set-up is through.
struct StreamMeeting {
  static constexpr std::chrono::milliseconds kLimit{2000};
  std::atomic<bool> viewer{false}, device{false};

  // Marks `mine` and waits, with the caller's loop running, for `theirs` (at most kLimit).
  static asio::awaitable<void> meet(std::atomic<bool>& mine, const std::atomic<bool>& theirs) {
    mine = true;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto until = Clock::now() + kLimit;
    while (!theirs && Clock::now() < until) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
};

using bench_link::addr_of;

int bound_socket(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  const sockaddr_in local = addr_of("0.0.0.0", port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A TCP connect that gives up after `ms`. A simultaneous open whose first SYN met a
// NAT without the peer's mapping yet retries for two minutes in a blocking connect.
bool connect_within(int fd, const sockaddr_in& to, int ms) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0 && ok;
}

// Writes all of `b`, then reads exactly `n` bytes; false on an error or after `ms`.
bool tcp_round_trip(int fd, const Bytes& b, size_t n, int ms) {
  if (::send(fd, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size())) return false;
  size_t got = 0;
  uint8_t buf[256];
  while (got < n) {
    if (!wait_readable(fd, ms)) return false;
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got), 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Echoes the first bytes that arrive within `ms` (the initiator's single frame or byte).
bool tcp_echo(int fd, int ms) {
  uint8_t buf[4096];
  if (!wait_readable(fd, ms)) return false;
  const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
  return r > 0 && ::send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL) == r;
}

// One frame of the length-prefixed codec (two low bits: header size - 1).
Bytes framed(const Bytes& payload) {
  Bytes out;
  const size_t n = payload.size();
  if (n <= 0x3F) {
    out.push_back(static_cast<uint8_t>(n << 2));
  } else {
    const uint32_t v = static_cast<uint32_t>(n << 2) | 1;
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes relay_request(const std::string& uuid) {
  rendezvous::RendezvousMessage msg;
  auto& rr = msg.mut_request_relay();
  rr.uuid = uuid;
  rr.id = "bench";
  Bytes b(msg.compute_size());
  if (!b.empty()) msg.write_to(b.data());
  return framed(b);
}

// Joins the relay under `uuid` with a raw socket; -1 on failure.
int raw_relay_join(const std::string& uuid, int relay_port = kRelayPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in relay = addr_of(NatTopology::kWanServer, relay_port);
  const Bytes req = relay_request(uuid);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0 ||
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- the raw references ----

// Probe/answer datagrams every 20 ms until this side saw the peer and the peer
// saw it ("A" arrived). The initiator then does one datagram round trip.
bool raw_udp_side(int local_port, const char* peer_ip, int peer_port, bool initiator) {
  const int fd = bound_socket(SOCK_DGRAM, local_port);
  if (fd < 0) return false;
  const sockaddr_in peer = addr_of(peer_ip, peer_port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  bool seen = false, seen_by_peer = false, ok = false;
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  auto next_send = Clock::now();
  while (Clock::now() < deadline) {
    if (Clock::now() >= next_send) {
      const char c = seen ? 'A' : 'P';
      (void)::send(fd, &c, 1, 0);
      next_send = Clock::now() + std::chrono::milliseconds(20);
    }
    const int wait = static_cast<int>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next_send - Clock::now()).count()));
    if (!wait_readable(fd, wait)) continue;
    char c = 0;
    if (::recv(fd, &c, 1, 0) != 1) continue;
    seen = true;
    if (c == 'A') seen_by_peer = true;
    if (c == 'D') {  // the initiator's round trip: answer and stop
      const char e = 'E';
      ok = ::send(fd, &e, 1, 0) == 1;
      break;
    }
    if (c == 'P') {
      const char a = 'A';
      (void)::send(fd, &a, 1, 0);
    }
    if (initiator && seen && seen_by_peer) {
      const char d = 'D';
      (void)::send(fd, &d, 1, 0);
      while (Clock::now() < deadline && wait_readable(fd, 200)) {
        if (::recv(fd, &c, 1, 0) == 1 && c == 'E') {
          ok = true;
          break;
        }
        // A late probe or answer: send the request again (it may have been lost).
        (void)::send(fd, &d, 1, 0);
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

// Simultaneous open from a bound port; the initiator does a one byte round trip.
bool raw_tcp_side(int local_port, const char* peer_ip, int peer_port, bool initiator) {
  const int fd = bound_socket(SOCK_STREAM, local_port);
  if (fd < 0) return false;
  const sockaddr_in peer = addr_of(peer_ip, peer_port);
  bool ok = connect_within(fd, peer, 3000);
  if (ok) {
    ok = initiator ? tcp_round_trip(fd, Bytes{'x'}, 1, 3000) : tcp_echo(fd, 3000);
  }
  ::close(fd);
  return ok;
}

// ---- the controlled side, played in site B ----

constexpr const char* kDeviceId = "123456789";

enum class Mode { Udp, Tcp, RelayChosen, SilentPunch };

bool send_frame(int fd, const Bytes& payload) {
  const Bytes f = framed(payload);
  return ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

Bytes bytes_of(const rendezvous::RendezvousMessage& m) { return m.write_to_bytes(); }

// A plain TCP connection to the rendezvous server from `local_port` (0: any).
int rendezvous_tcp(int local_port, int server_port = kRendezvousPort) {
  const int fd = bound_socket(SOCK_STREAM, local_port);
  if (fd < 0) return -1;
  const sockaddr_in server = addr_of(NatTopology::kWanServer, server_port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<rendezvous::RendezvousMessage> recv_message(int udp_fd, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (!wait_readable(udp_fd, std::max(left, 1))) return std::nullopt;
    uint8_t buf[65536];
    const ssize_t r = ::recv(udp_fd, buf, sizeof buf, 0);
    if (r <= 0) continue;
    auto m = rendezvous::RendezvousMessage::parse_from_bytes(std::span<const uint8_t>(buf, static_cast<size_t>(r)));
    if (m) return std::move(*m);
  }
  return std::nullopt;
}

// Reads at least one byte (the viewer's first frame) within `ms`.
bool read_some(int fd, int ms) {
  uint8_t buf[256];
  return wait_readable(fd, ms) && ::recv(fd, buf, sizeof buf, 0) > 0;
}

bool relay_join_and_read(const std::string& uuid) {
  const int fd = raw_relay_join(uuid);
  if (fd < 0) return false;
  const bool ok = read_some(fd, 8000);
  ::close(fd);
  return ok;
}

bool send_relay_response(const Bytes& socket_addr, const std::string& uuid, const std::string& relay_server) {
  rendezvous::RendezvousMessage m;
  auto& rr = m.mut_relay_response();
  rr.socket_addr = base::wire::Bytes(std::span<const uint8_t>(socket_addr.data(), socket_addr.size()));
  rr.uuid = uuid;
  rr.relay_server = relay_server;
  rr.version = "1.5.1";
  const int fd = rendezvous_tcp(0);
  if (fd < 0) return false;
  const bool ok = send_frame(fd, bytes_of(m));
  // The server reads the frame before the connection goes: wait for its close.
  ::shutdown(fd, SHUT_WR);
  (void)read_some(fd, 2000);
  ::close(fd);
  return ok;
}

// The device: registers its UDP socket, signals `registered`, then answers the
// punch request the way `mode` says and takes the viewer's first frame.
bool device_run(Mode mode, int udp_port, int tcp_port, std::promise<bool>& registered,
                const std::shared_ptr<StreamMeeting>& meeting) {
  const int s = bound_socket(SOCK_DGRAM, udp_port);
  if (s < 0) {
    registered.set_value(false);
    return false;
  }
  const sockaddr_in server = addr_of(NatTopology::kWanServer, kRendezvousPort);
  ::connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  bool ok = false;
  for (int i = 0; i < 10 && !ok; ++i) {
    rendezvous::RendezvousMessage reg;
    reg.mut_register_peer().id = kDeviceId;
    const Bytes b = bytes_of(reg);
    (void)::send(s, b.data(), b.size(), 0);
    auto m = recv_message(s, 300);
    ok = m && m->union_case() == rendezvous::RendezvousMessage::UnionCase::kRegisterPeerResponse;
  }
  registered.set_value(ok);
  if (!ok) {
    ::close(s);
    return false;
  }
  // Both copies of the viewer's attempt ask; the one with a UDP port is the main one.
  std::optional<rendezvous::PunchHole> ph;
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  while (!ph && Clock::now() < deadline) {
    auto m = recv_message(s, 8000);
    if (!m) break;
    if (m->union_case() != rendezvous::RendezvousMessage::UnionCase::kPunchHole) continue;
    if (mode == Mode::Udp && m->punch_hole().udp_port == 0) continue;
    ph = m->punch_hole();
  }
  if (!ph) {
    ::close(s);
    return false;
  }
  const Bytes requester(ph->socket_addr.data(), ph->socket_addr.data() + ph->socket_addr.size());
  auto punch_sent = [&](rendezvous::NatType nat) {
    rendezvous::RendezvousMessage m;
    auto& sent = m.mut_punch_hole_sent();
    sent.socket_addr = base::wire::Bytes(std::span<const uint8_t>(requester.data(), requester.size()));
    sent.id = kDeviceId;
    sent.relay_server = ph->relay_server;
    sent.nat_type = nat;
    sent.version = "1.5.1";
    return bytes_of(m);
  };
  ok = false;
  switch (mode) {
    case Mode::Udp: {
      const Bytes b = punch_sent(rendezvous::NatType::ASYMMETRIC);
      if (::send(s, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) break;
      const int udp_peer = ph->udp_port;
      const int fd = ::dup(s);
      ok = run_coro<bool>([fd, udp_peer, meeting]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto sock = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::v4(), fd);
        sock->non_blocking(true);
        sock->connect({asio::ip::make_address(NatTopology::kRouterA), static_cast<uint16_t>(udp_peer)});
        auto probed = co_await common::punch_udp(*sock, true);
        if (!probed) {
          if (std::getenv("PT_BENCH_TRACE")) std::fprintf(stderr, "device: no probe: %s\n", probed.error().message.c_str());
          co_return false;
        }
        auto kcp = co_await kcp_stream::KcpStream::accept(kcp_stream::Endpoint::create(ex), sock,
                                                          std::move(*probed), 3000);
        if (!kcp) {
          if (std::getenv("PT_BENCH_TRACE")) std::fprintf(stderr, "device: no stream: %s\n", kcp.error().message.c_str());
          co_return false;
        }
        // The stream is up: the viewer's first frame may still sit in its send
        // queue when its run ends, so it is not waited for here.
        co_await StreamMeeting::meet(meeting->device, meeting->viewer);
        co_return true;
      });
      break;
    }
    case Mode::Tcp: {
      const int rv = rendezvous_tcp(tcp_port);
      if (rv < 0 || !send_frame(rv, punch_sent(rendezvous::NatType::ASYMMETRIC))) {
        if (rv >= 0) ::close(rv);
        break;
      }
      // Opens this side's NAT towards the viewer; its connect from the same
      // port meets ours (simultaneous open).
      const auto peer = wyq_common::AddrMangle::decode(std::span<const uint8_t>(requester.data(), requester.size()));
      const int fd = bound_socket(SOCK_STREAM, tcp_port);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(peer.port);
      std::memcpy(&to.sin_addr, peer.ip.data(), 4);
      ok = fd >= 0 && connect_within(fd, to, 3000) && read_some(fd, 3000);
      if (fd >= 0) ::close(fd);
      ::close(rv);
      break;
    }
    case Mode::RelayChosen: {
      const std::string uuid = "bench-relay-" + std::to_string(udp_port);
      ok = send_relay_response(requester, uuid, ph->relay_server) && relay_join_and_read(uuid);
      break;
    }
    case Mode::SilentPunch: {
      // A symmetric NAT: the viewer's punch gets the short time-out, then it asks for the relay.
      const Bytes b = punch_sent(rendezvous::NatType::SYMMETRIC);
      if (::send(s, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) break;
      std::optional<rendezvous::RequestRelay> rr;
      const auto until = Clock::now() + std::chrono::seconds(8);
      while (!rr && Clock::now() < until) {
        auto m = recv_message(s, 8000);
        if (!m) break;
        if (m->union_case() == rendezvous::RendezvousMessage::UnionCase::kRequestRelay) rr = m->request_relay();
      }
      if (!rr) break;
      const Bytes addr(rr->socket_addr.data(), rr->socket_addr.data() + rr->socket_addr.size());
      ok = send_relay_response(addr, rr->uuid, rr->relay_server) && relay_join_and_read(rr->uuid);
      break;
    }
  }
  ::close(s);
  return ok;
}

// ---- the viewer's road, in site A ----

struct NoUi : client::session::SessionUiHandler {
  void show_msgbox(std::string_view, std::string_view, std::string_view) override {}
  void show_peer_info(const message::PeerInfo&) override {}
  void hide_waiting() override {}
  void show_connected(client::ConnType) override {}
  void show_display_switch(const message::SwitchDisplay&) override {}
  void show_chat_message(std::string_view) override {}
  void notify_switched_back(std::string_view) override {}
  void notify_first_frame() override {}
  nlohmann::json end_event() const override { return {}; }
  void emit(nlohmann::json) override {}
};

struct RoadOutcome {
  bool ok = false;
  std::string text;  // the record's transport, or the error
  Clock::time_point end;
};

// The whole road through the fixture, timed to the record in hand. With a
// meeting, the record is kept until the device has its end of the stream.
RoadOutcome road_connect(std::shared_ptr<StreamMeeting> meeting) {
  auto session = client::session::Session::create(std::make_shared<NoUi>(), kDeviceId,
                                                       client::ConnType::DefaultConn, std::nullopt, std::nullopt,
                                                       std::nullopt);
  session.config()->write([](client::SessionConfig& c) {
    c.other_server = client::OtherServer{.real_id = kDeviceId,
                                         .server = std::string(NatTopology::kWanServer) + ":" +
                                                   std::to_string(kRendezvousPort),
                                         .key = ""};
    return 0;
  });
  return run_coro<RoadOutcome>([session, meeting]() -> asio::awaitable<RoadOutcome> {
    auto rec = co_await client::Client::connect_any(kDeviceId, "", "", client::ConnType::DefaultConn, session);
    const auto end = Clock::now();
    if (!rec) co_return RoadOutcome{false, rec.error().message, end};
    if (meeting) co_await StreamMeeting::meet(meeting->viewer, meeting->device);
    co_return RoadOutcome{true, rec->transport, end};
  },
  // A road that failed its punch waits out the relay's time-outs; the run is lost
  // anyway, so it is cut short to keep the whole bench brief.
  std::chrono::milliseconds(5000) + (meeting ? StreamMeeting::kLimit : std::chrono::milliseconds(0)),
  RoadOutcome{false, "no connection within 5 s", Clock::now()});
}

bool raw_relay_initiator(const std::string& uuid, int relay_port = kRelayPort) {
  const int fd = raw_relay_join(uuid, relay_port);
  if (fd < 0) return false;
  const bool ok = tcp_round_trip(fd, Bytes{'x'}, 1, 3000);
  ::close(fd);
  return ok;
}

bool relay_peer(const std::string& uuid, int relay_port = kRelayPort) {
  const int fd = raw_relay_join(uuid, relay_port);
  if (fd < 0) return false;
  const bool ok = tcp_echo(fd, 8000);
  ::close(fd);
  return ok;
}

struct Stats {
  double median = 0, p90 = 0;
  int failed = 0;
};

Stats stats_of(std::vector<double> v, int failed) {
  Stats s;
  s.failed = failed;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p90 = v[std::min(v.size() - 1, (v.size() * 9) / 10)];
  return s;
}

// The fixture's rendezvous and relay server in the WAN namespace; it listens on
// loopback, so the WAN address is forwarded there.
struct Fixture {
  pid_t pid = -1;
  FILE* out = nullptr;

  bool start(const NatTopology& topo) {
    const std::string ns = topo.wan();
    const std::string rules = "/tmp/" + ns + "-fwd.nft";
    {
      FILE* f = std::fopen(rules.c_str(), "w");
      if (!f) return false;
      std::fprintf(f,
                   "table ip pt_fwd {\n chain pre {\n  type nat hook prerouting priority -100;\n"
                   "  ip daddr %s meta l4proto { tcp, udp } th dport %d-%d dnat to 127.0.0.1\n }\n}\n",
                   NatTopology::kWanServer, kRendezvousPort - 1, kRelayPort);
      std::fclose(f);
    }
    const bool fwd = NatTopology::run({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/sysctl", "-q", "-w",
                                       "net.ipv4.conf.all.route_localnet=1"}) &&
                     NatTopology::run({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/nft", "-f", rules});
    std::remove(rules.c_str());
    if (!fwd) return false;
    std::vector<std::string> args = NatTopology::in(ns);
    for (std::string a : {std::string(PT_PYTHON3), std::string(PT_FIXTURES) + "/rendezvous_server.py",
                          std::string("--protoc"), std::string(PT_PROTOC), std::string("--protos"),
                          std::string(PT_PROTOS), std::string("--base-port"), std::to_string(kRendezvousPort),
                          std::string("--kx"), std::string("none"), std::string("--relay-server"),
                          std::string(NatTopology::kWanServer) + ":" + std::to_string(kRelayPort)}) {
      args.push_back(a);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out = ::fdopen(fds[0], "r");
    if (rc != 0) return false;
    char line[512];
    if (!std::fgets(line, sizeof line, out) || std::string_view(line).substr(0, 5) != "ready") return false;
    // Its events: the answers' times are kept, the rest drained so it never blocks.
    reader = std::thread([this] {
      char buf[65536];
      while (std::fgets(buf, sizeof buf, out)) {
        auto e = nlohmann::json::parse(buf, nullptr, false);
        if (e.is_discarded() || e.value("ev", "") != "answered") continue;
        std::lock_guard lock(mu);
        answered.push_back(e.value("t", 0.0));
        arrived.notify_all();
      }
    });
    return true;
  }
  size_t answered_count() {
    std::lock_guard lock(mu);
    return answered.size();
  }
  // The time (seconds, monotonic clock) of the first answer after `mark`. The
  // event is written before the answer goes out, so it may trail the run's end.
  std::optional<double> answered_after(size_t mark) {
    std::unique_lock lock(mu);
    if (!arrived.wait_for(lock, std::chrono::seconds(1), [&] { return answered.size() > mark; })) return std::nullopt;
    return answered[mark];
  }
  std::condition_variable arrived;
  std::thread reader;
  std::mutex mu;
  std::vector<double> answered;
  ~Fixture() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    if (reader.joinable()) reader.join();
    if (out) std::fclose(out);
  }
};

// A private HOME for the configuration the road reads and writes.
struct TempHome {
  std::filesystem::path dir;
  TempHome() {
    char tmpl[] = "/tmp/pt-bench-connect-XXXXXX";
    if (::mkdtemp(tmpl)) {
      dir = tmpl;
      ::setenv("HOME", tmpl, 1);
    }
  }
  ~TempHome() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  bool ok() const { return !dir.empty(); }
};

struct Case {
  const char* name;
  const char* target;
  double allowed_over_reference;  // ms
};

void report(const Case& c, const Stats& road, const Stats& ref, double extra_allowance) {
  const double diff = road.median - ref.median;
  const bool holds = road.failed == 0 && ref.failed == 0 && diff <= c.allowed_over_reference + extra_allowance;
  std::printf("%-16s road median %8.1f ms p90 %8.1f ms | reference median %7.1f ms p90 %7.1f ms | "
              "difference %+8.1f ms | failed %d/%d | target %s: %s\n",
              c.name, road.median, road.p90, ref.median, ref.p90, diff, road.failed, ref.failed, c.target,
              holds ? "holds" : "MISSED");
}

// The connect road in-process beside the raw references; its own topology and fixture.
int road_bench(int runs) {
  using wyq_common::config::LocalConfig;
  NatTopology topo;
  if (!topo.ok()) {
    std::fprintf(stderr, "bench_connect: the NAT topology could not be built\n");
    return 1;
  }
  Fixture fixture;
  if (!fixture.start(topo)) {
    std::fprintf(stderr, "bench_connect: the rendezvous fixture did not start in the WAN namespace\n");
    return 1;
  }
  NsThread site_a(topo.site_a());
  NsThread site_b(topo.site_b());
  if (!site_a.ok() || !site_b.ok()) {
    std::fprintf(stderr, "bench_connect: cannot enter the site namespaces\n");
    return 1;
  }
  const char* ra = NatTopology::kRouterA;
  const char* rb = NatTopology::kRouterB;
  // Fresh ports and uuids each run: nothing of an earlier run takes part.
  int next_port = 41000;
  auto ports = [&] {
    next_port += 2;
    return std::pair{next_port, next_port + 1};
  };
  int uuid_no = 0;
  auto uuid = [&] { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++uuid_no); };

  std::printf("bench_connect: %d runs per case, sites behind port-preserving NAT routers\n", runs);

  // The road: from the moment the server sent its answer (its own event time, on
  // the same monotonic clock) to the connection record in site A's hands.
  auto measure_road = [&](Mode mode, const char* udp_punch, const char* expect) {
    (void)LocalConfig::set_option("enable-udp-punch", udp_punch);
    std::vector<double> times;
    int failed = 0;
    std::string last_error;
    for (int i = 0; i < runs; ++i) {
      const auto [udp_port, tcp_port] = ports();
      auto registered = std::make_shared<std::promise<bool>>();
      auto is_registered = registered->get_future();
      auto meeting = mode == Mode::Udp ? std::make_shared<StreamMeeting>() : nullptr;
      auto device = site_b.run([mode, udp_port, tcp_port, registered, meeting] {
        return device_run(mode, udp_port, tcp_port, *registered, meeting);
      });
      if (!is_registered.get()) {
        ++failed;
        last_error = "the device did not register";
        device.wait();
        continue;
      }
      const size_t mark = fixture.answered_count();
      auto own = site_a.run([meeting] { return road_connect(meeting); });
      auto [ok, transport, end] = own.get();
      const bool device_ok = device.get();
      if (std::getenv("PT_BENCH_TRACE")) {
        std::fprintf(stderr, "run %d: road %d %s, device %d\n", i, ok, transport.c_str(), device_ok);
      }
      const auto answered = fixture.answered_after(mark);
      if (ok && device_ok && transport == expect && answered) {
        times.push_back(std::chrono::duration<double, std::milli>(end.time_since_epoch()).count() -
                        *answered * 1000.0);
      } else {
        ++failed;
        last_error = ok ? "transport " + transport : transport;
      }
    }
    if (failed) std::printf("  (%s: %d failed, last: %s)\n", expect, failed, last_error.c_str());
    return stats_of(std::move(times), failed);
  };

  // A raw reference: both sides started together, site A's side timed.
  auto measure_raw = [&](auto peer_job, auto own_job) {
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
      auto peer = site_b.run(peer_job());
      auto own = site_a.run([job = own_job()] {
        const auto t0 = Clock::now();
        const bool ok = job();
        return std::pair{ok, ms_since(t0)};
      });
      auto [ok, ms] = own.get();
      const bool peer_ok = peer.get();
      if (ok && peer_ok) {
        times.push_back(ms);
      } else {
        ++failed;
      }
    }
    return stats_of(std::move(times), failed);
  };

  const Stats udp_road = measure_road(Mode::Udp, "Y", "UDP");
  const Stats udp_ref = measure_raw(
      [&] { return [p = ports(), ra] { return raw_udp_side(p.second, ra, p.first, false); }; },
      [&] { return [p = std::pair{next_port, next_port + 1}, rb] { return raw_udp_side(p.first, rb, p.second, true); }; });
  report({"UDP punch", "<= reference + 100 ms", 100}, udp_road, udp_ref, 0);

  const Stats tcp_road = measure_road(Mode::Tcp, "N", "TCP");
  const Stats tcp_ref = measure_raw(
      [&] { return [p = ports(), ra] { return raw_tcp_side(p.second, ra, p.first, false); }; },
      [&] { return [p = std::pair{next_port, next_port + 1}, rb] { return raw_tcp_side(p.first, rb, p.second, true); }; });
  report({"TCP punch", "<= reference + 100 ms", 100}, tcp_road, tcp_ref, 0);

  const Stats relay_road = measure_road(Mode::RelayChosen, "N", "Relay");
  const Stats relay_ref = measure_raw([&] { return [u = uuid()] { return relay_peer(u); }; },
                                      [&] { return [u = "00000000-0000-4000-8000-" + std::to_string(100000000000 + uuid_no)] {
                                        return raw_relay_initiator(u);
                                      }; });
  report({"relay", "<= reference + 100 ms", 100}, relay_road, relay_ref, 0);

  const Stats fail_road = measure_road(Mode::SilentPunch, "N", "Relay");
  report({"failure->relay", "<= 1000 ms + relay reference + 150 ms", 150}, fail_road, relay_ref, 1000);
  return 0;
}

// ---- end to end: the real programs ----
//
// From the start of a headless viewer process in site A to its first decoded
// tile, against the real server on an Xvfb in site B, registered at the
// rendezvous test server on the WAN. Beside it in the same run: the rendezvous
// request/answer round trip and the same path's raw reference from above.

constexpr const char* kE2ePassword = "Bench-Pass-4kd";

// Reads one frame of the length-prefixed codec within `ms`.
bool read_frame(int fd, int ms) {
  auto read_n = [&](uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (!wait_readable(fd, ms)) return false;
      const ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  uint8_t head[4] = {};
  if (!read_n(head, 1)) return false;
  const size_t extra = head[0] & 3;
  if (extra > 0 && !read_n(head + 1, extra)) return false;
  uint32_t v = 0;
  for (size_t i = 0; i <= extra; ++i) v |= uint32_t{head[i]} << (8 * i);
  std::vector<uint8_t> body(v >> 2);
  return body.empty() || read_n(body.data(), body.size());
}

// The viewer's rendezvous step done raw: connect, take the server's key offer,
// send a plain punch request (for an unknown ID, so that it is answered at
// once) and read the answer.
bool rendezvous_round_trip(int port) {
  const int fd = rendezvous_tcp(0, port);
  if (fd < 0) return false;
  rendezvous::RendezvousMessage m;
  m.mut_punch_hole_request().id = "000000000";
  const bool ok = read_frame(fd, 3000) && send_frame(fd, bytes_of(m)) && read_frame(fd, 3000);
  ::close(fd);
  return ok;
}

// Where a viewer's time went, in ms from its process start; -1 where unknown.
struct Stages {
  double logged = -1;     // its log's first line
  double request = -1;    // its punch request at the rendezvous server
  double answered = -1;   // the server's answer to it
  double connected = -1;  // "Connected to ... over ..." in its log
  double logged_in = -1;  // the "peer" event
  double tile = -1;       // the first decoded tile
};

// The steps of the session's start in both logs, in order; each is the first
// line holding its text, from the viewer's log or the server's.
struct Step {
  const char* name;
  bool server;
  const char* text;
};
constexpr Step kSteps[] = {
    {"connected", false, "Connected to "},
    {"accept", true, "Connection opened from"},
    {"challenge sent", true, "Login challenge sent"},
    {"login sent", false, "Login request sent"},
    {"login checked", true, "Login accepted"},
    {"response sent", true, "Login response sent"},
    {"response", false, "handle_peer_info"},
    {"video service", true, "new video service"},
    {"capturer ready", true, "new encoder:"},
    {"encoder ready", true, "initial quality"},
    {"frame queued", true, "First frame of"},
    {"frame received", false, "First video frame received"},
    {"decoder ready", false, "decoder success"},
};
constexpr size_t kStepCount = std::size(kSteps);

struct E2eRun {
  bool ok = false;
  std::array<double, kStepCount> steps{};  // ms from the process start; -1 where unseen
  std::string path;  // "UDP", "TCP", "Relay" or "" when none was logged
  std::string why;
  Stages at;
  double ended = -1;  // ms from "close" to the process's end
};

// Local time of a log line "[YYYY-MM-DD HH:MM:SS.ffffff +HH:MM] ..." on the system clock.
std::optional<std::chrono::system_clock::time_point> log_line_time(std::string_view line) {
  std::tm tm{};
  int micros = 0, oh = 0, om = 0;
  char sign = '+';
  const std::string l(line.substr(0, 40));
  if (std::sscanf(l.c_str(), "[%d-%d-%d %d:%d:%d.%d %c%d:%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros, &sign, &oh, &om) != 10) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const int64_t offset = (sign == '-' ? -1 : 1) * (int64_t{oh} * 3600 + int64_t{om} * 60);
  const int64_t secs = static_cast<int64_t>(::timegm(&tm)) - offset;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs) + std::chrono::microseconds(micros));
}

// Where a run began: on both clocks, and how far the rendezvous server's events and the server's log had got.
struct RunMarks {
  std::chrono::system_clock::time_point sys0;
  Clock::time_point t0;
  size_t mark = 0;
  size_t server_mark = 0;
};

void read_run_logs(E2eRun& run, const test::Viewer& viewer, test::NatSite& site, const RunMarks& marks);

E2eRun viewer_run(test::NatSite& site, const std::string& target, const test::Viewer::Setup& setup) {
  using Json = nlohmann::json;
  E2eRun run;
  const size_t mark = site.rv().events().size();
  const size_t server_mark = site.box().log_text().size();
  const auto sys0 = std::chrono::system_clock::now();
  const auto t0 = Clock::now();
  auto v = std::make_unique<test::Viewer>(target, kE2ePassword, setup);
  Json last;
  const Json hit = v->wait_for(
      [&](const Json& e) {
        const std::string ev = e.value("ev", "");
        if (ev == "peer" && run.at.logged_in < 0) run.at.logged_in = ms_since(t0);
        if (ev == "tile") {
          run.at.tile = ms_since(t0);
          return true;
        }
        last = e;
        return ev == "msgbox" && e.value("type", "") == "error";
      },
      std::chrono::seconds(30));
  run.ok = !hit.is_null() && hit.value("ev", "") == "tile";
  if (!run.ok) run.why = hit.is_null() ? "no tile in 30 s (last event " + last.dump() + ")" : hit.dump();
  v->send({{"cmd", "close"}});
  const auto closed = Clock::now();
  const int status = v->wait(std::chrono::seconds(10));
  if (status == 0) run.ended = ms_since(closed);
  if (std::getenv("PT_BENCH_TRACE")) std::fprintf(stderr, "viewer ended %d, %.0f ms after close\n", status, ms_since(closed));
  read_run_logs(run, *v, site, {sys0, t0, mark, server_mark});
  return run;
}

// The logs of a viewer's run and of the server, and the rendezvous server's events.
void read_run_logs(E2eRun& run, const test::Viewer& viewer, test::NatSite& site, const RunMarks& marks) {
  const auto sys0 = marks.sys0;
  const auto t0 = marks.t0;
  const size_t mark = marks.mark;
  const size_t server_mark = marks.server_mark;
  const test::Viewer* v = &viewer;
  for (const char* p : {"UDP", "TCP", "Relay"}) {
    if (test::NatSite::logged_path(*v, p)) run.path = p;
  }
  // The log's times are wall-clock ones; the server's are on this monotonic clock.
  const std::string log = v->log_text();
  if (std::getenv("PT_BENCH_TRACE")) std::fprintf(stderr, "viewer log (%s):\n%s\n", run.path.c_str(), log.c_str());
  auto wall_ms = [&](std::string_view line) {
    const auto t = log_line_time(line);
    return t ? std::chrono::duration<double, std::milli>(*t - sys0).count() : -1.0;
  };
  run.at.logged = wall_ms(log);
  const std::string server_log = site.box().log_text();
  const std::string_view server_part = std::string_view(server_log).substr(std::min(server_mark, server_log.size()));
  for (size_t i = 0; i < kStepCount; ++i) {
    const std::string_view text = kSteps[i].server ? server_part : std::string_view(log);
    run.steps[i] = -1;
    if (const auto at = text.find(kSteps[i].text); at != std::string_view::npos) {
      const auto bol = text.rfind('\n', at);
      run.steps[i] = wall_ms(text.substr(bol == std::string_view::npos ? 0 : bol + 1));
    }
  }
  const std::string connected = "Connected to " + std::string(test::NatSite::kDeviceId) + " over ";
  if (const auto at = log.find(connected); at != std::string::npos) {
    const auto bol = log.rfind('\n', at);
    run.at.connected = wall_ms(std::string_view(log).substr(bol == std::string::npos ? 0 : bol + 1));
  }
  const double t0_ms = std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count();
  const auto events = site.rv().events();
  for (size_t i = mark; i < events.size(); ++i) {
    const auto& e = events[i];
    const double at = e.value("t", 0.0) * 1000.0 - t0_ms;
    const std::string ev = e.value("ev", "");
    if (run.at.request < 0 && (ev == "tcp" || ev == "udp") && e.value("msg", "") == "punch_hole_request") {
      run.at.request = at;
    }
    if (run.at.answered < 0 && ev == "answered") run.at.answered = at;
  }
}

double median_of(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The steps the window reports, by their place in kSteps.
constexpr size_t kConnected = 0, kLoginChecked = 4, kResponse = 6, kFrameQueued = 10, kFrameReceived = 11;
static_assert(std::string_view(kSteps[kFrameReceived].name) == "frame received");

// Medians over the counted runs of one step, or of one stage.
double median_step(const std::vector<E2eRun>& runs, size_t k) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.steps[k]);
  return median_of(std::move(v));
}
double median_stage(const std::vector<E2eRun>& runs, double Stages::*m) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.at.*m);
  return median_of(std::move(v));
}

struct Quantiles {
  double median = 0, p99 = 0;
};
Quantiles quantiles_of(std::vector<double> v) {
  Quantiles q;
  if (v.empty()) return q;
  std::sort(v.begin(), v.end());
  q.median = v[v.size() / 2];
  q.p99 = v[std::min(v.size() - 1, (v.size() * 99) / 100)];
  return q;
}

// ---- the viewer window: what a person sees ----
//
// The remote screen shows one solid colour; the viewer window runs on a private
// Xvfb of this side, and its picture is there when the middle of that screen
// turns that colour, read from the X server's own pixels. In the same window
// run: keys and clicks through the window to the events on the remote X server,
// and the remote colour changed to the same change on the local pixels.

constexpr unsigned long kRemoteColour = 0xE040C0;
constexpr unsigned long kRemoteOther = 0x30C060;
constexpr int kLocalWidth = 1280;
constexpr int kLocalHeight = 800;
// A codec's colour is near, never exact.
constexpr int kColourSlack = 40;
// Per window run: the input rounds and the colour changes.
constexpr int kInputRounds = 10;
constexpr int kColourRounds = 10;
// The server's rate controller caps a connection at 15 frames a second in its first
// second and doubles the rate at its second delay answer, a second after the
// first: from this long after the first picture (which follows the connect) the
// session runs at its steady rate.
constexpr auto kStartupRamp = std::chrono::milliseconds(2500);

bool near_colour(unsigned long px, unsigned long want) {
  for (int shift : {0, 8, 16}) {
    const int a = int((px >> shift) & 0xFF), b = int((want >> shift) & 0xFF);
    if (std::abs(a - b) > kColourSlack) return false;
  }
  return true;
}

// One X connection of this process, its own (the viewer and the server hold others).
class XScreenProbe {
 public:
  explicit XScreenProbe(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_) root_ = DefaultRootWindow(dpy_);
    // A window that goes between the tree's answer and the next question is no
    // error here: Xlib's own handler would end the bench.
    XSetErrorHandler(+[](Display*, XErrorEvent* e) -> int {
      if (e->error_code == BadWindow || e->error_code == BadDrawable || e->error_code == BadMatch) return 0;
      char text[256] = {};
      XGetErrorText(e->display, e->error_code, text, sizeof text);
      std::fprintf(stderr, "bench_connect: X error %s (request %d)\n", text, e->request_code);
      std::exit(1);
    });
  }
  ~XScreenProbe() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XScreenProbe(const XScreenProbe&) = delete;
  XScreenProbe& operator=(const XScreenProbe&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  Display* dpy() const { return dpy_; }

  // The window's toolbar drawn: its band at the top of the window (icon and title
  // on the left) is no longer one colour.
  bool toolbar_drawn() {
    const auto at = window_origin();
    if (!at) return false;
    XImage* im = XGetImage(dpy_, root_, at->first + 8, at->second + 8, 240, 28, AllPlanes, ZPixmap);
    if (!im) return false;
    const unsigned long first = XGetPixel(im, 0, 0);
    bool drawn = false;
    for (int y = 0; y < 28 && !drawn; ++y)
      for (int x = 0; x < 240 && !drawn; ++x) drawn = !near_colour(XGetPixel(im, x, y), first);
    XDestroyImage(im);
    return drawn;
  }
  // Where the viewer's window is on the screen, when one is mapped.
  std::optional<std::pair<int, int>> window_origin() {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, root_, &r, &parent, &children, &n)) return std::nullopt;
    std::optional<std::pair<int, int>> at;
    for (unsigned i = 0; i < n && !at; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable && a.width >= 640 &&
          a.override_redirect == False)
        at = std::pair{a.x, a.y};
    }
    if (children) XFree(children);
    return at;
  }
  // The screen's middle, 5x5 pixels, all near `colour`.
  bool middle_is(unsigned long colour) {
    XImage* im = XGetImage(dpy_, root_, kLocalWidth / 2 - 2, kLocalHeight / 2 - 2, 5, 5, AllPlanes, ZPixmap);
    if (!im) return false;
    bool all = true;
    for (int y = 0; y < 5 && all; ++y)
      for (int x = 0; x < 5 && all; ++x) all = near_colour(XGetPixel(im, x, y), colour);
    XDestroyImage(im);
    return all;
  }
  // A top-level window of the viewer's size is mapped.
  bool window_mapped() {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, root_, &r, &parent, &children, &n)) return false;
    bool found = false;
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a{};
      found = XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable && a.width >= 640 &&
              a.override_redirect == False;
    }
    if (children) XFree(children);
    return found;
  }
  // Asks the viewer's window to close, as a window manager does for a person's click
  // on its close button (there is none here). False when no such window is mapped.
  bool close_window() {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, root_, &r, &parent, &children, &n)) return false;
    const Atom protocols = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    const Atom remove = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    bool sent = false;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy_, children[i], &a) || a.map_state != IsViewable || a.width < 640 ||
          a.override_redirect != False)
        continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = children[i];
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = long(remove);
      e.xclient.data.l[1] = CurrentTime;
      sent = XSendEvent(dpy_, children[i], False, NoEventMask, &e) != 0 || sent;
    }
    if (children) XFree(children);
    XSync(dpy_, False);
    return sent;
  }
  // The key and button events that reach the root window (nothing else is there).
  void listen_input() {
    XSelectInput(dpy_, root_, KeyPressMask | ButtonPressMask);
    XSync(dpy_, False);
  }
  // The whole screen's background, as a remote desktop's change.
  void fill(unsigned long colour) {
    XSetWindowBackground(dpy_, root_, colour);
    XClearWindow(dpy_, root_);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  Window root_ = 0;
};

// The controlled side opens relay connections in a burst of RELAY_CONNECT_BURST,
// then one per RELAY_CONNECT_INTERVAL: back-to-back headless runs (one every
// 150 ms) would time that admission limit, whose refusal the viewer answers by
// asking again 3 s later. A person's connects come seconds apart; the runs keep
// within the limit.
class RelayPace {
 public:
  // The same bucket as the controlled side's, with a fifth of a start to spare
  // for the request's way there.
  void wait() {
    using rendezvous_mediator::RELAY_CONNECT_BURST;
    using rendezvous_mediator::RELAY_CONNECT_INTERVAL;
    constexpr double kSpare = 0.2;
    refill(RELAY_CONNECT_BURST, RELAY_CONNECT_INTERVAL);
    if (tokens_ < 1 + kSpare) {
      std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>((1 + kSpare - tokens_) * RELAY_CONNECT_INTERVAL));
      refill(RELAY_CONNECT_BURST, RELAY_CONNECT_INTERVAL);
    }
    tokens_ -= 1;
  }

 private:
  void refill(double burst, std::chrono::milliseconds interval) {
    const auto now = Clock::now();
    if (at_) tokens_ = std::min(burst, tokens_ + std::chrono::duration<double>(now - *at_) / interval);
    at_ = now;
  }
  double tokens_ = rendezvous_mediator::RELAY_CONNECT_BURST;
  std::optional<Clock::time_point> at_;
};

// A WebKit web process below `pid` (the viewer: nsenter, unshare and sh exec it).
bool has_web_process(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("WebKitWebProces")) return true;
    }
  }
  return false;
}

// The window process's own start, in its log, after its first line.
constexpr const char* kWindowSteps[] = {
    "Viewer window framework started",  // GTK and WebKit loaded and started
    "Viewer window created",            // its web view made and the page asked for
    "Viewer page attached",             // the page's start reached the early session
};
constexpr size_t kWindowStepCount = std::size(kWindowSteps);

// ms after `sys0` of the first log line holding `text`; -1 when none does.
double logged_at(std::string_view log, const char* text, std::chrono::system_clock::time_point sys0) {
  const auto at = log.find(text);
  if (at == std::string_view::npos) return -1;
  const auto bol = log.rfind('\n', at);
  const auto t = log_line_time(log.substr(bol == std::string_view::npos ? 0 : bol + 1));
  return t ? std::chrono::duration<double, std::milli>(*t - sys0).count() : -1.0;
}

struct WindowRun {
  E2eRun e2e;
  double mapped = -1, web_process = -1, picture = -1;  // ms from the process start
  double whole = -1;  // ms from the process start to the window whole, its toolbar drawn too
  std::array<double, kWindowStepCount> window_steps{};
  std::vector<double> key_ms, click_ms;
  // Glass to glass in the session's start-up, while the server's rate controller
  // holds it at 15 frames a second, and at its steady 30 after that.
  std::vector<double> glass_start_ms, glass_ms;
};

// Polls the local display for 15 s at most until the remote colour fills its
// middle; notes when the window mapped, when `viewer` had its web process and
// when the picture came, in ms from `t0`.
void wait_for_picture(XScreenProbe& local, Clock::time_point t0, std::optional<pid_t> viewer, WindowRun& w) {
  const auto deadline = t0 + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    if (w.mapped < 0 && local.window_mapped()) w.mapped = ms_since(t0);
    if (viewer && w.web_process < 0 && has_web_process(*viewer)) w.web_process = ms_since(t0);
    if (local.middle_is(kRemoteColour)) {
      w.picture = ms_since(t0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  w.e2e.ok = w.picture >= 0;
}

// Presses on the local display, timed to the matching event on the remote one.
// `remote` has selected the key and button events of its root window.
double input_round(XScreenProbe& local, XScreenProbe& remote, bool key) {
  Display* l = local.dpy();
  Display* r = remote.dpy();
  const unsigned keycode = XKeysymToKeycode(l, XK_a);
  while (XPending(r)) {
    XEvent e;
    XNextEvent(r, &e);
  }
  const auto t0 = Clock::now();
  if (key) {
    XTestFakeKeyEvent(l, keycode, True, CurrentTime);
  } else {
    XTestFakeButtonEvent(l, 1, True, CurrentTime);
  }
  XFlush(l);
  double ms = -1;
  const auto deadline = t0 + std::chrono::seconds(2);
  while (ms < 0 && Clock::now() < deadline) {
    if (!XPending(r)) {
      pollfd p{ConnectionNumber(r), POLLIN, 0};
      ::poll(&p, 1, 5);
      continue;
    }
    XEvent e;
    XNextEvent(r, &e);
    if ((key && e.type == KeyPress && e.xkey.keycode == keycode) ||
        (!key && e.type == ButtonPress && e.xbutton.button == 1))
      ms = ms_since(t0);
  }
  if (key) {
    XTestFakeKeyEvent(l, keycode, False, CurrentTime);
  } else {
    XTestFakeButtonEvent(l, 1, False, CurrentTime);
  }
  XFlush(l);
  // The release through as well, before the next press.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  return ms;
}

// The remote colour changed to the same colour on the local pixels, in ms.
double glass_round(XScreenProbe& local, XScreenProbe& remote, unsigned long colour) {
  const auto t0 = Clock::now();
  remote.fill(colour);
  const auto deadline = t0 + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    if (local.middle_is(colour)) return ms_since(t0);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return -1;
}

// Ends a window viewer as a person does, by closing its window: the viewer then tells
// the server, which lets the connection go at once. A killed viewer's connection stays
// until the server's 30 s of peer silence, and meanwhile its overdue frames hold the
// server's frame rate down for the next run. SIGTERM only when the window does not
// close. Returns the ms to the viewer's end, or -1.
double close_viewer(XScreenProbe& local, test::Viewer& v) {
  const auto closed = Clock::now();
  if (local.close_window() && v.wait(std::chrono::seconds(5)) >= 0) return ms_since(closed);
  ::kill(v.pid(), SIGTERM);
  return v.wait(std::chrono::seconds(10)) >= 0 ? ms_since(closed) : -1;
}

// The program's output goes nowhere: the bench's own stays readable. -1 when it did not start.
pid_t spawn_quiet(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// A desktop's session bus, which a person's viewer window finds there: without one,
// GLib starts dbus-launch for each bus the window asks for. Its socket and the
// accessibility bus it starts live under /run, which the viewers' private /tmp
// does not hide. PT_BENCH_NO_SESSION_BUS=1 runs the windows without it.
class SessionBus {
 public:
  SessionBus() {
    if (std::getenv("PT_BENCH_NO_SESSION_BUS") || ::access(kDaemon, X_OK) != 0) return;
    char tmpl[] = "/run/pt-bench-bus-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string socket = (dir_ / "bus").string();
    std::vector<std::string> args = {kDaemon, "--session", "--nofork", "--address=unix:path=" + socket};
    std::vector<std::string> env = test::base_env();
    env.push_back("XDG_RUNTIME_DIR=" + dir_.string());
    pid_ = spawn_quiet(args, env);
    if (pid_ < 0) return;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!std::filesystem::exists(socket) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!std::filesystem::exists(socket)) return;
    address_ = "unix:path=" + socket;
    // A desktop's accessibility bus runs before any window: otherwise the first
    // window's web view waits for it to start, and that run alone sets the p99.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    const pid_t ask = spawn_quiet({kSend, "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName",
                                   "string:org.a11y.Bus", "uint32:0"},
                                  env);
    int st = 0;
    if (ask > 0) ::waitpid(ask, &st, 0);
  }
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    // What the bus started (the accessibility bus) leaves with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // Empty when there is none.
  const std::string& address() const { return address_; }

 private:
  static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
  static constexpr const char* kSend = "/usr/bin/dbus-send";

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// The bus of the window site that runs now; empty: none.
std::string& window_bus_address() {
  static std::string address;
  return address;
}

void window_env(test::Viewer::Setup& setup, const std::string& local_display) {
  setup.window = true;
  for (const char* e : bench_window::kEnv) setup.env.emplace_back(e);
  setup.env.push_back("DISPLAY=" + local_display);
  if (!window_bus_address().empty()) setup.env.push_back("DBUS_SESSION_BUS_ADDRESS=" + window_bus_address());
}

// The framework's own floor: a window of the same webview framework, in the
// viewer's environment and through the same mount namespace step, whose page is
// one colour (this program as "--child bare-window"). Process start to that colour
// on the X display, in ms; -1 when it did not come in 15 s.
double bare_window_run(XScreenProbe& local, const std::string& local_display) {
  char tmpl[] = "/tmp/pt-bare-XXXXXX";
  if (!::mkdtemp(tmpl)) return -1;
  const std::filesystem::path home = tmpl;
  std::vector<std::string> env = test::base_env();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("HOME="); });
  env.push_back("HOME=" + home.string());
  for (const char* e : bench_window::kEnv) env.emplace_back(e);
  env.push_back("DISPLAY=" + local_display);
  if (!window_bus_address().empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + window_bus_address());
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const auto t0 = Clock::now();
  const pid_t pid = spawn_quiet({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                 "exec \"$0\" \"$@\"", exe, "--child", "bare-window"},
                                env);
  double ms = -1;
  if (pid > 0) {
    const auto deadline = t0 + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      if (local.middle_is(kRemoteColour)) {
        ms = ms_since(t0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Gone from the display before a viewer's run looks for a window and the same colour there.
    const auto gone = Clock::now() + std::chrono::seconds(5);
    while ((local.window_mapped() || local.middle_is(kRemoteColour)) && Clock::now() < gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::filesystem::remove_all(home, ec);
  return ms;
}

int bare_window_child() {
  webview::AppOptions options;
  options.identifier = "it.pellamtarnovel.bench";
  options.assets = bench_colour_assets::embedded();
  auto app = webview::gtk::create_app(std::move(options));
  if (!app) {
    std::fprintf(stderr, "bench_connect bare window: %s\n", app.error().what().c_str());
    return 1;
  }
  webview::WindowOptions window;
  window.label = "main";
  window.url = "index.html";
  window.title = "bare";
  window.width = kLocalWidth;
  window.height = kLocalHeight;
  if (auto w = (*app)->create_window(window); !w) {
    std::fprintf(stderr, "bench_connect bare window: %s\n", w.error().what().c_str());
    return 1;
  }
  return (*app)->run();
}

WindowRun window_run(test::NatSite& site, const std::string& target, test::Viewer::Setup setup, XScreenProbe& local,
                     XScreenProbe& remote, const std::string& local_display) {
  WindowRun run;
  remote.fill(kRemoteColour);
  window_env(setup, local_display);
  const RunMarks marks{std::chrono::system_clock::now(), Clock::now(), site.rv().events().size(),
                       site.box().log_text().size()};
  auto v = std::make_unique<test::Viewer>(target, kE2ePassword, setup);
  wait_for_picture(local, marks.t0, v->pid(), run);
  if (!run.e2e.ok) run.e2e.why = "no remote picture on the window in 15 s";
  if (run.e2e.ok) {
    // The picture can come before the rest of the window: a person's first key or
    // click meets the whole window, so the rounds wait for its toolbar too.
    const auto whole_by = Clock::now() + std::chrono::seconds(2);
    bool whole = false;
    while (!(whole = local.toolbar_drawn()) && Clock::now() < whole_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (whole) run.whole = ms_since(marks.t0);
    // The pointer over the picture: the keys go where it is (no window manager).
    XTestFakeMotionEvent(local.dpy(), -1, kLocalWidth / 2, kLocalHeight / 2, CurrentTime);
    XSync(local.dpy(), False);
    // PT_BENCH_INPUT_AFTER_MS: the rounds later than the first picture, to tell the
    // session's start from the steady state in the tail.
    if (const char* w = std::getenv("PT_BENCH_INPUT_AFTER_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(w)));
    for (int i = 0; i < kInputRounds; ++i) {
      const double k = input_round(local, remote, true);
      if (k >= 0) run.key_ms.push_back(k);
      const double c = input_round(local, remote, false);
      if (c >= 0) run.click_ms.push_back(c);
      // Each round on its own: a slow one shows when, after the first picture, it came.
      if (std::getenv("PT_BENCH_TRACE")) std::fprintf(stderr, "input round %d: key %.1f click %.1f ms\n", i, k, c);
    }
    const auto colour_rounds = [&](std::vector<double>& out, const char* when) {
      for (int i = 0; i < kColourRounds; ++i) {
        const double g = glass_round(local, remote, i % 2 == 0 ? kRemoteOther : kRemoteColour);
        if (g >= 0) out.push_back(g);
        if (std::getenv("PT_BENCH_TRACE")) std::fprintf(stderr, "glass round %d (%s): %.1f ms\n", i, when, g);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    };
    colour_rounds(run.glass_start_ms, "start-up");
    std::this_thread::sleep_until(marks.t0 + std::chrono::microseconds(static_cast<long long>(run.picture * 1000)) +
                                  kStartupRamp);
    colour_rounds(run.glass_ms, "steady");
  }
  if (const double ended = close_viewer(local, *v); ended >= 0) run.e2e.ended = ended;
  read_run_logs(run.e2e, *v, site, marks);
  run.e2e.at.tile = run.picture;
  const std::string log = v->log_text();
  for (size_t k = 0; k < kWindowStepCount; ++k) run.window_steps[k] = logged_at(log, kWindowSteps[k], marks.sys0);
  if (std::getenv("PT_BENCH_TRACE")) {
    const std::string server_log = site.box().log_text().substr(std::min(marks.server_mark, site.box().log_text().size()));
    const auto enc = server_log.rfind("new encoder: ");
    std::fprintf(stderr, "GLASS run %s: first picture %.1f ms, glass median %.1f (%zu) | %s\n", run.e2e.path.c_str(),
                 run.picture, median_of(run.glass_ms), run.glass_ms.size(),
                 enc == std::string::npos ? "no encoder" : server_log.substr(enc, 60).c_str());
  }
  return run;
}

const char* window_verdict(bool met) { return met ? "met" : "MISSED"; }

// Against one frame interval at the session's rate + the link's measured round
// trip (negative: not measured) + 20 ms.
void report_window_glass(const char* when, int fps, const std::vector<double>& glass, double rtt_ms) {
  const Quantiles gq = quantiles_of(glass);
  const double goal = 1000.0 / fps + std::max(rtt_ms, 0.0) + 20;
  std::printf(
      "  glass to glass through the window %s (remote colour to local pixels): median %.1f p99 %.1f ms (%zu) | "
      "goal p99 <= %.1f ms (frame interval at %d a second + round trip %.1f + 20 ms): %s\n",
      when, gq.median, gq.p99, glass.size(), goal, fps, rtt_ms,
      window_verdict(!glass.empty() && rtt_ms >= 0 && gq.p99 <= goal));
}

struct GlassRounds {
  std::vector<double> start, steady;
  void add(const WindowRun& r) {
    start.insert(start.end(), r.glass_start_ms.begin(), r.glass_start_ms.end());
    steady.insert(steady.end(), r.glass_ms.begin(), r.glass_ms.end());
  }
  void report(double rtt_ms) const {
    report_window_glass("in the session's start-up", 15, start, rtt_ms);
    report_window_glass("after it", 30, steady, rtt_ms);
  }
};

// The window's runs on one road beside the headless viewer's first tile on it.
Quantiles report_window_runs(const char* name, const char* expect, const Quantiles& headless, int runs, double rtt_ms,
                             const std::function<double()>& bare, const std::function<WindowRun()>& one) {
  std::vector<double> picture, mapped, web, key, click, bare_ms, whole;
  GlassRounds glass;
  std::array<std::vector<double>, kWindowStepCount> window_steps;
  std::vector<E2eRun> counted;
  int failed = 0, other = 0;
  std::string last_why;
  for (int i = 0; i < runs; ++i) {
    // Beside each run, in the same seconds' load.
    if (const double b = bare(); b >= 0) bare_ms.push_back(b);
    WindowRun r = one();
    if (!r.e2e.ok) {
      ++failed;
      last_why = r.e2e.why;
      // A window that shows no picture shows none the next time either: the
      // benchmark stage's time is not spent waiting for it.
      break;
    }
    if (r.e2e.path != expect) {
      ++other;
      continue;
    }
    picture.push_back(r.picture);
    if (r.whole >= 0) whole.push_back(r.whole - r.picture);
    mapped.push_back(r.mapped);
    web.push_back(r.web_process);
    for (size_t k = 0; k < kWindowStepCount; ++k) window_steps[k].push_back(r.window_steps[k]);
    key.insert(key.end(), r.key_ms.begin(), r.key_ms.end());
    click.insert(click.end(), r.click_ms.begin(), r.click_ms.end());
    glass.add(r);
    counted.push_back(std::move(r.e2e));
  }
  const Quantiles q = quantiles_of(picture);
  const bool met = !picture.empty() && q.median <= 400 && q.p99 <= 400;
  std::printf(
      "%-10s window: first picture on the X display median %7.1f p99 %7.1f ms | headless first tile median "
      "%6.1f p99 %6.1f ms | ratio %.2f | counted %zu/%d, failed %d, other road %d | goal median and p99 <= "
      "400 ms: %s\n",
      name, q.median, q.p99, headless.median, headless.p99, headless.median > 0 ? q.median / headless.median : 0,
      picture.size(), runs, failed, other, window_verdict(met));
  if (failed) std::printf("  last failure: %s\n", last_why.c_str());
  const Quantiles bq = quantiles_of(bare_ms);
  std::printf(
      "  reference: a bare window of the same framework (a page of one colour), process start to the colour on "
      "the X display median %.1f p99 %.1f ms (%zu) | the viewer window's excess over it: median %.1f p99 %.1f ms\n",
      bq.median, bq.p99, bare_ms.size(), bare_ms.empty() ? 0 : q.median - bq.median, bare_ms.empty() ? 0 : q.p99 - bq.p99);
  if (!picture.empty()) {
    std::printf("  first picture spread: min %.1f max %.1f ms\n", *std::min_element(picture.begin(), picture.end()),
                *std::max_element(picture.begin(), picture.end()));
  }
  auto step = [&](size_t k) { return median_step(counted, k); };
  auto stage = [&](double Stages::*m) { return median_stage(counted, m); };
  std::printf(
      "  window steps, medians in ms from the process start: log %.1f -> window mapped %.1f -> web process "
      "%.1f -> punch request %.1f -> answer %.1f -> connected %.1f -> server login checked %.1f -> response "
      "%.1f -> server frame queued %.1f -> frame received %.1f -> picture on the X display %.1f\n",
      stage(&Stages::logged), median_of(mapped), median_of(web), stage(&Stages::request), stage(&Stages::answered),
      step(kConnected), step(kLoginChecked), step(kResponse), step(kFrameQueued), step(kFrameReceived), q.median);
  // The page's road, which the picture waits for: the session is there long before.
  std::printf(
      "  the page's road, medians in ms from the process start: log %.1f -> GTK and WebKit started %.1f -> web "
      "view made %.1f -> web process %.1f -> window mapped %.1f -> page attached to the session %.1f -> picture "
      "on the X display %.1f\n",
      stage(&Stages::logged), median_of(window_steps[0]), median_of(window_steps[1]), median_of(web), median_of(mapped),
      median_of(window_steps[2]), q.median);
  const Quantiles wq = quantiles_of(whole);
  std::printf("  the whole window (its toolbar drawn too) after the picture: median %.1f p99 %.1f ms (%zu); the input "
              "rounds start then\n",
              wq.median, wq.p99, whole.size());
  const Quantiles kq = quantiles_of(key), cq = quantiles_of(click);
  std::printf(
      "  input through the window to the remote X event: key median %.1f p99 %.1f ms (%zu), click median "
      "%.1f p99 %.1f ms (%zu) | goal p99 <= 10 ms: %s\n",
      kq.median, kq.p99, key.size(), cq.median, cq.p99, click.size(),
      window_verdict(!key.empty() && !click.empty() && kq.p99 <= 10 && cq.p99 <= 10));
  glass.report(rtt_ms);
  return q;
}

// CPU ticks of `pid` and every process below it (the spare's web and network processes).
long tree_ticks(pid_t pid) {
  long ticks = 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (const auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // After the name: state (3) ... utime (14), stime (15).
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) ticks += std::atol(field.c_str());
    }
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) ticks += tree_ticks(child);
  }
  return ticks;
}

// The spare's order: from it (the "Connetti" moment) the same picture on the X display.
struct SpareRun {
  WindowRun window;
  double ready = -1;                   // ms from the spare's start to its "ready"
  long idle_ticks = -1;                // CPU ticks of the spare and its children while it waits
  double idle_s = 0;                   // over this many seconds
  bool hidden = false;                 // no window mapped before the order
  double ordered = -1, attached = -1;  // its log: the order read, the session bound to the waiting page
};

SpareRun spare_run(test::NatSite& site, const std::string& target, test::Viewer::Setup setup, XScreenProbe& local,
                   XScreenProbe& remote, const std::string& local_display, std::chrono::milliseconds idle) {
  SpareRun run;
  remote.fill(kRemoteColour);
  window_env(setup, local_display);
  setup.spare = true;
  const auto started = Clock::now();
  auto v = std::make_unique<test::Viewer>(target, kE2ePassword, setup);
  const auto said =
      v->wait_for([](const nlohmann::json& e) { return e.value("not_json", "") == "ready"; }, std::chrono::seconds(15));
  if (said.is_null()) {
    run.window.e2e.why = "the spare did not say ready in 15 s";
    ::kill(v->pid(), SIGTERM);
    (void)v->wait(std::chrono::seconds(10));
    return run;
  }
  run.ready = ms_since(started);
  if (idle.count() > 0) {
    // Its page waiting, then the idle share. The spare says ready once the page's
    // first script runs; the rest of its start (React, the viewer's page, WebKit's
    // first rounds) costs about 13 ms of CPU up to 1.5 s after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const long before = tree_ticks(v->pid());
    const auto t = Clock::now();
    std::this_thread::sleep_for(idle);
    run.idle_ticks = tree_ticks(v->pid()) - before;
    run.idle_s = ms_since(t) / 1000.0;
  }
  run.hidden = !local.window_mapped();
  const RunMarks marks{std::chrono::system_clock::now(), Clock::now(), site.rv().events().size(),
                       site.box().log_text().size()};
  v->order(target, kE2ePassword);
  WindowRun& w = run.window;
  // Its web process runs already.
  wait_for_picture(local, marks.t0, std::nullopt, w);
  if (!w.e2e.ok) w.e2e.why = "no remote picture on the ordered spare's window in 15 s";
  if (const double ended = close_viewer(local, *v); ended >= 0) w.e2e.ended = ended;
  read_run_logs(w.e2e, *v, site, marks);
  w.e2e.at.tile = w.picture;
  const std::string log = v->log_text();
  run.ordered = logged_at(log, "Viewer spare ordered", marks.sys0);
  run.attached = logged_at(log, "Viewer page attached to the ordered session", marks.sys0);
  return run;
}

// The spare's runs on one road: the order to the picture, beside the cold process's
// start to it and the headless viewer's first tile, all of this run.
void report_spare_runs(const char* name, const char* expect, const Quantiles& headless, const Quantiles& cold, int runs,
                       const std::function<SpareRun()>& one) {
  std::vector<double> picture, mapped, ready, ordered, attached;
  // One tick is 10 ms: the share is of all the runs' idle seconds together.
  long idle_ticks = 0, idle_max = 0;
  double idle_s = 0;
  std::vector<E2eRun> counted;
  int failed = 0, other = 0, shown_early = 0;
  std::string last_why;
  for (int i = 0; i < runs; ++i) {
    SpareRun r = one();
    if (!r.window.e2e.ok) {
      ++failed;
      last_why = r.window.e2e.why;
      break;
    }
    if (!r.hidden) ++shown_early;
    if (r.window.e2e.path != expect) {
      ++other;
      continue;
    }
    picture.push_back(r.window.picture);
    mapped.push_back(r.window.mapped);
    ready.push_back(r.ready);
    if (r.idle_ticks >= 0) {
      idle_ticks += r.idle_ticks;
      idle_max = std::max(idle_max, r.idle_ticks);
      idle_s += r.idle_s;
    }
    ordered.push_back(r.ordered);
    attached.push_back(r.attached);
    counted.push_back(std::move(r.window.e2e));
  }
  const Quantiles q = quantiles_of(picture);
  const bool met = !picture.empty() && q.median <= 400 && q.p99 <= 400;
  std::printf(
      "%-10s spare window: order to first picture on the X display median %7.1f p99 %7.1f ms | cold process "
      "start to it median %7.1f p99 %7.1f ms | headless first tile median %6.1f p99 %6.1f ms | counted %zu/%d, "
      "failed %d, other road %d | goal median and p99 <= 400 ms: %s\n",
      name, q.median, q.p99, cold.median, cold.p99, headless.median, headless.p99, picture.size(), runs, failed, other,
      window_verdict(met));
  if (failed) std::printf("  last failure: %s\n", last_why.c_str());
  auto step = [&](size_t k) { return median_step(counted, k); };
  auto stage = [&](double Stages::*m) { return median_stage(counted, m); };
  std::printf(
      "  spare steps, medians in ms from the order: order received %.1f -> page attached to the ordered session "
      "%.1f -> punch request %.1f -> answer %.1f -> connected %.1f -> server login checked %.1f -> response %.1f "
      "-> server frame queued %.1f -> frame received %.1f -> window mapped %.1f -> picture on the X display %.1f\n",
      median_of(ordered), median_of(attached), stage(&Stages::request), stage(&Stages::answered),
      stage(&Stages::connected), step(kLoginChecked), step(kResponse), step(kFrameQueued), step(kFrameReceived),
      median_of(mapped), q.median);
  const double share = idle_s > 0 ? 100.0 * double(idle_ticks) / double(::sysconf(_SC_CLK_TCK)) / idle_s : -1;
  char idle_text[200] = "idle CPU not measured in the short run";
  if (idle_s > 0) {
    std::snprintf(idle_text, sizeof idle_text,
                  "idle CPU of the waiting spare and its children from 2 s after its ready %.2f %% of a core over "
                  "%.1f s (%ld ticks, at most %ld in one run) | goal < 1 %%: %s",
                  share, idle_s, idle_ticks, idle_max, window_verdict(share < 1.0));
  }
  std::printf(
      "  spare ready (process start to its page waiting) median %.1f ms; %s; window hidden before the order in "
      "%zu/%zu runs\n",
      median_of(ready), idle_text, counted.size() + other - shown_early, counted.size() + other);
}

// Two "Connetti" in a row as the main window serves them: the first to a ready
// spare; the next spare starts `next_after` after that order; the first window
// stays a second, closes, and the second "Connetti" comes 0.4 s later, to the next
// spare when it has said ready by then, else to a process of its own (the cold road).
struct TwoConnects {
  double first = -1, second = -1;  // ms from each order to its picture on the X display
  bool warm = false;               // the second found the next spare ready
  std::string why;
};

TwoConnects two_connects(const std::string& target, test::Viewer::Setup setup, XScreenProbe& local,
                         XScreenProbe& remote, const std::string& local_display, std::chrono::milliseconds next_after) {
  TwoConnects run;
  constexpr std::chrono::milliseconds kDwell{1000}, kGap{400};
  remote.fill(kRemoteColour);
  window_env(setup, local_display);
  test::Viewer::Setup spare_setup = setup;
  spare_setup.spare = true;
  auto is_ready = [](const nlohmann::json& e) { return e.value("not_json", "") == "ready"; };
  auto first = std::make_unique<test::Viewer>(target, kE2ePassword, spare_setup);
  if (first->wait_for(is_ready, std::chrono::seconds(15)).is_null()) {
    run.why = "the first spare did not say ready in 15 s";
    ::kill(first->pid(), SIGTERM);
    (void)first->wait(std::chrono::seconds(10));
    return run;
  }
  const auto t0 = Clock::now();
  first->order(target, kE2ePassword);
  auto next = std::async(std::launch::async, [&] {
    std::this_thread::sleep_until(t0 + next_after);
    return std::make_unique<test::Viewer>(target, kE2ePassword, spare_setup);
  });
  WindowRun a;
  wait_for_picture(local, t0, std::nullopt, a);
  run.first = a.picture;
  std::this_thread::sleep_until(Clock::now() + kDwell);
  (void)close_viewer(local, *first);
  std::this_thread::sleep_for(kGap);
  std::unique_ptr<test::Viewer> spare;
  if (next.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) spare = next.get();
  // Its "ready" is in the pipe by now if it said it; the main window reads without waiting.
  run.warm = spare && !spare->wait_for(is_ready, std::chrono::milliseconds(20)).is_null();
  const auto t1 = Clock::now();
  std::unique_ptr<test::Viewer> cold;
  if (run.warm) {
    spare->order(target, kE2ePassword);
  } else {
    cold = std::make_unique<test::Viewer>(target, kE2ePassword, setup);
  }
  WindowRun b;
  wait_for_picture(local, t1, std::nullopt, b);
  run.second = b.picture;
  if (a.picture < 0 || b.picture < 0) run.why = a.picture < 0 ? "no first picture in 15 s" : "no second picture in 15 s";
  (void)close_viewer(local, run.warm ? *spare : *cold);
  if (!spare) spare = next.get();
  if (!run.warm) {
    ::kill(spare->pid(), SIGTERM);
    (void)spare->wait(std::chrono::seconds(10));
  }
  return run;
}

void report_two_connects(const char* name, int runs, std::chrono::milliseconds next_after,
                         const std::function<TwoConnects(std::chrono::milliseconds)>& one) {
  std::vector<double> first, second;
  int warm = 0, failed = 0;
  std::string last_why;
  for (int i = 0; i < runs; ++i) {
    const TwoConnects r = one(next_after);
    if (!r.why.empty()) {
      ++failed;
      last_why = r.why;
      break;
    }
    first.push_back(r.first);
    second.push_back(r.second);
    warm += r.warm ? 1 : 0;
  }
  const Quantiles fq = quantiles_of(first), sq = quantiles_of(second);
  const bool met = !second.empty() && sq.median <= 400 && sq.p99 <= 400;
  std::printf(
      "%-10s two \"Connetti\" in a row (next spare %lld ms after the first order; the second 0.4 s after closing "
      "the first, shown 1 s): first median %7.1f p99 %7.1f ms | second median %7.1f p99 %7.1f ms | second warm "
      "%d/%zu, failed %d | goal second median and p99 <= 400 ms: %s\n",
      name, static_cast<long long>(next_after.count()), fq.median, fq.p99, sq.median, sq.p99, warm, second.size(),
      failed, window_verdict(met));
  if (failed) std::printf("  last failure: %s\n", last_why.c_str());
}

// The controlled side on a 1280x720 Xvfb behind router B, and this side's screen
// for the viewer window.
struct WindowSite {
  test_support::Xvfb xvfb{{"1280x720x24"}, {"-br"}};
  test_support::Xvfb local_xvfb{{std::to_string(kLocalWidth) + "x" + std::to_string(kLocalHeight) + "x24"}, {"-br"}};
  std::optional<XScreenProbe> local, remote;
  SessionBus bus;
  test::NatSite site;
  ~WindowSite() { window_bus_address().clear(); }

  // With `delay_ms` each way on both routers' WAN links. Empty when all is up,
  // else the benchmark's exit code (0: skipped, said under `what`).
  std::optional<int> start(const char* what, int delay_ms) {
    if (!xvfb.ok() || !local_xvfb.ok()) {
      std::printf("bench_connect %s: skipped, no Xvfb\n", what);
      return 0;
    }
    local.emplace(local_xvfb.display());
    remote.emplace(xvfb.display());
    if (!local->ok() || !remote->ok()) {
      std::fprintf(stderr, "bench_connect: cannot open the Xvfb displays\n");
      return 1;
    }
    remote->listen_input();
    remote->fill(kRemoteColour);
    window_bus_address() = bus.address();
    std::printf("  the viewer windows' session bus: %s\n", bus.address().empty() ? "none" : "one for the bench");
    test::NatSite::Options o;
    o.display = xvfb.display();
    o.nat.delay_ms = delay_ms;
    site.start(o, kE2ePassword);
    if (::testing::Test::HasFatalFailure()) {
      std::fprintf(stderr, "bench_connect: the controlled side did not come up behind router B\n");
      return 1;
    }
    return std::nullopt;
  }

  // The round trip between the sites, measured now; negative when no probe came back.
  double round_trip_ms() {
    const auto link = bench_link::udp_round_trip_ms(site.topo(), 20);
    return link ? link->rtt : -1;
  }
};

int end_to_end(int runs, int window_runs, int spare_runs, std::chrono::milliseconds idle) {
  const auto started = Clock::now();
  WindowSite ws;
  if (const auto rc = ws.start("end to end", 0)) return *rc;
  test::NatSite& site = ws.site;
  XScreenProbe& local = *ws.local;
  XScreenProbe& remote = *ws.remote;
  const test_support::Xvfb& local_xvfb = ws.local_xvfb;
  NsThread site_a(site.topo().site_a());
  NsThread site_b(site.topo().site_b());
  if (!site_a.ok() || !site_b.ok()) {
    std::fprintf(stderr, "bench_connect: cannot enter the site namespaces\n");
    return 1;
  }
  const int rv_port = std::stoi(site.server().substr(site.server().rfind(':') + 1));
  const char* ra = NatTopology::kRouterA;
  const char* rb = NatTopology::kRouterB;
  std::printf("bench_connect end to end: %d runs per path, process start to first decoded tile, "
              "server on a 1280x720 Xvfb (set-up %.0f ms)\n",
              runs, ms_since(started));

  struct Path {
    const char* name;
    const char* expect;
    std::string target;
    std::map<std::string, std::string> local_options;
    bool punched;
    bool window;  // the viewer window's runs too
  };
  const std::string id = test::NatSite::kDeviceId;
  const double rtt = ws.round_trip_ms();
  std::printf("  the link's round trip between the sites: %.2f ms\n", rtt);
  // The main window starts the next spare as soon as one takes an order;
  // PT_BENCH_NEXT_SPARE_MS=3000 gives the earlier policy.
  const char* next_env = std::getenv("PT_BENCH_NEXT_SPARE_MS");
  const std::chrono::milliseconds next_after{next_env ? std::atoi(next_env) : 0};
  auto two_in_a_row = [&](const char* name, const std::string& target, const test::Viewer::Setup& setup) {
    report_two_connects(name, spare_runs, next_after, [&](std::chrono::milliseconds after) {
      return two_connects(target, setup, local, remote, local_xvfb.display(), after);
    });
  };
  if (std::getenv("PT_BENCH_TWO_ONLY")) {
    two_in_a_row("UDP punch", test::NatSite::kDeviceId, site.viewer_setup());
    return 0;
  }
  const std::function<double()> bare = [&] { return bare_window_run(local, local_xvfb.display()); };
  // The cold window's runs alone, on one road: its input and glass rounds.
  if (const char* road = std::getenv("PT_BENCH_WINDOW_ONLY")) {
    const bool relay = std::string_view(road) == "relay";
    const std::string target = relay ? id + "/r" : id;
    RelayPace pace;
    report_window_runs(relay ? "relay" : "UDP punch", relay ? "Relay" : "UDP", Quantiles{}, window_runs, rtt, bare, [&] {
      if (relay) pace.wait();
      return window_run(site, target, site.viewer_setup(), local, remote, local_xvfb.display());
    });
    return 0;
  }
  const std::vector<Path> paths = {
      {"UDP punch", "UDP", id, {}, true, true},
      {"TCP punch", "TCP", id, {{"enable-udp-punch", "N"}}, true, false},
      {"relay", "Relay", id + "/r", {}, false, true},
  };
  int next_port = 43000;
  int uuid_no = 0;
  for (const Path& p : paths) {
    test::Viewer::Setup setup = site.viewer_setup();
    for (const auto& [k, v] : p.local_options) setup.local_options[k] = v;
    std::vector<double> viewer_ms, ref_ms;
    std::vector<Stages> stages;
    std::vector<std::array<double, kStepCount>> steps;
    std::vector<double> ended;
    int bad_exits = 0;
    std::map<std::string, int> other;
    int failed = 0, ref_failed = 0;
    std::string last_why;
    RelayPace pace;
    for (int i = 0; i < runs; ++i) {
      if (std::string_view(p.expect) == "Relay") pace.wait();
      const E2eRun r = viewer_run(site, p.target, setup);
      if (r.ended < 0) {
        ++bad_exits;
      } else {
        ended.push_back(r.ended);
      }
      if (!r.ok) {
        ++failed;
        last_why = r.why;
      } else if (r.path != p.expect) {
        ++other[r.path.empty() ? "none logged" : r.path];
      } else {
        viewer_ms.push_back(r.at.tile);
        stages.push_back(r.at);
        steps.push_back(r.steps);
      }
      // The reference: the rendezvous round trip, then the path's own steps.
      next_port += 2;
      const int pa = next_port, pb = next_port + 1;
      const std::string uuid = "00000000-0000-4000-8000-" + std::to_string(200000000000 + ++uuid_no);
      const int relay_port = rv_port + 1;
      std::function<bool()> peer_job, own_job;
      if (std::string_view(p.expect) == "UDP") {
        peer_job = [=] { return raw_udp_side(pb, ra, pa, false); };
        own_job = [=] { return raw_udp_side(pa, rb, pb, true); };
      } else if (std::string_view(p.expect) == "TCP") {
        peer_job = [=] { return raw_tcp_side(pb, ra, pa, false); };
        own_job = [=] { return raw_tcp_side(pa, rb, pb, true); };
      } else {
        peer_job = [=] { return relay_peer(uuid, relay_port); };
        own_job = [=] { return raw_relay_initiator(uuid, relay_port); };
      }
      auto peer = site_b.run(peer_job);
      auto own = site_a.run([own_job, rv_port] {
        const auto t0 = Clock::now();
        const bool ok = rendezvous_round_trip(rv_port) && own_job();
        return std::pair{ok, ms_since(t0)};
      });
      const auto [ok, ms] = own.get();
      if (peer.get() && ok) {
        ref_ms.push_back(ms);
      } else {
        ++ref_failed;
      }
    }
    const Quantiles vq = quantiles_of(viewer_ms);
    const Quantiles rq = quantiles_of(ref_ms);
    const double diff = vq.median - rq.median;
    // Reported, not enforced: the figure moves with the machine's load.
    const bool holds = !viewer_ms.empty() && !ref_ms.empty() && diff <= 150 && vq.p99 - rq.median <= 150;
    const std::string verdict = std::string("goal median and p99 <= ref + 150 ms: ") + (holds ? "pass" : "FAIL");
    std::printf("%-10s viewer_ms median %7.1f p99 %7.1f | ref_ms median %6.1f p99 %6.1f | difference %+7.1f ms | "
                "counted %zu/%d, failed %d, ref failed %d | %s\n",
                p.name, vq.median, vq.p99, rq.median, rq.p99, diff, viewer_ms.size(), runs, failed, ref_failed,
                verdict.c_str());
    for (const auto& [path, n] : other) std::printf("  %d run(s) took another path: %s (not counted)\n", n, path.c_str());
    if (failed) std::printf("  last failure: %s\n", last_why.c_str());
    auto stage = [&](double Stages::*m) {
      std::vector<double> v;
      for (const auto& s : stages) v.push_back(s.*m);
      return median_of(std::move(v));
    };
    std::printf("  medians from process start (ms): log %.1f -> request %.1f -> answer %.1f -> connected %.1f -> "
                "logged in %.1f -> first tile %.1f\n",
                stage(&Stages::logged), stage(&Stages::request), stage(&Stages::answered), stage(&Stages::connected),
                stage(&Stages::logged_in), stage(&Stages::tile));
    std::printf("  step medians (ms from process start):");
    for (size_t k = 0; k < kStepCount; ++k) {
      std::vector<double> v;
      for (const auto& run_steps : steps) v.push_back(run_steps[k]);
      std::printf("%s %s%s %.1f", k == 0 ? "" : " ->", kSteps[k].server ? "server " : "", kSteps[k].name,
                  median_of(std::move(v)));
    }
    std::printf(" -> first tile %.1f\n", stage(&Stages::tile));
    std::printf("  step p99 (ms from process start):");
    for (size_t k = 0; k < kStepCount; ++k) {
      std::vector<double> v;
      for (const auto& run_steps : steps) v.push_back(run_steps[k]);
      std::printf("%s %s%s %.1f", k == 0 ? "" : " ->", kSteps[k].server ? "server " : "", kSteps[k].name,
                  quantiles_of(std::move(v)).p99);
    }
    std::printf(" -> first tile %.1f\n", vq.p99);
    if (!stages.empty()) {
      // The slowest run whole: a p99 of 20 runs is its slowest, and which step lost the
      // time differs from one such run to the next.
      size_t slow = 0;
      for (size_t i = 1; i < stages.size(); ++i)
        if (stages[i].tile > stages[slow].tile) slow = i;
      std::printf("  the slowest run's steps (ms from process start): log %.1f -> request %.1f -> answer %.1f",
                  stages[slow].logged, stages[slow].request, stages[slow].answered);
      for (size_t k = 0; k < kStepCount; ++k)
        std::printf(" -> %s%s %.1f", kSteps[k].server ? "server " : "", kSteps[k].name, steps[slow][k]);
      std::printf(" -> first tile %.1f\n", stages[slow].tile);
    }
    {
      // The server's share after the login, run by run: its answer to the first tile.
      constexpr size_t kResponseSent = 5;
      static_assert(std::string_view(kSteps[kResponseSent].name) == "response sent");
      std::vector<double> share;
      for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i][kResponseSent] >= 0) share.push_back(stages[i].tile - steps[i][kResponseSent]);
      }
      const Quantiles sq = quantiles_of(std::move(share));
      std::printf("  login response sent -> first tile (ms): median %.1f p99 %.1f\n", sq.median, sq.p99);
    }
    std::printf("  after \"close\" the viewer ends in %.0f ms (median); %d run(s) did not end cleanly\n",
                median_of(ended), bad_exits);
    if (p.window && window_runs > 0 && !std::getenv("PT_BENCH_HEADLESS_ONLY")) {
      // The window's runs ask the relay too, right after the headless ones drained its bucket.
      const bool relay = std::string_view(p.expect) == "Relay";
      const Quantiles cold = report_window_runs(p.name, p.expect, vq, window_runs, rtt, bare, [&] {
        if (relay) pace.wait();
        return window_run(site, p.target, setup, local, remote, local_xvfb.display());
      });
      report_spare_runs(p.name, p.expect, vq, cold, spare_runs, [&] {
        if (relay) pace.wait();
        return spare_run(site, p.target, setup, local, remote, local_xvfb.display(), idle);
      });
      if (std::string_view(p.expect) == "UDP") two_in_a_row(p.name, p.target, setup);
    }
  }
  if (std::getenv("PT_BENCH_TRACE")) std::fprintf(stderr, "server log:\n%s\n", site.box().log_text().c_str());
  std::printf("bench_connect end to end: %.1f s in all\n", ms_since(started) / 1000.0);
  return 0;
}

// Glass to glass through the window with a delay on the link: 20 ms each way on
// both routers' WAN links, by the wirefilter wire. The viewer takes its own
// direct road (TCP mostly wins the race at this round trip).
int delayed_window_glass(int window_runs) {
  constexpr int kDelayMs = 20;
  WindowSite ws;
  if (const auto rc = ws.start("delayed window", kDelayMs)) return *rc;
  test::NatSite& site = ws.site;
  const double rtt = ws.round_trip_ms();
  const test::Viewer::Setup setup = site.viewer_setup();
  GlassRounds glass;
  std::map<std::string, int> roads;
  int failed = 0;
  std::string last_why;
  for (int i = 0; i < window_runs; ++i) {
    const WindowRun r = window_run(site, test::NatSite::kDeviceId, setup, *ws.local, *ws.remote, ws.local_xvfb.display());
    if (!r.e2e.ok) {
      ++failed;
      last_why = r.e2e.why;
      break;
    }
    ++roads[r.e2e.path.empty() ? "none logged" : r.e2e.path];
    glass.add(r);
  }
  std::string taken;
  for (const auto& [road, n] : roads) taken += (taken.empty() ? "" : ", ") + road + " " + std::to_string(n);
  std::printf("direct     window, %d ms each way on both WAN links (round trip %.2f ms): %d runs, failed %d, roads "
              "%s\n",
              kDelayMs, rtt, window_runs, failed, taken.empty() ? "none" : taken.c_str());
  if (failed) std::printf("  last failure: %s\n", last_why.c_str());
  glass.report(rtt);
  return 0;
}

// "Accetta" on the controlled side to the first picture at the viewer: the server
// runs as an ordinary user with the headless connection manager, which takes the
// approval on the server's standard input. Beside it, on the same site, the
// password road from the server's "Login accepted" to the first tile: what the
// approval adds is the manager's channel and the wait before it.
int approve_bench(int runs) {
  using Json = nlohmann::json;
  const auto user = test::login_user();
  if (!user) {
    std::printf("bench_connect approve: skipped, no ordinary user with a login shell\n");
    return 0;
  }
  test_support::Xvfb xvfb({"1280x720x24"}, {"-br"});
  if (!xvfb.ok()) {
    std::printf("bench_connect approve: skipped, no Xvfb\n");
    return 0;
  }
  test::NatSite site;
  test::NatSite::Options o;
  o.display = xvfb.display();
  o.uid = *user;
  site.prepare(o, kE2ePassword);
  if (::testing::Test::HasFatalFailure()) {
    std::fprintf(stderr, "bench_connect approve: no site\n");
    return 1;
  }
  test::ServerBox& box = site.box();
  box.set_env({"TARNOVEL_HEADLESS_CM=1"});
  box.hold_stdin();
  site.launch();
  if (::testing::Test::HasFatalFailure()) {
    std::fprintf(stderr, "bench_connect approve: the controlled side did not register\n");
    return 1;
  }
  // The manager's next request for approval on the server's standard output.
  auto next_request = [&box](std::chrono::milliseconds limit) -> Json {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return nullptr;
      const auto line = box.stdout_line(left);
      if (!line) return nullptr;
      const Json j = Json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("ev", "") == "add" && !j.value("client", Json::object()).value("authorized", true)) {
        return j;
      }
    }
  };
  const test::Viewer::Setup setup = site.viewer_setup();
  std::vector<double> approve_ms;
  int failed = 0, unasked = 0;
  std::string why;
  for (int i = 0; i < runs; ++i) {
    // No password: the server asks the person at the screen.
    auto v = std::make_unique<test::Viewer>(test::NatSite::kDeviceId, "", setup);
    const Json asked = next_request(std::chrono::seconds(20));
    if (asked.is_null()) {
      ++failed;
      why = "no request for approval in 20 s";
    } else if (!v->wait_event("peer", std::chrono::milliseconds(0)).is_null()) {
      ++unasked;  // let in without the approval (a remembered session)
    } else {
      const auto t0 = Clock::now();
      box.write_stdin(Json({{"cmd", "authorize"}, {"id", asked["client"]["id"]}}).dump());
      if (v->wait_event("tile", std::chrono::seconds(15)).is_null()) {
        ++failed;
        why = "no tile in 15 s after the approval";
      } else {
        approve_ms.push_back(ms_since(t0));
      }
    }
    v->send({{"cmd", "close"}});
    v->wait(std::chrono::seconds(10));
  }
  std::vector<double> ref_ms;
  int ref_failed = 0;
  constexpr size_t kLoginChecked = 4;
  static_assert(std::string_view(kSteps[kLoginChecked].name) == "login checked");
  for (int i = 0; i < runs; ++i) {
    const E2eRun r = viewer_run(site, test::NatSite::kDeviceId, setup);
    if (r.ok && r.steps[kLoginChecked] >= 0) {
      ref_ms.push_back(r.at.tile - r.steps[kLoginChecked]);
    } else {
      ++ref_failed;
    }
  }
  const Quantiles aq = quantiles_of(approve_ms);
  const Quantiles rq = quantiles_of(ref_ms);
  const bool met = !approve_ms.empty() && aq.median <= 300 && aq.p99 <= 300;
  std::printf(
      "approve    \"Accetta\" to the first tile median %7.1f p99 %7.1f ms | password road, login accepted "
      "to the first tile median %6.1f p99 %6.1f ms | difference %+7.1f ms | counted %zu/%d, failed %d, let in "
      "unasked %d, ref failed %d | goal median and p99 <= 300 ms: %s\n",
      aq.median, aq.p99, rq.median, rq.p99, aq.median - rq.median, approve_ms.size(), runs, failed, unasked, ref_failed,
      met ? "met" : "MISSED");
  if (failed) std::printf("  last failure: %s\n", why.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--child" && std::string_view(argv[2]) == "bare-window")
    return bare_window_child();
  bool short_run = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark")) short_run = true;
  }
  if (::geteuid() != 0) {
    std::printf("bench_connect: skipped, needs root for the network namespaces\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TempHome home;
  if (!home.ok()) {
    std::fprintf(stderr, "bench_connect: no temporary HOME\n");
    return 1;
  }
  using wyq_common::config::LocalConfig;
  wyq_common::config::Config::set_nat_type(1);
  (void)LocalConfig::set_option("enable-ipv6-punch", "N");
  (void)LocalConfig::set_option("enable-webrtc", "N");
  (void)LocalConfig::set_option("enable-tcp-punch", "Y");

  if (!std::getenv("PT_BENCH_E2E_ONLY")) {
    if (const int rc = road_bench(short_run ? 3 : 10); rc != 0) return rc;
  }
  // The real programs after the in-process road: one topology at a time (their names share the pid).
  // The window's runs take seconds each: a few in the short run, where the cold
  // process runs once (its input and glass rounds take the time) and the spare twice.
  using std::chrono::milliseconds;
  const int rc = short_run ? end_to_end(3, 1, 2, milliseconds(0)) : end_to_end(20, 20, 20, milliseconds(1000));
  if (rc != 0 || std::getenv("PT_BENCH_WINDOW_ONLY") || std::getenv("PT_BENCH_HEADLESS_ONLY")) return rc;
  if (const int delayed = delayed_window_glass(short_run ? 1 : 10); delayed != 0) return delayed;
  return approve_bench(short_run ? 3 : 20);
}
