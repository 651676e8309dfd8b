// Forwarded requests of the controlled side: repeat filter, admission, relay,
// TCP punch, local address, UDP punch and the NAT-type test, against the
// rendezvous test server and a peer played by the test with libsodium.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "common/probes/nat_type.h"
#include "common/rendezvous/punch_udp.h"
#include "incoming/incoming.h"
#include "rendezvous_mediator/requests.h"
#include "rendezvous_test_server.h"
#include "start_host.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/kcp_stream/kcp_stream.h"
#include "wyq_common/log.h"
#include "wyq_common/config/servers.h"

namespace {

using namespace std::chrono_literals;
namespace rm = rendezvous_mediator;
using test::RendezvousTestServer;
using wyq_common::SocketAddr;
using wyq_common::config::Config;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// ---- a peer written with plain sockets and libsodium ----

Bytes frame_of(const Bytes& payload) {
  const size_t n = payload.size();
  Bytes out;
  if (n <= 0x3F) {
    out.push_back(static_cast<uint8_t>(n << 2));
  } else {
    const uint32_t v = static_cast<uint32_t>(n << 2 | 1);
    out = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Length-delimited field `tag` (wire type 2) of a protobuf message; none when absent.
std::optional<Bytes> field(const Bytes& msg, uint8_t number) {
  size_t i = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; i < msg.size(); shift += 7) {
      const uint8_t b = msg[i++];
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (i < msg.size()) {
    uint64_t key = 0, len = 0;
    if (!varint(key)) return std::nullopt;
    if ((key & 7) == 0) {
      if (!varint(len)) return std::nullopt;
      continue;
    }
    if ((key & 7) != 2 || !varint(len) || i + len > msg.size()) return std::nullopt;
    if ((key >> 3) == number) return Bytes(msg.begin() + long(i), msg.begin() + long(i + len));
    i += len;
  }
  return std::nullopt;
}

Bytes delimited(uint32_t number, const Bytes& value) {
  Bytes out;
  for (uint32_t tag = number << 3 | 2;; tag >>= 7) {
    if (tag < 0x80) {
      out.push_back(static_cast<uint8_t>(tag));
      break;
    }
    out.push_back(static_cast<uint8_t>(tag | 0x80));
  }
  size_t n = value.size();
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

class PeerSocket {
 public:
  // Connects to 127.0.0.1:port, from `from_ip` when given.
  PeerSocket(uint16_t port, const char* from_ip = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from_ip) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      ::inet_pton(AF_INET, from_ip, &l.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  explicit PeerSocket(int fd) : fd_(fd), connected_(true) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~PeerSocket() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const Bytes& payload) {
    auto f = frame_of(payload);
    ASSERT_EQ(::send(fd_, f.data(), f.size(), MSG_NOSIGNAL), ssize_t(f.size()));
  }
  std::optional<Bytes> read_frame() {
    auto take = [&](size_t n) -> std::optional<Bytes> {
      Bytes b(n);
      size_t got = 0;
      while (got < n) {
        const ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
        if (r <= 0) return std::nullopt;
        got += size_t(r);
      }
      return b;
    };
    auto first = take(1);
    if (!first) return std::nullopt;
    const size_t head = ((*first)[0] & 3) + 1;
    uint32_t v = (*first)[0];
    if (head > 1) {
      auto rest = take(head - 1);
      if (!rest) return std::nullopt;
      for (size_t k = 0; k < rest->size(); ++k) v |= uint32_t((*rest)[k]) << (8 * (k + 1));
    }
    if ((v >> 2) == 0) return Bytes{};
    return take(v >> 2);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct CheckedId {
  bool verified = false;
  std::string id;
  Bytes session_pk;
};

// Opens the Message{signed_id} frame with the device's public key.
CheckedId check_signed_id(const Bytes& message_bytes) {
  CheckedId out;
  auto signed_id = field(message_bytes, 3);
  if (!signed_id) return out;
  auto signed_bytes = field(*signed_id, 1);
  if (!signed_bytes || signed_bytes->size() < crypto_sign_BYTES) return out;
  const auto pk = Config::get_key_pair().public_key;
  Bytes body(signed_bytes->size() - crypto_sign_BYTES);
  unsigned long long n = 0;
  if (crypto_sign_open(body.data(), &n, signed_bytes->data(), signed_bytes->size(), pk.data()) != 0) return out;
  out.verified = true;
  if (auto id = field(body, 1)) out.id.assign(id->begin(), id->end());
  if (auto spk = field(body, 2)) out.session_pk = *spk;
  return out;
}

// PublicKey{own pk, session key sealed to the server's session key}, version 0.
Bytes public_key_answer(const Bytes& server_session_pk, const std::array<uint8_t, 32>& session_key) {
  std::array<uint8_t, 32> pk{}, sk{};
  crypto_box_keypair(pk.data(), sk.data());
  Bytes sealed(crypto_box_MACBYTES + 32);
  const std::array<uint8_t, 24> zero{};
  if (crypto_box_easy(sealed.data(), session_key.data(), 32, zero.data(), server_session_pk.data(), sk.data()) != 0) {
    return {};
  }
  Bytes inner = delimited(1, Bytes(pk.begin(), pk.end()));
  auto s = delimited(2, sealed);
  inner.insert(inner.end(), s.begin(), s.end());
  return delimited(4, inner);
}

// What the connection start received.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<asio::ip::tcp::endpoint, bool>> streams;
  std::vector<std::string> first_frames;
  bool read_first = false;
};
Sink& SINK() {
  static Sink s;
  return s;
}

// Empties the sink; the host's connection start records each stream in it.
incoming::ConnectionHostPtr sink_host(bool read_first) {
  {
    std::lock_guard lock(SINK().mu);
    SINK().streams.clear();
    SINK().first_frames.clear();
    SINK().read_first = read_first;
  }
  return test::start_host([](incoming::IncomingStream in) -> asio::awaitable<wyq_common::Result<void>> {
    std::string first;
    bool read = false;
    {
      std::lock_guard lock(SINK().mu);
      read = SINK().read_first;
    }
    if (read) {
      auto item = co_await in.stream.next_timeout(5000);
      if (item && *item) first.assign((**item).begin(), (**item).end());
    }
    std::lock_guard lock(SINK().mu);
    SINK().streams.emplace_back(in.peer, in.secured);
    SINK().first_frames.push_back(first);
    SINK().cv.notify_all();
    co_return wyq_common::Result<void>{};
  });
}

bool wait_sink(size_t n, std::chrono::milliseconds limit = 10s) {
  std::unique_lock lock(SINK().mu);
  return SINK().cv.wait_for(lock, limit, [&] { return SINK().streams.size() >= n; });
}

using Loop = test::SpawnLoop;

Bytes mangled(const std::string& addr) { return wyq_common::AddrMangle::encode(*SocketAddr::parse(addr)); }

rm::RendezvousMediator mediator_for(const RendezvousTestServer& server, bool v6 = false) {
  rm::RendezvousMediator m;
  m.host = server.host();
  m.host_label = rm::host_label_of(server.host());
  if (v6) {
    m.server_addr = asio::ip::udp::endpoint(asio::ip::make_address("::1"), uint16_t(server.port()));
  } else {
    m.server_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(server.port()));
  }
  return m;
}

class Requests : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    Config::set_options({});
    Config::set_nat_type(0);
    rm::LAST_PUNCH_REQUEST().peer.reset();
    rm::LAST_RELAY_REQUEST().peer.reset();
    rm::set_punch_timing({});
  }
};

// ---- pure parts ----

TEST(RepeatFilter, WithinOneHundredMillisecondsOfTheSameAddressOnly) {
  rm::LastRequest last;
  const auto t0 = rm::Clock::time_point{} + 10s;
  const auto a = *SocketAddr::parse("10.0.0.1:4000");
  const auto other_port = *SocketAddr::parse("10.0.0.1:4001");
  EXPECT_FALSE(rm::is_repeated_request_at(last, a, t0));
  EXPECT_TRUE(rm::is_repeated_request_at(last, a, t0 + 50ms));
  EXPECT_FALSE(rm::is_repeated_request_at(last, a, t0 + 150ms));
  EXPECT_FALSE(rm::is_repeated_request_at(last, other_port, t0 + 160ms));
  EXPECT_FALSE(rm::is_repeated_request_at(last, a, t0 + 170ms));
}

TEST(PunchSlot, LimitAndGivenBackExactlyOnce) {
  std::atomic<uint32_t> count{0};
  std::vector<rm::PunchSlot> held;
  for (int i = 0; i < 32; ++i) {
    auto s = rm::PunchSlot::take(count, 32);
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(rm::PunchSlot::take(count, 32));
  EXPECT_EQ(count.load(), 32u);
  rm::PunchSlot moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(count.load(), 32u);
  moved.release();
  moved.release();
  EXPECT_EQ(count.load(), 31u);
  held.clear();
  EXPECT_EQ(count.load(), 0u);
}

TEST(PunchRefusal, ThrottledOncePerMinuteWithTheCount) {
  const auto t0 = rm::Clock::time_point{} + 1000s;
  auto first = rm::refused_punch_text_at(rm::PunchKind::Tcp, 32, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "declined a TCP punch: 32 TCP punches already in flight");
  for (int i = 1; i < 100; ++i) EXPECT_FALSE(rm::refused_punch_text_at(rm::PunchKind::Tcp, 32, t0 + 1s));
  auto later = rm::refused_punch_text_at(rm::PunchKind::Tcp, 32, t0 + 61s);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, "declined a TCP punch: 32 TCP punches already in flight (x100)");
  EXPECT_EQ(*rm::refused_punch_text_at(rm::PunchKind::LanListen, 3, t0),
            "declined a LAN listen: 3 TCP punches already in flight");
}

TEST_F(Requests, RelayServerChoice) {
  EXPECT_EQ(rm::get_relay_server("rs.example:21116", ""), "rs.example:21117");
  EXPECT_EQ(rm::get_relay_server("rs.example:21116", "relay.example"), "relay.example");
  Config::set_option("relay-server", "mine.example");
  EXPECT_EQ(rm::get_relay_server("rs.example:21116", "relay.example"), "mine.example");
}

TEST(IncomingAddresses, CanonicalPeerAndRelayAddress) {
  using asio::ip::make_address;
  using Ep = asio::ip::tcp::endpoint;
  EXPECT_EQ(incoming::canonical_peer(Ep(make_address("::ffff:10.1.2.3"), 5)), Ep(make_address("10.1.2.3"), 5));
  EXPECT_EQ(incoming::canonical_peer(Ep(make_address("::1"), 5)), Ep(make_address("::1"), 5));
  EXPECT_EQ(incoming::canonical_peer(Ep(make_address("2001:db8::1"), 5)), Ep(make_address("2001:db8::1"), 5));
  EXPECT_EQ(incoming::relay_address("10.0.0.1", true), "10.0.0.1:21117");
  EXPECT_EQ(incoming::relay_address("10.0.0.1:9", false), "10.0.0.1.sslip.io:9");
  EXPECT_EQ(incoming::relay_address("relay.example", false), "relay.example:21117");
  EXPECT_EQ(incoming::relay_address("300.0.0.1:9", false), "300.0.0.1:9");
}

TEST(PeerChecks, PunchedPeerByAddressAndLocalSubnets) {
  using asio::ip::make_address;
  using Ep = asio::ip::tcp::endpoint;
  EXPECT_TRUE(rm::is_punched_peer(Ep(make_address("::ffff:127.0.0.2"), 9), Ep(make_address("127.0.0.2"), 1)));
  EXPECT_FALSE(rm::is_punched_peer(Ep(make_address("127.0.0.1"), 9), Ep(make_address("127.0.0.2"), 9)));
  EXPECT_TRUE(rm::is_local_subnet_address(make_address("127.0.0.9")));
  EXPECT_FALSE(rm::is_local_subnet_address(make_address("203.0.113.77")));
}

Bytes public_key_msg(const Bytes& asymmetric, const Bytes& symmetric) {
  Bytes m = delimited(1, asymmetric);
  const Bytes v = delimited(2, symmetric);
  m.insert(m.end(), v.begin(), v.end());
  return delimited(4, m);
}

TEST_F(Requests, HandshakeAnswersFromThePeerAreCheckedBeforeUse) {
  const Bytes pk32(32, 7);
  struct Case {
    const char* what;
    std::optional<Bytes> answer;  // none: the stream ends
    std::string error;            // empty: goes on unencrypted
  };
  const Case cases[] = {
      {"stream ends", std::nullopt, "Failed to receive public key"},
      {"not a message", Bytes{0xff, 0xff, 0xff}, "Handshake failed: invalid message format"},
      {"another member", delimited(3, {}), ""},
      {"no key: re-register", delimited(4, {}), ""},
      {"short key", delimited(4, delimited(1, Bytes(31, 7))),
       "Handshake failed: invalid public sign key length from peer"},
      {"short seal", public_key_msg(pk32, Bytes(15, 1)), "Handshake failed: box decryption failure"},
      {"forged seal", public_key_msg(pk32, Bytes(48, 1)), "Handshake failed: box decryption failure"},
  };
  for (const auto& c : cases) {
    Config::set_key_confirmed(true);
    asio::io_context io;
    auto transport = std::make_unique<test::ScriptedTransport>(io.get_executor());
    auto* raw = transport.get();
    if (c.answer) raw->reads.push_back(frame_of(*c.answer));
    wyq_common::Stream stream(wyq_common::FramedStream(std::move(transport), {}));
    auto r = test::run(io, incoming::secure_incoming_stream(stream, 2000));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_FALSE(*r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
    // The SignedId went out first in every case.
    ASSERT_GT(raw->written.size(), 2u) << c.what;
    EXPECT_TRUE(check_signed_id(Bytes(raw->written.begin() + 1, raw->written.end())).verified ||
                check_signed_id(Bytes(raw->written.begin() + 2, raw->written.end())).verified)
        << c.what;
    EXPECT_EQ(Config::get_key_confirmed(), std::string_view(c.what) != "no key: re-register") << c.what;
  }
}

// ---- against the test server ----

TEST_F(Requests, RelayRequestAnswersThenIntroducesItselfAndSignsItsIdAndRepeatsOpenNothing) {
  RendezvousTestServer server("request_server.py", {"--kx", "none"});
  Config::set_option("key", server.key());
  wyq_common::log::Capture logs;
  const auto sink = sink_host(true);
  Loop loop;
  rendezvous::RequestRelay req;
  const Bytes addr = mangled("127.0.0.1:40000");
  req.socket_addr = base::wire::Bytes(std::span<const uint8_t>(addr));
  req.uuid = "pair-1";
  req.relay_server = "127.0.0.1:" + std::to_string(server.port() + 1);
  req.secure = true;
  req.id = "ignored";
  auto first = loop.spawn(rm::handle_request_relay(mediator_for(server), sink, req));
  auto second = loop.spawn(rm::handle_request_relay(mediator_for(server), sink, req));
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  auto second_r = second.get();
  EXPECT_TRUE(second_r) << second_r.error().message;

  auto answers = server.wait_for(RendezvousTestServer::is("tcp", "relay_response"), 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["socket_addr"], hex(addr));
  EXPECT_EQ(answers[0]["uuid"], "");
  EXPECT_TRUE(answers[0]["id"].is_null());
  EXPECT_EQ(answers[0]["version"], "1.5.1");
  auto relays = server.wait_for(RendezvousTestServer::is("relay"), 1);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0]["uuid"], "pair-1");
  EXPECT_EQ(relays[0]["licence_key"], server.key());

  // The peer's side of the relay.
  PeerSocket peer(uint16_t(server.port() + 1));
  ASSERT_TRUE(peer.connected());
  peer.send(delimited(18, delimited(2, Bytes{'p', 'a', 'i', 'r', '-', '1'})));
  auto hello = peer.read_frame();
  if (!hello) {
    for (const auto& r : logs.records()) std::fprintf(stderr, "LOG %s\n", r.message.c_str());
    for (const auto& e : server.events()) std::fprintf(stderr, "EV %s\n", e.dump().c_str());
  }
  ASSERT_TRUE(hello);
  const auto checked = check_signed_id(*hello);
  EXPECT_TRUE(checked.verified);
  EXPECT_EQ(checked.id, Config::get_id());
  ASSERT_EQ(checked.session_pk.size(), 32u);
  std::array<uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  peer.send(public_key_answer(checked.session_pk, key));
  // A first sealed frame (counter 1) reaches the connection opened.
  const Bytes text{'h', 'e', 'l', 'l', 'o'};
  Bytes sealed(crypto_secretbox_MACBYTES + text.size());
  std::array<uint8_t, 24> nonce{};
  nonce[0] = 1;
  crypto_secretbox_easy(sealed.data(), text.data(), text.size(), nonce.data(), key.data());
  peer.send(sealed);
  ASSERT_TRUE(wait_sink(1));
  {
    std::lock_guard lock(SINK().mu);
    EXPECT_TRUE(SINK().streams[0].second);
    EXPECT_EQ(SINK().streams[0].first.address().to_string(), "127.0.0.1");
    EXPECT_EQ(SINK().streams[0].first.port(), 40000);
    EXPECT_EQ(SINK().first_frames[0], "hello");
  }
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(server.wait_for(RendezvousTestServer::is("tcp", "relay_response"), 2, 300ms).size(), 1u);
}

TEST_F(Requests, LocalAddressOverIpv6RegistrationGoesToTheRelayWithOwnId) {
  RendezvousTestServer server("request_server.py", {"--kx", "none"});
  Config::set_option("key", server.key());
  // A host name: an IPv4 literal would be dialled through the wildcard-DNS name.
  const std::string relay = "localhost:" + std::to_string(server.port() + 1);
  Config::set_option("relay-server", relay);
  const auto sink = sink_host(false);
  Loop loop;
  rendezvous::FetchLocalAddr req;
  const Bytes addr = mangled("127.0.0.1:40001");
  req.socket_addr = base::wire::Bytes(std::span<const uint8_t>(addr));
  auto done = loop.spawn(rm::handle_fetch_local_addr(mediator_for(server, true), sink, req));
  auto answers = server.wait_for(RendezvousTestServer::is("tcp", "relay_response"), 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["socket_addr"], hex(addr));
  EXPECT_EQ(answers[0]["id"], Config::get_id());
  EXPECT_EQ(answers[0]["relay_server"], relay);
  const std::string uuid = answers[0]["uuid"];
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  auto relays = server.wait_for(RendezvousTestServer::is("relay"), 1);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0]["uuid"], uuid);
  // Nobody joins: closing the relay side ends the handshake and the task.
  done.wait_for(100ms);
}

TEST_F(Requests, LocalAddressAnnouncesAnOpenPortAndTakesTheLanPeer) {
  RendezvousTestServer server("request_server.py", {"--kx", "none"});
  const auto sink = sink_host(false);
  Loop loop;
  rendezvous::FetchLocalAddr req;
  const Bytes addr = mangled("127.0.0.1:40002");
  req.socket_addr = base::wire::Bytes(std::span<const uint8_t>(addr));
  auto done = loop.spawn(rm::handle_fetch_local_addr(mediator_for(server), sink, req));
  auto answers = server.wait_for(RendezvousTestServer::is("tcp", "local_addr"), 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["peer"], "127.0.0.1:40002");
  EXPECT_EQ(answers[0]["id"], Config::get_id());
  EXPECT_EQ(answers[0]["version"], "1.5.1");
  EXPECT_EQ(answers[0]["relay_server"], "127.0.0.1:" + std::to_string(server.port() + 1));
  const std::string local = answers[0]["local"];
  ASSERT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
  const auto port = uint16_t(std::stoi(local.substr(10)));
  auto from = server.wait_for(RendezvousTestServer::is("tcp_from"), 1);
  ASSERT_FALSE(from.empty());
  EXPECT_EQ(from.back()["port"], port);
  PeerSocket peer(port);
  ASSERT_TRUE(peer.connected());
  auto hello = peer.read_frame();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(check_signed_id(*hello).verified);
  peer.send(delimited(4, {}));  // PublicKey without a key: the session goes on unencrypted
  ASSERT_TRUE(wait_sink(1));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(rm::TCP_PUNCHES_IN_FLIGHT().load(), 0u);
}

struct Announced {
  Json sent;
  uint16_t port = 0;
};
Announced tcp_punch_answer(RendezvousTestServer& server) {
  Announced a;
  auto sent = server.wait_for(RendezvousTestServer::is("tcp", "punch_hole_sent"), 1);
  if (sent.empty()) return a;
  a.sent = sent[0];
  for (const auto& e : server.events()) {
    if (e.value("ev", "") == "tcp_from" && e["conn"] == sent[0]["conn"]) a.port = e["port"];
  }
  return a;
}

rendezvous::PunchHole tcp_punch_request(const std::string& peer) {
  rendezvous::PunchHole req;
  const Bytes addr = mangled(peer);
  req.socket_addr = base::wire::Bytes(std::span<const uint8_t>(addr));
  req.nat_type = rendezvous::NatType::ASYMMETRIC;
  return req;
}

TEST_F(Requests, TcpPunchAnswerFieldsThenOnlyTheNamedPeerIsAccepted) {
  RendezvousTestServer server("request_server.py", {"--kx", "none"});
  const auto sink = sink_host(false);
  Config::set_nat_type(7);
  rm::set_punch_timing({.window_ms = 4000});
  Loop loop;
  // Nothing listens at the named peer, so only the listener can succeed.
  auto req = tcp_punch_request("127.0.0.2:9");
  auto done = loop.spawn(rm::handle_punch_hole(mediator_for(server), sink, req));
  auto a = tcp_punch_answer(server);
  ASSERT_NE(a.port, 0);
  EXPECT_EQ(a.sent["socket_addr"], hex(std::span<const uint8_t>(req.socket_addr.data(), req.socket_addr.size())));
  EXPECT_EQ(a.sent["id"], Config::get_id());
  EXPECT_EQ(a.sent["relay_server"], "127.0.0.1:" + std::to_string(server.port() + 1));
  EXPECT_EQ(a.sent["nat_type"], 0);  // a stored 7 is no known type
  EXPECT_EQ(a.sent["version"], "1.5.1");
  EXPECT_EQ(a.sent["upnp_port"], 0);
  {
    PeerSocket stranger(a.port, "127.0.0.1");
    ASSERT_TRUE(stranger.connected());
    EXPECT_FALSE(stranger.read_frame());  // closed without a word
  }
  PeerSocket peer(a.port, "127.0.0.2");
  ASSERT_TRUE(peer.connected());
  auto hello = peer.read_frame();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(check_signed_id(*hello).verified);
  peer.send(delimited(4, {}));
  ASSERT_TRUE(wait_sink(1));
  {
    std::lock_guard lock(SINK().mu);
    EXPECT_EQ(SINK().streams[0].first.address().to_string(), "127.0.0.2");
    EXPECT_FALSE(SINK().streams[0].second);
  }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(rm::TCP_PUNCHES_IN_FLIGHT().load(), 0u);
}

TEST_F(Requests, TcpPunchConnectsFromTheAnnouncedPort) {
  RendezvousTestServer server("request_server.py", {"--kx", "none"});
  const auto sink = sink_host(false);
  rm::set_punch_timing({.window_ms = 4000});
  // The peer listens; the device's attempts reach it from the announced port.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &la.sin_addr);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  timeval tv{5, 0};
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  socklen_t len = sizeof la;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &len);
  const uint16_t peer_port = ntohs(la.sin_port);
  Loop loop;
  auto req = tcp_punch_request("127.0.0.1:" + std::to_string(peer_port));
  auto done = loop.spawn(rm::handle_punch_hole(mediator_for(server), sink, req));
  auto a = tcp_punch_answer(server);
  ASSERT_NE(a.port, 0);
  // Listening only now: the probe before the answer was refused, as a peer's NAT would drop it.
  ::listen(lfd, 8);
  std::optional<Bytes> hello;
  uint16_t from_port = 0;
  for (int i = 0; i < 5 && !hello; ++i) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const int fd = ::accept(lfd, reinterpret_cast<sockaddr*>(&from), &flen);
    if (fd < 0) break;
    from_port = ntohs(from.sin_port);
    PeerSocket conn(fd);
    hello = conn.read_frame();  // the 30 ms probe closes at once; the punch speaks
    if (hello) {
      conn.send(delimited(4, {}));
      ASSERT_TRUE(wait_sink(1));
    }
  }
  ::close(lfd);
  ASSERT_TRUE(hello);
  EXPECT_EQ(from_port, a.port);
  EXPECT_TRUE(check_signed_id(*hello).verified);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST_F(Requests, TcpPunchWindowEndsQuietlyAndFreesTheSlot) {
  RendezvousTestServer server("request_server.py", {"--kx", "none"});
  const auto sink = sink_host(false);
  rm::set_punch_timing({.window_ms = 700});
  wyq_common::log::Capture logs;
  Loop loop;
  auto req = tcp_punch_request("127.0.0.2:9");
  const auto t0 = std::chrono::steady_clock::now();
  auto done = loop.spawn(rm::handle_punch_hole(mediator_for(server), sink, req));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);
  EXPECT_EQ(rm::TCP_PUNCHES_IN_FLIGHT().load(), 0u);
  EXPECT_EQ(logs.count_containing("Nothing connected to the hole punched to 127.0.0.2:9"), 1u);
  EXPECT_EQ(logs.count_containing("punches to 127.0.0.2:9 was met"), 1u);
}

TEST_F(Requests, TcpPunchWithoutAFreeSlotStillAnswersButListensNot) {
  RendezvousTestServer server("request_server.py", {"--kx", "none"});
  std::vector<rm::PunchSlot> busy;
  while (auto s = rm::PunchSlot::take_tcp()) busy.push_back(std::move(*s));
  ASSERT_EQ(busy.size(), 32u);
  wyq_common::log::Capture logs;
  Loop loop;
  auto req = tcp_punch_request("127.0.0.2:9");
  auto done = loop.spawn(rm::handle_punch_hole(mediator_for(server), nullptr, req));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  auto a = tcp_punch_answer(server);
  ASSERT_NE(a.port, 0);
  EXPECT_EQ(logs.count("declined a TCP punch: 32 TCP punches already in flight"), 1u);
  EXPECT_FALSE(PeerSocket(a.port, "127.0.0.2").connected());
  busy.clear();
  EXPECT_EQ(rm::TCP_PUNCHES_IN_FLIGHT().load(), 0u);
}

TEST_F(Requests, UdpPunchAnswersThreeTimesFromItsSocketThenTimesOutWithoutAPeer) {
  RendezvousTestServer server("request_server.py", {"--kx", "none"});
  Loop loop;
  rendezvous::PunchHole req = tcp_punch_request("127.0.0.1:9");
  req.udp_port = 9;
  auto done = loop.spawn(rm::handle_punch_hole(mediator_for(server), nullptr, req));
  auto sent = server.wait_for(RendezvousTestServer::is("udp", "punch_hole_sent"), 3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["port"], sent[2]["port"]);
  const double spread = sent[2]["t"].get<double>() - sent[0]["t"].get<double>();
  EXPECT_GE(spread, 0.010);  // 20 ms apart when sent, less the receive jitter
  EXPECT_LE(spread, 0.5);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Stop listening on Ok(127.0.0.1:")) << r.error().message;
  EXPECT_NE(r.error().message.find(") for remote 127.0.0.1:9 with KCP, "), std::string::npos);
  // Nobody answers the probes on the peer's port.
  EXPECT_NE(r.error().message.find(" elapsed: UDP punch is timed out, "), std::string::npos) << r.error().message;
  EXPECT_EQ(rm::UDP_PUNCHES_IN_FLIGHT().load(), 0u);
}

TEST_F(Requests, UdpPunchCarriesTheReliableStreamToTheSignedId) {
  RendezvousTestServer server("request_server.py", {"--kx", "none"});
  const auto sink = sink_host(false);
  Loop loop;
  // The peer's UDP socket: its port is the request's udp_port.
  auto peer_socket = std::make_shared<asio::ip::udp::socket>(
      loop.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  rendezvous::PunchHole req = tcp_punch_request("127.0.0.1:9");
  req.udp_port = peer_socket->local_endpoint().port();
  auto done = loop.spawn(rm::handle_punch_hole(mediator_for(server), sink, req));
  auto sent = server.wait_for(RendezvousTestServer::is("udp", "punch_hole_sent"), 1);
  ASSERT_EQ(sent.size(), 1u);
  const uint16_t device_port = sent[0]["port"];
  peer_socket->connect(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), device_port));
  auto peer = loop.spawn([](std::shared_ptr<asio::ip::udp::socket> s) -> asio::awaitable<std::optional<Bytes>> {
    // The controlling side's probes, ended by the device's first acknowledgement.
    auto probed = co_await common::punch_udp(*s, false);
    if (!probed) co_return std::nullopt;
    auto ep = kcp_stream::Endpoint::create(s->get_executor());
    auto kcp = co_await kcp_stream::KcpStream::connect(ep, s, std::nullopt, 5000);
    if (!kcp) co_return std::nullopt;
    const auto local = (*kcp)->framed_local_addr();
    wyq_common::Stream stream(wyq_common::FramedStream(std::move(*kcp), local));
    auto item = co_await stream.next_timeout(5000);
    if (!item || !*item) co_return std::nullopt;
    Bytes hello = **item;
    co_await stream.send_raw(delimited(4, {}));
    co_await stream.next_timeout(300);
    co_return hello;
  }(peer_socket));
  ASSERT_EQ(peer.wait_for(10s), std::future_status::ready);
  auto hello = peer.get();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(check_signed_id(*hello).verified);
  ASSERT_TRUE(wait_sink(1));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(rm::UDP_PUNCHES_IN_FLIGHT().load(), 0u);
}

TEST_F(Requests, NatTestOnLoopbackKeepsThePortAcrossBothServerPorts) {
  RendezvousTestServer server("request_server.py", {"--kx", "none"});
  Config::set_option("custom-rendezvous-server", server.host());
  asio::io_context io;
  std::optional<wyq_common::Result<bool>> r;
  asio::co_spawn(io, common::test_nat_type(5000), [&](std::exception_ptr, wyq_common::Result<bool> v) { r = v; });
  io.run();
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().message : "");
  EXPECT_TRUE(**r);
  EXPECT_EQ(Config::get_nat_type(), 1);
  EXPECT_EQ(Config::get_option("local-ip-addr"), "127.0.0.1");
  auto asked = server.wait_for(RendezvousTestServer::is("tcp", "test_nat_request"), 1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["serial"], Config::get_serial());
}

TEST_F(Requests, NatTestThreadWithAProxyRecordsSymmetricAndRunsOnce) {
  EXPECT_EQ(common::next_nat_test_delay(0), 1u);
  EXPECT_EQ(common::next_nat_test_delay(127), 255u);
  EXPECT_EQ(common::next_nat_test_delay(255), 300u);
  Config::set_option("allow-websocket", "Y");
  common::NAT_TEST_RUNNING() = true;
  common::run_nat_test_thread();
  EXPECT_EQ(Config::get_nat_type(), 0);  // another run holds the flag
  common::NAT_TEST_RUNNING() = false;
  common::run_nat_test_thread();
  EXPECT_EQ(Config::get_nat_type(), 2);
  EXPECT_FALSE(common::NAT_TEST_RUNNING());
}

}  // namespace
