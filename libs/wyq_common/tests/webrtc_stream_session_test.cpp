// Two WebRTC streams over the real stack, an offer and its answer, each in a
// network namespace of its own joined by veth; the test carries the endpoint
// texts and the candidate JSON between them. Needs root.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_process.h"
#include "veth_pair.h"
#include "webrtc_pattern.h"

namespace {

using test::FixtureProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> stream_peer(bool offer, const std::string& ns) {
  std::vector<std::string> args = test_support::NatTopology::in(ns);
  args.push_back(PT_WEBRTC_STREAM_PEER);
  args.push_back(offer ? "offer" : "answer");
  return args;
}

class StreamPair {
 public:
  // The offer starts by itself, and its endpoint event, once relayed, starts the answer. The
  // answer's endpoint travels back the same way and completes the exchange, so a test needs no
  // signalling step beyond its first take().
  explicit StreamPair(const test_support::VethPair& net)
      : offer_(stream_peer(true, net.a())), answer_(stream_peer(false, net.b())) {}

  // Relays signalling until a side shows event `ev`; that event, or nothing at the limit.
  std::optional<Json> take(bool offer_side, const std::string& ev, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<Json>& seen = offer_side ? from_offer_ : from_answer_;
    while (std::chrono::steady_clock::now() < until) {
      // Stored events are searched before more are read, and the first match is removed. Asking
      // twice for "recv" therefore gives two frames in the order they arrived.
      for (auto it = seen.begin(); it != seen.end(); ++it) {
        if (it->value("ev", "") == ev) {
          Json j = std::move(*it);
          seen.erase(it);
          return j;
        }
      }
      pump(offer_, answer_, from_offer_);
      pump(answer_, offer_, from_answer_);
    }
    return std::nullopt;
  }
  FixtureProcess& side(bool offer_side) { return offer_side ? offer_ : answer_; }

 private:
  static void pump(FixtureProcess& from, FixtureProcess& to, std::vector<Json>& seen) {
    auto text = from.line(5ms);
    if (!text) return;
    Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object()) return;
    const std::string ev = j.value("ev", "");
    // An endpoint is both forwarded and stored, so a test could still take() it; candidates are
    // forwarded and dropped.
    if (ev == "endpoint") to.send(Json{{"cmd", "endpoint"}, {"text", j["text"]}});
    if (ev == "cand") to.send(Json{{"cmd", "cand"}, {"json", j["json"]}});
    if (ev != "cand") seen.push_back(std::move(j));
  }

  FixtureProcess offer_;
  FixtureProcess answer_;
  std::vector<Json> from_offer_;
  std::vector<Json> from_answer_;
};

TEST(WebRtcStreamSession, FramesCrossBothWaysAndTheFrameLimitHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  test_support::VethPair net;
  if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces here";
  StreamPair s(net);
  auto opened = s.take(true, "open");
  ASSERT_TRUE(opened) << "the offer did not open";
  ASSERT_TRUE(s.take(false, "open")) << "the answer did not open";
  EXPECT_FALSE(opened->value("relayed", true));
  // Counts the peer's threads named "webrtc-io"; the runtime is expected to have exactly two once
  // the stream is open.
  EXPECT_EQ(opened->value("runtime_threads", 0), 2);
  EXPECT_TRUE(opened->value("route", "").starts_with("(local) udp host 10.241.0.1:")) << opened->dump();

  for (const bool from_offer : {true, false}) {
    // A fragment carries 60000 bytes, so 60000 fits in one and 60001 needs two, 120000 fills two
    // exactly, and 1 << 20 (1048576) takes 18.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{60000}, size_t{60001}, size_t{120000}, size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << (from_offer ? "offer->answer " : "answer->offer ") << n);
      s.side(from_offer).send(Json{{"cmd", "send"}, {"len", n}});
      auto got = s.take(!from_offer, "recv");
      ASSERT_TRUE(got);
      EXPECT_EQ(got->value("len", size_t{99}), n);
      EXPECT_EQ(got->value("sha", ""), webrtc_test::sha256_hex(webrtc_test::pattern(n)));
    }
  }

  // The limit before login: a frame at it passes, one byte more ends the stream.
  s.side(false).send(Json{{"cmd", "limit"}, {"len", 131072}});
  // Waiting for the confirmation makes sure the limit is in force before the next frame is sent.
  ASSERT_TRUE(s.take(false, "limited"));
  s.side(true).send(Json{{"cmd", "send"}, {"len", 131072}});
  auto at_limit = s.take(false, "recv");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->value("len", size_t{0}), 131072u);
  // The frame travels as 60000 + 60000 + 11073 bytes, so the limit is passed by the sum and not by
  // one fragment.
  s.side(true).send(Json{{"cmd", "send"}, {"len", 131073}});
  auto refused = s.take(false, "recv-error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("message", ""), "WebRTC reassembled message exceeded maximum frame size");
}

}  // namespace
