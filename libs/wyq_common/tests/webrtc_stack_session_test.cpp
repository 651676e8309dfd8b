// Data-channel sessions over a real veth between two network namespaces: our
// stack against itself and against an independent peer (aiortc), each side a
// child process driven in JSON lines. Needs root.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "fixture_process.h"
#include "veth_pair.h"

namespace {

using test::FixtureProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string pattern_sha(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31 + 7) % 251);
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(v.data(), v.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

enum class Impl { Ours, Aiortc };

std::vector<std::string> peer_args(Impl impl, bool offer, const std::string& ns) {
  std::vector<std::string> args = test_support::NatTopology::in(ns);
  if (impl == Impl::Ours) {
    args.push_back(PT_WEBRTC_PEER);
    args.push_back(offer ? "offer" : "answer");
  } else {
    for (auto& a : FixtureProcess::python("aiortc_peer.py", {offer ? "offer" : "answer"})) args.push_back(a);
  }
  return args;
}

// Both sides of one session; the test relays descriptions and candidates.
class Session {
 public:
  Session(const test_support::VethPair& net, Impl offerer, Impl answerer)
      : offer_(peer_args(offerer, true, net.a())), answer_(peer_args(answerer, false, net.b())) {}

  // The answer reaches the offerer with another certificate's fingerprint.
  void forge_answer_fingerprint() { forge_ = true; }

  // Relays signalling until `done` holds for the events seen, or the limit passes.
  bool relay_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pump(offer_, answer_, from_offer_);
      pump(answer_, offer_, from_answer_, forge_);
    }
    return true;
  }

  // The first event of a side matching `ev` (and label when given), waiting for it.
  std::optional<Json> take(bool offer_side, const std::string& ev, std::chrono::milliseconds limit = 20s) {
    std::vector<Json>& seen = offer_side ? from_offer_ : from_answer_;
    std::optional<Json> found;
    relay_until(
        [&] {
          for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (it->value("ev", "") == ev) {
              found = *it;
              seen.erase(it);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  FixtureProcess& side(bool offer_side) { return offer_side ? offer_ : answer_; }

 private:
  static void pump(FixtureProcess& from, FixtureProcess& to, std::vector<Json>& seen, bool forge = false) {
    auto text = from.line(5ms);
    if (!text) return;
    Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object()) return;
    const std::string ev = j.value("ev", "");
    if (ev == "desc") {
      if (forge) {
        std::string sdp = j["sdp"];
        const size_t at = sdp.find("a=fingerprint:sha-256 ");
        if (at != std::string::npos) sdp[at + 22] = sdp[at + 22] == 'A' ? 'B' : 'A';
        j["sdp"] = sdp;
      }
      to.send(Json{{"cmd", "desc"}, {"type", j["type"]}, {"sdp", j["sdp"]}});
    } else if (ev == "cand") {
      to.send(Json{{"cmd", "cand"}, {"candidate", j["candidate"]}});
    } else {
      seen.push_back(std::move(j));
    }
  }

  FixtureProcess offer_;
  FixtureProcess answer_;
  bool forge_ = false;
  std::vector<Json> from_offer_;
  std::vector<Json> from_answer_;
};

struct Pairing {
  const char* name;
  Impl offerer;
  Impl answerer;
};

class WebRtcStackSession : public ::testing::TestWithParam<Pairing> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<test_support::VethPair>();
    if (!net_->ok()) GTEST_SKIP() << "cannot make network namespaces here";
  }
  std::unique_ptr<test_support::VethPair> net_;
};

TEST_P(WebRtcStackSession, ChannelOpensAndCarriesMessagesBothWays) {
  Session s(*net_, GetParam().offerer, GetParam().answerer);
  ASSERT_TRUE(s.take(true, "open")) << "the offerer's channel did not open";
  auto opened = s.take(false, "open");
  ASSERT_TRUE(opened) << "the answerer's channel did not open";
  EXPECT_EQ(opened->value("label", ""), "bootstrap");
  for (const bool from_offer : {true, false}) {
    for (const size_t n : {size_t{0}, size_t{1}, size_t{60000}, size_t{60001}, size_t{65536}}) {
      SCOPED_TRACE(::testing::Message() << (from_offer ? "offer->answer " : "answer->offer ") << n);
      s.side(from_offer).send(Json{{"cmd", "send"}, {"len", n}});
      auto got = s.take(!from_offer, "recv");
      ASSERT_TRUE(got);
      EXPECT_EQ(got->value("len", size_t{99}), n);
      EXPECT_EQ(got->value("sha", ""), pattern_sha(n));
    }
  }
}

TEST_P(WebRtcStackSession, UnorderedChannelIsRefusedAndASecondOneIgnored) {
  Session s(*net_, GetParam().offerer, GetParam().answerer);
  ASSERT_TRUE(s.take(true, "open"));
  ASSERT_TRUE(s.take(false, "open"));
  s.side(true).send(Json{{"cmd", "open"}, {"label", "loose"}, {"ordered", false}});
  auto closed = s.take(true, "channel-closed");
  ASSERT_TRUE(closed) << "the unordered channel was not closed";
  EXPECT_EQ(closed->value("label", ""), "loose");
  s.side(true).send(Json{{"cmd", "open"}, {"label", "second"}, {"ordered", true}});
  closed = s.take(true, "channel-closed");
  ASSERT_TRUE(closed) << "the second channel was not closed";
  EXPECT_EQ(closed->value("label", ""), "second");
  // The first channel still carries data.
  s.side(true).send(Json{{"cmd", "send"}, {"len", 1000}});
  auto got = s.take(false, "recv");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value("label", ""), "bootstrap");
  EXPECT_EQ(got->value("sha", ""), pattern_sha(1000));
}

TEST_P(WebRtcStackSession, ClosingOneSideClosesTheOther) {
  Session s(*net_, GetParam().offerer, GetParam().answerer);
  ASSERT_TRUE(s.take(true, "open"));
  ASSERT_TRUE(s.take(false, "open"));
  s.side(true).send(Json{{"cmd", "quit"}});
  auto closed = s.take(false, "channel-closed");
  ASSERT_TRUE(closed) << "the answerer's channel stayed open";
}

// The certificate a peer shows must be the one its description names.
TEST(WebRtcStackSessionOurs, ForgedFingerprintFailsTheConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  test_support::VethPair net;
  if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces here";
  Session s(net, Impl::Ours, Impl::Ours);
  s.forge_answer_fingerprint();
  std::optional<Json> state;
  while ((state = s.take(true, "state", 20s)) && state->value("state", "") != "failed") {
    EXPECT_NE(state->value("state", ""), "connected");
  }
  ASSERT_TRUE(state) << "the offerer did not fail";
  EXPECT_FALSE(s.take(true, "open", 1s)) << "a channel opened to a forged peer";
}

// The receiver takes at most 65536 bytes a message: a larger one is invalid data
// that ends the channel. Our own sender refuses it before it goes out.
TEST_P(WebRtcStackSession, MessageOverTheLimitEndsTheChannel) {
  const Pairing p = GetParam();
  Session s(*net_, p.offerer, p.answerer);
  ASSERT_TRUE(s.take(true, "open"));
  ASSERT_TRUE(s.take(false, "open"));
  const bool from_offer = p.offerer == Impl::Aiortc || p.answerer == Impl::Ours;
  const bool sender_is_ours = (from_offer ? p.offerer : p.answerer) == Impl::Ours;
  s.side(from_offer).send(Json{{"cmd", "send"}, {"len", 65537}});
  if (sender_is_ours) {
    auto refused = s.take(from_offer, "send-error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("len", 0), 65537);
    return;
  }
  auto failed = s.take(!from_offer, "read-error");
  ASSERT_TRUE(failed) << "the oversized message did not fail the read";
  EXPECT_EQ(failed->value("kind", -1), 2) << "not invalid data";
  EXPECT_TRUE(s.take(from_offer, "channel-closed")) << "the sender's channel stayed open";
}

INSTANTIATE_TEST_SUITE_P(Pairings, WebRtcStackSession,
                         ::testing::Values(Pairing{"OursToOurs", Impl::Ours, Impl::Ours},
                                           Pairing{"OursToAiortc", Impl::Ours, Impl::Aiortc},
                                           Pairing{"AiortcToOurs", Impl::Aiortc, Impl::Ours}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
