// The relay request through the rendezvous server and the relay connection,
// against the rendezvous test server (which decodes with stock protobuf) and a
// device played with a plain socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <asio.hpp>

#include "asio_test_support.h"
#include "rendezvous.pb.h"
#include "client/connect/relay.h"
#include "rendezvous_test_server.h"
#include "temp_home.h"
#include "wyq_common/log.h"

namespace {

using test::RendezvousTestServer;
using Json = nlohmann::json;

std::string relay_of(const RendezvousTestServer& rv) { return "127.0.0.1:" + std::to_string(rv.port() + 1); }

std::string frame_of(const std::string& payload) {
  return static_cast<char>(payload.size() << 2) + payload;
}

// RendezvousMessage{request_relay{uuid}}, written by hand: field 18, then field 2.
std::string request_relay_bytes(const std::string& uuid) {
  std::string inner = std::string{0x12, static_cast<char>(uuid.size())} + uuid;
  return std::string{static_cast<char>(0x92), 0x01, static_cast<char>(inner.size())} + inner;
}

// The device's side of a relay session: a plain socket that names the uuid.
int join_relay(int port, const std::string& uuid) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const auto bytes = frame_of(request_relay_bytes(uuid));
  if (::send(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class RelayTest : public test::TempHome {};

TEST(RelayDialAddress, PortAndWildcardRewrite) {
  struct Case {
    const char* relay;
    bool ipv4;
    bool proxied_ws;
    const char* suffix;
    const char* expected;
  };
  const Case cases[] = {
      {"1.2.3.4", true, false, "wild.test", "1.2.3.4:21117"},
      {"1.2.3.4", false, false, "wild.test", "1.2.3.4.wild.test:21117"},
      {"1.2.3.4:9000", false, false, "wild.test", "1.2.3.4.wild.test:9000"},
      {"1.2.3.4", false, true, "wild.test", "1.2.3.4:21117"},
      {"1.2.3.4", false, false, "", "1.2.3.4:21117"},
      {"relay.example.com", false, false, "wild.test", "relay.example.com:21117"},
      {"relay.example.com:7", false, false, "wild.test", "relay.example.com:7"},
      {"2001:db8::1", false, false, "wild.test", "[2001:db8::1]:21117"},
      {"[2001:db8::1]:5", false, false, "wild.test", "[2001:db8::1]:5"},
      {"256.1.1.1", false, false, "wild.test", "256.1.1.1:21117"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client::relay_dial_address(c.relay, c.ipv4, c.proxied_ws, c.suffix), c.expected)
        << c.relay << " ipv4=" << c.ipv4 << " ws=" << c.proxied_ws;
  }
}

// The request names the session and the kind, never the caller's secure flag or
// token; the relay pairs it with the device's connection and carries bytes both ways.
TEST_F(RelayTest, ConnectRelayPairsWithTheDevice) {
  RendezvousTestServer rv;
  asio::io_context io;
  auto stream = test::run(io, client::connect_relay("6b0c5f0e-1111-4a2b-8c3d-000000000001", relay_of(rv), "dev1",
                                                    "server-key", true, client::ConnType::FileTransfer));
  ASSERT_TRUE(stream) << stream.error().message;
  auto seen = rv.wait_for(RendezvousTestServer::is("relay"), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["uuid"], "6b0c5f0e-1111-4a2b-8c3d-000000000001");
  EXPECT_EQ(seen[0]["id"], "dev1");
  EXPECT_EQ(seen[0]["licence_key"], "server-key");
  EXPECT_EQ(seen[0]["conn_type"], 1);
  EXPECT_EQ(seen[0]["secure"], false);
  EXPECT_EQ(seen[0]["token"], "");
  EXPECT_EQ(seen[0]["relay_server"], "");
  EXPECT_EQ(seen[0]["socket_addr"], "");

  const int device = join_relay(rv.port() + 1, "6b0c5f0e-1111-4a2b-8c3d-000000000001");
  ASSERT_GE(device, 0);
  EXPECT_EQ(rv.wait_for(RendezvousTestServer::is("relay_paired"), 1).size(), 1u);
  const auto hello = frame_of("from the device");
  ASSERT_EQ(::send(device, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  auto item = test::run(io, stream->next());
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(std::string((*item)->begin(), (*item)->end()), "from the device");

  auto sent = test::run(io, stream->send_raw(wyq_common::Bytes{'o', 'k'}));
  ASSERT_TRUE(sent);
  uint8_t got[3] = {};
  ASSERT_EQ(::recv(device, got, sizeof got, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got) + 1, 2), "ok");
  ::close(device);
}

TEST_F(RelayTest, UnreachableRelayIsReported) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // a port nobody listens on
  asio::io_context io;
  auto stream = test::run(io, client::connect_relay("u", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "dev1",
                                                    "", true, client::ConnType::DefaultConn));
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().message.starts_with("Failed to connect to relay server: ")) << stream.error().message;
}

// Two unrelated answers, then an accepting one: three requests with fresh uuids,
// each carrying the licence key, and one relay connection under the third uuid.
TEST_F(RelayTest, ThirdAttemptAfterTwoJunkAnswers) {
  RendezvousTestServer rv({"--relay-junk", "2"});
  wyq_common::log::Capture logs;
  asio::io_context io;
  auto stream = test::run(io, client::request_relay_via_rendezvous(relay_of(rv), "dev1", rv.host(), rv.key(), "tok",
                                                                   true, client::ConnType::ViewCamera));
  ASSERT_TRUE(stream) << stream.error().message;
  auto requests = rv.wait_for(RendezvousTestServer::is("tcp", "request_relay"), 3);
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::string> uuids;
  for (const auto& r : requests) {
    uuids.insert(r["uuid"].get<std::string>());
    EXPECT_TRUE(r["encrypted"].get<bool>());
    EXPECT_EQ(r["id"], "dev1");
    EXPECT_EQ(r["licence_key"], rv.key());
    EXPECT_EQ(r["token"], "tok");
    EXPECT_EQ(r["secure"], true);
    EXPECT_EQ(r["relay_server"], relay_of(rv));
    EXPECT_EQ(r["conn_type"], 0);
    EXPECT_EQ(r["socket_addr"], "");
    EXPECT_FALSE(r["control_permissions"].get<bool>());
    EXPECT_FALSE(r["controlled_context"].get<bool>());
    EXPECT_EQ(r["uuid"].get<std::string>().size(), 36u);
  }
  EXPECT_EQ(uuids.size(), 3u);
  auto relayed = rv.wait_for(RendezvousTestServer::is("relay"), 1);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0]["uuid"], requests[2]["uuid"]);
  EXPECT_EQ(relayed[0]["licence_key"], rv.key());
  EXPECT_EQ(relayed[0]["conn_type"], 4);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(logs.count_containing("#" + std::to_string(n) + " request relay attempt, id: dev1, uuid: " +
                                    requests[n - 1]["uuid"].get<std::string>()),
              1u);
  }
}

// Outcomes that end without a relay connection, and the key exchange skipped
// when there is no token.
TEST_F(RelayTest, RefusalTimeoutAndPlainRequest) {
  struct Case {
    std::vector<std::string> options;
    std::string token;
    std::string error;  // empty: success
    size_t requests;
    bool encrypted;
  };
  const Case cases[] = {
      {{"--refuse-reason", "Relay refused: quota"}, "tok", "Relay refused: quota", 1, true},
      {{"--relay-junk", "3"}, "tok", "Timeout", 3, true},
      {{}, "", "", 1, false},
  };
  for (const auto& c : cases) {
    RendezvousTestServer rv(c.options);
    asio::io_context io;
    auto stream = test::run(io, client::request_relay_via_rendezvous(relay_of(rv), "dev1", rv.host(), rv.key(),
                                                                     c.token, false, client::ConnType::DefaultConn));
    auto requests = rv.wait_for(RendezvousTestServer::is("tcp", "request_relay"), c.requests);
    ASSERT_EQ(requests.size(), c.requests) << c.error;
    EXPECT_EQ(requests.back()["encrypted"].get<bool>(), c.encrypted);
    if (c.error.empty()) {
      ASSERT_TRUE(stream) << stream.error().message;
      EXPECT_EQ(rv.wait_for(RendezvousTestServer::is("relay"), 1).size(), 1u);
    } else {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().message, c.error);
      for (const auto& e : rv.events()) EXPECT_NE(e.value("ev", ""), "relay");
    }
  }
}

TEST_F(RelayTest, UnreachableRendezvousServerEndsAtOnce) {
  asio::io_context io;
  auto stream = test::run(io, client::request_relay_via_rendezvous("127.0.0.1:1", "dev1", "127.0.0.1:1", "k", "t",
                                                                   false, client::ConnType::DefaultConn));
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().message.starts_with("Failed to connect to rendezvous server: "))
      << stream.error().message;
}

int loopback_socket(int type) {
  int fd = ::socket(AF_INET, type, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The whole road through the broker: the request reaches the device over its UDP
// registration, the device answers over TCP without a uuid, the requester gets the
// answer and both meet on the relay under the requester's uuid.
TEST_F(RelayTest, RequestIsForwardedToTheRegisteredDevice) {
  RendezvousTestServer rv;
  const int udp = loopback_socket(SOCK_DGRAM);
  sockaddr_in server = loopback(rv.port());
  wyq::RendezvousMessage reg;
  reg.mutable_register_pk()->set_id("dev1");
  reg.mutable_register_pk()->set_pk(std::string(32, '\x07'));
  const std::string reg_bytes = reg.SerializeAsString();
  ASSERT_EQ(::sendto(udp, reg_bytes.data(), reg_bytes.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server),
            static_cast<ssize_t>(reg_bytes.size()));
  char buf[2048];
  ASSERT_GT(::recv(udp, buf, sizeof buf, 0), 0);  // the registration answer

  asio::io_context io;
  std::optional<client::Result<wyq_common::Stream>> result;
  std::thread requester([&] {
    result = test::run(io, client::request_relay_via_rendezvous(relay_of(rv), "dev1", rv.host(), rv.key(), "tok",
                                                                true, client::ConnType::FileTransfer));
  });
  const ssize_t n = ::recv(udp, buf, sizeof buf, 0);
  wyq::RendezvousMessage pushed;
  const bool parsed = n > 0 && pushed.ParseFromArray(buf, static_cast<int>(n));
  if (parsed && pushed.has_request_relay()) {
    wyq::RendezvousMessage answer;
    answer.mutable_relay_response()->set_socket_addr(pushed.request_relay().socket_addr());
    answer.mutable_relay_response()->set_version("1.5.1");
    const std::string framed = frame_of(answer.SerializeAsString());
    const int tcp = loopback_socket(SOCK_STREAM);
    server = loopback(rv.port());
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
      (void)::send(tcp, framed.data(), framed.size(), 0);
    }
    ::close(tcp);
  }
  requester.join();
  ::close(udp);
  ASSERT_TRUE(parsed && pushed.has_request_relay());
  EXPECT_FALSE(pushed.request_relay().socket_addr().empty());
  EXPECT_TRUE(pushed.request_relay().secure());
  ASSERT_TRUE(result && *result) << (result ? result->error().message : "no result");

  const std::string uuid = pushed.request_relay().uuid();
  auto requests = rv.wait_for(RendezvousTestServer::is("tcp", "request_relay"), 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["uuid"], uuid);
  const int device = join_relay(rv.port() + 1, uuid);
  ASSERT_GE(device, 0);
  auto paired = rv.wait_for(RendezvousTestServer::is("relay_paired"), 1);
  ::close(device);
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0]["uuid"], uuid);
}

}  // namespace
