// The STUN and TURN names are looked up beside each other with a deadline, in
// both families, every listed server kept.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wyq_common/webrtc/stack/peer_connection.h"

namespace {

namespace ws = wyq_common::webrtc::stack;
using namespace std::chrono_literals;

ws::IceServerAddress ice_server_named(std::string host, bool turn = false, uint16_t port = 3478) {
  ws::IceServerAddress s;
  s.host = std::move(host);
  s.turn = turn;
  s.port = port;
  return s;
}

std::vector<std::string> ice_hosts_of(const std::vector<ws::IceServerAddress>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.host + (s.turn ? "/turn" : "/stun"));
  return out;
}

struct IceResolverReset {
  ~IceResolverReset() { ws::set_ice_host_resolver(nullptr); }
};

TEST(IceLookup, EveryServerInOrderBothFamiliesAndASlowOneLeftOutAtTheDeadline) {
  IceResolverReset reset;
  std::atomic<int> lookups{0};
  ws::set_ice_host_resolver([&](const std::string& host) -> std::vector<std::string> {
    ++lookups;
    if (host == "slow.example") std::this_thread::sleep_for(3s);
    if (host == "stun.example") return {"192.0.2.1", "192.0.2.2", "2001:db8::1"};
    if (host == "turn.example") return {"2001:db8::2"};
    if (host == "slow.example") return {"192.0.2.9"};
    return {};
  });
  const std::vector<ws::IceServerAddress> servers = {ice_server_named("slow.example"),       ice_server_named("stun.example"),
                                                     ice_server_named("turn.example", true), ice_server_named("gone.example"),
                                                     ice_server_named("198.51.100.7", true), ice_server_named("2001:db8::7")};
  const auto started = std::chrono::steady_clock::now();
  const auto resolved = ws::resolve_ice_servers(servers, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 1500ms) << "the slow lookup is not waited for past the deadline";
  EXPECT_EQ(ice_hosts_of(resolved), (std::vector<std::string>{"192.0.2.1/stun", "2001:db8::1/stun", "2001:db8::2/turn",
                                                          "198.51.100.7/turn", "2001:db8::7/stun"}));
  EXPECT_EQ(lookups.load(), 4) << "numeric hosts are not looked up";
  // Answers are kept: a second set-up looks nothing up that answered.
  const auto again = ws::resolve_ice_servers({ice_server_named("stun.example"), ice_server_named("gone.example")}, 300ms);
  EXPECT_EQ(ice_hosts_of(again), (std::vector<std::string>{"192.0.2.1/stun", "2001:db8::1/stun"}));
  EXPECT_EQ(lookups.load(), 4);
}

TEST(IceLookup, APeerConnectionIsMadeWithinTheDeadlineWhileTheResolverHangs) {
  IceResolverReset reset;
  ws::set_ice_host_resolver([](const std::string&) -> std::vector<std::string> {
    std::this_thread::sleep_for(10s);
    return {};
  });
  ws::Configuration config;
  config.ice_servers = {ice_server_named("hangs.example"), ice_server_named("hangs-too.example", true)};
  const auto started = std::chrono::steady_clock::now();
  auto pc = ws::create_peer_connection(config);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(pc) << pc.error().what();
  EXPECT_LT(took, ws::kIceLookupDeadline + 1500ms);
  (*pc)->close();
}

}  // namespace
