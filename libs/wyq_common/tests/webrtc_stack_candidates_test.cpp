// Remote candidates come from a peer nobody has authenticated yet: the stack
// takes a bounded number of them and none that names no single host.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "wyq_common/webrtc/stack/peer_connection.h"

namespace {

namespace ws = wyq_common::webrtc::stack;

// An answering connection with the offer of another one applied.
std::shared_ptr<ws::PeerConnection> answering() {
  auto offerer = ws::create_peer_connection({});
  auto answerer = ws::create_peer_connection({});
  if (!offerer || !answerer) return nullptr;
  auto offer = (*offerer)->create_offer();
  if (!offer || !(*offerer)->set_local_description(*offer) || !(*answerer)->set_remote_description(*offer)) {
    return nullptr;
  }
  (*offerer)->close();
  return *answerer;
}

std::string host_candidate(const std::string& address, int port) {
  return "candidate:1 1 UDP 2015363327 " + address + " " + std::to_string(port) + " typ host";
}

TEST(WebRtcStackCandidates, DropsAddressesThatNameNoSingleHost) {
  auto pc = answering();
  ASSERT_TRUE(pc);
  for (const char* address : {"0.0.0.0", "224.0.0.251", "239.1.2.3", "255.255.255.255", "::", "ff02::1"}) {
    EXPECT_FALSE(pc->add_remote_candidate({host_candidate(address, 5000)})) << address;
  }
  EXPECT_FALSE(pc->add_remote_candidate({host_candidate("0b6a21c4-1f0e-4b0f-9d37-1c2d3e4f5a6b.local", 5000)}));
  EXPECT_FALSE(pc->add_remote_candidate({"candidate:garbage"}));
  EXPECT_TRUE(pc->add_remote_candidate({host_candidate("10.9.8.7", 5000)}));
  EXPECT_TRUE(pc->add_remote_candidate({host_candidate("fd00::7", 5000)}));
  pc->close();
}

TEST(WebRtcStackCandidates, TakesAtMost32) {
  auto pc = answering();
  ASSERT_TRUE(pc);
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(pc->add_remote_candidate({host_candidate("10.9.8.7", 5000 + i)})) << i;
  }
  auto refused = pc->add_remote_candidate({host_candidate("10.9.8.7", 6000)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "more than 32 remote candidates");
  // The end of candidates is no candidate and still gets through.
  EXPECT_TRUE(pc->add_remote_candidate({""}));
  pc->close();
}

// A candidate of only the prefix is the peer's end of candidates, not an
// unreadable one; a real candidate after it is still taken.
TEST(WebRtcStackCandidates, OnlyThePrefixEndsThePeersCandidates) {
  auto pc = answering();
  ASSERT_TRUE(pc);
  for (const char* end : {"candidate:", "", "a=candidate:"}) {
    auto r = pc->add_remote_candidate({end});
    EXPECT_TRUE(r) << '"' << end << "\": " << (r ? "" : r.error().what());
  }
  EXPECT_TRUE(pc->add_remote_candidate({host_candidate("10.9.8.7", 5000)}));
  EXPECT_FALSE(pc->add_remote_candidate({"candidate: "}));
  pc->close();
}

TEST(WebRtcStackCandidates, EveryConnectionHasItsOwnFingerprint) {
  auto a = ws::create_peer_connection({});
  auto b = ws::create_peer_connection({});
  ASSERT_TRUE(a && b);
  auto oa = (*a)->create_offer();
  auto ob = (*b)->create_offer();
  ASSERT_TRUE(oa && ob);
  const auto fp = [](const std::string& sdp) {
    const size_t at = sdp.find("a=fingerprint:sha-256 ");
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find('\r', at) - at);
  };
  EXPECT_FALSE(fp(oa->sdp).empty());
  EXPECT_NE(fp(oa->sdp), fp(ob->sdp));
  (*a)->close();
  (*b)->close();
}

}  // namespace

namespace {

// All WebRTC work of the process runs on two threads named "webrtc-io".
TEST(WebRtcStackRuntime, RunsOnTwoWebrtcIoThreads) {
  ASSERT_TRUE(ws::io_runtime());
  auto pc = ws::create_peer_connection({});
  ASSERT_TRUE(pc);
  int named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named += name == "webrtc-io" ? 1 : 0;
  }
  EXPECT_EQ(named, 2);
  (*pc)->close();
}

}  // namespace
